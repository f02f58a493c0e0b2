// The procedures every insertion and search of a bounded graph (graph.hpp)
// is made of: scoring neighbour lists, the greedy descent through the upper
// layers, the layer search, and the neighbour-selection heuristic.
//
// The layer search is the search_layer procedure of the HNSW literature
// (Malkov & Yashunin, Algorithm 2) with two named additions:
// - admissibility: only admissible rows (not removed, in the filter) enter
//   the result list, but every row is walked through; while the list is not
//   full the search does not stop at the bound (hnswlib's filtered search);
// - compaction: the candidate heap has a fixed capacity, and when it is full
//   the candidates that can no longer be expanded (worse than the worst
//   result once the list is full) are dropped, so that no search ever needs
//   to grow it.
// Every list is scored in one call of a batched kernel, several rows per
// pass, each distance bit for bit the sequential loop's. Under euclidean,
// once the result list is full, a list's rows are first compared roughly
// (metrics/rough.hpp): the rows that certainly score above the worst result
// are turned away without their exact distance, which only the others get.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <thread>

#include "hnsw/graph.hpp"
#include "hnsw/graph_scratch.hpp"
#include "metrics/metrics.hpp"
#include "metrics/rough.hpp"

namespace kelpra::graph {

// One lock per row, held while its neighbour lists are read or changed
// during a parallel add(). Never more than one is held at a time.
class RowLocks {
 public:
  explicit RowLocks(std::atomic_flag* flags) noexcept : flags_(flags) {}
  void lock(Row r) const noexcept {
    while (flags_[r].test_and_set(std::memory_order_acquire))
      while (flags_[r].test(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock(Row r) const noexcept { flags_[r].clear(std::memory_order_release); }

 private:
  std::atomic_flag* flags_;
};

// The vector rows are compared with: a query, or a stored row. `root` is
// sqrt of its sum of squares under cosine (unused otherwise). `rough`: rows
// may be turned away by rough sums (euclidean, rough.hpp), over float32 rows
// those of `vector32`, its float32 copy within `copy_error` of it.
struct Probe {
  const double* vector;
  double root;
  bool rough = false;
  const float* vector32 = nullptr;
  double copy_error = 0.0;
};

// Admissibility policies of the layer search.
struct AdmitAll {
  static constexpr bool filtered = false;
  bool operator()(Row) const noexcept { return true; }
};
struct AdmitLive {
  static constexpr bool filtered = true;
  const Graph* g;
  bool operator()(Row r) const noexcept { return !g->removed(r); }
};
struct AdmitLiveIn {
  static constexpr bool filtered = true;
  const Graph* g;
  const RowSet* set;
  bool operator()(Row r) const noexcept { return set->contains(r) && !g->removed(r); }
};

// Bytes of each row to be scored that the layer search asks for ahead.
inline constexpr std::size_t kPrefetchBytes = 512;
// Expansions of a layer search between two looks at its stop flag: one
// expansion scores at most a list (2m rows), so a search at any ef and size
// reads the flag every few hundred microseconds, for one load per 32 lists.
inline constexpr std::size_t kStopEvery = 32;

struct Walker {
  const Graph& g;
  Scratch& s;
  const RowLocks* locks;  ///< during a parallel add(); nullptr otherwise

  Probe probe(const double* vector) const noexcept {
    const std::size_t dim = g.params_.dim;
    switch (g.params_.metric) {
      case GraphMetric::Cosine:
        return {vector, std::sqrt(metrics::sum_of_squares({vector, dim}))};
      case GraphMetric::InnerProduct:
        return {vector, 0.0};
      case GraphMetric::Euclidean:
        break;
    }
    if (dim > metrics::rough::kMaxDim || !rough_rows()) return {vector, 0.0};
    // Float32 rows are compared roughly with the query's float32 copy, when
    // it has one.
    const double squares = metrics::sum_of_squares({vector, dim});
    if (!metrics::rough::copyable(squares)) return {vector, 0.0};
    float* copy = s.query32.data();
    for (std::size_t j = 0; j < dim; ++j) copy[j] = static_cast<float>(vector[j]);
    return {vector, 0.0, true, copy, metrics::rough::copy_error(squares)};
  }
  // Row r as a probe; a float32 row is widened into the scratch's buffer
  // `slot` (0 for the row being inserted, 1 for the rows it is compared
  // with), valid until that buffer is used again. A float32 row is its own
  // float32 copy, exactly.
  Probe probe(Row r, std::size_t slot = 1) const noexcept {
    const std::size_t dim = g.params_.dim;
    const double root = g.params_.metric == GraphMetric::Cosine ? g.rows_.roots[r] : 0.0;
    const bool rough = g.params_.metric == GraphMetric::Euclidean && dim <= metrics::rough::kMaxDim &&
                       rough_rows();
    if (g.rows_.f32 == nullptr) return {g.rows_.f64 + std::size_t{r} * dim, root, rough};
    double* w = s.widened[slot].data();
    const float* v = g.rows_.f32 + std::size_t{r} * dim;
    for (std::size_t j = 0; j < dim; ++j) w[j] = v[j];
    return {w, root, rough, v, 0.0};
  }
  // The metric's raw sums of p against the rows of ids (squared sums under
  // euclidean, dots otherwise).
  void sums(const Probe& p, const Row* ids, std::size_t count, double* keys) const noexcept {
    s.scored += count;
    const std::size_t dim = g.params_.dim;
    with_rows(ids, count, [&](auto rows) {
      if (g.params_.metric == GraphMetric::Euclidean)
        metrics::batch_sq_diff(p.vector, rows, count, dim, keys);
      else
        metrics::batch_dot(p.vector, rows, count, dim, keys);
    });
  }
  // Calls f with the addresses of the rows of ids: const double** or, over
  // float32 rows, const float**.
  template <class F>
  void with_rows(const Row* ids, std::size_t count, F&& f) const noexcept {
    const std::size_t dim = g.params_.dim;
    auto gather = [&](const auto* base, auto** rows) {
      for (std::size_t i = 0; i < count; ++i) rows[i] = base + std::size_t{ids[i]} * dim;
      f(rows);
    };
    if (g.rows_.f32 != nullptr)
      gather(g.rows_.f32, s.rows32.data());
    else
      gather(g.rows_.f64, s.rows.data());
  }

  // keys[i] = the key of ids[i] against p, for count rows (at most a list's
  // capacity + 1).
  void score(const Probe& p, const Row* ids, std::size_t count, double* keys) const noexcept {
    sums(p, ids, count, keys);
    switch (g.params_.metric) {
      case GraphMetric::Euclidean:
        break;
      case GraphMetric::Cosine:
        for (std::size_t i = 0; i < count; ++i)
          keys[i] = 1.0 - metrics::cosine_from_parts(keys[i], p.root, g.rows_.roots[ids[i]]);
        break;
      case GraphMetric::InnerProduct:
        for (std::size_t i = 0; i < count; ++i) keys[i] = -keys[i];
        break;
    }
    for (std::size_t i = 0; i < count; ++i)
      if (keys[i] != keys[i]) keys[i] = std::numeric_limits<double>::infinity();
  }
  // score(), except that under euclidean a key certainly above `bound` may
  // be a partial sum above it (early abandonment, metrics.hpp): the layer
  // search turns such a row away whatever its exact key, so nothing it
  // decides changes. Every sum adds a chain of dim dependent additions, so
  // stopping the far rows early is most of what a full list costs.
  void score_within(const Probe& p, const Row* ids, std::size_t count, double* keys,
                    double bound) const noexcept {
    if (g.params_.metric != GraphMetric::Euclidean || bound != bound) return score(p, ids, count, keys);
    s.scored += count;
    with_rows(ids, count, [&](auto rows) {
      metrics::batch_sq_diff_bounded(p.vector, rows, count, g.params_.dim, bound, keys);
    });
    for (std::size_t i = 0; i < count; ++i)
      if (keys[i] != keys[i]) keys[i] = std::numeric_limits<double>::infinity();
  }

  // Whether rows are compared roughly first: float32 rows are. Float64 rows
  // are not: a rough sum of theirs reads the whole kilobyte of a row as the
  // exact sum does, and a walk over them waits on memory more than on
  // arithmetic (measured no faster, at 125,000 x 128 clustered, ef 48).
  bool rough_rows() const noexcept { return g.rows_.f32 != nullptr; }

  // Drops from ids[0..count) the rows whose exact key certainly exceeds
  // `bound` by their rough sums, keeping the others in order; returns how
  // many are left. Under euclidean a row's key is its exact sum, which
  // rough.hpp's limit shows to be above bound when the rough sum is above
  // the limit: such a row is one the layer search turns away anyway.
  std::size_t screen(const Probe& p, Row* ids, std::size_t count, double bound) const noexcept {
    if (!p.rough || count == 0) return count;
    const std::size_t dim = g.params_.dim;
    // Rows of E from base, compared with q through sums in the rows' own
    // precision: the rows whose sum is over the limit are dropped.
    auto drop = [&](const auto* q, const auto* base, auto** rows, auto* sums, auto limit) {
      if (!(limit < std::numeric_limits<decltype(limit)>::infinity())) return count;
      for (std::size_t i = 0; i < count; ++i) rows[i] = base + std::size_t{ids[i]} * dim;
      metrics::rough_sq_diff(q, rows, count, dim, sums);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count; ++i) {
        ids[kept] = ids[i];
        kept += !(sums[i] > limit);
      }
      return kept;
    };
    std::size_t kept = count;
    if (g.rows_.f64 != nullptr)
      kept = drop(p.vector, g.rows_.f64, s.rows.data(), s.keys.data(), metrics::rough::limit_f64(bound, dim));
    else if (p.vector32 != nullptr)
      kept = drop(p.vector32, g.rows_.f32, s.rows32.data(), s.rough32.data(),
                  metrics::rough::limit_f32(bound, p.copy_error, dim));
    s.scored += count - kept;
    return kept;
  }

  Keyed keyed(const Probe& p, Row r) const noexcept {
    double k;
    score(p, &r, 1, &k);
    return {k, r};
  }

  // The slots of row r on `layer`: the count, then the neighbours.
  const Row* slots(Row r, std::uint32_t layer) const noexcept {
    return layer == 0 ? g.links0_.data() + std::size_t{r} * g.slots0_
                      : g.upper_.data() + g.upper_at_[r] + std::size_t{layer - 1} * g.slots_;
  }
  // Row r's neighbours on `layer`; under a parallel add(), a copy taken
  // under r's lock, valid until the next call.
  std::span<const Row> neighbors(Row r, std::uint32_t layer) const noexcept {
    const Row* slot = slots(r, layer);
    if (locks == nullptr) return {slot + 1, slot[0]};
    locks->lock(r);
    const Row count = slot[0];
    s.copy.assign(slot + 1, slot + 1 + count);
    locks->unlock(r);
    return s.copy;
  }

  // The greedy descent on one layer: moves to the nearest neighbour while
  // it is nearer, and returns where it stopped.
  Keyed greedy(const Probe& p, Keyed cur, std::uint32_t layer) const noexcept {
    for (bool moved = true; moved;) {
      moved = false;
      const std::span<const Row> list = neighbors(cur.row, layer);
      double* keys = s.keys.data();
      score(p, list.data(), list.size(), keys);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Keyed e{keys[i], list[i]};
        if (e < cur) {
          cur = e;
          moved = true;
        }
      }
    }
    return cur;
  }

  // The layer search from `entry`, keeping up to ef admissible rows; they
  // are left in s.results, nearest first. With `stop`, the flag is read every
  // kStopEvery expansions, and once it is raised the search ends there and
  // returns false, its results those found so far.
  template <class Admit>
  bool layer_search(const Probe& p, Keyed entry, std::uint32_t layer, std::size_t ef,
                    const Admit& admit, const std::atomic<bool>* stop = nullptr) const {
    auto& cand = s.candidates;
    auto& res = s.results;
    s.new_search();
    s.visit(entry.row);
    cand.clear();
    res.clear();
    cand.push_back(entry);
    if (admit(entry.row)) res.push_back(entry);
    bool finished = true;
    for (std::size_t expanded = 0; !cand.empty(); ++expanded) {
      if (stop != nullptr && expanded % kStopEvery == kStopEvery - 1 && stop->load(std::memory_order_relaxed)) {
        finished = false;
        break;
      }
      const Keyed c = cand.front();
      // The bound: the worst result. Unfiltered, every candidate worse than
      // it ends the search; filtered, only once the list is full.
      if (!res.empty() && c > res.front() && (res.size() >= ef || !Admit::filtered)) break;
      std::pop_heap(cand.begin(), cand.end(), std::greater<>{});
      cand.pop_back();
      // The list expanded next, most likely: its rows not yet visited are
      // asked for while this one is scored. Under a parallel add() the slots
      // may be being written: only they are asked for.
      if (!cand.empty()) {
        if (locks == nullptr)
          prefetch_fresh(cand.front().row, layer);
        else
          prefetch_list(cand.front().row, layer);
      }

      const std::span<const Row> list = neighbors(c.row, layer);
      Row* ids = s.ids.data();
      std::size_t fresh = 0;
      for (const Row x : list) {
        ids[fresh] = x;
        fresh += s.visit(x);
      }
      prefetch_rows(ids, fresh);
      double* keys = s.keys.data();
      if (res.size() >= ef) {
        const double bound = res.front().key;
        fresh = screen(p, ids, fresh, bound);
        score_within(p, ids, fresh, keys, bound);
      } else {
        score(p, ids, fresh, keys);
      }
      for (std::size_t i = 0; i < fresh; ++i) {
        const Keyed e{keys[i], ids[i]};
        if (res.size() >= ef && !(e < res.front())) continue;
        push_candidate(e, ef);
        if (admit(e.row)) {
          res.push_back(e);
          std::push_heap(res.begin(), res.end());
          if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end());
            res.pop_back();
          }
        }
      }
    }
    std::sort_heap(res.begin(), res.end());
    return finished;
  }

