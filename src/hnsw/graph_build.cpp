// Insertion into the bounded graph: add() reserves and stores a batch, then
// links its rows, in order, on one or more threads.
//
// Linking a row follows the insertion of the HNSW literature (Malkov &
// Yashunin, Algorithm 1): a greedy descent from the entry to the row's
// level, then on each layer from there down a layer search of
// ef_construction, the heuristic's choice of m neighbours among its results,
// and a back-link from each of them, pruned by the same heuristic when their
// list is full (2m on layer 0, m above).
//
// Threads: each row's lists are guarded by its own lock (RowLocks), taken
// only to copy a list out or to change it, never two at once. A row makes
// all its own lists before any other row links to it: a row met through a
// back-link never has a layer still empty to lead a search into. The entry and
// the top level change under one mutex, which a row that rises above the top
// holds for its whole insertion (as hnswlib does), so that no other row
// descends from an entry whose upper lists are still being made. On one
// thread nothing is locked: the atomic exchange, the copy and the release
// around every list read would guard against no one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "common/old_symbols.hpp"
#include "hnsw/graph.hpp"
#include "hnsw/graph_scratch.hpp"
#include "hnsw/graph_walk.hpp"
#include "metrics/metrics.hpp"

// The level draws use the C library's log at its first symbol version
// (common/old_symbols.hpp), so that kelpra_index loads on older systems too.
KELPRA_OLD_LIBM(log);

