// A plain model of the HNSW procedure, read step by step and slow by design:
// one flat `edges` array with ids inserted in the middle, repeated ids and
// self-links kept, a hash set for the visited nodes, a sorted vector for the
// result list and std::priority_queue for the candidates. The fast index must
// give the same results bit for bit.
//
// It includes the guards of the real index: a vector whose length is not dim
// is refused before anything is stored (create checks the whole batch first),
// each node has its own row or none, a node without a value passes no
// filter, and a filtered query reports only nodes that pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "filter/filter.hpp"
#include "hnsw/hnsw.hpp"
#include "hnsw/random.hpp"
#include "metadata/metadata.hpp"

namespace kelpra::literal {

// One hit of a search: a node id and its distance from the query.
struct Pair {
  double distance;
  std::uint64_t id;
};

// NaN above every number and equal to NaN.
inline bool greater_distance(double a, double b) {
  // A NaN beats every number but not another NaN, so two NaNs are greater in neither direction and
  // count as equal.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// The pair order: distance (NaN greatest, all NaNs equal, -0.0 == 0.0), then id.
inline bool pair_less(const Pair& a, const Pair& b) {
  // Both directions are asked because NaN makes a plain < useless here. Only when neither distance
  // is greater does the id decide, so (NaN, 2) comes before (NaN, 5).
  if (greater_distance(b.distance, a.distance)) return true;
  if (greater_distance(a.distance, b.distance)) return false;
  return a.id < b.id;
}

// Holds every node in parallel arrays indexed by id: insert adds one entry each to levels,
// edge_offsets and rows, and dim numbers to vectors. A node has a single adjacency range shared by
// all layers, and knn tells layers apart only by levels. Both insert and search run on knn.
class Model {
 public:
  // Every distance is a call of the plain function that `metric` names.
  Model(HNSWParams p, HNSW::Metric metric, std::optional<std::vector<std::string>> schema)
      : dim(p.dim), layers(p.layers), ef_construction(p.ef_construction), ef_search(p.ef_search),
        metric(metrics::function(metric)), schema(std::move(schema)) {
    // Weights fall by a factor of e per layer: 1, 0.368, 0.135 and so on. They are not normalised,
    // so insert scales its draw by their sum.
    for (std::uint64_t i = 0; i < layers; ++i) level_weights.push_back(std::exp(-static_cast<double>(i)));
  }

  std::uint64_t dim, layers, ef_construction, ef_search;
  HNSW::DistanceFn metric;
  // No schema and an empty schema are different states: knn answers a filter with NoSchema for the
  // first and EmptySchema for the second.
  std::optional<std::vector<std::string>> schema;
  std::vector<double> level_weights;
  std::vector<double> vectors;
  std::vector<std::uint64_t> edges;
  // Start of each node's range in edges. The end is the next node's start, so an id put into one
  // range must shift every later offset.
  std::vector<std::uint64_t> edge_offsets;
  std::vector<std::uint64_t> levels;
  std::vector<std::optional<std::vector<Metadata>>> rows;

  // Needs dim above 0, as it is the divisor.
  std::uint64_t size() const { return vectors.size() / dim; }
  std::span<const double> node_vector(std::uint64_t n) const {
    return std::span<const double>(vectors.data() + n * dim, dim);
  }
  // Node n's adjacency range as the procedure leaves it.
  std::vector<std::uint64_t> range(std::uint64_t n) const {
    // The last node has no following offset, so its range runs to the end of edges.
    const std::uint64_t end = n + 1 < edge_offsets.size() ? edge_offsets[n + 1] : edges.size();
    return std::vector<std::uint64_t>(edges.begin() + static_cast<std::ptrdiff_t>(edge_offsets[n]),
                                      edges.begin() + static_cast<std::ptrdiff_t>(end));
  }

  bool passes(const Filter& f, std::size_t j, std::uint64_t n) const {
    // A row shorter than the schema is treated like a missing one: the node fails the filter.
    if (!rows[n] || j >= rows[n]->size()) return false;
    return f.passes((*rows[n])[j]);
  }

  // Best-first search on one layer, giving at most ef pairs in rising distance. The entry is put
  // in the list without a test of its level or the filter, so a successful result is never empty
  // and callers may read element 0.
  Result<std::vector<Pair>, HNSWError> knn(std::uint64_t entry, std::span<const double> query,
                                           std::uint64_t ef, std::uint64_t layer,
                                           const Filter* filter) const {
    // The order of these checks decides which error a query with several bad arguments gets: ef,
    // then layer, then the filter's schema.
    if (ef == 0) return HNSWError::InvalidEF;
    if (layer >= layers) return HNSWError::InvalidLayer;
    std::size_t j = 0;
    if (filter) {
      if (!schema) return HNSWError::NoSchema;
      if (schema->empty()) return HNSWError::EmptySchema;
      bool found = false;
      for (std::size_t p = 0; p < schema->size() && !found; ++p)
        if ((*schema)[p] == filter->attribute) j = p, found = true;
      if (!found) return HNSWError::AttributeNotFound;
    }
    // std::priority_queue keeps its greatest element on top, so the swapped arguments make top()
    // the nearest pair, with the lower id first on a tie.
    auto heap_after = [](const Pair& a, const Pair& b) { return pair_less(b, a); };
    std::priority_queue<Pair, std::vector<Pair>, decltype(heap_after)> candidates(heap_after);
    std::unordered_set<std::uint64_t> visited;
    const double d0 = metric(query, node_vector(entry));
    std::vector<Pair> result{{d0, entry}};
    visited.insert(entry);
    candidates.push({d0, entry});
    while (!candidates.empty()) {
      const Pair c = candidates.top();
      candidates.pop();
      const double f = result.back().distance;
      // Stops once the nearest open candidate is farther than the worst kept result. An equal
      // distance is still expanded, and while the worst result is NaN the search goes on.
      if (!std::isnan(f) && (c.distance > f || std::isnan(c.distance))) break;
      for (const std::uint64_t n : range(c.id)) {
        if (levels[n] < layer) continue;
        // Tested before the node is marked or queued, so a node that fails the filter is never
        // expanded and cannot serve as a bridge to nodes behind it.
        if (filter && !passes(*filter, j, n)) continue;
        if (visited.count(n)) continue;
        visited.insert(n);
        const double d = metric(query, node_vector(n));
        // With a full list, NaN on either side makes this < false. A NaN distance is then dropped,
        // and so is a real distance when the list ends in NaN.
        if (result.size() < ef || d < result.back().distance) {
          candidates.push({d, n});
          result.insert(result.begin() + static_cast<std::ptrdiff_t>(placement(result, d)), Pair{d, n});
          if (result.size() > ef) result.pop_back();
        }
      }
    }
    return result;
  }

  // Binary search for the insertion index, by distance only; ids are not compared. Among equal
  // distances the new one lands just before the last: in [1, 2, 2, 3], d = 2 gives index 2.
  static std::size_t placement(const std::vector<Pair>& list, double d) {
    if (list.empty()) return 0;
    std::size_t size = list.size(), base = 0;
    while (size > 1) {
      const std::size_t half = size / 2, mid = base + half;
      if (!greater_distance(list[mid].distance, d)) base = mid;
      size -= half;
    }
    return greater_distance(d, list[base].distance) ? base + 1 : base;
  }

  // A wrong length is refused before the draw, so rng stays untouched. Later failures come after
  // the node is stored: with ef_construction 0 the node remains, unlinked, and the error is
  // returned.
  Result<Ok, HNSWError> insert(std::span<const double> v, std::optional<std::span<const Metadata>> row,
                               Rng& rng) {
    if (v.size() != dim) return HNSWError::DimensionMismatch;
    auto store_row = [&] {
      // A missing row still takes a slot, which keeps rows aligned with the node ids.
      if (row) rows.emplace_back(std::vector<Metadata>(row->begin(), row->end()));
      else rows.emplace_back(std::nullopt);
    };
    // The first node goes to the top layer without a draw or links. With 0 layers, layers - 1
    // wraps to the largest value, and the layer loops never run.
    if (size() == 0) {
      vectors.insert(vectors.end(), v.begin(), v.end());
      levels.push_back(layers - 1);
      edge_offsets.push_back(edges.size());
      store_row();
      return Ok{};
    }
    double total = 0;
    for (const double w : level_weights) total = total + w;
    // With 5 layers the weights sum to about 1.571. A uniform draw of 0.7 gives r = 1.10; the
    // running sum 1 does not exceed it but 1.368 does, so the level is 1.
    const double r = rng.uniform() * total;
    std::uint64_t level = layers - 1;
    double cum = 0;
    for (std::uint64_t i = 0; i < level_weights.size(); ++i) {
      cum = cum + level_weights[i];
      if (cum > r) {
        level = i;
        break;
      }
    }
    vectors.insert(vectors.end(), v.begin(), v.end());
    const std::uint64_t id = vectors.size() / dim - 1;
    levels.push_back(level);
    // Opens an empty range at the end of edges, and it stays the last one throughout linking.
    edge_offsets.push_back(edges.size());
    store_row();
    std::uint64_t entry = 0;
    // Layers are walked from 0 upwards. Below the drawn level each step only moves the entry
    // closer; at that level and above the node is linked.
    for (std::uint64_t J = 0; J < layers; ++J) {
      if (J < level) {
        auto w = knn(entry, v, 1, J, nullptr);
        if (!w) return w.error();
        entry = w.value()[0].id;
      } else {
        auto w = knn(entry, v, ef_construction, J, nullptr);
        if (!w) return w.error();
        std::vector<std::uint64_t> neighbours;
        for (const Pair& p : w.value()) {
          neighbours.push_back(p.id);
          if (p.id >= edge_offsets.size()) return HNSWError::InvalidNodeID;
          const std::uint64_t at = p.id + 1 < edge_offsets.size() ? edge_offsets[p.id + 1] : edges.size();
          // The new id goes to the end of p's range, so all ranges after p move by one place. If p
          // is the new node itself, this writes a self-link.
          edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(at), id);
          for (std::uint64_t later = p.id + 1; later < edge_offsets.size(); ++later) ++edge_offsets[later];
        }
        // Appending is enough because the new node's range is the last in edges.
        edges.insert(edges.end(), neighbours.begin(), neighbours.end());
        // The next layer starts from the new node itself, at distance 0 under the Euclidean
        // metric. Its level is not checked as an entry, which is how self-links and repeated ids
        // arise.
        entry = id;
      }
    }
    return Ok{};
  }

  // Checks the batch, then inserts one by one. An error from a later insert returns at once and
  // keeps the nodes stored so far.
  Result<Ok, HNSWError> create(std::span<const std::span<const double>> vs,
                               std::span<const std::span<const Metadata>> rs, Rng& rng) {
    if (vs.empty()) return HNSWError::EmptyVectors;
    // Row counts matter only with a schema; without one, rs is ignored and each node is stored
    // with no row.
    if (schema && rs.size() != vs.size()) return HNSWError::AttributeNotFound;
    for (const auto& v : vs)
      if (v.size() != dim) return HNSWError::DimensionMismatch;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      std::optional<std::span<const Metadata>> row;
      if (schema) row = rs[i];
      auto r = insert(vs[i], row, rng);
      if (!r) return r.error();
    }
    return Ok{};
  }

  // Starts at node 0, which sits in the top layer, and narrows down with ef 1 to layer 1 before
  // the wide search on layer 0. k only cuts the final list, so at most ef_search hits come back.
  Result<std::vector<Pair>, HNSWError> search(std::span<const double> query, std::uint64_t k,
                                              const Filter* filter) const {
    if (size() == 0) return std::vector<Pair>{};
    std::uint64_t entry = 0;
    // With one layer the loop is skipped. With none, J wraps to the largest value and the first
    // knn call returns InvalidLayer.
    for (std::uint64_t J = layers - 1; J >= 1; --J) {
      auto w = knn(entry, query, 1, J, filter);
      if (!w) return w.error();
      entry = w.value()[0].id;
    }
    auto w = knn(entry, query, ef_search, 0, filter);
    if (!w) return w.error();
    std::vector<Pair> out;
    std::size_t j = 0;
    if (filter)
      while ((*schema)[j] != filter->attribute) ++j;
    for (const Pair& p : w.value()) {
      // The entry node reached the list without a filter test, so it is tested here.
      if (filter && !passes(*filter, j, p.id)) continue;
      if (out.size() < k) out.push_back(p);
    }
    return out;
  }
};

}  // namespace kelpra::literal