  // Asks for every line of row r's slots on `layer` (a layer-0 list of m 16
  // spans three).
  void prefetch_list(Row r, std::uint32_t layer) const noexcept {
    const char* first = reinterpret_cast<const char*>(slots(r, layer));
    const char* last = first + (layer == 0 ? g.slots0_ : g.slots_) * sizeof(Row) - 1;
    for (const char* line = first; line <= last; line += 64) __builtin_prefetch(line);
    __builtin_prefetch(last);
  }

  // Asks for the rows of r's neighbours on `layer` that are not visited.
  void prefetch_fresh(Row r, std::uint32_t layer) const noexcept {
    const Row* slot = slots(r, layer);
    const Row* end = slot + 1 + slot[0];
    for (const Row* x = slot + 1; x < end; ++x)
      if (s.visited[*x] != s.epoch) prefetch_rows(x, 1);
  }

  // Asks for the first lines of each row before the kernel reads them all:
  // the hardware follows on with the rest of each row.
  void prefetch_rows(const Row* ids, std::size_t count) const noexcept {
    const std::size_t width = g.rows_.f32 != nullptr ? sizeof(float) : sizeof(double);
    const std::size_t bytes = std::min<std::size_t>(g.params_.dim * width, kPrefetchBytes);
    const char* base = g.rows_.f32 != nullptr ? reinterpret_cast<const char*>(g.rows_.f32)
                                              : reinterpret_cast<const char*>(g.rows_.f64);
    for (std::size_t i = 0; i < count; ++i) {
      const char* row = base + std::size_t{ids[i]} * g.params_.dim * width;
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    }
  }