namespace kelpra::graph {

namespace {

// The level of a new row: floor(-ln(u) / ln(m)) for u uniform in (0, 1],
// cut to Graph::max_level.
std::uint32_t draw_level(Rng& rng, double mult) noexcept {
  const double u = 1.0 - rng.uniform();
  const double level = -std::log(u) * mult;
  return level >= Graph::max_level ? Graph::max_level : static_cast<std::uint32_t>(level);
}

bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) noexcept {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

struct Builder {
  Graph& g;
  const RowLocks* locks;  ///< nullptr on one thread: nothing to guard against
  std::mutex& top_mutex;
  // Per row, during this add: how many of the first entries of its layer-0
  // list are a choice of the heuristic (ascending by key, each one kept
  // against every entry before it); 0 for rows of earlier adds. Read and
  // written with the list, under its lock.
  std::uint16_t* chosen0;

  void lock(Row r) const noexcept {
    if (locks != nullptr) locks->lock(r);
  }
  void unlock(Row r) const noexcept {
    if (locks != nullptr) locks->unlock(r);
  }

  Row* slots(Row r, std::uint32_t layer) noexcept {
    return layer == 0 ? g.links0_.owned().data() + std::size_t{r} * g.slots0_
                      : g.upper_.owned().data() + g.upper_at_[r] + std::size_t{layer - 1} * g.slots_;
  }

  // Links row q into the graph.
  void insert(Row q, Scratch& s) {
    const Walker w{g, s, locks};
    const std::uint32_t level = g.levels_[q];
    std::unique_lock<std::mutex> top_lock(top_mutex);
    const Row entry = g.entry_;
    const std::uint32_t top = g.top_;
    if (entry == kNoRow) {
      g.entry_ = q;
      g.top_ = level;
      return;
    }
    if (level <= top) top_lock.unlock();

    const Probe p = w.probe(q, 0);
    Keyed cur = w.keyed(p, entry);
    for (std::uint32_t layer = top; layer > level; --layer) cur = w.greedy(p, cur, layer);
    // First every list of q, top down; only then the back-links, so that a
    // row that reaches q through one finds all of q's lists made.
    s.linked.clear();
    s.linked_at.clear();
    for (std::uint32_t layer = std::min(level, top) + 1; layer-- > 0;) {
      w.layer_search(p, cur, layer, g.params_.ef_construction, AdmitAll{});
      cur = s.results.front();
      // q is in no list yet, so the results never hold it.
      w.select(q, s.results, g.params_.m);
      set_list(q, layer, s.chosen);
      s.linked.insert(s.linked.end(), s.chosen.begin(), s.chosen.end());
      s.linked_at.push_back(s.linked.size());
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.linked_at.size(); ++i) {
      const auto layer = static_cast<std::uint32_t>(std::min(level, top) - i);
      for (; from < s.linked_at[i]; ++from) link_back(w, s.linked[from].row, q, s.linked[from].key, layer);
    }
    if (level > top) {
      g.entry_ = q;
      g.top_ = level;
    }
  }

  void set_list(Row r, std::uint32_t layer, std::span<const Keyed> list) noexcept {
    Row* slot = slots(r, layer);
    lock(r);
    for (std::size_t i = 0; i < list.size(); ++i) slot[1 + i] = list[i].row;
    slot[0] = static_cast<Row>(list.size());
    if (layer == 0) chosen0[r] = static_cast<std::uint16_t>(list.size());
    unlock(r);
  }

  // The heuristic's choice of up to cap among s.pool (sorted), into
  // s.chosen, when the pool's rows other than at most kPruneNew `fresh` ones
  // are a choice of the heuristic already (chosen0): such a row was kept
  // against every one of them before it, so it is turned away only by a
  // fresh row chosen before it, and only the fresh rows' distances to the
  // pool are needed: one kernel call of the pool per fresh row, where the
  // heuristic from scratch makes one per row chosen. The same choice as
  // Walker::select (two rows' distance has the same bits either way round).
  void select_known(const Walker& w, std::span<const Row> fresh, std::size_t cap) const noexcept {
    Scratch& s = w.s;
    const std::size_t n = s.pool.size();
    Row* ids = s.ids.data();
    for (std::size_t i = 0; i < n; ++i) ids[i] = s.pool[i].row;
    // near[f * n + j]: the key of the pool's row j against fresh row f.
    double* near = s.cross.data();
    std::int8_t* which = s.fresh_at.data();
    for (std::size_t j = 0; j < n; ++j) {
      which[j] = -1;
      for (std::size_t f = 0; f < fresh.size(); ++f)
        if (ids[j] == fresh[f]) which[j] = static_cast<std::int8_t>(f);
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) w.score(w.probe(fresh[f]), ids, n, near + f * n);
    auto& chosen = s.chosen;
    chosen.clear();
    std::size_t* kept = s.kept_at.data();  // positions in the pool of the rows chosen
    for (std::size_t j = 0; j < n && chosen.size() < cap; ++j) {
      const double key = s.pool[j].key;
      bool keep = true;
      if (which[j] < 0) {
        for (std::size_t c = 0; c < chosen.size() && keep; ++c)
          if (which[kept[c]] >= 0) keep = !(near[static_cast<std::size_t>(which[kept[c]]) * n + j] < key);
      } else {
        const double* mine = near + static_cast<std::size_t>(which[j]) * n;
        for (std::size_t c = 0; c < chosen.size() && keep; ++c) keep = !(mine[kept[c]] < key);
      }
      if (keep) {
        kept[chosen.size()] = j;
        chosen.push_back(s.pool[j]);
      }
    }
  }

  // Adds q to e's list on `layer` (key: their key); a full list is chosen
  // anew by the heuristic from its neighbours and q.
  //
  // The choice scores the list and compares its rows with each other (when
  // most of the list is a choice of the heuristic already, only the others
  // and q with the rest: select_known), so it is made from a copy with e's
  // lock released: other
  // threads may read and extend e's other lists meanwhile. The list is then
  // written only if it is still the one copied; if another thread changed it
  // in between, the link is made again from the list as it is now. With one
  // thread nothing changes in between, and the result is that of the choice
  // made under the lock.
  void link_back(const Walker& w, Row e, Row q, double key, std::uint32_t layer) {
    Scratch& s = w.s;
    const std::size_t cap = g.capacity(layer);
    Row* slot = slots(e, layer);
    for (;;) {
      lock(e);
      const std::size_t count = slot[0];
      if (count < cap) {
        slot[1 + count] = q;
        slot[0] = static_cast<Row>(count + 1);
        unlock(e);
        return;
      }
      s.copy.assign(slot + 1, slot + 1 + count);
      const std::size_t known = layer == 0 ? std::min<std::size_t>(chosen0[e], count) : 0;
      unlock(e);

      double* keys = s.keys.data();
      w.score(w.probe(e), s.copy.data(), count, keys);
      s.pool.clear();
      for (std::size_t i = 0; i < count; ++i) s.pool.push_back({keys[i], s.copy[i]});
      s.pool.push_back({key, q});
      std::sort(s.pool.begin(), s.pool.end());
      // Copies of e take only the slots the others leave, and copies of a
      // chosen row are turned away, which select() sees to; select_known
      // does not.
      if (count - known < kPruneNew && !w.has_copies(e, s.pool)) {
        // The rows appended after the known choice, and q.
        Row fresh[kPruneNew];
        std::size_t f = 0;
        for (std::size_t i = known; i < count; ++i) fresh[f++] = s.copy[i];
        fresh[f++] = q;
        select_known(w, {fresh, f}, cap);
      } else {
        w.select(e, s.pool, cap);
      }

      lock(e);
      const bool same = slot[0] == count && std::equal(s.copy.begin(), s.copy.end(), slot + 1);
      if (same) {
        for (std::size_t i = 0; i < s.chosen.size(); ++i) slot[1 + i] = s.chosen[i].row;
        slot[0] = static_cast<Row>(s.chosen.size());
        if (layer == 0) chosen0[e] = static_cast<std::uint16_t>(s.chosen.size());
      }
      unlock(e);
      if (same) return;
    }
  }
};

Result<std::uint64_t, GraphError> Graph::add(const double* vectors, std::uint64_t count,
                                             unsigned threads,
                                             const std::atomic<bool>* stop) noexcept {
  if (attached_) return GraphError::InvalidRow;  // its rows are another's
  return grow(vectors, count, threads, stop);
}

Result<std::uint64_t, GraphError> Graph::link(std::uint64_t count, unsigned threads,
                                              const std::atomic<bool>* stop) noexcept {
  if (!attached_) return GraphError::InvalidRow;
  return grow(nullptr, count, threads, stop);
}

Result<std::uint64_t, GraphError> Graph::grow(const double* vectors, std::uint64_t count,
                                              unsigned threads,
                                              const std::atomic<bool>* stop) noexcept {
  if (count == 0) return std::uint64_t{0};
  const std::size_t n = size();
  if (count > max_rows - n) return GraphError::TooManyRows;
  const std::size_t total = n + count;
  const std::size_t dim = params_.dim;
  std::size_t values = 0, slots0 = 0;
  if (mul_overflows(total, dim, values) || values > vectors_.max_size())
    return GraphError::InvalidDimension;
  if (mul_overflows(total, slots0_, slots0)) return GraphError::TooManyRows;
  threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, count));
  const double mult = 1.0 / std::log(static_cast<double>(params_.m));

