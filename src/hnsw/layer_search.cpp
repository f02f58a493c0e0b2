// One layer search: the greedy best-first walk of the HNSW literature over
// one layer, from an entry node, keeping the ef nearest nodes it meets.
//
// The procedure (layer_search below) is the plain one, written out step by
// step in tests/cpp/hnsw_literal_model.hpp (Index::knn), which the
// differential test compares with this one bit for bit:
//   seed the result list and the candidate queue with the entry;
//   while the least candidate may still improve the result list:
//     take it, gather its unvisited neighbours in the layer (that pass the
//     filter), score them in adjacency order, and keep each that enters.
// What makes it fast without changing a result, each named where it is done:
//   - distance cache: a node scored once in a call is never scored again
//     (Probe, across the layer searches of one insertion or query);
//   - batched scoring: the gathered neighbours are scored a chunk at a time
//     by the row kernels, several rows side by side (score_and_keep);
//   - early abandonment: under Euclidean, with a full result list, a row
//     whose partial sum already exceeds the last kept distance is dropped,
//     unless a later layer search of the call needs its distance
//     (Search::abandon, Probe::score_abandonable);
//   - vector visited scan: the visited bits of a whole view are read first
//     and written after, by the id scan kernel (gather);
//   - reachability stop: without a filter, once every node of the layer a
//     path can reach is visited, nothing can change (Search::settled);
//   - NaN stop: a full list whose last distance is NaN admits nothing more
//     (admits_nothing);
//   - prefetching: the next chunk's first rows are requested a chunk ahead
//     (Search::prefetch).
// A node enters the result list where placement puts it, a binary search
// over the distances in which ids play no part, as in the model; the
// candidate queue is a heap under the pair order.
#include "hnsw/layer_search.hpp"

#include "common/pair_order.hpp"
#include "common/reserve.hpp"
#include "hnsw/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelpra {

namespace {

// Neighbours scored together: enough for the kernels to run several rows
// side by side, few enough that the early-abandonment bound follows the
// result list as it improves.
constexpr std::size_t kChunk = 32;
// Rows of the next chunk requested while one chunk is scored: the next
// chunk's first block, whose rows the kernel would otherwise wait for.
constexpr std::size_t kPrefetchRows = 16;

// Requests every cache line of node x's row.
void prefetch_row(const HNSW::State& s, NodeId x) {
  const char* p = reinterpret_cast<const char*>(s.row(x));
  const std::size_t bytes = s.params.dim * sizeof(double);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// The candidate queue is a heap under the pair order (common/pair_order.hpp).
// The heap functions keep the greatest element first; this makes it the least.
struct PairGreater {
  bool operator()(const Scored& a, const Scored& b) const noexcept {
    return pair_order::less(b.distance, b.id, a.distance, a.id);
  }
};
constexpr PairGreater pair_greater;

using pair_order::distance_greater;

// Where a new distance d enters the result list: a binary search over the
// distances alone, ids playing no part (for 1, 2, 2, 3 a new 2 goes to
// position 2).
std::size_t placement(const std::vector<Scored>& list, double d) noexcept {
  if (list.empty()) return 0;
  std::size_t size = list.size();
  std::size_t base = 0;
  if (std::isnan(d)) {
    // Nothing is greater than NaN: every step moves base up.
    base = size - 1;
  } else {
    // For a number d, "list[mid] is not greater than d" is list[mid] <= d,
    // false for a NaN entry as the order wants.
    while (size > 1) {
      const std::size_t half = size / 2;
      const std::size_t mid = base + half;
      base = list[mid].distance <= d ? mid : base;
      size -= half;
    }
  }
  return distance_greater(d, list[base].distance) ? base + 1 : base;
}

}  // namespace

std::optional<std::size_t> attribute_position(const HNSW::State& state,
                                              const std::string& attribute) {
  const auto& schema = *state.schema;
  const auto it = std::find(schema.begin(), schema.end(), attribute);
  if (it == schema.end()) return std::nullopt;
  return static_cast<std::size_t>(it - schema.begin());
}

Probe::Probe(const HNSW::State& state, Scratch& scratch, metrics::Slice vector,
             DistanceCache* cache)
    : state_(state),
      scratch_(scratch),
      cache_(cache != nullptr ? *cache : scratch.scored),
      q_(vector.data()),
      n_(std::min<std::size_t>(vector.size(), state.params.dim)),
      root_sum_(state.metric == metrics::Metric::Cosine ? std::sqrt(metrics::sum_of_squares(vector))
                                                    : 0.0) {
  if (cache == nullptr) cache_.reset(state.size());
  scratch_.tested.reset(state.size());
}

Probe::~Probe() { state_.distances.fetch_add(computed_, std::memory_order_relaxed); }

double Probe::distance(NodeId x) {
  double d;
  distances(&x, 1, &d, std::nullopt);
  return d;
}

void Probe::distances(const NodeId* ids, std::size_t count, double* out,
                      std::optional<Abandon> abandon) {
  const Split split = split_uncached(ids, count, out, abandon ? abandon->below_level : 0);
  if (split.abandonable != 0) score_abandonable(ids, split.abandonable, out, abandon->bound);
  if (split.missing != 0) score_exact(ids, split.missing, out);
}

Probe::Split Probe::split_uncached(const NodeId* ids, std::size_t count, double* out,
                                   std::uint64_t abandon_below) {
  scratch_.make_room(count);
  std::uint32_t* missing = scratch_.missing.data();
  const double** rows = scratch_.rows.data();
  std::uint32_t* abandonable = scratch_.abandonable.data();
  const double** abandonable_rows = scratch_.abandonable_rows.data();
  // No node's level needs reading when none may be abandoned, or when every
  // one may (past every level: the query's last layer search).
  const bool none = abandon_below == 0;
  const bool all = abandon_below == std::numeric_limits<std::uint64_t>::max();
  Split n;
  for (std::size_t i = 0; i < count; ++i) {
    const NodeId x = ids[i];
    if (cache_.find(x, out[i])) continue;
    const bool may_abandon = all || (!none && state_.levels[x] < abandon_below);
    // Both lists get the entry; only the one it belongs to counts it.
    const double* row = state_.row(x);
    const auto at = static_cast<std::uint32_t>(i);
    missing[n.missing] = at;
    rows[n.missing] = row;
    abandonable[n.abandonable] = at;
    abandonable_rows[n.abandonable] = row;
    n.missing += may_abandon ? 0 : 1;
    n.abandonable += may_abandon ? 1 : 0;
  }
  computed_ += n.missing + n.abandonable;
  return n;
}

void Probe::score_abandonable(const NodeId* ids, std::size_t count, double* out, double bound) {
  // A partial sum above fl(f * f) means a distance of at least f: sqrt is
  // monotonic and correctly rounded, and the remaining terms are not
  // negative. Such a node cannot be kept, and its partial sum is not its
  // distance, so it is not cached.
  const std::uint32_t* positions = scratch_.abandonable.data();
  double* sums = scratch_.sums.data();
  const double limit = bound * bound;
  metrics::batch_sq_diff_bounded(q_, scratch_.abandonable_rows.data(), count, n_, limit, sums);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t i = positions[k];
    if (sums[k] > limit) {
      out[i] = std::numeric_limits<double>::infinity();
    } else {
      out[i] = std::sqrt(sums[k]);
      cache_.put(ids[i], out[i]);
    }
  }
}

void Probe::score_exact(const NodeId* ids, std::size_t count, double* out) {
  const std::uint32_t* positions = scratch_.missing.data();
  double* sums = scratch_.sums.data();
  if (state_.metric == metrics::Metric::Euclidean) {
    metrics::batch_sq_diff(q_, scratch_.rows.data(), count, n_, sums);
    metrics::batch_sqrt(sums, count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t i = positions[k];
      out[i] = sums[k];
      cache_.put(ids[i], out[i]);
    }
    return;
  }
  metrics::batch_dot(q_, scratch_.rows.data(), count, n_, sums);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t i = positions[k];
    out[i] = from_sum(ids[i], sums[k]);
    cache_.put(ids[i], out[i]);
  }
}

void Probe::score_run(NodeId first, std::size_t count) {
  // Rows per kernel call: enough to amortise the call, few enough that the
  // sums stay in the first-level cache.
  constexpr std::size_t kRun = 256;
  auto& sums = scratch_.sums;
  grow_to(sums, kRun);
  const std::size_t dim = state_.params.dim;
  for (std::size_t at = 0; at < count; at += kRun) {
    const std::size_t len = std::min(kRun, count - at);
    const auto x = static_cast<NodeId>(first + at);
    if (state_.metric == metrics::Metric::Euclidean) {
      metrics::batch_sq_diff_strided(q_, state_.row(x), dim, len, n_, sums.data());
      metrics::batch_sqrt(sums.data(), len);
      for (std::size_t k = 0; k < len; ++k) put_distance(static_cast<NodeId>(x + k), sums[k]);
    } else {
      metrics::batch_dot_strided(q_, state_.row(x), dim, len, n_, sums.data());
      for (std::size_t k = 0; k < len; ++k) put(static_cast<NodeId>(x + k), sums[k]);
    }
  }
}

