// The HNSW index: construction, insertion and the top-down query.
#include "hnsw/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/old_symbols.hpp"
#include "hnsw/block_kernel.hpp"
#include "hnsw/layer_search.hpp"
#include "hnsw/scratch.hpp"
#include "hnsw/state.hpp"

// The level weights use the C library's exp at its first symbol version
// (common/old_symbols.hpp), so that the module loads on older systems too.
KELPRA_OLD_LIBM(exp);

namespace kelpra {

namespace {

// The level of a node after the first: one uniform draw u, then the first
// level i whose cumulative weight exceeds u times the total weight; the top
// level when the table ends first.
std::uint64_t draw_level(const HNSW::State& s, Rng& rng) {
  const std::vector<double>& weights = s.level_weights;
  double total = 0.0;
  for (const double w : weights) total = total + w;
  const double r = rng.uniform() * total;
  double cum = 0.0;
  for (std::uint64_t i = 0; i < weights.size(); ++i) {
    cum = cum + weights[i];
    if (cum > r) return i;
  }
  return s.top_level();
}

// Makes room for `count` more nodes with the given vectors and rows, exactly
// when the batch is at least as large as the index.
void reserve_nodes(HNSW::State& s, std::size_t count) {
  reserve_more(s.vectors, element_count(count, s.params.dim));
  reserve_more(s.levels, count);
  reserve_more(s.links, count);
  reserve_more(s.upper_start, count);
  if (s.metric == metrics::Metric::Cosine) reserve_more(s.root_sums, count);
  s.metadata.reserve_more(count);
}

// The most nodes a layer above 0 holds while its views are 16-bit.
std::uint64_t narrow_limit(const HNSW::State& s) {
  return std::min<std::uint64_t>(s.params.narrow_layer_nodes, std::uint64_t{1} << 16);
}

// Every view of layer j rewritten with 32-bit positions, for a layer about
// to outgrow 16-bit ones.
std::vector<UpperView> widened_views(const HNSW::State& s, std::uint64_t j) {
  std::vector<UpperView> widened(s.members[j].size());
  for (std::size_t m = 0; m < widened.size(); ++m) {
    const UpperView& view = s.upper_view(s.members[j][m], j);
    widened[m].assign(2 * view.size(), 0);
    for (std::size_t i = 0; i < view.size(); ++i) widened[m][2 * i] = view[i];
  }
  return widened;
}

// Rewrites every view of layer j with 16-bit positions again, in place, for
// a layer back within the narrow limit once the node that widened it is
// taken out. Allocates nothing.
void narrow_views(HNSW::State& s, std::uint64_t j) noexcept {
  for (const NodeId m : s.members[j]) {
    UpperView& view = s.upper[s.upper_start[m] + j - 1];
    const std::size_t count = view.size() / 2;
    for (std::size_t i = 0; i < count; ++i) view[i] = view[2 * i];
    view.resize(count);
  }
  s.wide[j] = 0;
}

// Makes x, of `level`, a member of every layer from 1 to its level, with an
// empty view in each. Whatever may fail to allocate is done before the
// first change, so that a failure leaves the graph as it was.
void join_layers(HNSW::State& s, NodeId x, std::uint64_t level) {
  const std::size_t layers_before = s.members.size();
  if (layers_before <= level) {
    // Room for both first, so that neither grows without the other; the
    // new layers are empty, and are taken back if a later step fails.
    s.members.reserve(level + 1);
    s.wide.reserve(level + 1);
    s.members.resize(level + 1);
    s.wide.resize(level + 1);
  }
  std::vector<std::pair<std::uint64_t, std::vector<UpperView>>> widening;
  try {
    reserve_more(s.upper, level);
    reserve_more(s.upper_position, level);
    for (std::uint64_t j = 1; j <= level; ++j) {
      reserve_more(s.members[j], 1);
      if (!s.wide[j] && s.members[j].size() + 1 > narrow_limit(s)) {
        reserve_more(widening, 1);
        widening.emplace_back(j, widened_views(s, j));
      }
    }
  } catch (...) {
    s.members.resize(std::min(layers_before, s.members.size()));
    s.wide.resize(s.members.size());
    throw;
  }
  for (auto& [j, views] : widening) {
    for (std::size_t m = 0; m < views.size(); ++m)
      s.upper[s.upper_start[s.members[j][m]] + j - 1].swap(views[m]);
    s.wide[j] = 1;
  }
  for (std::uint64_t j = 1; j <= level; ++j) {
    s.upper_position.push_back(static_cast<std::uint32_t>(s.members[j].size()));
    s.members[j].push_back(x);
    s.upper.emplace_back();
  }
}

// Appends a node with its vector, level and row (or none); it has no
// neighbours yet.
NodeId append_node(HNSW::State& s, HNSW::Slice vector, std::uint64_t level,
                   const std::optional<MetadataRow>& row) {
  const auto x = static_cast<NodeId>(s.size());
  // Every allocation comes first (the row's copy included, since copying a
  // text allocates): a failure leaves the index as it was, and no array
  // holds the node without the others.
  std::vector<Metadata> values;
  if (row) values.assign(row->begin(), row->end());
  reserve_nodes(s, 1);
  s.metadata.reserve_more(0, values.size());
  if (s.params.layers != 0) join_layers(s, x, level);
  s.vectors.insert(s.vectors.end(), vector.begin(), vector.end());
  s.levels.push_back(level);
  s.links.emplace_back();
  s.upper_start.push_back(s.upper.size());
  if (s.metric == metrics::Metric::Cosine) s.root_sums.push_back(std::sqrt(metrics::sum_of_squares(vector)));
  if (row) {
    s.metadata.append_row(std::move(values));
  } else {
    s.metadata.append_none();
  }
  return x;
}

// Views only grow, one id at a time, by half (not double) when full: spare
// capacity is most of what they could waste. Room is made for both ends of
// a link before either is written (reserve_more), so that a link is added
// whole or not at all; the appends below then allocate nothing.
void append_position(UpperView& view, std::uint32_t position, bool wide) noexcept {
  view.push_back(static_cast<std::uint16_t>(position));
  if (wide) view.push_back(static_cast<std::uint16_t>(position >> 16));
}

// A batch that brings at least one in this many of the index's nodes gives
// every view back its spare capacity afterwards: the copy costs about as much
// as reading the adjacency once, a small part of inserting that many nodes.
constexpr std::uint64_t kTrimAfterOneIn = 8;

// Giving capacity back is optional: a copy that cannot be allocated leaves
// its view as it is.
void trim_views(HNSW::State& s) noexcept {
  try {
    for (std::vector<NodeId>& view : s.links)
      if (view.capacity() > view.size()) view.shrink_to_fit();
    for (UpperView& view : s.upper)
      if (view.capacity() > view.size()) view.shrink_to_fit();
    s.links.shrink_to_fit();
    s.upper.shrink_to_fit();
  } catch (...) {
  }
}

// Marks node x as having neighbours at each of its layers, or (by -1) as
// having none any more.
void count_linked(HNSW::State& s, NodeId x, std::uint64_t by = 1) noexcept {
  for (std::uint64_t j = 0; j < s.view_count(x); ++j) s.linked_at[j] += by;
}

// Links the new node x with n in both directions, the first time the pair
// meets in this insertion; a self-link or a repeated pair changes no search.
// Every view the link grows has room made first: a failure to allocate
// leaves the graph without any part of the link.
void link(HNSW::State& s, NodeBits& linked, NodeId x, NodeId n) {
  if (n == x || !linked.add(n)) return;
  const std::uint64_t top = std::min(s.levels[x], s.levels[n]);
  reserve_more(s.links[x], 1);
  reserve_more(s.links[n], 1);
  for (std::uint64_t j = 1; j <= top; ++j) {
    const std::size_t units = s.wide[j] ? 2 : 1;
    reserve_more(s.upper[s.upper_start[x] + j - 1], units);
    reserve_more(s.upper[s.upper_start[n] + j - 1], units);
  }
  if (!s.has_neighbors(x)) count_linked(s, x);
  if (!s.has_neighbors(n)) count_linked(s, n);
  s.links[x].push_back(n);
  s.links[n].push_back(x);
  for (std::uint64_t j = 1; j <= top; ++j) {
    const std::uint64_t at_x = s.upper_start[x] + j - 1, at_n = s.upper_start[n] + j - 1;
    append_position(s.upper[at_x], s.upper_position[at_n], s.wide[j] != 0);
    append_position(s.upper[at_n], s.upper_position[at_x], s.wide[j] != 0);
  }
}

// Takes the last node, x, out of the index again: its links from both ends,
// its layers, its row and its arrays' entries, leaving every array as it was
// before x was appended (only spare capacity may remain). The nodes inserted
// after x are taken out first, so x is the last entry of each of its
// neighbours' views. Allocates nothing.
void remove_last_node(HNSW::State& s) noexcept {
  const auto x = static_cast<NodeId>(s.size() - 1);
  const std::uint64_t level = s.levels[x];
  const std::vector<NodeId>& own = s.links[x];
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const NodeId n = *it;
    s.links[n].pop_back();
    const std::uint64_t top = std::min(level, s.levels[n]);
    for (std::uint64_t j = 1; j <= top; ++j) {
      UpperView& view = s.upper[s.upper_start[n] + j - 1];
      view.resize(view.size() - (s.wide[j] ? 2 : 1));
    }
    if (!s.has_neighbors(n)) count_linked(s, n, ~std::uint64_t{0});
  }
  if (s.has_neighbors(x)) count_linked(s, x, ~std::uint64_t{0});
  if (s.params.layers != 0) {
    for (std::uint64_t j = 1; j <= level; ++j) {
      s.members[j].pop_back();
      s.upper.pop_back();
      s.upper_position.pop_back();
      // A layer is wide exactly while it holds more nodes than the limit.
      if (s.wide[j] && s.members[j].size() <= narrow_limit(s)) narrow_views(s, j);
    }
  }
  s.vectors.resize(s.vectors.size() - s.params.dim);
  s.levels.pop_back();
  s.links.pop_back();
  s.upper_start.pop_back();
  if (s.metric == metrics::Metric::Cosine) s.root_sums.pop_back();
  s.metadata.pop_node();
  // Only the first node, on the top level, adds layers to members.
  if (s.size() == 0) {
    s.members.clear();
    s.wide.clear();
  }
}

// Links the new node x of `level` into the graph. Layers go from 0 upward:
// below its level the node only moves its entry greedily; at its level and
// above it is linked with every node found. Returns the share of the nodes
// that the layer-0 search visited.
Result<double, HNSWError> link_node(HNSW::State& s, Scratch& scratch, Probe& probe, NodeId x,
                                    std::uint64_t level) {
  scratch.linked.reset(s.size());
  NodeId entry = 0;
  double reach = 0.0;
  for (std::uint64_t j = 0; j < s.params.layers; ++j) {
    const bool linking = j >= level;
    const auto found = layer_search(probe, {.entry = entry,
                                            .ef = linking ? s.params.ef_construction : 1,
                                            .layer = j,
                                            .later_from_level = j + 1});
    if (!found) return found.error();
    const LayerResult& w = found.value();
    if (j == 0) reach = static_cast<double>(w.visited) / static_cast<double>(s.size());
    if (linking) {
      for (const Scored& n : w.nearest) link(s, scratch.linked, x, n.id);
      entry = x;
    } else {
      entry = w.nearest.front().id;
    }
  }
  return reach;
}

// Adds a node: the first sits on the top level and is neither searched for
// nor linked; every later one draws its level, is stored, and is linked.
// With `cache`, the distances already computed for this vector.
Result<Ok, HNSWError> insert_node(HNSW::State& s, Scratch& scratch, HNSW::Slice vector,
                                  const std::optional<MetadataRow>& row, Rng& rng,
                                  DistanceCache* cache) {
  if (s.size() == 0) {
    append_node(s, vector, s.top_level(), row);
    return Ok{};
  }
  const std::uint64_t level = draw_level(s, rng);
  const NodeId x = append_node(s, vector, level, row);
  if (s.params.layers == 0) return Ok{};
  // Linking allocates as it goes (the searches' working memory, the views it
  // grows): when that fails, the links made so far and the node go again.
  try {
    Probe probe(s, scratch, vector, cache);
    const auto reach = link_node(s, scratch, probe, x, level);
    if (!reach) return reach.error();
    s.insertion_reach = reach.value();
  } catch (...) {
    remove_last_node(s);
    throw;
  }
  return Ok{};
}

// An insertion that expects to visit at least this share of the nodes
// scores every row up front, in storage order: streaming the rows from
// memory costs less than reading that many of them one by one in the search.
constexpr double kStreamAllShare = 0.4;
// The block pass of a batch scores every node, not only node 0's neighbours,
// from this lower share on: there each row read serves a whole block of
// vectors at once.
constexpr double kBlockAllShare = 0.25;
// Pending vectors scored together: up to two groups of the block kernel's
// lanes. A block's pass sees the graph as it was when the block began, so a
// larger block gains less from each pass.
constexpr std::size_t kMaxBlock = 2 * block::kLanes;
// The distance caches of one block stay within this many bytes, so that a
// batch on a large index does not take many times the index's own memory.
constexpr std::uint64_t kBlockCacheBytes = std::uint64_t{128} << 20;
// One distance cache takes a double and a bit per node (9 bytes, rounded
// up), plus the last word of its bit array.
constexpr std::uint64_t kCacheBytesPerNode = 9, kCacheBytesFixed = 64;

// Rows scored per pass over a block of pending vectors.
constexpr std::size_t kPrefillRows = 128;

// The number of pending vectors scored together in an index of `nodes`.
std::size_t prefill_block(std::uint64_t nodes) {
  const std::uint64_t per_cache = kCacheBytesPerNode * nodes + kCacheBytesFixed;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kBlockCacheBytes / per_cache, 1, kMaxBlock));
}

