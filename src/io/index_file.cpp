/*
 * Writes and opens index files by putting a few keys of its own (kind, dtype, ef_search) beside
 * what the store and graph codecs produce. Opening comes first: a file or bytes become an
 * OpenedIndex, whose header is checked for the expected kind before any array is decoded. The
 * decode functions then build the store and, for an hnsw file, the graph from that object's
 * arrays, and compare the two. Failures come back as a FileFailure.
 */
#include "io/index_file.hpp"

#include <span>
#include <utility>

#include "io/graph_file.hpp"

namespace kelpra::io {

FileResult<Ok> encode_flat(const index::FlatIndex& index, Encoded& out) noexcept {
  try {
    out.contents.entries.push_back({"kind", std::string("flat")});
    out.contents.entries.push_back({"dtype", std::string(index::name(index.store().dtype()))});
  } catch (const std::bad_alloc&) {
    // Entries pushed before the failure stay in `out`, so a failed encode leaves it partly filled.
    return FileFailure(FileError::OutOfMemory);
  }
  return StoreCodec::encode(index.store(), out);
}

// Every way of opening ends here. The kind is compared first, so a file of another kind is
// reported as WrongKind, with the kind found, whatever its dtype or version.
FileResult<OpenedIndex> OpenedIndex::checked(OpenedIndex opened, std::string_view kind) noexcept {
  const Header& h = opened.arrays().header();
  auto found = h.string("kind");
  if (!found) return found.error();
  if (found.value() != kind) return FileFailure(FileError::WrongKind, found.value());
  auto dtype = h.string("dtype");
  if (!dtype) return dtype.error();
  if (dtype.value() != "float64" && dtype.value() != "float32") return FileFailure(FileError::BadContents, "dtype");
  if (kind == "hnsw" && h.version < 2) {
    FileFailure f(FileError::OlderVersion);
    f.detail = h.version;
    return f;
  }
  return opened;
}

FileResult<OpenedIndex> OpenedIndex::open(const std::string& path, bool map, std::string_view kind, FileOps& ops,
                                          const std::atomic<bool>* stop) noexcept {
  OpenedIndex o;
  // Only the pointer is kept: the flag must outlive the decoding. Neither open call below is given
  // it, so it first counts when the arrays are decoded.
  o.stop_ = stop;
  if (map) {
    // The header only: the arrays an index copies are checked as they are
    // copied, and the ones it reads in place are not read at all.
    auto m = Mapping::open(path, Mapping::Verify::Header);
    if (!m) return m.error();
    o.mapping_ = std::move(m).value();
  } else {
    auto r = Reader::open(path, ops);
    if (!r) return r.error();
    o.reader_.emplace(std::move(r).value());
  }
  return checked(std::move(o), kind);
}

FileResult<OpenedIndex> OpenedIndex::from_bytes(std::span<const std::byte> bytes, std::string_view kind,
                                                const std::atomic<bool>* stop) noexcept {
  return from_pieces(std::span(&bytes, 1), kind, stop);
}

FileResult<OpenedIndex> OpenedIndex::from_pieces(std::span<const std::span<const std::byte>> pieces,
                                                 std::string_view kind, const std::atomic<bool>* stop) noexcept {
  auto r = Reader::from_pieces(pieces, stop);
  if (!r) return r.error();
  OpenedIndex o;
  o.stop_ = stop;
  o.reader_.emplace(std::move(r).value());
  return checked(std::move(o), kind);
}

// `out` is assigned only after the whole store has decoded, so a failure leaves it as it was.
FileResult<Ok> decode_flat(const OpenedIndex& file, index::FlatIndex& out) noexcept {
  auto store = StoreCodec::decode(file.arrays());
  if (!store) return store.error();
  out.store() = std::move(store).value();
  return Ok{};
}

FileResult<Ok> encode_hnsw(const index::Store& store, const graph::Graph& graph, std::uint64_t ef_search,
                           Encoded& out) noexcept {
  try {
    out.contents.entries.push_back({"kind", std::string("hnsw")});
    out.contents.entries.push_back({"dtype", std::string(index::name(store.dtype()))});
    out.contents.entries.push_back({"ef_search", ef_search});
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
  if (auto r = StoreCodec::encode(store, out); !r) return r;
  return GraphCodec::encode(graph, out);
}

FileResult<HnswParts> decode_hnsw(const OpenedIndex& file) noexcept {
  // Both codecs read through this one view, and so share its header and stop flag.
  const ArraysIn in = file.arrays();
  HnswParts out;
  auto ef = in.header().u64("ef_search");
  if (!ef) return ef.error();
  if (ef.value() == 0) return FileFailure(FileError::BadContents, "ef_search");
  out.ef_search = ef.value();
  auto store = StoreCodec::decode(in);
  if (!store) return store.error();
  out.store = std::move(store).value();
  auto graph = GraphCodec::decode(in);
  if (!graph) return graph.error();
  out.graph = std::move(graph).value();
  const graph::Graph& g = *out.graph;
  if (g.params().dim != out.store.dim()) return FileFailure(FileError::BadContents, "graph.dim");
  // Both value() calls are sure to succeed, since each codec has already read its key. The names
  // are compared as text, so the two codecs must spell a metric alike.
  if (in.header().string("graph.metric").value() != in.header().string("metric").value())
    return FileFailure(FileError::BadContents, "graph.metric");
  // One numbering: the graph's row r is the store's row r.
  if (g.size() != out.store.rows()) return FileFailure(FileError::BadContents, "graph.levels");
  // The row counts must already agree, as `r` indexes both the live words and the graph. Row 70,
  // for example, is bit 6 of word 1.
  const std::span<const std::uint64_t> live = out.store.live_bits();
  for (std::uint64_t r = 0; r < g.size(); ++r) {
    if (r % kStopRows == 0 && in.stopped()) return stopped_failure();
    // The test goes one way: a row that is not live in the store but not removed in the graph is
    // accepted.
    if (((live[r / 64] >> (r % 64)) & 1u) != 0 && g.removed(static_cast<graph::Row>(r)))
      return FileFailure(FileError::BadContents, "graph.tombstones");
  }
  return out;
}

}  // namespace kelpra::io