  // Everything the linking needs is allocated first: a failure here leaves
  // the graph as it was (the generator included).
  std::vector<std::uint8_t> new_levels;
  std::unique_ptr<std::atomic_flag[]> flags;
  std::unique_ptr<std::uint16_t[]> chosen0;
  std::vector<std::unique_ptr<Scratch>> scratches;
  std::vector<std::thread> workers;
  std::size_t upper_total = upper_.size();
  try {
    if (!attached_) vectors_.reserve(values);  // the largest, first: a batch too large fails at once
    Rng draw = rng_;
    new_levels.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      new_levels[i] = static_cast<std::uint8_t>(draw_level(draw, mult));
      upper_total += new_levels[i] * slots_;  // at most 2^32 rows of 30 blocks of 2049 slots
    }
    levels_.reserve(total);
    if (params_.metric == GraphMetric::Cosine && !attached_) roots_.reserve(total);
    links0_.reserve(slots0);
    upper_at_.reserve(total);
    upper_.reserve(upper_total);
    tombstones_.reserve((total + 63) / 64);
    if (threads > 1) flags.reset(new std::atomic_flag[total]);
    chosen0.reset(new std::uint16_t[total]());
    scratches.resize(threads);
    for (auto& s : scratches) {
      s = std::make_unique<Scratch>();
      s->prepare(total, params_.ef_construction, 2 * params_.m, rows_.f32 != nullptr ? dim : 0);
    }
    workers.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return GraphError::OutOfMemory;
  }

  // Nothing below allocates: every array grows within its capacity.
  if (!attached_) {
    vectors_.insert(vectors_.end(), vectors, vectors + count * dim);
    own_rows();
  }
  for (std::size_t i = 0; i < count; ++i) {
    upper_at_.push_back(upper_.size());
    upper_.resize(upper_.size() + std::size_t{new_levels[i]} * slots_, 0);
    levels_.push_back(new_levels[i]);
    if (params_.metric == GraphMetric::Cosine && !attached_)
      roots_.push_back(std::sqrt(metrics::sum_of_squares(vector(static_cast<Row>(n + i)))));
  }
  own_rows();
  links0_.resize(slots0, 0);
  tombstones_.resize((total + 63) / 64, 0);

  std::mutex top_mutex;
  const RowLocks locks(flags.get());
  Builder b{*this, threads > 1 ? &locks : nullptr, top_mutex, chosen0.get()};
  std::atomic<std::size_t> next{0};
  auto work = [&](Scratch& s) {
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      b.insert(static_cast<Row>(n + i), s);
    }
  };
  for (unsigned t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work, std::ref(*scratches[t]));
    } catch (...) {
      break;  // fewer threads: the rows are still all taken
    }
  }
  work(*scratches[0]);
  for (auto& t : workers) t.join();

  // The rows linked are the first `done`; the others are dropped.
  const std::size_t done = std::min<std::size_t>(next.load(), count);
  if (done < count) {
    const std::size_t kept = n + done;
    if (!attached_) vectors_.resize(kept * dim);
    upper_.resize(upper_at_[kept]);
    upper_at_.resize(kept);
    levels_.resize(kept);
    if (params_.metric == GraphMetric::Cosine && !attached_) roots_.resize(kept);
    links0_.resize(kept * slots0_);
    tombstones_.resize((kept + 63) / 64);
  }
  for (std::size_t i = 0; i < done; ++i) draw_level(rng_, mult);
  // Keep the searches' pool supplied with scratches already sized.
  {
    std::lock_guard<std::mutex> hold(pool_mutex_);
    for (auto& s : scratches) {
      distances_.fetch_add(s->scored, std::memory_order_relaxed);
      s->scored = 0;
      if (pool_.size() < pool_.capacity()) pool_.push_back(std::move(s));
    }
  }
  return std::uint64_t{done};
}

}  // namespace kelpra::graph