// Fills caches[b] with the distances of vectors[b] to node 0 and to every
// neighbour node 0 has on layer 0 (which the first expansion of every
// insertion scores), eight vectors at a time; with `every_node`, to every
// node.
void score_block(const HNSW::State& s, Scratch& scratch, std::span<const HNSW::Slice> vectors,
                 bool every_node, std::vector<DistanceCache>& caches) {
  const std::size_t dim = s.params.dim;
  const auto& view = s.links[0];
  std::vector<NodeId> ids(1, 0);
  if (every_node) {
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
      const std::size_t lanes = std::min(block::kLanes, vectors.size() - g * block::kLanes);
      if (s.metric == metrics::Metric::Euclidean) {
        block::sq_diff(group, rows.data(), len, dim, sums.data());
        metrics::batch_sqrt(sums.data(), len * block::kLanes);
        // Vector by vector, so that each cache is written along the chunk.
        for (std::size_t l = 0; l < lanes; ++l) {
          Probe& probe = *probes[g * block::kLanes + l];
          for (std::size_t r = 0; r < len; ++r) probe.put_distance(ids[at + r], sums[r * block::kLanes + l]);
        }
      } else {
        block::dot(group, rows.data(), len, dim, sums.data());
        for (std::size_t l = 0; l < lanes; ++l) {
          Probe& probe = *probes[g * block::kLanes + l];
          for (std::size_t r = 0; r < len; ++r) probe.put(ids[at + r], sums[r * block::kLanes + l]);
        }
      }
    }
  }
}

