// Compaction of a bounded graph: see graph_compact.hpp.
#include "hnsw/graph_compact.hpp"

#include <algorithm>
#include <new>

#include "hnsw/graph_scratch.hpp"
#include "hnsw/graph_walk.hpp"

namespace kelpra::graph {
namespace {

// Kept rows relinked between two readings of the stop flag.
constexpr std::size_t kRelinkRows = 256;

}  // namespace

struct Compactor {
  const Graph& g;
  Graph& out;
  std::vector<Row> new_of;  ///< per row of g: its row in out, or kNoRow when dropped
  std::vector<Row> old_of;  ///< per row of out: its row in g
  std::vector<std::uint32_t> remade;  ///< per row of out: bit L set when its list on layer L was chosen anew
  std::unique_ptr<std::atomic_flag[]> flags;  ///< the row locks of the back-links
  std::vector<std::uint8_t> linked_to;        ///< per row of out: whether a layer-0 list holds it

  Row* slots(Row r, std::uint32_t layer) const noexcept {
    return layer == 0 ? out.links0_.owned().data() + std::size_t{r} * out.slots0_
                      : out.upper_.owned().data() + out.upper_at_[r] + std::size_t{layer - 1} * out.slots_;
  }

  // Every array of out, sized for the kept rows, levels and row vectors
  // copied, the lists still empty. Throws only std::bad_alloc.
  void allocate() {
    const std::size_t n = g.size();
    const std::size_t kept = n - g.removed_;
    const std::size_t dim = g.params_.dim;
    new_of.assign(n, kNoRow);
    old_of.reserve(kept);
    for (std::size_t r = 0; r < n; ++r) {
      if (g.removed(static_cast<Row>(r))) continue;
      new_of[r] = static_cast<Row>(old_of.size());
      old_of.push_back(static_cast<Row>(r));
    }
    const bool own = !g.attached_;  // else out reads the kept rows attached to it
    if (own) out.vectors_.resize(kept * dim);
    out.levels_.owned().resize(kept);
    if (g.params_.metric == GraphMetric::Cosine && own) out.roots_.resize(kept);
    out.links0_.owned().assign(kept * out.slots0_, 0);
    out.upper_at_.owned().resize(kept);
    std::size_t upper = 0;
    for (std::size_t r = 0; r < kept; ++r) {
      out.upper_at_.owned()[r] = upper;
      upper += std::size_t{g.levels_[old_of[r]]} * out.slots_;
    }
    out.upper_.owned().assign(upper, 0);
    out.tombstones_.owned().assign((kept + 63) / 64, 0);
    remade.assign(kept, 0);
    linked_to.assign(kept, 0);
    flags.reset(new std::atomic_flag[kept]);
    for (std::size_t r = 0; r < kept; ++r) {
      const Row o = old_of[r];
      out.levels_.owned()[r] = g.levels_[o];
      if (!own) continue;
      std::copy(g.vectors_.begin() + static_cast<std::ptrdiff_t>(std::size_t{o} * dim),
                g.vectors_.begin() + static_cast<std::ptrdiff_t>((std::size_t{o} + 1) * dim),
                out.vectors_.begin() + static_cast<std::ptrdiff_t>(r * dim));
      if (g.params_.metric == GraphMetric::Cosine) out.roots_[r] = g.roots_[o];
    }
    out.own_rows();
  }

