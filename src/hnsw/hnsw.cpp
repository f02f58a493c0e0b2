// The HNSW index: construction, insertion and the top-down query.
#include "hnsw/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hnsw/block_kernel.hpp"
#include "hnsw/layer_search.hpp"
#include "hnsw/scratch.hpp"
#include "hnsw/state.hpp"

namespace kelpra {

namespace {

// The level of a node after the first: one uniform draw u, then the first
// level i whose cumulative weight exceeds u times the total weight; the top
// level when the table ends first.
std::uint64_t draw_level(const std::vector<double>& weights, std::uint64_t layers, Rng& rng) {
  double total = 0.0;
  for (const double w : weights) total = total + w;
  const double r = rng.uniform() * total;
  double cum = 0.0;
  for (std::uint64_t i = 0; i < weights.size(); ++i) {
    cum = cum + weights[i];
    if (cum > r) return i;
  }
  return layers - 1;
}

// Appends a node with its vector, level and row (or none); it has no
// neighbours yet.
NodeId append_node(HNSW::State& s, HNSW::Slice vector, std::uint64_t level,
                   const std::optional<MetadataRow>& row) {
  const auto x = static_cast<NodeId>(s.size());
  const std::uint64_t views = s.params.layers == 0 ? 0 : level + 1;
  s.vectors.insert(s.vectors.end(), vector.begin(), vector.end());
  s.levels.push_back(level);
  s.views.resize(s.views.size() + views);
  s.view_start.push_back(s.views.size());
  if (s.kind == metrics::Kind::Cosine) s.root_sums.push_back(std::sqrt(metrics::sum_of_squares(vector)));
  if (row) {
    s.metadata.append_row(*row);
  } else {
    s.metadata.append_none();
  }
  return x;
}

// Marks node x as having neighbours at each of its layers.
void count_linked(HNSW::State& s, NodeId x) {
  for (std::uint64_t j = 0; j < s.view_count(x); ++j) ++s.linked_at[j];
}

// Links the new node x with n in both directions, the first time the pair
// meets in this insertion; a self-link or a repeated pair changes no search.
void link(HNSW::State& s, NodeBits& linked, NodeId x, NodeId n) {
  if (n == x || !linked.add(n)) return;
  if (!s.has_neighbors(x)) count_linked(s, x);
  if (!s.has_neighbors(n)) count_linked(s, n);
  const std::uint64_t top = std::min(s.levels[x], s.levels[n]);
  for (std::uint64_t j = 0; j <= top; ++j) {
    s.views[s.view_start[x] + j].push_back(n);
    s.views[s.view_start[n] + j].push_back(x);
  }
}

// Links the new node x of `level` into the graph. Layers go from 0 upward:
// below its level the node only moves its entry greedily; at its level and
// above it is linked with every node found.
std::optional<HNSWError> link_node(HNSW::State& s, Scratch& scratch, Probe& probe, NodeId x,
                                   std::uint64_t level) {
  scratch.linked.reset(s.size());
  NodeId entry = 0;
  for (std::uint64_t j = 0; j < s.params.layers; ++j) {
    probe.reusable_from(j + 1);
    if (j < level) {
      if (auto e = layer_search(probe, entry, 1, j, nullptr)) return e;
      entry = scratch.result.front().id;
    } else {
      if (auto e = layer_search(probe, entry, s.params.ef_construction, j, nullptr)) return e;
      for (const Scored& w : scratch.result) link(s, scratch.linked, x, w.id);
      entry = x;
    }
    if (j == 0) s.reach = static_cast<double>(scratch.visited_count) / static_cast<double>(s.size());
  }
  return std::nullopt;
}

// Inserts a node into a non-empty index: draws its level, stores it, links
// it. With `cache`, the distances already computed for this vector.
Result<Ok, HNSWError> insert_later(HNSW::State& s, Scratch& scratch, HNSW::Slice vector,
                                   const std::optional<MetadataRow>& row, Rng& rng,
                                   DistanceCache* cache) {
  const std::uint64_t level = draw_level(s.level_weights, s.params.layers, rng);
  const NodeId x = append_node(s, vector, level, row);
  if (s.params.layers == 0) return Ok{};
  Probe probe(s, scratch, vector, cache);
  if (auto e = link_node(s, scratch, probe, x, level)) return *e;
  return Ok{};
}

// Whether an insertion is likely to score at least `share` of the nodes:
// the first layer search of the last one visited that many.
bool reaches(const HNSW::State& s, double share) { return s.reach >= share; }

// Rows scored per pass over a block of pending vectors.
constexpr std::size_t kPrefillRows = 128;

// Pending vectors scored together: up to 16, within about 128 MiB of caches.
std::size_t prefill_block(std::uint64_t nodes) {
  const std::uint64_t per_cache = 9 * nodes + 64;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((std::uint64_t{128} << 20) / per_cache, 1, 16));
}

// Fills caches[b] with the distances of vectors[b] to node 0 and to every
// neighbour node 0 has on layer 0 (which the first expansion of every
// insertion scores), eight vectors at a time. When insertions reach a
// quarter of the nodes or more, every node is scored: here one costs a
// fraction of reading it from memory on its own during the search.
void score_block(const HNSW::State& s, Scratch& scratch, std::span<const HNSW::Slice> vectors,
                 std::vector<DistanceCache>& caches) {
  const std::size_t dim = s.params.dim;
  const auto view = s.view(0, 0);
  std::vector<NodeId> ids(1, 0);
  if (reaches(s, 0.25)) {
    ids.resize(s.size());
    for (std::size_t x = 0; x < ids.size(); ++x) ids[x] = static_cast<NodeId>(x);
  } else {
    ids.insert(ids.end(), view.begin(), view.end());
  }
  std::vector<std::unique_ptr<Probe>> probes;
  for (std::size_t b = 0; b < vectors.size(); ++b) {
    caches[b].reset(s.size() + vectors.size());
    probes.push_back(std::make_unique<Probe>(s, scratch, vectors[b], &caches[b]));
  }
  // Each group of eight vectors interleaved; missing lanes repeat the
  // group's first vector and their sums are dropped.
  const std::size_t groups = (vectors.size() + block::kLanes - 1) / block::kLanes;
  std::vector<double> interleaved(groups * dim * block::kLanes);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t lanes = std::min(block::kLanes, vectors.size() - g * block::kLanes);
    for (std::size_t l = 0; l < block::kLanes; ++l) {
      const HNSW::Slice v = vectors[g * block::kLanes + (l < lanes ? l : 0)];
      for (std::size_t j = 0; j < dim; ++j) interleaved[(g * dim + j) * block::kLanes + l] = v[j];
    }
  }
  std::vector<const double*> rows(kPrefillRows);
  std::vector<double> sums(kPrefillRows * block::kLanes);
  // A chunk of rows at a time, so that every group reads it from cache.
  for (std::size_t at = 0; at < ids.size(); at += kPrefillRows) {
    const std::size_t len = std::min(kPrefillRows, ids.size() - at);
    for (std::size_t r = 0; r < len; ++r) rows[r] = s.row(ids[at + r]);
    for (std::size_t g = 0; g < groups; ++g) {
      const double* group = interleaved.data() + g * dim * block::kLanes;
      if (s.kind == metrics::Kind::Euclidean) {
        block::sq_diff(group, rows.data(), len, dim, sums.data());
      } else {
        block::dot(group, rows.data(), len, dim, sums.data());
      }
      const std::size_t lanes = std::min(block::kLanes, vectors.size() - g * block::kLanes);
      for (std::size_t r = 0; r < len; ++r)
        for (std::size_t l = 0; l < lanes; ++l)
          probes[g * block::kLanes + l]->put(ids[at + r], sums[r * block::kLanes + l]);
    }
  }
}

}  // namespace