  void push_candidate(const Keyed& e, std::size_t ef) const {
    auto& cand = s.candidates;
    if (cand.size() >= s.candidate_limit && s.results.size() >= ef) {
      // Compaction: a candidate worse than the worst result of a full list
      // is never expanded (the results only get better).
      const Keyed worst = s.results.front();
      cand.erase(std::remove_if(cand.begin(), cand.end(), [&](const Keyed& k) { return k > worst; }),
                 cand.end());
      std::make_heap(cand.begin(), cand.end(), std::greater<>{});
    }
    cand.push_back(e);
    std::push_heap(cand.begin(), cand.end(), std::greater<>{});
  }

  // The neighbour-selection heuristic (Algorithm 4, without extending the
  // candidates or keeping the pruned ones): candidates in ascending order of
  // their key to the base row; a candidate is chosen when no chosen row is
  // nearer to it than the base row is. Fills s.chosen with up to `limit`,
  // in the candidates' order; `sorted` is used as working space and left in
  // no particular state.
  //
  // Copies of the base (copies_first) never turn a candidate away (it is
  // exactly as near to them as to the base), and under the Euclidean and
  // cosine metrics they come first and pass that test whatever was chosen:
  // among many of them they would take every slot, and re-choosing a full
  // list would drop its few links to rows elsewhere, cutting whole groups of
  // equal rows off the graph. So they take only the slots the distinct
  // candidates leave, and the distinct ones chosen are those the heuristic
  // chooses anyway: without copies nothing changes. Copies of a chosen row
  // that it did not turn away (not under the Euclidean metric) come last.
  // The list is then put in ascending order of key.
  void select(Row base, std::span<Keyed> sorted, std::size_t limit) const noexcept {
    s.chosen.clear();
    const std::size_t same = copies_first(base, sorted);
    const std::size_t deferred = choose(sorted.subspan(same), limit);
    if ((same == 0 && deferred == 0) || s.chosen.size() >= limit) return;
    const std::size_t distinct = s.chosen.size();
    const std::span<Keyed> dups = sorted.first(same);
    spread(base, dups);
    choose(dups, limit, false);
    if (s.chosen.size() < limit && deferred > 0) {
      const std::span<Keyed> later = sorted.last(deferred);
      spread(base, later);
      choose(later, limit, false);
    }
    if (s.chosen.size() > distinct) std::sort(s.chosen.begin(), s.chosen.end());
  }

