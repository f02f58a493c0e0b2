#include "io/graph_file.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <thread>

#include "common/parallel.hpp"

namespace kelpra::io {

// The graph's part of a file:
//   keys   graph.dim, graph.m, graph.ef_construction, graph.seed (u64),
//          graph.metric (string), graph.entry, graph.top, graph.removed
//          (u64), graph.rng.0 .. graph.rng.3 (u64: the level generator's
//          state, so that rows added after loading get the levels they would
//          have got without the save)
//   arrays graph.levels (u8, n), graph.links0 (u32, n * (1 + 2m): each row's
//          count, then its layer-0 neighbours), graph.upper_at (u64, n),
//          graph.upper (u32: per row of level L > 0, L blocks of 1 + m),
//          graph.tombstones (u64, one bit per row, set when removed)
// The vectors (and cosine's roots) are not here: the graph reads the store's
// rows, which the file holds once (store_file.cpp), and the graph decoded is
// one waiting for them to be attached.

namespace {

using graph::Graph;
using graph::GraphMetric;
using graph::Row;

const char* graph_metric_name(GraphMetric m) noexcept {
  switch (m) {
    case GraphMetric::Euclidean: return "euclidean";
    case GraphMetric::Cosine: return "cosine";
    case GraphMetric::InnerProduct: return "inner_product";
  }
  return "euclidean";
}

template <class T, class A>
ArraySource array_of(std::string name, const Slab<T, A>& v) {
  return ArraySource::of<T>(std::move(name), std::span<const T>(v));
}

// Rows whose links one thread checks at a time.
constexpr std::uint64_t kCheckRows = 16384;

FileFailure bad(const char* what) { return FileFailure(FileError::BadContents, what); }

}  // namespace

FileResult<Ok> GraphCodec::encode(const Graph& g, Encoded& out) noexcept {
  try {
    const graph::GraphParams& p = g.params_;
    auto& e = out.contents.entries;
    e.push_back({"graph.dim", p.dim});
    e.push_back({"graph.m", p.m});
    e.push_back({"graph.ef_construction", p.ef_construction});
    e.push_back({"graph.seed", p.seed});
    e.push_back({"graph.metric", std::string(graph_metric_name(p.metric))});
    e.push_back({"graph.entry", std::uint64_t{g.entry_}});
    e.push_back({"graph.top", std::uint64_t{g.top_}});
    e.push_back({"graph.removed", g.removed_});
    for (int i = 0; i < 4; ++i) e.push_back({"graph.rng." + std::to_string(i), g.rng_.s_[i]});
    auto& a = out.contents.arrays;
    a.push_back(array_of("graph.levels", g.levels_));
    a.push_back(array_of("graph.links0", g.links0_));
    a.push_back(array_of("graph.upper_at", g.upper_at_));
    a.push_back(array_of("graph.upper", g.upper_));
    a.push_back(array_of("graph.tombstones", g.tombstones_));
    return Ok{};
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

// The levels and upper offsets in one pass, then every link, by blocks of
// rows on several threads (a mapped graph's links are checked on every
// open: hundreds of megabytes for millions of rows). A raised `stop`, read
// between blocks, ends it as Stopped.
FileResult<Ok> GraphCodec::check_links(const Graph& g, const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const std::uint64_t n = g.levels_.size();
  std::uint64_t upper = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (r % kStopRows == 0 && stopped()) return stopped_failure();
    const std::uint32_t level = g.levels_[r];
    if (level > Graph::max_level) return bad("graph.levels");
    if (g.upper_at_[r] != upper) return bad("graph.upper_at");
    upper += std::uint64_t{level} * g.slots_;
    if (upper > g.upper_.size()) return bad("graph.upper");
  }
  if (upper != g.upper_.size()) return bad("graph.upper");
  // 0: right; 1: a bad layer-0 list; 2: a bad upper one.
  std::atomic<int> wrong{0};
  const Row* links0 = g.links0_.data();
  const std::uint64_t cap0 = g.capacity(0), cap = g.capacity(1);
  StopFlag halt{false};
  auto check_block = [&](std::size_t block) {
    if (stopped()) return halt.store(true, std::memory_order_relaxed);
    const std::uint64_t end = std::min(n, (block + 1) * kCheckRows);
    bool ok = true;
    for (std::uint64_t r = block * kCheckRows; r < end; ++r) {
      const Row* slot = links0 + r * g.slots0_;
      ok &= slot[0] <= cap0;
      const std::uint32_t count = std::min<std::uint32_t>(slot[0], static_cast<std::uint32_t>(cap0));
      for (std::uint32_t i = 1; i <= count; ++i) ok &= slot[i] < n;
    }
    if (!ok) {
      wrong.store(1, std::memory_order_relaxed);
      return;
    }
    for (std::uint64_t r = block * kCheckRows; r < end; ++r) {
      for (std::uint32_t layer = 1; layer <= g.levels_[r]; ++layer) {
        const Row* slot = g.upper_.data() + g.upper_at_[r] + std::size_t{layer - 1} * g.slots_;
        if (slot[0] > cap) return wrong.store(2, std::memory_order_relaxed);
        for (std::uint32_t i = 1; i <= slot[0]; ++i)
          if (slot[i] >= n || g.levels_[slot[i]] < layer) return wrong.store(2, std::memory_order_relaxed);
      }
    }
  };
  const std::size_t blocks = (n + kCheckRows - 1) / kCheckRows;
  parallel_for(blocks, std::min<std::size_t>({blocks, 8, std::max(1u, std::thread::hardware_concurrency())}), halt,
               check_block);
  if (stopped()) return stopped_failure();
  if (wrong.load() != 0) return bad(wrong.load() == 1 ? "graph.links0" : "graph.upper");
  if (n == 0 ? g.entry_ != graph::kNoRow || g.top_ != 0 : g.entry_ >= n || g.levels_[g.entry_] != g.top_)
    return bad("graph.entry");
  if (n % 64 != 0 && (g.tombstones_.back() >> (n % 64)) != 0) return bad("graph.tombstones");
  std::uint64_t removed = 0;
  for (const std::uint64_t w : g.tombstones_) removed += static_cast<std::uint64_t>(std::popcount(w));
  if (removed != g.removed_) return bad("graph.removed");
  return Ok{};
}

FileResult<std::unique_ptr<Graph>> GraphCodec::decode_graph(const ArraysIn& in) {
  const Header& h = in.header();
  graph::GraphParams p;
  std::uint64_t entry = 0, top = 0, removed = 0;
  std::uint64_t rng[4];
  const std::pair<const char*, std::uint64_t*> keys[] = {
      {"graph.dim", &p.dim}, {"graph.m", &p.m}, {"graph.ef_construction", &p.ef_construction},
      {"graph.seed", &p.seed}, {"graph.entry", &entry}, {"graph.top", &top}, {"graph.removed", &removed},
      {"graph.rng.0", &rng[0]}, {"graph.rng.1", &rng[1]}, {"graph.rng.2", &rng[2]}, {"graph.rng.3", &rng[3]}};
  for (auto [key, to] : keys) {
    auto v = h.u64(key);
    if (!v) return v.error();
    *to = v.value();
  }
  auto metric = h.string("graph.metric");
  if (!metric) return metric.error();
  bool known = false;
  for (GraphMetric m : {GraphMetric::Euclidean, GraphMetric::Cosine, GraphMetric::InnerProduct})
    if (metric.value() == graph_metric_name(m)) p.metric = m, known = true;
  if (!known) return bad("graph.metric");
  auto made = Graph::create(p);
  if (!made) return bad(made.error() == graph::GraphError::OutOfMemory ? "graph" : "graph.m");
  std::unique_ptr<Graph> g = std::move(made).value();

  const ArrayInfo* levels = h.array("graph.levels");
  if (levels == nullptr) return FileFailure(FileError::MissingArray, "graph.levels");
  const std::uint64_t n = levels->count();
  std::uint64_t values = 0, slots0 = 0;
  if (n > Graph::max_rows || __builtin_mul_overflow(n, p.dim, &values) || __builtin_mul_overflow(n, g->slots0_, &slots0))
    return bad("graph.levels");
  g->attached_ = true;
  // From a mapping, every array but the tombstones is read in place and
  // checked by check_links below, not by its checksum.
  if (auto r = in.place("graph.levels", n, g->levels_); !r) return r.error();
  if (auto r = in.place("graph.links0", slots0, g->links0_); !r) return r.error();
  if (auto r = in.place("graph.upper_at", n, g->upper_at_); !r) return r.error();
  const ArrayInfo* upper = h.array("graph.upper");
  if (upper == nullptr) return FileFailure(FileError::MissingArray, "graph.upper");
  if (auto r = in.place("graph.upper", upper->count(), g->upper_); !r) return r.error();
  if (auto r = in.copy("graph.tombstones", (n + 63) / 64, g->tombstones_.owned()); !r) return r.error();
  if (entry > graph::kNoRow || top > Graph::max_level) return bad("graph.entry");
  g->entry_ = static_cast<Row>(entry);
  g->top_ = static_cast<std::uint32_t>(top);
  g->removed_ = removed;
  for (int i = 0; i < 4; ++i) g->rng_.s_[i] = rng[i];
  if (auto r = check_links(*g, in.stop()); !r) return r.error();
  return g;
}

FileResult<std::unique_ptr<Graph>> GraphCodec::decode(const ArraysIn& in) noexcept {
  try {
    return decode_graph(in);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

}  // namespace kelpra::io