  // The lists of out's row r on every layer. Throws only std::bad_alloc.
  void relink(Row r, const Walker& w, std::vector<Row>& cand, std::vector<Keyed>& pool) {
    const Row o = old_of[r];
    for (std::uint32_t layer = 0; layer <= g.levels_[o]; ++layer) {
      const std::span<const Row> list = w.neighbors(o, layer);
      Row* slot = slots(r, layer);
      if (std::none_of(list.begin(), list.end(), [&](Row x) { return new_of[x] == kNoRow; })) {
        for (std::size_t i = 0; i < list.size(); ++i) slot[1 + i] = new_of[list[i]];
        slot[0] = static_cast<Row>(list.size());
        continue;
      }
      // Candidates, nearest in the graph first: the kept rows among the
      // neighbours and the removed neighbours' neighbours; then, while there
      // are fewer than ef_construction, those two steps past a removed one
      // and the neighbours' kept neighbours.
      cand.clear();
      const std::size_t budget = g.params_.ef_construction;
      auto add = [&](Row y) {
        if (y != o && new_of[y] != kNoRow) cand.push_back(y);
      };
      for (const Row x : list) {
        add(x);
        if (new_of[x] == kNoRow)
          for (const Row y : w.neighbors(x, layer)) add(y);
      }
      for (const Row x : list) {
        if (new_of[x] != kNoRow) continue;
        for (const Row y : w.neighbors(x, layer)) {
          if (cand.size() >= budget) break;
          if (new_of[y] == kNoRow)
            for (const Row z : w.neighbors(y, layer)) add(z);
        }
      }
      for (const Row x : list) {
        if (cand.size() >= budget) break;
        if (new_of[x] != kNoRow)
          for (const Row y : w.neighbors(x, layer)) add(y);
      }
      std::sort(cand.begin(), cand.end());
      cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
      // Scored a list's length at a time: the scratch's rows hold as many.
      const Probe p = w.probe(o);
      const std::size_t step = 2 * g.params_.m;
      pool.clear();
      double* keys = w.s.keys.data();
      for (std::size_t from = 0; from < cand.size(); from += step) {
        const std::size_t count = std::min(step, cand.size() - from);
        w.score(p, cand.data() + from, count, keys);
        for (std::size_t i = 0; i < count; ++i) pool.push_back({keys[i], cand[from + i]});
      }
      std::sort(pool.begin(), pool.end());
      w.select(o, pool, g.capacity(layer));
      for (std::size_t i = 0; i < w.s.chosen.size(); ++i) slot[1 + i] = new_of[w.s.chosen[i].row];
      slot[0] = static_cast<Row>(w.s.chosen.size());
      remade[r] |= std::uint32_t{1} << layer;
    }
  }

  // Adds q to e's list on `layer` unless it is there; a full list is chosen
  // anew by the heuristic from its neighbours and q, as an insertion's
  // back-link is (graph_build.cpp). w walks out, with the row locks.
  void link_back(const Walker& w, Row e, Row q, std::uint32_t layer) const {
    Scratch& s = w.s;
    const std::size_t cap = g.capacity(layer);
    Row* slot = slots(e, layer);
    w.locks->lock(e);
    const std::size_t count = slot[0];
    if (std::find(slot + 1, slot + 1 + count, q) != slot + 1 + count) {
      w.locks->unlock(e);
      return;
    }
    if (count < cap) {
      slot[1 + count] = q;
      slot[0] = static_cast<Row>(count + 1);
      w.locks->unlock(e);
      return;
    }
    const Probe p = w.probe(e);
    s.pool.clear();
    double* keys = s.keys.data();
    w.score(p, slot + 1, count, keys);
    for (std::size_t i = 0; i < count; ++i) s.pool.push_back({keys[i], slot[1 + i]});
    s.pool.push_back(w.keyed(p, q));
    std::sort(s.pool.begin(), s.pool.end());
    w.select(e, s.pool, cap);
    for (std::size_t i = 0; i < s.chosen.size(); ++i) slot[1 + i] = s.chosen[i].row;
    slot[0] = static_cast<Row>(s.chosen.size());
    w.locks->unlock(e);
  }

  // The back-links of every list chosen anew: a row relinked around removed
  // ones is linked to by its new neighbours too, so that it stays reachable.
  ParallelEnd link_back_all(unsigned threads, StopFlag& stop) {
    const std::size_t kept = old_of.size();
    const RowLocks locks(flags.get());
    return parallel_for((kept + kRelinkRows - 1) / kRelinkRows, threads, stop, [&](std::size_t b) {
      Scratch s;
      s.prepare(0, 1, 2 * g.params_.m, g.params_.dim);  // dim: a float32 row widened as a probe
      const Walker w{out, s, &locks};
      std::vector<Row> list;
      const std::size_t last = std::min(kept, (b + 1) * kRelinkRows);
      for (std::size_t r = b * kRelinkRows; r < last; ++r) {
        for (std::uint32_t bits = remade[r]; bits != 0; bits &= bits - 1) {
          const auto layer = static_cast<std::uint32_t>(__builtin_ctz(bits));
          const std::span<const Row> now = w.neighbors(static_cast<Row>(r), layer);
          list.assign(now.begin(), now.end());
          for (const Row e : list) link_back(w, e, static_cast<Row>(r), layer);
        }
      }
      g.distances_.fetch_add(s.scored, std::memory_order_relaxed);
    });
  }

  // Later rows of out draw their levels from where g's generator stands.
  void take_generator() noexcept { out.rng_ = g.rng_; }