HNSW::DistanceFn HNSW::metric_from_name(std::string_view name) noexcept {
  if (name == "euclidean") return &metrics::euclidean_distance;
  if (name == "angular") return &metrics::cosine_similarity;
  if (name == "inner_product") return &metrics::dot_product;
  return nullptr;
}

HNSW::HNSW(HNSWParams params, DistanceFn metric, std::optional<std::vector<std::string>> schema)
    : s_(std::make_unique<State>()) {
  s_->params = params;
  s_->metric = metric;
  s_->kind = metrics::kind_of(metric);
  s_->schema = std::move(schema);
  s_->level_weights.reserve(params.layers);
  for (std::uint64_t i = 0; i < params.layers; ++i)
    s_->level_weights.push_back(std::exp(-static_cast<double>(i)));
  s_->linked_at.assign(params.layers, 0);
  s_->view_start.push_back(0);
}
HNSW::~HNSW() = default;
HNSW::HNSW(HNSW&&) noexcept = default;
HNSW& HNSW::operator=(HNSW&&) noexcept = default;

const HNSWParams& HNSW::params() const noexcept { return s_->params; }
const std::optional<std::vector<std::string>>& HNSW::schema() const noexcept { return s_->schema; }
const std::vector<double>& HNSW::level_weights() const noexcept { return s_->level_weights; }
std::uint64_t HNSW::size() const noexcept { return s_->size(); }
std::uint64_t HNSW::level(std::uint64_t node) const noexcept { return s_->levels[node]; }
HNSW::Slice HNSW::vector(std::uint64_t node) const noexcept {
  return Slice(s_->row(static_cast<NodeId>(node)), s_->params.dim);
}
const MetadataStore& HNSW::metadata() const noexcept { return s_->metadata; }
std::uint64_t HNSW::distance_count() const noexcept {
  return s_->distances.load(std::memory_order_relaxed);
}