// Inserts the checked batch in order (rows empty: no rows), stopping at the
// first error.
Result<Ok, HNSWError> insert_batch(HNSW::State& s, std::span<const HNSW::Slice> vectors,
                                   std::span<const MetadataRow> rows, Rng& rng) {
  const auto row_of = [&](std::size_t i) {
    return s.schema ? std::optional<MetadataRow>(rows[i]) : std::nullopt;
  };
  ScratchLease scratch;
  reserve_nodes(s, vectors.size());
  std::size_t i = 0;
  // The block pass below scores against node 0, so an empty index takes its
  // first node on its own.
  if (s.size() == 0) {
    if (auto r = insert_node(s, *scratch, vectors[0], row_of(0), rng, nullptr); !r) return r.error();
    i = 1;
  }

  // Every insertion first expands node 0 on layer 0 and so scores every
  // neighbour node 0 has there. For a block of pending vectors those
  // distances are computed together, each row read once for the whole block,
  // into each vector's own distance cache; the insertions then find them
  // there. The values are those the insertions would compute themselves.
  const bool prefill = s.params.layers != 0;
  const std::size_t block = prefill ? prefill_block(s.size() + vectors.size()) : 1;
  std::vector<DistanceCache> caches(block);
  while (i < vectors.size()) {
    const std::size_t count = std::min(block, vectors.size() - i);
    if (prefill)
      score_block(s, *scratch, vectors.subspan(i, count), s.insertion_reach >= kBlockAllShare, caches);
    for (std::size_t b = 0; b < count; ++b, ++i) {
      auto r = insert_node(s, *scratch, vectors[i], row_of(i), rng, prefill ? &caches[b] : nullptr);
      if (!r) return r.error();
    }
  }
  if (vectors.size() * kTrimAfterOneIn >= s.size()) trim_views(s);
  return Ok{};
}

}  // namespace