  // A row that no layer-0 list holds (its lists were whole, but the rows
  // that linked to it were dropped or chose others) is linked back to from
  // its own neighbours, so that searches can reach it again.
  void link_orphans() {
    const std::size_t kept = old_of.size();
    for (std::size_t r = 0; r < kept; ++r)
      for (const Row x : out.neighbors(static_cast<Row>(r), 0)) linked_to[x] = 1;
    Scratch s;
    s.prepare(0, 1, 2 * g.params_.m, g.params_.dim);  // dim: a float32 row widened as a probe
    const RowLocks locks(flags.get());
    const Walker w{out, s, &locks};
    std::vector<Row> list;
    for (std::size_t r = 0; r < kept; ++r) {
      if (linked_to[r] != 0) continue;
      const std::span<const Row> now = out.neighbors(static_cast<Row>(r), 0);
      list.assign(now.begin(), now.end());
      for (const Row e : list) link_back(w, e, static_cast<Row>(r), 0);
    }
  }

  // The entry: g's when kept, else the first kept row of the highest level.
  void choose_entry() noexcept {
    if (old_of.empty()) return;
    if (g.entry_ != kNoRow && new_of[g.entry_] != kNoRow) {
      out.entry_ = new_of[g.entry_];
      out.top_ = g.top_;
      return;
    }
    Row best = 0;
    for (Row r = 1; r < old_of.size(); ++r)
      if (out.levels_[r] > out.levels_[best]) best = r;
    out.entry_ = best;
    out.top_ = out.levels_[best];
  }

  ParallelEnd relink_all(unsigned threads, StopFlag& stop) {
    const std::size_t kept = old_of.size();
    return parallel_for((kept + kRelinkRows - 1) / kRelinkRows, threads, stop, [&](std::size_t b) {
      Scratch s;
      s.prepare(0, 1, 2 * g.params_.m, g.params_.dim);  // dim: a float32 row widened as a probe
      const Walker w{g, s, nullptr};
      std::vector<Row> cand;
      std::vector<Keyed> pool;
      const std::size_t last = std::min(kept, (b + 1) * kRelinkRows);
      for (std::size_t r = b * kRelinkRows; r < last; ++r) relink(static_cast<Row>(r), w, cand, pool);
      g.distances_.fetch_add(s.scored, std::memory_order_relaxed);
    });
  }
};

namespace {

Result<std::unique_ptr<Graph>, CompactError> rebuild(const Graph& g, std::unique_ptr<Graph> out,
                                                     const Compactor& c, unsigned threads, StopFlag& stop) {
  const std::size_t dim = g.params().dim;
  std::vector<double> rows;
  if (!out->attached()) {
    rows.resize(c.old_of.size() * dim);
    for (std::size_t r = 0; r < c.old_of.size(); ++r) {
      const std::span<const double> v = g.vector(c.old_of[r]);
      std::copy(v.begin(), v.end(), rows.begin() + static_cast<std::ptrdiff_t>(r * dim));
    }
  }
  auto added = out->attached() ? out->link(c.old_of.size(), threads, &stop)
                              : out->add(rows.data(), c.old_of.size(), threads, &stop);
  if (!added) return added.error() == GraphError::OutOfMemory ? CompactError::OutOfMemory : CompactError::Stopped;
  if (added.value() != c.old_of.size()) return CompactError::Stopped;
  return out;
}

}  // namespace

Result<std::unique_ptr<Graph>, CompactError> compacted(const Graph& g, unsigned threads, StopFlag& stop,
                                                       CompactWay way, const Rows* kept) noexcept {
  try {
    auto made = Graph::create(g.params());
    if (!made) return CompactError::OutOfMemory;  // g's parameters were accepted once
    std::unique_ptr<Graph> out = std::move(made).value();
    if (g.attached()) {
      if (kept == nullptr) return CompactError::OutOfMemory;  // a caller's fault: no rows to read
      out->attach(*kept);
    }
    Compactor c{g, *out, {}, {}, {}, {}, {}};
    c.take_generator();
    if (way == CompactWay::Auto)
      way = g.size() != 0 && static_cast<double>(g.removed_count()) >= kRebuildShare * static_cast<double>(g.size())
                ? CompactWay::Rebuild
                : CompactWay::Relink;
    if (way == CompactWay::Rebuild) {
      // Only the row order is needed; the rows are inserted afresh.
      c.old_of.reserve(g.size() - g.removed_count());
      for (Row r = 0; r < g.size(); ++r)
        if (!g.removed(r)) c.old_of.push_back(r);
      return rebuild(g, std::move(out), c, threads, stop);
    }
    c.allocate();
    if (c.relink_all(std::max(threads, 1u), stop) == ParallelEnd::Stopped) return CompactError::Stopped;
    if (c.link_back_all(std::max(threads, 1u), stop) == ParallelEnd::Stopped) return CompactError::Stopped;
    c.link_orphans();
    c.choose_entry();
    return out;
  } catch (const std::bad_alloc&) {
    return CompactError::OutOfMemory;
  }
}

}  // namespace kelpra::graph