double Probe::from_sum(NodeId x, double sum) const noexcept {
  switch (state_.metric) {
    case metrics::Metric::Euclidean: return std::sqrt(sum);
    case metrics::Metric::Dot: return sum;
    case metrics::Metric::Cosine:
      // cosine_similarity's own steps, the stored node's root sum computed once.
      return sum / (root_sum_ * state_.root_sums[x]);
  }
  return sum;
}

bool node_passes(const HNSW::State& state, Scratch& scratch, const Filter& filter,
                 std::size_t attribute, NodeId x) {
  const Tested known = scratch.tested.find(x);
  if (known != Tested::Unknown) return known == Tested::Passes;
  const Metadata* value = state.metadata.value(x, attribute);
  const bool pass = value != nullptr && filter.passes(*value);
  scratch.tested.put(x, pass);
  return pass;
}

namespace {

// The attribute position the filter tests (0 without a filter), or the
// query's error.
Result<std::size_t, HNSWError> check(const HNSW::State& s, const LayerQuery& q) {
  if (q.ef == 0) return HNSWError::InvalidEF;
  if (q.layer >= s.params.layers) return HNSWError::InvalidLayer;
  if (q.filter == nullptr) return std::size_t{0};
  if (!s.schema) return HNSWError::NoSchema;
  if (s.schema->empty()) return HNSWError::EmptySchema;
  const auto position = attribute_position(s, q.filter->attribute);
  if (!position) return HNSWError::AttributeNotFound;
  return *position;
}

// The working state of one layer search: the result list, the candidate
// queue and the visited set, all in the probe's scratch.
class Search {
 public:
  Search(Probe& probe, const LayerQuery& q, std::size_t attribute);

  // The least candidate while it may still improve the result list; nothing
  // once the queue is empty, or its least candidate lies beyond the furthest
  // retained node (beyond a number, or NaN).
  std::optional<Scored> next_candidate();
  // Marks visited, and returns in adjacency order, node c's unvisited
  // neighbours that this search may step onto.
  std::span<const NodeId> gather(NodeId c);
  // Scores the nodes in order and keeps each that enters the result list.
  void score_and_keep(std::span<const NodeId> ids);
  // Whether nothing can change the result list any more.
  bool settled() const noexcept { return seen_ >= reachable_ || admits_nothing(); }

  LayerResult result() const noexcept { return {sc_.result, visited_}; }

 private:
  // A full result list whose last distance is NaN: no distance is below it.
  bool admits_nothing() const noexcept {
    return full() && std::isnan(sc_.result.back().distance);
  }
  bool full() const noexcept { return sc_.result.size() >= q_.ef; }
  // With a full list under Euclidean, a distance not below its last cannot
  // be kept, so scoring may stop early for nodes no later search needs.
  std::optional<Probe::Abandon> abandon() const noexcept {
    if (!full() || s_.metric != metrics::Metric::Euclidean) return std::nullopt;
    return Probe::Abandon{sc_.result.back().distance, q_.later_from_level};
  }
  void keep(const Scored& p);
  void prefetch(std::span<const NodeId> ids) const;

  Probe& probe_;
  const HNSW::State& s_;
  Scratch& sc_;
  const LayerQuery q_;
  std::size_t attribute_;
  // Without a filter, once every node of this layer that a path can reach
  // has been visited, no expansion can change the result: links go both
  // ways, so every node reachable through a range has neighbours itself,
  // and the entry is reachable whatever it has. With a filter, unbounded.
  std::uint64_t reachable_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seen_ = 0;     ///< nodes of this layer visited, towards reachable_
  std::uint64_t visited_ = 1;  ///< nodes visited, the entry included
};

}  // namespace