std::optional<HNSW::Metric> HNSW::metric_from_name(std::string_view name) noexcept {
  if (name == "euclidean") return Metric::Euclidean;
  if (name == "angular") return Metric::Cosine;
  if (name == "inner_product") return Metric::Dot;
  return std::nullopt;
}

HNSW::HNSW(HNSWParams params, Metric metric, std::optional<std::vector<std::string>> schema)
    : s_(std::make_unique<State>()) {
  s_->params = params;
  s_->metric = metric;
  s_->schema = std::move(schema);
  s_->level_weights.reserve(params.layers);
  for (std::uint64_t i = 0; i < params.layers; ++i)
    s_->level_weights.push_back(std::exp(-static_cast<double>(i)));
  s_->linked_at.assign(params.layers, 0);
  s_->upper_start.push_back(0);
}
HNSW::~HNSW() = default;
HNSW::HNSW(HNSW&&) noexcept = default;
HNSW& HNSW::operator=(HNSW&&) noexcept = default;

const HNSWParams& HNSW::params() const noexcept { return s_->params; }
HNSW::Metric HNSW::metric() const noexcept { return s_->metric; }
const std::optional<std::vector<std::string>>& HNSW::schema() const noexcept { return s_->schema; }
std::uint64_t HNSW::size() const noexcept { return s_->size(); }
std::uint64_t HNSW::level(std::uint64_t node) const noexcept { return s_->levels[node]; }
HNSW::Slice HNSW::vector(std::uint64_t node) const noexcept {
  return Slice(s_->row(static_cast<NodeId>(node)), s_->params.dim);
}
const MetadataStore& HNSW::metadata() const noexcept { return s_->metadata; }
std::uint64_t HNSW::distance_count() const noexcept {
  return s_->distances.load(std::memory_order_relaxed);
}