std::span<const std::uint32_t> HNSW::neighbors(std::uint64_t node, std::uint64_t layer) const noexcept {
  const auto x = static_cast<NodeId>(node);
  if (layer >= s_->view_count(x)) return {};
  return s_->view(x, layer);
}

Result<Ok, HNSWError> HNSW::insert(Slice vector, std::optional<MetadataRow> row, Rng& rng) {
  State& s = *s_;
  if (vector.size() != s.params.dim) return HNSWError::DimensionMismatch;
  if (s.size() >= max_nodes) return HNSWError::TooManyNodes;
  // The first node sits on the top level; nothing is drawn, searched or linked.
  if (s.size() == 0) {
    append_node(s, vector, s.params.layers - 1, row);
    return Ok{};
  }
  // When insertions reach a large share of the nodes, every row is scored
  // up front in storage order, which streams from memory instead of reading
  // row by row.
  ScratchLease scratch;
  DistanceCache* cache = nullptr;
  if (s.params.layers != 0 && reaches(s, 0.4)) {
    cache = &scratch->scored;
    cache->reset(s.size() + 1);
    Probe(s, *scratch, vector, cache).score_run(0, s.size());
  }
  return insert_later(s, *scratch, vector, row, rng, cache);
}

Result<Ok, HNSWError> HNSW::create(std::span<const Slice> vectors, std::span<const MetadataRow> rows,
                                   Rng& rng) {
  State& s = *s_;
  if (vectors.empty()) return HNSWError::EmptyVectors;
  const bool with_rows = s.schema.has_value();
  if (with_rows && rows.size() != vectors.size()) return HNSWError::AttributeNotFound;
  for (const Slice& v : vectors)
    if (v.size() != s.params.dim) return HNSWError::DimensionMismatch;
  if (vectors.size() > max_nodes - s.size()) return HNSWError::TooManyNodes;
  const auto row_of = [&](std::size_t i) {
    return with_rows ? std::optional<MetadataRow>(rows[i]) : std::nullopt;
  };

  std::size_t i = 0;
  if (s.size() == 0) {
    append_node(s, vectors[0], s.params.layers - 1, row_of(0));
    i = 1;
  }
  if (i == vectors.size()) return Ok{};

  // Every insertion first expands node 0 on layer 0 and so scores every
  // neighbour node 0 has there. For a block of pending vectors those
  // distances are computed together, each row read once for the whole block,
  // into each vector's own distance cache; the insertions then find them
  // there. The values are those the insertions would compute themselves.
  ScratchLease scratch;
  const std::size_t block = s.params.layers == 0 ? 1 : prefill_block(s.size() + vectors.size());
  std::vector<DistanceCache> caches(block);
  while (i < vectors.size()) {
    const std::size_t count = std::min(block, vectors.size() - i);
    const bool prefill = s.params.layers != 0;
    if (prefill) score_block(s, *scratch, vectors.subspan(i, count), caches);
    for (std::size_t b = 0; b < count; ++b, ++i) {
      auto r = insert_later(s, *scratch, vectors[i], row_of(i), rng, prefill ? &caches[b] : nullptr);
      if (!r) return r.error();
    }
  }
  return Ok{};
}

Result<std::vector<HNSWHit>, HNSWError> HNSW::search(Slice query, std::uint64_t k,
                                                     const Filter* filter) const {
  const State& s = *s_;
  if (s.size() == 0) return std::vector<HNSWHit>{};
  ScratchLease scratch;
  Probe probe(s, *scratch, query);
  // From node 0 down to layer 1 with ef 1; with no layers at all the first
  // layer asked for is out of range.
  NodeId entry = 0;
  probe.reusable_from(0);
  for (std::uint64_t j = s.params.layers - 1; j >= 1; --j) {
    if (auto e = layer_search(probe, entry, 1, j, filter)) return *e;
    entry = scratch->result.front().id;
  }
  probe.reusable_from(std::numeric_limits<std::uint64_t>::max());
  if (auto e = layer_search(probe, entry, s.params.ef_search, 0, filter)) return *e;

  // The traversal may end on node 0, the unfiltered entry: a filtered query
  // reports only nodes that pass.
  std::vector<HNSWHit> hits;
  const std::size_t attribute = filter ? *attribute_position(s, filter->attribute) : 0;
  for (const Scored& r : scratch->result) {
    if (hits.size() >= k) break;
    if (filter && !node_passes(s, *scratch, *filter, attribute, r.id)) continue;
    hits.push_back(HNSWHit{r.distance, r.id});
  }
  return hits;
}

}  // namespace kelpra
