#include "hnsw/layer_search.hpp"

#include "hnsw/scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelpra {

namespace {

// Neighbours scored together.
constexpr std::size_t kChunk = 32;
// Rows of the next chunk requested while one chunk is scored.
constexpr std::size_t kPrefetchRows = 16;

// Requests every cache line of node x's row.
void prefetch_row(const HNSW::State& s, NodeId x) {
  const char* p = reinterpret_cast<const char*>(s.row(x));
  const std::size_t bytes = s.params.dim * sizeof(double);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// The pair order of the candidate queue: ascending distance, NaN above every
// number and equal to every NaN (-0.0 equals 0.0 as IEEE numbers), then
// ascending id.
bool pair_less(const Scored& a, const Scored& b) noexcept {
  if (a.distance < b.distance) return true;
  if (a.distance > b.distance) return false;
  const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  return a.id < b.id;
}

// The heap functions keep the greatest element first; this makes it the least.
struct PairGreater {
  bool operator()(const Scored& a, const Scored& b) const noexcept { return pair_less(b, a); }
};
constexpr PairGreater pair_greater;

// a > b among distances, NaN above every number and equal to NaN.
bool distance_greater(double a, double b) noexcept {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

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
      root_sum_(state.kind == metrics::Kind::Cosine ? std::sqrt(metrics::sum_of_squares(vector))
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
                      std::optional<double> bound) {
  // Positions in ids to score in full (missing) and with early abandonment
  // (abandonable), with their rows.
  auto& missing = scratch_.missing;
  auto& rows = scratch_.rows;
  auto& abandonable = scratch_.abandonable;
  auto& abandonable_rows = scratch_.abandonable_rows;
  auto& sums = scratch_.sums;
  missing.clear();
  rows.clear();
  abandonable.clear();
  abandonable_rows.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (cache_.find(ids[i], out[i])) continue;
    if (bound && state_.levels[ids[i]] < reusable_from_) {
      abandonable.push_back(static_cast<std::uint32_t>(i));
      abandonable_rows.push_back(state_.row(ids[i]));
    } else {
      missing.push_back(static_cast<std::uint32_t>(i));
      rows.push_back(state_.row(ids[i]));
    }
  }
  computed_ += missing.size() + abandonable.size();
  sums.resize(std::max(missing.size(), abandonable.size()));

  if (!abandonable.empty()) {
    // A partial sum above fl(f * f) means a distance of at least f: sqrt is
    // monotonic and correctly rounded, and the remaining terms are not
    // negative. Such a node cannot be kept, and its partial sum is not its
    // distance, so it is not cached.
    const double limit = *bound * *bound;
    metrics::batch_sq_diff_bounded(q_, abandonable_rows.data(), abandonable.size(), n_, limit,
                                   sums.data());
    for (std::size_t k = 0; k < abandonable.size(); ++k) {
      const std::uint32_t i = abandonable[k];
      if (sums[k] > limit) {
        out[i] = std::numeric_limits<double>::infinity();
      } else {
        out[i] = std::sqrt(sums[k]);
        cache_.put(ids[i], out[i]);
      }
    }
  }
  if (missing.empty()) return;
  if (state_.kind == metrics::Kind::Euclidean) {
    metrics::batch_sq_diff(q_, rows.data(), missing.size(), n_, sums.data());
  } else {
    metrics::batch_dot(q_, rows.data(), missing.size(), n_, sums.data());
  }
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::uint32_t i = missing[k];
    out[i] = from_sum(ids[i], sums[k]);
    cache_.put(ids[i], out[i]);
  }
}

void Probe::score_run(NodeId first, std::size_t count) {
  constexpr std::size_t kRun = 256;
  auto& sums = scratch_.sums;
  sums.resize(kRun);
  const std::size_t dim = state_.params.dim;
  for (std::size_t at = 0; at < count; at += kRun) {
    const std::size_t len = std::min(kRun, count - at);
    const auto x = static_cast<NodeId>(first + at);
    if (state_.kind == metrics::Kind::Euclidean) {
      metrics::batch_sq_diff_strided(q_, state_.row(x), dim, len, n_, sums.data());
    } else {
      metrics::batch_dot_strided(q_, state_.row(x), dim, len, n_, sums.data());
    }
    for (std::size_t k = 0; k < len; ++k) put(static_cast<NodeId>(x + k), sums[k]);
  }
}

double Probe::from_sum(NodeId x, double sum) const noexcept {
  switch (state_.kind) {
    case metrics::Kind::Euclidean: return std::sqrt(sum);
    case metrics::Kind::Dot: return sum;
    case metrics::Kind::Cosine:
      // cosine_similarity's own steps, the stored node's root sum computed once.
      return sum / (root_sum_ * state_.root_sums[x]);
  }
  return sum;
}

bool node_passes(const HNSW::State& state, Scratch& scratch, const Filter& filter,
                 std::size_t attribute, NodeId x) {
  const int known = scratch.tested.find(x);
  if (known != 0) return known == 2;
  const Metadata* value = state.metadata.value(x, attribute);
  const bool pass = value != nullptr && filter.passes(*value);
  scratch.tested.put(x, pass);
  return pass;
}

std::optional<HNSWError> layer_search(Probe& probe, NodeId entry, std::uint64_t ef,
                                      std::uint64_t layer, const Filter* filter) {
  const HNSW::State& s = probe.state();
  Scratch& sc = probe.scratch();
  if (ef == 0) return HNSWError::InvalidEF;
  if (layer >= s.params.layers) return HNSWError::InvalidLayer;
  std::size_t attribute = 0;
  if (filter != nullptr) {
    if (!s.schema) return HNSWError::NoSchema;
    if (s.schema->empty()) return HNSWError::EmptySchema;
    const auto position = attribute_position(s, filter->attribute);
    if (!position) return HNSWError::AttributeNotFound;
    attribute = *position;
  }

  auto& result = sc.result;
  auto& heap = sc.candidates;
  auto& batch = sc.batch;
  double batch_distances[kChunk];
  result.clear();
  heap.clear();
  sc.visited.reset(s.size());

  const double d0 = probe.distance(entry);
  result.push_back(Scored{d0, entry});
  sc.visited.insert(entry);
  sc.visited_count = 1;
  heap.push_back(Scored{d0, entry});

  // Without a filter, once every node of this layer that a path can reach
  // has been visited, no expansion can change the result. Links go both
  // ways, so a node reachable through a range has neighbours itself; the
  // entry is reachable whatever it has.
  std::uint64_t reachable = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seen = 0;
  if (filter == nullptr) {
    const bool entry_admitted = s.levels[entry] >= layer;
    reachable = s.linked_at[layer] + (entry_admitted && !s.has_neighbors(entry) ? 1 : 0);
    seen = entry_admitted ? 1 : 0;
  }
  const bool bounded = s.kind == metrics::Kind::Euclidean;

  while (!heap.empty() && seen < reachable) {
    std::pop_heap(heap.begin(), heap.end(), pair_greater);
    const Scored c = heap.back();
    heap.pop_back();
    const double f = result.back().distance;
    if (!std::isnan(f) && (c.distance > f || std::isnan(c.distance))) break;

    // Node c's unvisited neighbours admitted at this layer, in order.
    const std::uint64_t own_views = s.view_count(c.id);
    const bool in_layer = layer < own_views;
    const auto view = s.view(c.id, in_layer ? layer : own_views - 1);
    if (batch.size() < view.size() + scan::kSlack) batch.resize(view.size() + scan::kSlack);
    std::size_t count = 0;
    if (in_layer && filter == nullptr) {
      // A view holds each id once, so the visited set can be read for the
      // whole view first and written after: no read waits on a write.
      count = scan::unvisited(sc.visited.words(), view.data(), view.size(), batch.data());
      sc.visited.insert_all(batch.data(), count);
    } else {
      // Only the entry can lie below the layer: its highest view holds every
      // neighbour of level >= its own, tested here one by one. A node that
      // fails the filter is not marked visited.
      for (const NodeId n : view) {
        if (!in_layer && s.levels[n] < layer) continue;
        if (filter != nullptr && !node_passes(s, sc, *filter, attribute, n)) continue;
        if (!sc.visited.add(n)) continue;
        batch[count++] = n;
      }
    }
    seen += count;
    sc.visited_count += count;

    // Score them a chunk at a time, so that the bound of the early
    // abandonment follows the result list as it improves, then keep them in
    // order exactly as if each had been scored on its own.
    bool closed = false;
    for (std::size_t begin = 0; begin < count && !closed; begin += kChunk) {
      const std::size_t len = std::min(kChunk, count - begin);
      const NodeId* ids = batch.data() + begin;
      // The kernel fetches ahead within one call; the rows of the next
      // chunk's first block are requested here, a chunk ahead.
      const std::size_t next_end = std::min(begin + kChunk + kPrefetchRows, count);
      for (std::size_t i = begin + kChunk; i < next_end; ++i)
        if (!probe.cached(batch[i])) prefetch_row(s, batch[i]);
      const bool full = result.size() >= ef;
      const double last = result.back().distance;
      // A full list whose last distance is NaN admits nothing any more.
      if (full && std::isnan(last)) {
        closed = true;
        break;
      }
      probe.distances(ids, len, batch_distances,
                      full && bounded ? std::optional<double>(last) : std::nullopt);
      for (std::size_t i = 0; i < len; ++i) {
        const double d = batch_distances[i];
        if (result.size() < ef || d < result.back().distance) {
          const Scored kept{d, ids[i]};
          heap.push_back(kept);
          std::push_heap(heap.begin(), heap.end(), pair_greater);
          result.insert(result.begin() + static_cast<std::ptrdiff_t>(placement(result, d)), kept);
          if (result.size() > ef) result.pop_back();
        }
      }
    }
    if (closed) break;
  }
  return std::nullopt;
}

}  // namespace kelpra
