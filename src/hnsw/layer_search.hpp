// The search within one layer of the graph (knn), and the scoring of nodes
// against one vector that every layer search of a call shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "filter/filter.hpp"
#include "hnsw/scratch.hpp"
#include "hnsw/state.hpp"

namespace kelpra {

// One vector compared with stored nodes: the query, or the vector being
// inserted. Distances computed for it are cached for the whole call, so a node
// met again in a later layer search costs nothing.
class Probe {
 public:
  // With `cache`, distances go to (and come from) that cache, which the
  // caller has reset for this vector and may already have filled through
  // another Probe of the same vector; otherwise to the scratch's own.
  Probe(const HNSW::State& state, Scratch& scratch, metrics::Slice vector,
        DistanceCache* cache = nullptr);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Scores and caches nodes first .. first + count - 1, whose rows lie one
  // after another, streaming them in order.
  void score_run(NodeId first, std::size_t count);

  // Whether node x's distance is cached.
  bool cached(NodeId x) const noexcept { return cache_.contains(x); }
  // Distance of node x, computed or cached.
  double distance(NodeId x);
  // distances[i] = distance of ids[i], for count ids. With `bound` (a number,
  // the result list's last distance while the list is full, under
  // "euclidean" only) a node whose distance is certainly not below bound may
  // get +inf instead of its distance: it cannot be kept, and is not cached.
  // Only nodes that no later layer search of the call can admit (see
  // reusable_from) are treated so; the others are always scored in full.
  void distances(const NodeId* ids, std::size_t count, double* distances,
                 std::optional<double> bound);

  // Caches node x's distance from a kernel's sum over x's row (the sum of
  // squared differences, or the dot product).
  void put(NodeId x, double sum) {
    cache_.put(x, from_sum(x, sum));
    ++computed_;
  }

  // Later layer searches of this call admit nodes of level >= `level` (none
  // when it exceeds every level).
  void reusable_from(std::uint64_t level) noexcept { reusable_from_ = level; }

  const HNSW::State& state() const noexcept { return state_; }
  Scratch& scratch() noexcept { return scratch_; }

 private:
  double from_sum(NodeId x, double sum) const noexcept;

  const HNSW::State& state_;
  Scratch& scratch_;
  DistanceCache& cache_;
  const double* q_;
  std::size_t n_;        ///< components compared: the shorter of the two lengths
  double root_sum_;      ///< "angular": sqrt of the vector's sum of squares, over its whole length
  std::uint64_t reusable_from_ = 0;
  std::uint64_t computed_ = 0;  ///< distances computed, added to the index's count at the end
};

// The position of a filter's attribute: its first occurrence in the schema
// (which must be present).
std::optional<std::size_t> attribute_position(const HNSW::State& state,
                                              const std::string& attribute);

// Whether node x passes the filter: a node without a value at that position
// (no row, or a shorter one) passes no filter. Outcomes are cached in the
// scratch for the call, which must use one filter throughout.
bool node_passes(const HNSW::State& state, Scratch& scratch, const Filter& filter,
                 std::size_t attribute, NodeId x);

// knn(entry, vector, ef, layer, filter). On success the result list, nearest
// first, is in probe.scratch().result. Errors are checked in order, before
// any distance: InvalidEF, InvalidLayer, then with a filter NoSchema,
// EmptySchema and AttributeNotFound.
std::optional<HNSWError> layer_search(Probe& probe, NodeId entry, std::uint64_t ef,
                                      std::uint64_t layer, const Filter* filter);

}  // namespace kelpra
