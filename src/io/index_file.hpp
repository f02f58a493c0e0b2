// Whole index files: the kind of index and its element type beside the
// store's (and the graph's) arrays, written to a path or to bytes (pickling)
// and opened from a path (read or mapped) or from bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "flat/flat_index.hpp"
#include "hnsw/graph.hpp"
#include "io/store_file.hpp"

namespace kelpra::io {

// The contents of a FlatIndex's file; valid while the index is unchanged.
FileResult<Ok> encode_flat(const index::FlatIndex& index, Encoded& out) noexcept;

// An opened index file of an expected kind ("flat", "hnsw"): WrongKind for
// another, BadContents for an element type other than float64 and float32,
// OlderVersion for an HNSWIndex file of format version 1.
class OpenedIndex {
 public:
  // A file read (not mapped) is read through `ops`; bytes are read until
  // `stop` is raised (see Reader). With `stop` raised, the checks of the
  // decoding (decode_flat, decode_hnsw) end as Stopped.
  static FileResult<OpenedIndex> open(const std::string& path, bool map, std::string_view kind,
                                      FileOps& ops = system_ops(), const std::atomic<bool>* stop = nullptr) noexcept;
  static FileResult<OpenedIndex> from_bytes(std::span<const std::byte> bytes, std::string_view kind,
                                            const std::atomic<bool>* stop = nullptr) noexcept;
  // The bytes in pieces, one after another (see Reader::from_pieces).
  static FileResult<OpenedIndex> from_pieces(std::span<const std::span<const std::byte>> pieces,
                                             std::string_view kind, const std::atomic<bool>* stop = nullptr) noexcept;
  ArraysIn arrays() const noexcept { return reader_ ? ArraysIn(*reader_, stop_) : ArraysIn(mapping_, stop_); }

 private:
  static FileResult<OpenedIndex> checked(OpenedIndex opened, std::string_view kind) noexcept;
  std::optional<Reader> reader_;
  std::shared_ptr<const Mapping> mapping_;
  const std::atomic<bool>* stop_ = nullptr;
};

FileResult<Ok> decode_flat(const OpenedIndex& file, index::FlatIndex& out) noexcept;

// An HNSWIndex: its store (ids, metadata, every vector) and its graph, whose
// rows are the store's (the caller attaches them: Graph::attach).
struct HnswParts {
  index::Store store{1, metrics::Metric::Euclidean};
  std::unique_ptr<graph::Graph> graph;
  std::uint64_t ef_search = 0;
};

// The contents of an HNSWIndex's file; valid while the index is unchanged.
FileResult<Ok> encode_hnsw(const index::Store& store, const graph::Graph& graph, std::uint64_t ef_search,
                           Encoded& out) noexcept;
// Checks, beyond the store's and the graph's own, that the two agree: one
// dim, one metric, one number of rows, and every row the store holds live
// not removed in the graph.
FileResult<HnswParts> decode_hnsw(const OpenedIndex& file) noexcept;

}  // namespace kelpra::io
