// The search within one layer of the graph (knn), and the scoring of nodes
// against one vector that every layer search of a call shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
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

  // Leave to abandon a distance once it cannot matter (Euclidean only): a
  // node whose level is below `below_level` (so that no later layer search
  // of the call admits it) and whose distance is certainly not below
  // `bound` (a number) may get +inf instead of its distance, and is then not
  // cached.
  struct Abandon {
    double bound;
    std::uint64_t below_level;
  };
  // distances[i] = distance of ids[i], for count ids; without `abandon`,
  // every one exact.
  void distances(const NodeId* ids, std::size_t count, double* distances,
                 std::optional<Abandon> abandon);

  // Caches node x's distance from a kernel's sum over x's row (the sum of
  // squared differences, or the dot product).
  void put(NodeId x, double sum) { put_distance(x, from_sum(x, sum)); }
  // The same with the distance itself: under "euclidean" the sum's root
  // taken already (metrics::batch_sqrt), under the other metrics the sum.
  void put_distance(NodeId x, double d) {
    cache_.put(x, d);
    ++computed_;
  }

  const HNSW::State& state() const noexcept { return state_; }
  Scratch& scratch() noexcept { return scratch_; }

  // The position of `filter`'s attribute in the schema, or the schema error
  // (NoSchema, EmptySchema, AttributeNotFound): resolved once per call, by
  // the call's first layer search that has the filter, and remembered for
  // the layer searches after it.
  Result<std::size_t, HNSWError> resolve(const Filter& filter);

 private:
  // How many of the uncached ids split_uncached listed in each part.
  struct Split {
    std::size_t missing = 0;
    std::size_t abandonable = 0;
  };
  // Fills out[i] for the cached ids; lists the others in the scratch, to be
  // scored in full (missing) or with abandonment (abandonable: those of a
  // level below `abandon_below`).
  Split split_uncached(const NodeId* ids, std::size_t count, double* out,
                       std::uint64_t abandon_below);
  // Score the first `count` entries of the scratch's abandonable / missing list.
  void score_abandonable(const NodeId* ids, std::size_t count, double* out, double bound);
  void score_exact(const NodeId* ids, std::size_t count, double* out);
  double from_sum(NodeId x, double sum) const noexcept;

  const HNSW::State& state_;
  Scratch& scratch_;
  DistanceCache& cache_;
  const double* q_;
  std::size_t n_;        ///< components compared: the shorter of the two lengths
  double root_sum_;      ///< "angular": sqrt of the vector's sum of squares, over its whole length
  std::uint64_t computed_ = 0;  ///< distances computed, added to the index's count at the end
  const Filter* resolved_filter_ = nullptr;  ///< the filter resolve() has seen, or none yet
  Result<std::size_t, HNSWError> resolved_ = std::size_t{0};  ///< what resolve() found for it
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

// One layer search, knn(entry, vector, ef, layer, filter), with what the
// caller knows of the searches that follow it in the same call.
struct LayerQuery {
  NodeId entry;                     ///< where the search starts: a stored node
  std::uint64_t ef;                 ///< the bound of the result list
  std::uint64_t layer;              ///< the layer searched
  const Filter* filter = nullptr;   ///< the nodes it may step onto, or all
  /// The lowest level that a later layer search of the same call admits
  /// (above every level when none follows): only the distances of nodes
  /// below it may be abandoned early, since no later search needs them.
  std::uint64_t later_from_level = 0;
};

// What a layer search found.
struct LayerResult {
  std::span<const Scored> nearest;  ///< the result list, nearest first; lives in the scratch until its next layer search
  std::uint64_t visited;            ///< the nodes the search visited, its entry included
};

// Errors are checked in order, before any distance: InvalidEF, InvalidLayer,
// then with a filter NoSchema, EmptySchema and AttributeNotFound (resolved
// once per probe, by Probe::resolve).
Result<LayerResult, HNSWError> layer_search(Probe& probe, const LayerQuery& query);

}  // namespace kelpra
