// The storage of an HNSW graph.
//
// A node's adjacency is the list of the nodes it was linked with, in link
// order, each id once and never the node itself (a repeated id or a
// self-link cannot change a layer search: the second meeting is already
// visited or fails the same level and filter tests). A search of layer J
// steps only onto nodes of level J or more, so every node keeps one view of
// that list per layer it belongs to: view J holds, in the same order, the
// neighbours whose level is at least J.
//
// View 0 is the whole list, as 32-bit node ids. A layer J above 0 holds few
// nodes, so its views hold positions in that layer's member list (the nodes
// of level J or more, ascending): 16 bits each while the layer is narrow (at
// most 65,536 nodes, or params.narrow_layer_nodes if fewer), which halves
// the memory of every view above layer 0, and two 16-bit halves each once
// it has grown past that.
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

// A view of a layer above 0: one 16-bit unit per neighbour while the layer
// is narrow, two (the low half first) once it is wide.
using UpperView = std::vector<std::uint16_t>;

struct HNSW::State {
  HNSWParams params;
  Metric metric = Metric::Euclidean;     ///< what every distance of this index computes
  std::optional<std::vector<std::string>> schema;
  std::vector<double> level_weights;    ///< size layers: entry i is exp(-i)
  std::vector<double> vectors;          ///< size n * dim: node x at [x * dim, (x + 1) * dim)
  std::vector<std::uint64_t> levels;    ///< size n: each node's level
  std::vector<double> root_sums;        ///< size n under "angular" (else empty): sqrt of the node's sum of squares
  std::vector<std::vector<NodeId>> links;  ///< size n: view 0 of each node, all its neighbours in link order
  std::vector<std::uint64_t> upper_start;  ///< size n + 1: node x's views of layers 1 .. level(x) are upper[upper_start[x] ..]
  std::vector<UpperView> upper;            ///< upper[upper_start[x] + J - 1]: view J of x, as positions in members[J]
  std::vector<std::uint32_t> upper_position;  ///< parallel to upper: x's own position in members[J]
  std::vector<std::vector<NodeId>> members;   ///< members[J] for J >= 1: the nodes of level >= J, ascending
  std::vector<std::uint8_t> wide;          ///< per layer: 1 once its views hold 32-bit positions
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
  // Views of node x: one per layer from 0 to its level, none without layers.
  std::uint64_t view_count(NodeId x) const noexcept {
    return params.layers == 0 ? 0 : levels[x] + 1;
  }
  bool has_neighbors(NodeId x) const noexcept { return view_count(x) != 0 && !links[x].empty(); }
  // The positions of view J of x (1 <= J < view_count(x)).
  const UpperView& upper_view(NodeId x, std::uint64_t layer) const noexcept {
    return upper[upper_start[x] + layer - 1];
  }
  // View J of node x (J below view_count(x)) as node ids in link order:
  // view 0 itself, or a view above it decoded into `buffer`.
  std::span<const NodeId> view(NodeId x, std::uint64_t layer, std::vector<NodeId>& buffer) const {
    if (layer == 0) return links[x];
    const UpperView& v = upper_view(x, layer);
    const NodeId* ids = members[layer].data();
    const std::size_t count = wide[layer] ? v.size() / 2 : v.size();
    if (buffer.size() < count) reserve_more(buffer, count - buffer.size());
    buffer.resize(count);
    if (wide[layer]) {
      for (std::size_t i = 0; i < count; ++i)
        buffer[i] = ids[std::uint32_t{v[2 * i]} | (std::uint32_t{v[2 * i + 1]} << 16)];
    } else {
      for (std::size_t i = 0; i < count; ++i) buffer[i] = ids[v[i]];
    }
    return {buffer.data(), count};
  }
};

}  // namespace kelpra