std::vector<std::uint32_t> HNSW::neighbors(std::uint64_t node, std::uint64_t layer) const {
  const auto x = static_cast<NodeId>(node);
  if (layer >= s_->view_count(x)) return {};
  std::vector<NodeId> decoded;
  const auto view = s_->view(x, layer, decoded);
  return {view.begin(), view.end()};
}

std::uint64_t HNSW::linked_nodes(std::uint64_t layer) const noexcept { return s_->linked_at[layer]; }

std::uint64_t HNSW::adjacency_bytes() const noexcept {
  std::uint64_t bytes = 0;
  for (const auto& view : s_->links) bytes += view.size() * sizeof(NodeId);
  for (const auto& view : s_->upper) bytes += view.size() * sizeof(std::uint16_t);
  return bytes;
}

Result<Ok, HNSWError> HNSW::insert(Slice vector, std::optional<MetadataRow> row, Rng& rng) {
  State& s = *s_;
  if (vector.size() != s.params.dim) return HNSWError::DimensionMismatch;
  if (s.size() >= max_nodes) return HNSWError::TooManyNodes;
  ScratchLease scratch;
  DistanceCache* cache = nullptr;
  if (s.size() != 0 && s.params.layers != 0 && s.insertion_reach >= kStreamAllShare) {
    cache = &scratch->scored;
    cache->reset(s.size() + 1);
    Probe(s, *scratch, vector, cache).score_run(0, s.size());
  }
  return insert_node(s, *scratch, vector, row, rng, cache);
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

  // An allocation that fails part-way takes every vector of the batch out
  // again, so that MemoryError leaves the index as the call found it (and
  // the same batch may simply be given again); the other errors keep the
  // insertions before them.
  const std::uint64_t size_before = s.size();
  const double reach_before = s.insertion_reach;
  try {
    return insert_batch(s, vectors, rows, rng);
  } catch (...) {
    while (s.size() > size_before) remove_last_node(s);
    s.insertion_reach = reach_before;
    throw;
  }
}

Result<std::vector<HNSWHit>, HNSWError> HNSW::search(Slice query, std::uint64_t k,
                                                     const Filter* filter) const {
  const State& s = *s_;
  if (s.size() == 0) return std::vector<HNSWHit>{};
  // The descent's first layer search, at the top layer, would be out of range.
  if (s.params.layers == 0) return HNSWError::InvalidLayer;
  ScratchLease scratch;
  Probe probe(s, *scratch, query);
  // From node 0 down to layer 1 with ef 1, then layer 0 with ef_search. The
  // final search needs every node, so the descent abandons no distance.
  NodeId entry = 0;
  for (std::uint64_t j = s.top_level(); j >= 1; --j) {
    const auto step = layer_search(probe, {.entry = entry, .ef = 1, .layer = j, .filter = filter,
                                           .later_from_level = 0});
    if (!step) return step.error();
    entry = step.value().nearest.front().id;
  }
  const auto found = layer_search(probe, {.entry = entry,
                                          .ef = s.params.ef_search,
                                          .layer = 0,
                                          .filter = filter,
                                          .later_from_level = std::numeric_limits<std::uint64_t>::max()});
  if (!found) return found.error();

  // The traversal may end on node 0, the unfiltered entry: a filtered query
  // reports only nodes that pass.
  std::vector<HNSWHit> hits;
  hits.reserve(std::min<std::uint64_t>(k, found.value().nearest.size()));
  const std::size_t attribute = filter ? *attribute_position(s, filter->attribute) : 0;
  for (const Scored& r : found.value().nearest) {
    if (hits.size() >= k) break;
    if (filter && !node_passes(s, *scratch, *filter, attribute, r.id)) continue;
    hits.push_back(HNSWHit{r.distance, r.id});
  }
  return hits;
}

}  // namespace kelpra
