// The storage of an HNSW graph.
//
// A node's adjacency is the list of the nodes it was linked with, in link
// order, each id once and never the node itself (a repeated id or a
// self-link cannot change a layer search: the second meeting is already
// visited or fails the same level and filter tests). A search of layer J
// steps only onto nodes of level J or more, so every node keeps one view of
// that list per layer it belongs to: view J holds, in the same order, the
// neighbours whose level is at least J.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/reserve.hpp"
#include "hnsw/hnsw.hpp"
#include "metadata/metadata.hpp"
#include "metrics/metrics.hpp"

namespace kelpra {

using NodeId = std::uint32_t;

struct HNSW::State {
  HNSWParams params;
  Metric metric = Metric::Euclidean;     ///< what every distance of this index computes
  std::optional<std::vector<std::string>> schema;
  std::vector<double> level_weights;    ///< size layers: entry i is exp(-i)
  std::vector<double> vectors;          ///< size n * dim: node x at [x * dim, (x + 1) * dim)
  std::vector<std::uint64_t> levels;    ///< size n: each node's level
  std::vector<double> root_sums;        ///< size n under "angular" (else empty): sqrt of the node's sum of squares
  std::vector<std::uint64_t> view_start;  ///< size n + 1: node x's views are views[view_start[x] .. view_start[x + 1])
  std::vector<std::vector<NodeId>> views;  ///< views[view_start[x] + J]: x's neighbours of level >= J, in link order
  std::vector<std::uint64_t> linked_at;  ///< size layers: nodes of level >= J that have at least one neighbour
  MetadataStore metadata;                ///< each node's row, or none
  mutable std::atomic<std::uint64_t> distances{0};  ///< distances computed since construction
  /// Share of the nodes that the first layer search of the last insertion
  /// visited: the next insertion's forecast of how much of the index it
  /// will score (1 until an insertion has measured it).
  double insertion_reach = 1.0;

  std::uint64_t size() const noexcept { return levels.size(); }
  // The level of node 0, the top layer: layers - 1, and with no layers at
  // all the largest value, a level that no layer search reads.
  std::uint64_t top_level() const noexcept {
    return params.layers == 0 ? std::numeric_limits<std::uint64_t>::max() : params.layers - 1;
  }
  const double* row(NodeId x) const noexcept { return vectors.data() + std::size_t{x} * params.dim; }
  std::uint64_t view_count(NodeId x) const noexcept { return view_start[x + 1] - view_start[x]; }
  // View J of node x; J must be below view_count(x).
  std::span<const NodeId> view(NodeId x, std::uint64_t layer) const noexcept {
    return views[view_start[x] + layer];
  }
  bool has_neighbors(NodeId x) const noexcept {
    return view_count(x) != 0 && !views[view_start[x]].empty();
  }
};

}  // namespace kelpra