  // Moves the copies of the base among the candidates (ascending keys) to
  // their front, each part still in ascending order, and returns how many
  // there are. A copy is a row whose key is 0 or below under the Euclidean
  // and cosine metrics (the same row, or the same direction), or one whose
  // vector equals the base's: under cosine rounding may leave a row's key to
  // itself above 0, and under inner product a key means no sameness at all
  // (any row of a larger norm in its direction is nearer than the base
  // itself). Equal vectors have the base's own key, bit for bit, so only
  // candidates at that key are compared.
  std::size_t copies_first(Row base, std::span<Keyed> sorted) const noexcept {
    std::size_t same = 0;
    if (g.params_.metric != GraphMetric::InnerProduct)
      while (same < sorted.size() && sorted[same].key <= 0.0) ++same;
    if (g.params_.metric == GraphMetric::Euclidean) return same;  // a row's key to itself is 0
    const double own = keyed(probe(base), base).key;
    if (own <= 0.0 && g.params_.metric != GraphMetric::InnerProduct) return same;
    const std::span<Keyed> rest = sorted.subspan(same);
    const auto run = std::equal_range(rest.begin(), rest.end(), Keyed{own, 0},
                                      [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    const auto last = std::partition(run.first, run.second, [&](const Keyed& k) { return equal_rows(base, k.row); });
    if (last == run.first) return same;
    std::sort(run.first, last);
    std::sort(last, run.second);
    std::rotate(rest.begin(), run.first, last);
    return same + static_cast<std::size_t>(last - run.first);
  }

  // Whether the candidates (ascending keys) hold a copy of the base, or,
  // except under the Euclidean metric, copies of one another: what
  // copies_first and drop_copies look for.
  bool has_copies(Row base, std::span<const Keyed> sorted) const noexcept {
    if (sorted.empty()) return false;
    if (g.params_.metric != GraphMetric::InnerProduct && sorted.front().key <= 0.0) return true;
    if (g.params_.metric == GraphMetric::Euclidean) return false;
    for (std::size_t i = 1, run = 0; i < sorted.size(); ++i) {
      if (sorted[i].key != sorted[i - 1].key) run = i;
      for (std::size_t j = run; j < i; ++j)
        if (equal_rows(sorted[i].row, sorted[j].row)) return true;
    }
    const double own = keyed(probe(base), base).key;
    const auto run = std::equal_range(sorted.begin(), sorted.end(), Keyed{own, 0},
                                      [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    return std::any_of(run.first, run.second, [&](const Keyed& k) { return equal_rows(base, k.row); });
  }

  // Whether rows a and b hold equal vectors.
  bool equal_rows(Row a, Row b) const noexcept {
    const std::size_t dim = g.params_.dim;
    if (g.rows_.f32 != nullptr)
      return std::equal(g.rows_.f32 + std::size_t{a} * dim, g.rows_.f32 + (std::size_t{a} + 1) * dim,
                        g.rows_.f32 + std::size_t{b} * dim);
    return std::equal(g.rows_.f64 + std::size_t{a} * dim, g.rows_.f64 + (std::size_t{a} + 1) * dim,
                      g.rows_.f64 + std::size_t{b} * dim);
  }

  // Sets aside the open candidates from `head` on that are copies of the
  // row c just chosen: they follow c, at its key bit for bit. They go to the
  // end of the working space, before those set aside earlier (`aside` of
  // them, from `all` + `tail` on), and `open` no longer holds them. Under
  // the Euclidean metric c turns them away itself (their key to it is 0, to
  // the base above 0); under cosine rounding may leave that key above theirs
  // to the base, and under inner product it is above whenever c's norm is
  // below the base's in c's direction, so that copies of one value would
  // fill the list and leave no slot to the other values.
  void set_aside_copies(const Keyed& c, std::span<Keyed>& open, std::size_t head, Keyed* all,
                        std::size_t& tail) const noexcept {
    std::size_t end = head;
    while (end < open.size() && open[end].key == c.key) ++end;
    const auto first = open.begin() + static_cast<std::ptrdiff_t>(head);
    const auto last = open.begin() + static_cast<std::ptrdiff_t>(end);
    const auto copies = std::partition(first, last, [&](const Keyed& k) { return !equal_rows(c.row, k.row); });
    const auto moved = static_cast<std::size_t>(last - copies);
    if (moved == 0) return;
    std::sort(first, copies);  // equal keys: back in the order of rows
    std::rotate(copies, last, open.end());
    open = open.first(open.size() - moved);
    std::copy_backward(open.end(), open.end() + static_cast<std::ptrdiff_t>(moved), all + tail);
    tail -= moved;
  }

  // Orders the copies of the base among the candidates in the order they
  // are offered the slots the distinct candidates leave: one drawn from the
  // pair (base, row), so that the lists of different rows hold different
  // copies and the lists of one value form a well-connected graph. Among
  // copies the heuristic has no preference, and an order by row alone fails:
  // were it the oldest first, every newcomer would link to the same few,
  // whose full lists then turn the newcomers away; were it the newest first,
  // every full list would keep only the latest rows, and the older ones
  // would be listed by none. Deterministic, as every choice of a seeded
  // build.
  static void spread(Row base, std::span<Keyed> dups) noexcept {
    const auto drawn = [base](Row r) {
      std::uint64_t z = (std::uint64_t{base} << 32 | r) + 0x9e3779b97f4a7c15ull;  // splitmix64
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    std::sort(dups.begin(), dups.end(), [&](const Keyed& a, const Keyed& b) { return drawn(a.row) < drawn(b.row); });
  }

  // Adds to s.chosen, up to `limit`, the candidates of `open` (ascending
  // keys) the heuristic keeps, used as working space. With `distinct` (the
  // copies of the base are not among them), the copies of every row chosen
  // are set aside (set_aside_copies), and the count returned of those left
  // at the end of `open`, for the slots nothing else takes.
  //
  // Made from the chosen rows' side: the first candidate still open is
  // chosen (every row chosen before it has turned away the candidates nearer
  // to it than to the base, and it is not one of them), and then turns away
  // the open candidates after it that are nearer to it than to the base, a
  // block of kSelectStep per kernel call. Each call fills the kernel's lanes,
  // where comparing one candidate at a time with the few rows chosen so far
  // left most of them empty and cost a whole chain of additions per
  // candidate. The distance of two rows has the same bits whichever is the
  // probe, so the choice is the one the candidate-side loop makes; a row
  // certainly farther from the chosen one than the block's farthest key from
  // the base may be abandoned early.
  std::size_t choose(std::span<Keyed> open, std::size_t limit, bool distinct = true) const noexcept {
    Keyed* const all = open.data();
    const std::size_t size = open.size();
    std::size_t tail = size;
    auto& chosen = s.chosen;
    Row* ids = s.ids.data();
    double* keys = s.keys.data();
    for (std::size_t head = 0; head < open.size() && chosen.size() < limit;) {
      const Keyed c = open[head++];
      chosen.push_back(c);
      if (chosen.size() >= limit) break;
      if (distinct && g.params_.metric != GraphMetric::Euclidean) set_aside_copies(c, open, head, all, tail);
      const Probe pc = probe(c.row);
      std::size_t kept = head;
      for (std::size_t from = head; from < open.size(); from += kSelectStep) {
        const std::size_t count = std::min(kSelectStep, open.size() - from);
        for (std::size_t i = 0; i < count; ++i) ids[i] = open[from + i].row;
        score_within(pc, ids, count, keys, open[from + count - 1].key);
        for (std::size_t i = 0; i < count; ++i)
          if (!(keys[i] < open[from + i].key)) open[kept++] = open[from + i];
      }
      open = open.first(kept);
    }
    return size - tail;
  }
};

}  // namespace kelpra::graph
