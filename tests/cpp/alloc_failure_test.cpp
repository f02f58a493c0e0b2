// Insertion when memory runs out. The global operator new of this test
// program can be told, on one thread, to fail the n-th allocation from a
// point on, or every block above a size; every array of the core (the flat
// index's page allocator included) allocates through it. For every n an
// insertion makes, the call either succeeds as it does without failure, or
// throws std::bad_alloc (MemoryError to Python) with the index exactly as it
// was, and a second try of the same call then succeeds as the first would
// have.
//
// Each attempt runs on a thread of its own, so that it starts from an empty
// pool of working memory (kept per thread) and makes the same allocations
// as the attempt without failure up to the failing one.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flat/flat.hpp"
#include "flat/store.hpp"
#include "hnsw/graph_compact.hpp"
#include "hnsw/hnsw.hpp"
#include "test_support.hpp"

namespace {

// What the allocator of this thread refuses while armed.
struct AllocationPlan {
  bool armed = false;
  std::size_t fail_at = 0;  ///< the allocation (counted from 1) that fails; 0 for none
  std::size_t refuse_above = std::numeric_limits<std::size_t>::max();  ///< bytes
  std::size_t made = 0;     ///< allocations asked for since arming, refused ones included
};
thread_local AllocationPlan plan;

void* allocate(std::size_t size, std::size_t align) {
  if (plan.armed) {
    ++plan.made;
    if (plan.made == plan.fail_at || size > plan.refuse_above) throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                              : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
// The nothrow forms too (std::stable_sort's buffer takes one), so that every
// block this program frees came from the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size, 0); } catch (const std::bad_alloc&) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size, 0); } catch (const std::bad_alloc&) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try { return allocate(size, static_cast<std::size_t>(align)); } catch (const std::bad_alloc&) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try { return allocate(size, static_cast<std::size_t>(align)); } catch (const std::bad_alloc&) { return nullptr; }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kelpra {
namespace {

using test::bits_of;

// Arms this thread's allocator for its lifetime.
class Armed {
 public:
  explicit Armed(std::size_t fail_at, std::size_t refuse_above = std::numeric_limits<std::size_t>::max()) {
    plan = AllocationPlan{true, fail_at, refuse_above, 0};
  }
  ~Armed() { plan.armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  std::size_t made() const noexcept { return plan.made; }
};

void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// The outcome of an insertion call: nothing for success, its error, or
// MemoryError.
struct Outcome {
  bool out_of_memory = false;
  std::optional<HNSWError> error;
  bool operator==(const Outcome&) const = default;
};
template <class Call>
Outcome run(Call&& call) {
  try {
    const auto r = call();
    return Outcome{false, r ? std::nullopt : std::optional<HNSWError>(r.error())};
  } catch (const std::bad_alloc&) {
    return Outcome{true, std::nullopt};
  }
}

// Everything an HNSW index holds that a search or a later insertion can
// read: each node's level, vector bits, row and neighbours on every layer,
// the counts of linked nodes per layer, and the bytes of the neighbour lists
// (which show whether a layer's lists are 16- or 32-bit).
struct Snapshot {
  std::vector<std::uint64_t> levels;
  std::vector<std::vector<std::uint64_t>> vectors;
  std::vector<std::vector<std::optional<Metadata>>> rows;
  std::vector<std::vector<std::vector<std::uint32_t>>> neighbors;
  std::vector<std::uint64_t> linked;
  std::uint64_t adjacency_bytes = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const HNSW& h) {
  Snapshot s;
  const std::uint64_t layers = h.params().layers;
  const std::size_t attributes = h.schema() ? h.schema()->size() : 0;
  for (std::uint64_t x = 0; x < h.size(); ++x) {
    s.levels.push_back(h.level(x));
    auto& v = s.vectors.emplace_back();
    for (const double d : h.vector(x)) v.push_back(bits_of(d));
    auto& row = s.rows.emplace_back();
    // One position past the schema: a row is never longer than it.
    for (std::size_t j = 0; j <= attributes; ++j) {
      const Metadata* m = h.metadata().value(x, j);
      row.push_back(m ? std::optional<Metadata>(*m) : std::nullopt);
    }
    auto& lists = s.neighbors.emplace_back();
    for (std::uint64_t j = 0; j < layers; ++j) lists.push_back(h.neighbors(x, j));
  }
  for (std::uint64_t j = 0; j < layers; ++j) s.linked.push_back(h.linked_nodes(j));
  s.adjacency_bytes = h.adjacency_bytes();
  return s;
}

// The index's own count of linked nodes per layer agrees with its lists.
void expect_counts_agree(const Snapshot& s) {
  for (std::size_t j = 0; j < s.linked.size(); ++j) {
    std::uint64_t linked = 0;
    for (std::size_t x = 0; x < s.levels.size(); ++x)
      if (s.levels[x] >= j && !s.neighbors[x][0].empty()) ++linked;
    EXPECT_EQ(s.linked[j], linked) << "layer " << j;
  }
}

constexpr std::uint64_t kDim = 4;
constexpr std::uint64_t kLayers = 4;

struct Case {
  const char* name;
  HNSW::Metric metric;
  bool schema;
  std::uint64_t base;  ///< nodes inserted before the call
  std::uint64_t efc = 16;
  /// The lists of layer 1 turn 32-bit with its next node (else they stay
  /// 16-bit throughout).
  bool widen = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<double> vector_at(std::uint64_t i) {
  std::mt19937_64 gen(1000 + i);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(kDim);
  for (double& x : v) x = u(gen);
  return v;
}
// A row whose text is too long to be stored in place, so that copying it
// allocates.
std::vector<Metadata> row_at(std::uint64_t i) {
  return {Metadata::String("a colour too long to keep in place, " + std::to_string(i)),
          Metadata::Int(static_cast<std::int64_t>(i))};
}

// The indexes of one case: `base` nodes, inserted one by one.
class Fixture {
 public:
  explicit Fixture(const Case& c) : c_(c) {
    if (c.widen) narrow_ = members_of_layer_one(build_with(std::uint64_t{1} << 16));
  }
  HNSW build() const { return build_with(narrow_); }

  std::optional<MetadataRow> row(const std::vector<Metadata>& values) const {
    return c_.schema ? std::optional<MetadataRow>(values) : std::nullopt;
  }

 private:
  HNSW build_with(std::uint64_t narrow) const {
    HNSWParams p = test::params(kDim, kLayers, c_.efc, 8);
    p.m = 4;
    p.narrow_layer_nodes = narrow;
    std::optional<std::vector<std::string>> schema;
    if (c_.schema) schema = std::vector<std::string>{"colour", "size"};
    HNSW h(p, c_.metric, schema);
    Rng rng(7);
    for (std::uint64_t i = 0; i < c_.base; ++i) {
      const auto values = row_at(i);
      (void)h.insert(vector_at(i), row(values), rng);
    }
    return h;
  }
  static std::uint64_t members_of_layer_one(const HNSW& h) {
    std::uint64_t n = 0;
    for (std::uint64_t x = 0; x < h.size(); ++x) n += h.level(x) >= 1 ? 1 : 0;
    return n;
  }

  Case c_;
  std::uint64_t narrow_ = std::uint64_t{1} << 16;
};

// Runs `call` (on an index built by the fixture, with a generator in a given
// state) without failure, then failing each of its allocations in turn.
void check_every_failure(const Fixture& fixture, std::uint64_t call_seed,
                         const std::function<Result<Ok, HNSWError>(HNSW&, Rng&)>& call) {
  Outcome expected;
  Snapshot before, after;
  std::size_t allocations = 0;
  on_fresh_thread([&] {
    HNSW h = fixture.build();
    before = snapshot(h);
    Rng rng(call_seed);
    {
      Armed counting(0);
      expected = run([&] { return call(h, rng); });
      allocations = counting.made();
    }
    after = snapshot(h);
  });
  ASSERT_FALSE(expected.out_of_memory);
  ASSERT_NE(before, after);
  expect_counts_agree(after);

  std::size_t failures = 0;
  for (std::size_t n = 1; n <= allocations; ++n) {
    on_fresh_thread([&] {
      HNSW h = fixture.build();
      Rng rng(call_seed);
      Outcome got;
      {
        Armed failing(n);
        got = run([&] { return call(h, rng); });
      }
      if (!got.out_of_memory) {
        EXPECT_EQ(got, expected) << "allocation " << n;
        EXPECT_EQ(snapshot(h), after) << "allocation " << n << " failed and was recovered from";
        return;
      }
      ++failures;
      const Snapshot left = snapshot(h);
      EXPECT_EQ(left, before) << "MemoryError at allocation " << n << " of " << allocations
                              << " changed the index";
      expect_counts_agree(left);
      // The same call again, with the same draws, does what it would have.
      Rng again(call_seed);
      EXPECT_EQ(run([&] { return call(h, again); }), expected) << "allocation " << n;
      EXPECT_EQ(snapshot(h), after) << "retry after allocation " << n;
      EXPECT_TRUE(h.search(vector_at(0), 3, nullptr)) << "allocation " << n;
    });
  }
  EXPECT_GT(failures, 0u) << "no allocation of the call could fail it";
}

class InsertFailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(InsertFailureTest, EachFailedAllocationChangesNothing) {
  const Case& c = GetParam();
  const Fixture fixture(c);
  const auto values = row_at(c.base);
  const auto insert = [&](HNSW& h, Rng& rng) { return h.insert(vector_at(c.base), fixture.row(values), rng); };
  // For a widening case, a generator whose draw puts the node on layer 1.
  std::uint64_t seed = 3;
  if (c.widen && c.base > 0) {
    const auto level_of_new = [&](std::uint64_t s) {
      HNSW h = fixture.build();
      Rng rng(s);
      (void)insert(h, rng);
      return h.level(c.base);
    };
    while (level_of_new(seed) < 1) ++seed;
  }
  check_every_failure(fixture, seed, insert);
}

class CreateFailureTest : public ::testing::TestWithParam<Case> {};

// create: the whole batch goes again on MemoryError, whichever vector it
// reached; its other errors keep the vectors before them.
TEST_P(CreateFailureTest, EachFailedAllocationChangesNothing) {
  const Case& c = GetParam();
  const Fixture fixture(c);
  constexpr std::uint64_t kBatch = 12;
  std::vector<std::vector<double>> vectors;
  std::vector<std::vector<Metadata>> values;
  for (std::uint64_t i = 0; i < kBatch; ++i) {
    vectors.push_back(vector_at(c.base + i));
    values.push_back(row_at(c.base + i));
  }
  const std::vector<HNSW::Slice> slices(vectors.begin(), vectors.end());
  std::vector<MetadataRow> rows;
  if (c.schema) rows.assign(values.begin(), values.end());
  check_every_failure(fixture, 3, [&](HNSW& h, Rng& rng) { return h.create(slices, rows, rng); });
}

constexpr HNSW::Metric kEuclidean = HNSW::Metric::Euclidean;
constexpr HNSW::Metric kAngular = HNSW::Metric::Cosine;

const Case kInsertCases[] = {
    {"FirstNode", kEuclidean, false, 0},
    {"SecondNode", kEuclidean, true, 1},
    {"Small", kAngular, true, 5},
    {"SmallWidening", kEuclidean, false, 6, 16, true},
    {"Larger", kEuclidean, true, 60},
    {"LargerWidening", kAngular, false, 60, 16, true},
    {"LargerAngular", kAngular, true, 200},
    {"ZeroEfConstruction", kEuclidean, true, 10, 0},
};
const Case kCreateCases[] = {
    {"OnEmpty", kEuclidean, true, 0},
    {"OnEmptyAngular", kAngular, false, 0},
    {"OnTwo", kAngular, true, 2},
    {"Widening", kEuclidean, true, 8, 16, true},
    {"OnLarger", kEuclidean, false, 100},
    {"ZeroEfConstruction", kAngular, true, 4, 0},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(HNSWOutOfMemory, InsertFailureTest, ::testing::ValuesIn(kInsertCases), case_name);
INSTANTIATE_TEST_SUITE_P(HNSWOutOfMemory, CreateFailureTest, ::testing::ValuesIn(kCreateCases), case_name);

// The flat index: its contents as a search of every vector sees them.
std::vector<std::pair<std::uint64_t, std::uint64_t>> contents(const Flat& f) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (f.size() == 0) return out;
  const auto hits = f.search(vector_at(0), f.size());
  for (const FlatHit& h : hits.value()) out.emplace_back(h.id, bits_of(h.distance));
  return out;
}

Flat flat_of(Flat::Metric metric, std::uint64_t rows) {
  Flat f(kDim, metric);
  for (std::uint64_t i = 0; i < rows; ++i) (void)f.insert(vector_at(i));
  return f;
}

class FlatFailureTest : public ::testing::TestWithParam<Flat::Metric> {};

TEST_P(FlatFailureTest, EachFailedAllocationChangesNothing) {
  const Flat::Metric metric = GetParam();
  const std::vector<double> one = vector_at(50);
  std::vector<std::vector<double>> batch;
  for (std::uint64_t i = 0; i < 40; ++i) batch.push_back(vector_at(60 + i));
  // Two rows one after another in memory and the others apart: one block
  // per run.
  std::vector<double> pair(vector_at(60));
  pair.insert(pair.end(), batch[1].begin(), batch[1].end());
  std::vector<Flat::Slice> slices{Flat::Slice(pair.data(), kDim), Flat::Slice(pair.data() + kDim, kDim)};
  slices.insert(slices.end(), batch.begin() + 2, batch.end());
  const std::function<bool(Flat&)> calls[] = {
      [&](Flat& f) { return f.insert(one).ok(); },
      [&](Flat& f) { return f.create(slices).ok(); },
      [&](Flat& f) { return f.create(pair.data(), 2, kDim).ok(); },
  };
  for (const std::uint64_t rows : {0, 1, 16, 33}) {
    for (const auto& call : calls) {
      Flat reference = flat_of(metric, rows);
      const auto before = contents(reference);
      std::size_t allocations = 0;
      {
        Armed counting(0);
        ASSERT_TRUE(call(reference));
        allocations = counting.made();
      }
      const auto after = contents(reference);
      for (std::size_t n = 1; n <= allocations; ++n) {
        Flat f = flat_of(metric, rows);
        bool ok = false, out_of_memory = false;
        {
          Armed failing(n);
          try {
            ok = call(f);
          } catch (const std::bad_alloc&) {
            out_of_memory = true;
          }
        }
        EXPECT_TRUE(ok || out_of_memory);
        EXPECT_EQ(contents(f), out_of_memory ? before : after) << rows << " rows, allocation " << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FlatOutOfMemory, FlatFailureTest,
                         ::testing::Values(Flat::Metric::Euclidean, Flat::Metric::Cosine),
                         [](const auto& info) {
                           return info.param == Flat::Metric::Cosine ? "Cosine" : "Euclidean";
                         });

// Growth that does not fit doubled (or grown by half) takes exactly the room
// needed: with every block above `limit` bytes refused, each insertion whose
// vectors still fit in `limit` succeeds, and the first that does not fails
// with nothing changed.
constexpr std::size_t kLimit = 64 << 10;

TEST_P(FlatFailureTest, GrowthFallsBackToTheExactSize) {
  Flat f(kDim, GetParam());
  const std::uint64_t fit = kLimit / (kDim * sizeof(double));
  for (std::uint64_t i = 0; i < fit; ++i) {
    Armed refusing(0, kLimit);
    ASSERT_TRUE(f.insert(vector_at(i)).ok()) << "vector " << i;
  }
  const auto before = contents(f);
  bool out_of_memory = false;
  {
    Armed refusing(0, kLimit);
    try {
      (void)f.insert(vector_at(fit));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  EXPECT_TRUE(out_of_memory);
  EXPECT_EQ(contents(f), before);
  // A batch that fits exactly after what is stored, beside one that does not.
  Flat g(kDim, GetParam());
  std::vector<std::vector<double>> rows;
  for (std::uint64_t i = 0; i < fit - 5; ++i) rows.push_back(vector_at(i));
  const std::vector<Flat::Slice> first(rows.begin(), rows.end() - 5), last(rows.end() - 5, rows.end());
  ASSERT_TRUE(g.create(first).ok());
  {
    Armed refusing(0, kLimit);
    EXPECT_TRUE(g.create(last).ok());
  }
  EXPECT_EQ(g.size(), fit - 5);
}

TEST(HNSWOutOfMemory, GrowthFallsBackToTheExactSize) {
  constexpr std::uint64_t dim = 64;
  for (const HNSW::Metric metric : {kEuclidean, kAngular}) {
    HNSW h(test::params(dim, 3, 8, 8), metric, std::vector<std::string>{"colour", "size"});
    Rng rng(5);
    const std::uint64_t fit = kLimit / (dim * sizeof(double));
    std::mt19937_64 gen(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto next_vector = [&] {
      std::vector<double> v(dim);
      for (double& x : v) x = u(gen);
      return v;
    };
    for (std::uint64_t i = 0; i < fit; ++i) {
      const auto values = row_at(i);
      const auto v = next_vector();
      Armed refusing(0, kLimit);
      ASSERT_TRUE(h.insert(v, MetadataRow(values), rng)) << "vector " << i;
    }
    const Snapshot before = snapshot(h);
    const auto values = row_at(fit);
    const auto v = next_vector();
    Outcome got;
    {
      Armed refusing(0, kLimit);
      got = run([&] { return h.insert(v, MetadataRow(values), rng); });
    }
    EXPECT_TRUE(got.out_of_memory);
    EXPECT_EQ(snapshot(h), before);
  }
}

// Compaction builds its copy aside: a failed allocation anywhere in it is
// reported as OutOfMemory (never thrown), and the source is still whole to
// compact again. The graph both ways, and a store with a string column.
template <class Compact, class Contents>
void expect_each_failure_reported(Compact compact, Contents contents) {
  const auto want = contents(*compact().value());
  for (std::size_t fail_at = 1;; ++fail_at) {
    std::size_t made = 0;
    std::optional<std::decay_t<decltype(compact())>> got;
    on_fresh_thread([&] {
      Armed armed(fail_at);
      got.emplace(compact());
      made = armed.made();
    });
    if (!got->ok()) {
      EXPECT_EQ(got->error(), CompactError::OutOfMemory) << "allocation " << fail_at;
      continue;
    }
    EXPECT_EQ(contents(*got->value()), want) << "allocation " << fail_at;
    if (made < fail_at) break;
  }
}

TEST(CompactOutOfMemory, EachFailedAllocationIsReported) {
  graph::GraphParams p;
  p.dim = kDim;
  p.m = 4;
  p.ef_construction = 16;
  p.seed = 1;
  auto g = std::move(graph::Graph::create(p)).value();
  std::vector<double> rows;
  for (std::uint64_t i = 0; i < 120; ++i)
    for (const double x : vector_at(i)) rows.push_back(x);
  ASSERT_TRUE(g->add(rows.data(), 120).ok());
  for (graph::Row r = 0; r < 120; r += 3) ASSERT_TRUE(g->remove(r).ok());
  const auto lists = [](const graph::Graph& c) {
    std::vector<std::vector<graph::Row>> out;
    for (graph::Row r = 0; r < c.size(); ++r)
      for (std::uint32_t layer = 0; layer <= c.level(r); ++layer)
        out.emplace_back(c.neighbors(r, layer).begin(), c.neighbors(r, layer).end());
    return out;
  };
  // A fresh stop flag for every attempt: a failure inside a parallel_for
  // raises the flag it was given.
  for (const graph::CompactWay way : {graph::CompactWay::Relink, graph::CompactWay::Rebuild})
    expect_each_failure_reported([&] {
      StopFlag stop{false};
      return graph::compacted(*g, 1, stop, way);
    }, lists);

  index::Store store(kDim, metrics::Metric::Cosine);
  std::vector<meta::ColumnBatch> columns(1);
  columns[0].name = "colour";
  columns[0].type = meta::Type::Str;
  for (std::uint64_t i = 0; i < 120; ++i) columns[0].strs.push_back("a colour too long to keep in place, " + std::to_string(i % 40));
  index::AddBatch batch{rows.data(), 120, nullptr, columns};
  StopFlag never{false};
  ASSERT_TRUE(store.add(batch, 1, never).ok());
  std::vector<std::uint64_t> gone;
  for (std::uint64_t id = 0; id < 120; id += 3) gone.push_back(id);
  ASSERT_TRUE(store.remove(gone).ok());
  const auto held = [](const index::Store& s) {
    std::vector<std::tuple<std::uint64_t, std::vector<std::uint64_t>, meta::Value>> out;
    for (std::uint64_t r = 0; r < s.rows(); ++r) {
      std::vector<std::uint64_t> bits;
      for (std::size_t j = 0; j < kDim; ++j) bits.push_back(bits_of(s.vector(r)[j]));
      out.emplace_back(s.id(r), bits, s.metadata().column(0).value(r));
    }
    return out;
  };
  expect_each_failure_reported(
      [&]() -> Result<std::unique_ptr<index::Store>, CompactError> {
        StopFlag stop{false};
        auto r = store.compacted(1, stop);
        if (!r) return r.error();
        try {
          return std::make_unique<index::Store>(std::move(r).value());
        } catch (const std::bad_alloc&) {
          return CompactError::OutOfMemory;
        }
      },
      held);
}

}  // namespace
}  // namespace kelpra