Result<LayerResult, HNSWError> layer_search(Probe& probe, const LayerQuery& query) {
  const auto attribute = check(probe.state(), query);
  if (!attribute) return attribute.error();
  // Seeded with the entry; then the least candidate is expanded, as long as
  // it may still improve the result list.
  Search search(probe, query, attribute.value());
  while (!search.settled()) {
    const std::optional<Scored> c = search.next_candidate();
    if (!c) break;
    search.score_and_keep(search.gather(c->id));
  }
  return search.result();
}

namespace {

Search::Search(Probe& probe, const LayerQuery& q, std::size_t attribute)
    : probe_(probe), s_(probe.state()), sc_(probe.scratch()), q_(q), attribute_(attribute) {
  // The entry is taken whatever its level and whether or not it passes.
  const double d0 = probe_.distance(q.entry);
  sc_.result.assign(1, Scored{d0, q.entry});
  sc_.candidates.assign(1, Scored{d0, q.entry});
  sc_.visited.reset(s_.size());
  sc_.visited.insert(q.entry);
  if (q.filter == nullptr) {
    const bool entry_admitted = s_.levels[q.entry] >= q.layer;
    reachable_ = s_.linked_at[q.layer] + (entry_admitted && !s_.has_neighbors(q.entry) ? 1 : 0);
    seen_ = entry_admitted ? 1 : 0;
  }
}

std::optional<Scored> Search::next_candidate() {
  auto& heap = sc_.candidates;
  if (heap.empty()) return std::nullopt;
  std::pop_heap(heap.begin(), heap.end(), pair_greater);
  const Scored c = heap.back();
  heap.pop_back();
  const double f = sc_.result.back().distance;
  if (!std::isnan(f) && (c.distance > f || std::isnan(c.distance))) return std::nullopt;
  return c;
}

std::span<const NodeId> Search::gather(NodeId c) {
  auto& batch = sc_.batch;
  const std::uint64_t own_views = s_.view_count(c);
  const bool in_layer = q_.layer < own_views;
  const auto view = s_.view(c, in_layer ? q_.layer : own_views - 1, sc_.decoded);
  grow_to(batch, view.size() + scan::kSlack);
  std::size_t count = 0;
  if (in_layer && q_.filter == nullptr) {
    // A view holds each id once, so the visited set can be read for the
    // whole view first and written after: no read waits on a write.
    count = scan::unvisited(sc_.visited.words(), view.data(), view.size(), batch.data());
    sc_.visited.insert_all(batch.data(), count);
  } else {
    // Only the entry can lie below the layer: its highest view holds every
    // neighbour of level >= its own, tested here one by one. A node that
    // fails the filter is not marked visited.
    for (const NodeId n : view) {
      if (!in_layer && s_.levels[n] < q_.layer) continue;
      if (q_.filter != nullptr && !node_passes(s_, sc_, *q_.filter, attribute_, n)) continue;
      if (!sc_.visited.add(n)) continue;
      batch[count++] = n;
    }
  }
  seen_ += count;
  visited_ += count;
  return {batch.data(), count};
}

void Search::score_and_keep(std::span<const NodeId> ids) {
  // A chunk at a time, so that the bound of the early abandonment follows
  // the result list as it improves; each node is kept exactly as if it had
  // been scored on its own.
  double distances[kChunk];
  for (std::size_t begin = 0; begin < ids.size() && !admits_nothing(); begin += kChunk) {
    const auto chunk = ids.subspan(begin, std::min(kChunk, ids.size() - begin));
    prefetch(ids.subspan(begin + chunk.size()));
    probe_.distances(chunk.data(), chunk.size(), distances, abandon());
    for (std::size_t i = 0; i < chunk.size(); ++i) keep(Scored{distances[i], chunk[i]});
  }
}

void Search::keep(const Scored& p) {
  auto& result = sc_.result;
  if (!full() || p.distance < result.back().distance) {
    reserve_more(sc_.candidates, 1);
    reserve_more(result, 1);
    sc_.candidates.push_back(p);
    std::push_heap(sc_.candidates.begin(), sc_.candidates.end(), pair_greater);
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(placement(result, p.distance)), p);
    if (result.size() > q_.ef) result.pop_back();
  }
}

// The kernel fetches ahead within one call; the rows of the next chunk's
// first block are requested here, a chunk ahead.
void Search::prefetch(std::span<const NodeId> next) const {
  for (const NodeId n : next.first(std::min(kPrefetchRows, next.size())))
    if (!probe_.cached(n)) prefetch_row(s_, n);
}

}  // namespace

}  // namespace kelpra
