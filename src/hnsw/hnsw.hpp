// The HNSW graph index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "filter/filter.hpp"
#include "hnsw/random.hpp"
#include "metadata/metadata.hpp"
#include "metrics/metrics.hpp"

namespace kelpra {

enum class HNSWError : std::uint8_t {
  InvalidEF,
  InvalidLayer,
  NoSchema,
  EmptySchema,
  AttributeNotFound,
  EmptyVectors,
  InvalidNodeID,
  // Guards of this implementation, after the declared variants:
  DimensionMismatch,  ///< a vector whose length is not dim
  TooManyNodes,       ///< node ids are 32-bit internally: at most 2^32 - 1 nodes
};

constexpr std::string_view name(HNSWError e) noexcept {
  switch (e) {
    case HNSWError::InvalidEF: return "InvalidEF";
    case HNSWError::InvalidLayer: return "InvalidLayer";
    case HNSWError::NoSchema: return "NoSchema";
    case HNSWError::EmptySchema: return "EmptySchema";
    case HNSWError::AttributeNotFound: return "AttributeNotFound";
    case HNSWError::EmptyVectors: return "EmptyVectors";
    case HNSWError::InvalidNodeID: return "InvalidNodeID";
    case HNSWError::DimensionMismatch: return "DimensionMismatch";
    case HNSWError::TooManyNodes: return "TooManyNodes";
  }
  return "Unknown";
}

struct HNSWHit {
  double distance;
  std::uint64_t id;
};

struct HNSWParams {
  std::uint64_t dim = 0;
  std::uint64_t layers = 5;
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 200;
  std::uint64_t ef_search = 50;
  /// Storage, not behaviour: a layer above 0 keeps its neighbour lists as
  /// 16-bit positions in the list of its nodes while it has at most this many
  /// nodes (never more than 65,536), and as 32-bit ones from then on. Tests
  /// lower it to exercise the change-over on small graphs.
  std::uint64_t narrow_layer_nodes = std::uint64_t{1} << 16;
};

using MetadataRow = std::span<const Metadata>;

class HNSW {
 public:
  using Slice = metrics::Slice;
  using DistanceFn = metrics::DistanceFn;
  using Metric = metrics::Metric;

  static double euclidean_distance(Slice a, Slice b) noexcept { return metrics::euclidean_distance(a, b); }
  static double dot_product(Slice a, Slice b) noexcept { return metrics::dot_product(a, b); }
  static double cosine_similarity(Slice a, Slice b) noexcept { return metrics::cosine_similarity(a, b); }

  // "euclidean", "angular" or "inner_product"; nothing for any other name.
  static std::optional<Metric> metric_from_name(std::string_view name) noexcept;

  // params.dim must be at least 1 (callers refuse 0). Every distance the
  // index computes is `metric`'s.
  HNSW(HNSWParams params, Metric metric, std::optional<std::vector<std::string>> schema);
  ~HNSW();
  HNSW(HNSW&&) noexcept;
  HNSW& operator=(HNSW&&) noexcept;

  const HNSWParams& params() const noexcept;
  Metric metric() const noexcept;
  const std::optional<std::vector<std::string>>& schema() const noexcept;
  std::uint64_t size() const noexcept;                 ///< number of nodes
  std::uint64_t level(std::uint64_t node) const noexcept;
  Slice vector(std::uint64_t node) const noexcept;     ///< node's dim stored values
  const MetadataStore& metadata() const noexcept;
  // Node's neighbours whose level is at least `layer`, in the order they were
  // linked, each id once and never the node itself; empty for a layer above
  // the node's level. For tests and diagnostics.
  std::vector<std::uint32_t> neighbors(std::uint64_t node, std::uint64_t layer) const;
  // The nodes of level `layer` or more that have at least one neighbour, as
  // the index counts them for its layer searches (layer below layers). For
  // tests and diagnostics.
  std::uint64_t linked_nodes(std::uint64_t layer) const noexcept;
  // Bytes the neighbour lists hold (their ids, not their spare capacity).
  std::uint64_t adjacency_bytes() const noexcept;

  // Node ids are 32-bit internally; an insertion beyond this many nodes
  // fails with TooManyNodes.
  static constexpr std::uint64_t max_nodes = 0xFFFFFFFFull;

  // Adds one node (row may be absent) and links it. A vector whose length is
  // not dim is refused with DimensionMismatch before anything is stored.
  Result<Ok, HNSWError> insert(Slice vector, std::optional<MetadataRow> row, Rng& rng);
  // Inserts vectors[i] with rows[i] (rows empty: no rows) in order, after
  // checking the whole batch.
  Result<Ok, HNSWError> create(std::span<const Slice> vectors, std::span<const MetadataRow> rows,
                               Rng& rng);
  // Up to min(k, ef_search) nearest nodes, ascending distance. With a filter,
  // only nodes that pass it are returned.
  Result<std::vector<HNSWHit>, HNSWError> search(Slice query, std::uint64_t k,
                                                 const Filter* filter) const;

  // Distances computed by this index since construction (insertions and
  // queries), for benchmarks.
  std::uint64_t distance_count() const noexcept;

  struct State;  ///< the graph's storage, private to the implementation

 private:
  std::unique_ptr<State> s_;
};

}  // namespace kelpra
