// The bounded graph (hnsw/graph.hpp): its lists' bounds and shape, seeded
// determinism, recall against an exact scan, filters and removed rows,
// parallel insertion, the stop flag and allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "hnsw/graph.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::graph {
namespace {

// n rows of `dim` values around `clusters` centres of spreads 0.05 to 0.5;
// the same seed gives the same centres, and a different `draw` other rows
// around them (queries from the same distribution).
std::vector<double> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                              std::uint64_t seed, std::uint64_t draw = 0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> centres(clusters * dim);
  for (double& c : centres) c = normal(gen) * 3.0;
  gen.seed(seed * 1000 + draw + 1);
  std::vector<double> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = gen() % clusters;
    const double spread = 0.05 + 0.45 * static_cast<double>(c % 4) / 3.0;
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + spread * normal(gen);
  }
  return out;
}

std::unique_ptr<Graph> make(std::size_t dim, GraphMetric metric = GraphMetric::Euclidean,
                            std::uint64_t m = 8, std::uint64_t efc = 100, std::uint64_t seed = 7) {
  GraphParams p;
  p.dim = dim;
  p.m = m;
  p.ef_construction = efc;
  p.seed = seed;
  p.metric = metric;
  auto g = Graph::create(p);
  EXPECT_TRUE(g.ok());
  return std::move(g).value();
}

// The k nearest rows under the graph's own exact distance, ties by row,
// among rows passing `keep`.
template <class Keep>
std::vector<Row> exact(const Graph& g, const double* q, std::size_t k, Keep keep) {
  std::vector<std::pair<double, Row>> all;
  for (Row r = 0; r < g.size(); ++r)
    if (keep(r)) all.push_back({g.distance(q, r), r});
  std::sort(all.begin(), all.end());
  std::vector<Row> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

std::vector<GraphHit> search(const Graph& g, const double* q, std::size_t k, std::size_t ef,
                             const RowSet* allowed = nullptr) {
  std::vector<GraphHit> hits(k);
  auto r = g.search(q, k, ef, allowed, hits.data());
  EXPECT_TRUE(r.ok());
  hits.resize(r.ok() ? r.value() : 0);
  return hits;
}

// Every list within its bound, of distinct stored rows of a level high
// enough, never the row itself; every row but a lone one has a neighbour.
void expect_well_formed(const Graph& g) {
  for (Row r = 0; r < g.size(); ++r) {
    for (std::uint32_t layer = 0; layer <= g.level(r); ++layer) {
      const auto list = g.neighbors(r, layer);
      ASSERT_LE(list.size(), g.capacity(layer)) << "row " << r << " layer " << layer;
      std::set<Row> seen;
      for (Row x : list) {
        ASSERT_LT(x, g.size());
        ASSERT_NE(x, r);
        ASSERT_GE(g.level(x), layer);
        ASSERT_TRUE(seen.insert(x).second) << "row " << r << " lists " << x << " twice";
      }
    }
    if (g.size() > 1) {
      ASSERT_FALSE(g.neighbors(r, 0).empty()) << "row " << r;
    }
  }
  if (g.size() > 0) {
    ASSERT_EQ(g.level(g.entry()), g.top_level());
  }
}

double recall(const Graph& g, const std::vector<double>& queries, std::size_t k, std::size_t ef) {
  const std::size_t dim = g.params().dim;
  std::size_t found = 0, total = 0;
  for (std::size_t q = 0; q < queries.size() / dim; ++q) {
    const double* v = queries.data() + q * dim;
    const auto truth = exact(g, v, k, [](Row) { return true; });
    const auto hits = search(g, v, k, ef);
    for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.row);
    total += truth.size();
  }
  return static_cast<double>(found) / static_cast<double>(total);
}

TEST(GraphCreate, RefusesBadParameters) {
  const auto refused = [](std::uint64_t dim, std::uint64_t m, std::uint64_t efc) {
    GraphParams p;
    p.dim = dim;
    p.m = m;
    p.ef_construction = efc;
    auto g = Graph::create(p);
    return g.ok() ? std::string("accepted") : std::string(name(g.error()));
  };
  EXPECT_EQ(refused(0, 16, 200), "InvalidDimension");
  EXPECT_EQ(refused(4, 1, 200), "InvalidM");
  EXPECT_EQ(refused(4, Graph::max_m + 1, 200), "InvalidM");
  EXPECT_EQ(refused(4, 16, 0), "InvalidEF");
  EXPECT_EQ(refused(4, 2, 1), "accepted");
}

TEST(GraphSearch, EmptyAndInvalidCalls) {
  auto g = make(3);
  const double q[3] = {0, 0, 0};
  GraphHit hit;
  EXPECT_EQ(g->search(q, 0, 10, nullptr, &hit).error(), GraphError::InvalidK);
  EXPECT_EQ(g->search(q, 1, 10, nullptr, &hit).value(), 0u);
  EXPECT_EQ(g->remove(0).error(), GraphError::InvalidRow);
  EXPECT_EQ(g->add(q, 0).value(), 0u);
  EXPECT_EQ(g->size(), 0u);
}

struct MetricCase {
  GraphMetric metric;
  const char* name;
};
class GraphMetricTest : public ::testing::TestWithParam<MetricCase> {};

TEST_P(GraphMetricTest, BoundedListsAndRecallOnClusteredData) {
  const std::size_t dim = 24, n = 4000;
  auto g = make(dim, GetParam().metric, 8, 100);
  const auto data = clustered(n, dim, 20, 1);
  ASSERT_EQ(g->add(data.data(), n).value(), n);
  EXPECT_EQ(g->size(), n);
  expect_well_formed(*g);
  const auto queries = clustered(100, dim, 20, 1, 1);
  EXPECT_GE(recall(*g, queries, 10, 64), 0.95);
}

TEST_P(GraphMetricTest, DistancesAreTheExactOnesNearestFirst) {
  const std::size_t dim = 9, n = 500;
  auto g = make(dim, GetParam().metric);
  const auto data = clustered(n, dim, 5, 3);
  ASSERT_TRUE(g->add(data.data(), n).ok());
  const auto queries = clustered(20, dim, 5, 3, 1);
  for (std::size_t q = 0; q < 20; ++q) {
    const double* v = queries.data() + q * dim;
    const auto hits = search(*g, v, 10, 50);
    ASSERT_EQ(hits.size(), 10u);
    const metrics::Slice a{v, dim};
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const metrics::Slice b = g->vector(hits[i].row);
      double want = 0;
      switch (GetParam().metric) {
        case GraphMetric::Euclidean: want = metrics::euclidean_distance(a, b); break;
        case GraphMetric::Cosine: want = 1.0 - metrics::cosine_similarity(a, b); break;
        case GraphMetric::InnerProduct: want = -metrics::dot_product(a, b); break;
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(hits[i].distance), std::bit_cast<std::uint64_t>(want));
      if (i > 0) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, GraphMetricTest,
                         ::testing::Values(MetricCase{GraphMetric::Euclidean, "euclidean"},
                                           MetricCase{GraphMetric::Cosine, "cosine"},
                                           MetricCase{GraphMetric::InnerProduct, "inner_product"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Levels and every list of two graphs, as one comparable value.
std::vector<std::vector<Row>> shape(const Graph& g) {
  std::vector<std::vector<Row>> out;
  for (Row r = 0; r < g.size(); ++r) {
    out.push_back({g.level(r)});
    for (std::uint32_t layer = 0; layer <= g.level(r); ++layer) {
      const auto list = g.neighbors(r, layer);
      out.emplace_back(list.begin(), list.end());
    }
  }
  return out;
}

TEST(GraphBuild, OneThreadAndOneSeedMakeTheSameGraph) {
  const std::size_t dim = 8, n = 1500;
  const auto data = clustered(n, dim, 10, 5);
  auto a = make(dim, GraphMetric::Euclidean, 6, 40, 11);
  auto b = make(dim, GraphMetric::Euclidean, 6, 40, 11);
  auto c = make(dim, GraphMetric::Euclidean, 6, 40, 12);
  ASSERT_TRUE(a->add(data.data(), n).ok());
  // The same rows in two batches: the graph does not depend on the split.
  ASSERT_TRUE(b->add(data.data(), 600).ok());
  ASSERT_TRUE(b->add(data.data() + 600 * dim, n - 600).ok());
  ASSERT_TRUE(c->add(data.data(), n).ok());
  EXPECT_EQ(shape(*a), shape(*b));
  EXPECT_EQ(a->entry(), b->entry());
  EXPECT_NE(shape(*a), shape(*c));
}

// One scratch held across many searches, and across an add that grows the
// graph, answers as a scratch borrowed per search: its visited marks start
// anew for every search, past the point where their one-byte epoch wraps.
TEST(GraphSearch, AHeldScratchAnswersAsAFreshOne) {
  const std::size_t dim = 8, n = 1200;
  const auto data = clustered(n, dim, 10, 3);
  const auto queries = clustered(300, dim, 10, 3, 1);
  auto g = make(dim);
  ASSERT_TRUE(g->add(data.data(), 400).ok());
  std::vector<GraphHit> held(10), fresh(10);
  auto same = [&](SearchScratch& s, std::size_t q) {
    // Two searches of the held scratch per one of the borrowed, so that
    // their epochs wrap at different searches.
    ASSERT_TRUE(g->search(queries.data() + (299 - q) * dim, 10, 20, nullptr, held.data(), &s).ok());
    auto a = g->search(queries.data() + q * dim, 10, 20, nullptr, held.data(), &s);
    auto b = g->search(queries.data() + q * dim, 10, 20, nullptr, fresh.data());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a.value(), b.value());
    for (std::size_t i = 0; i < a.value(); ++i) {
      EXPECT_EQ(held[i].row, fresh[i].row) << "query " << q << ", hit " << i;
      EXPECT_EQ(held[i].distance, fresh[i].distance);
    }
  };
  SearchScratch s(*g);
  for (std::size_t q = 0; q < 300; ++q) same(s, q);
  ASSERT_TRUE(g->add(data.data() + 400 * dim, n - 400).ok());
  for (std::size_t q = 0; q < 300; ++q) same(s, q);
}

TEST(GraphBuild, LevelsFollowOneOverLnM) {
  const std::size_t n = 20000;
  auto g = make(1, GraphMetric::Euclidean, 4, 8);
  std::vector<double> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<double>(i);
  ASSERT_TRUE(g->add(data.data(), n).ok());
  // P(level >= L) = m^-L
  std::size_t above0 = 0, above1 = 0;
  for (Row r = 0; r < n; ++r) {
    above0 += g->level(r) >= 1;
    above1 += g->level(r) >= 2;
  }
  EXPECT_NEAR(static_cast<double>(above0) / n, 0.25, 0.02);
  EXPECT_NEAR(static_cast<double>(above1) / n, 0.0625, 0.01);
}

TEST(GraphBuild, ParallelInsertionKeepsTheInvariantsAndRecall) {
  const std::size_t dim = 16, n = 6000;
  const auto data = clustered(n, dim, 30, 6);
  auto g = make(dim, GraphMetric::Euclidean, 8, 100);
  auto one = make(dim, GraphMetric::Euclidean, 8, 100);
  ASSERT_TRUE(g->add(data.data(), 1000, 1).ok());
  ASSERT_EQ(g->add(data.data() + 1000 * dim, n - 1000, 8).value(), n - 1000);
  ASSERT_TRUE(one->add(data.data(), n, 1).ok());
  expect_well_formed(*g);
  const auto queries = clustered(100, dim, 30, 6, 1);
  // As good as the graph one thread builds.
  const double parallel = recall(*g, queries, 10, 64);
  EXPECT_GE(parallel, 0.95);
  EXPECT_GE(parallel, recall(*one, queries, 10, 64) - 0.02);
}

TEST(GraphBuild, ManyThreadsOnAFewRowsLeaveNoRowUnreachable) {
  // Threads that start together on an empty graph meet rows still being
  // linked: a row whose lower lists were not made yet would lead their
  // searches nowhere, and leave rows that no search finds.
  const std::size_t dim = 24, n = 2000;
  const auto data = clustered(n, dim, 40, 13);
  auto g = make(dim, GraphMetric::Euclidean, 16, 200);
  ASSERT_TRUE(g->add(data.data(), n, 16).ok());
  expect_well_formed(*g);
  std::size_t found = 0;
  for (Row r = 0; r < n; ++r) found += search(*g, data.data() + std::size_t{r} * dim, 1, 200)[0].row == r;
  EXPECT_EQ(found, n);
}

// The rows reachable on layer 0 from the entry, walking the lists.
std::vector<bool> reachable(const Graph& g) {
  std::vector<bool> seen(g.size(), false);
  if (g.size() == 0) return seen;
  std::vector<Row> todo{g.entry()};
  seen[g.entry()] = true;
  while (!todo.empty()) {
    const Row r = todo.back();
    todo.pop_back();
    for (Row x : g.neighbors(r, 0))
      if (!seen[x]) seen[x] = true, todo.push_back(x);
  }
  return seen;
}

// Rows made of a few values, each stored many times: `values` vectors of
// `dim` draws (integers -2..2 in one dimension, normal ones otherwise), each
// row one of them at random.
// `reached`: the least share of rows reachable on layer 0, in percent.
struct CopiesCase {
  GraphMetric metric;
  std::size_t dim;
  std::size_t values;
  std::size_t reached;
  const char* name;
};
class GraphCopiesTest : public ::testing::TestWithParam<CopiesCase> {};

TEST_P(GraphCopiesTest, ManyExactDuplicatesLeaveEveryValueReachable) {
  // 1,000 rows of a few values: a row's nearest are its own copies, which
  // pass every heuristic test under the Euclidean and cosine metrics. Were
  // they allowed to fill the lists, re-choosing a full list would drop the
  // few links between the groups, and whole groups would be cut off from
  // the entry. Under inner product a row's copies are not its nearest, and
  // copies of another value need not turn each other away.
  const CopiesCase c = GetParam();
  const std::size_t n = 1000;
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> base(c.values * c.dim);
    for (std::size_t i = 0; i < base.size(); ++i)
      base[i] = c.dim == 1 ? static_cast<double>(static_cast<int>(i % 5) - 2) : normal(gen);
    std::vector<std::size_t> value_of(n);
    std::vector<double> data(n * c.dim);
    for (std::size_t r = 0; r < n; ++r) {
      value_of[r] = gen() % c.values;
      std::copy_n(base.begin() + static_cast<std::ptrdiff_t>(value_of[r] * c.dim), c.dim, data.begin() + static_cast<std::ptrdiff_t>(r * c.dim));
    }
    auto g = make(c.dim, c.metric, 16, 200, seed);
    ASSERT_TRUE(g->add(data.data(), n, 1).ok());
    expect_well_formed(*g);
    const auto seen = reachable(*g);
    std::set<std::size_t> values, reached;
    std::size_t rows = 0;
    for (Row r = 0; r < n; ++r) {
      values.insert(value_of[r]);
      if (seen[r]) reached.insert(value_of[r]), ++rows;
    }
    EXPECT_EQ(reached, values) << "seed " << seed;
    // Among equal rows the heuristic has no preference; were it always the
    // oldest, every newcomer would link to the same few, whose full lists
    // then turn the newcomers away; were it always the newest, full lists
    // would keep only the latest rows: either way most rows would be listed
    // by none.
    EXPECT_GE(rows, n * c.reached / 100) << "seed " << seed << ": " << rows << " rows reachable";
    for (const std::size_t v : values) {
      const double* q = base.data() + v * c.dim;
      const Row best = exact(*g, q, 1, [](Row) { return true; })[0];
      EXPECT_EQ(search(*g, q, 1, 2000)[0].distance, g->distance(q, best)) << "seed " << seed << " value " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GraphCopiesTest,
    // Under inner product the searches of a value's rows may find only the
    // copies of another, larger one in its direction (ef_construction 200 of
    // them): the copies of such a value are listed only where other lists
    // leave a slot, and a few per cent of them by none.
    ::testing::Values(CopiesCase{GraphMetric::Euclidean, 1, 5, 95, "euclidean_5_values_1d"},
                      CopiesCase{GraphMetric::Euclidean, 4, 1, 95, "euclidean_1_value"},
                      CopiesCase{GraphMetric::Euclidean, 4, 5, 95, "euclidean_5_values"},
                      CopiesCase{GraphMetric::Cosine, 4, 1, 95, "cosine_1_value"},
                      CopiesCase{GraphMetric::Cosine, 4, 5, 95, "cosine_5_values"},
                      CopiesCase{GraphMetric::InnerProduct, 4, 1, 95, "inner_product_1_value"},
                      CopiesCase{GraphMetric::InnerProduct, 4, 5, 90, "inner_product_5_values"},
                      CopiesCase{GraphMetric::InnerProduct, 4, 50, 95, "inner_product_50_values"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphSearch, FilteredAndRemovedRowsAreNeverReturned) {
  const std::size_t dim = 12, n = 3000;
  const auto data = clustered(n, dim, 15, 8);
  auto g = make(dim);
  ASSERT_TRUE(g->add(data.data(), n, 4).ok());
  for (Row r = 0; r < n; r += 5) ASSERT_TRUE(g->remove(r).ok());
  ASSERT_TRUE(g->remove(0).ok());  // twice: counted once
  EXPECT_EQ(g->removed_count(), n / 5);
  const auto queries = clustered(50, dim, 15, 8, 1);
  for (std::size_t every : {2u, 10u, 50u}) {
    std::vector<std::uint64_t> words((n + 63) / 64, 0);
    for (Row r = 1; r < n; r += static_cast<Row>(every)) words[r >> 6] |= std::uint64_t{1} << (r & 63);
    // Rows beyond the set's length are outside it, whatever its words hold.
    const RowSet set{words.data(), n - 100};
    std::size_t found = 0, total = 0;
    for (std::size_t q = 0; q < 50; ++q) {
      const double* v = queries.data() + q * dim;
      const auto keep = [&](Row r) { return set.contains(r) && !g->removed(r); };
      const auto hits = search(*g, v, 10, 200, &set);
      for (const auto& h : hits) ASSERT_TRUE(keep(h.row)) << "row " << h.row << " returned";
      const auto truth = exact(*g, v, 10, keep);
      for (const auto& h : hits) found += std::count(truth.begin(), truth.end(), h.row);
      total += truth.size();
    }
    EXPECT_GE(static_cast<double>(found) / total, 0.9) << "every " << every;
  }
  // Unfiltered, removed rows are still left out.
  for (std::size_t q = 0; q < 50; ++q) {
    for (const auto& h : search(*g, queries.data() + q * dim, 10, 64)) ASSERT_FALSE(g->removed(h.row));
  }
}

TEST(GraphBuild, StopFlagLeavesTheFinishedRowsLinked) {
  const std::size_t dim = 16, n = 60000;
  const auto data = clustered(n, dim, 40, 10);
  auto g = make(dim, GraphMetric::Euclidean, 8, 100);
  std::atomic<bool> stop{true};
  EXPECT_EQ(g->add(data.data(), n, 4, &stop).value(), 0u);
  EXPECT_EQ(g->size(), 0u);
  // The stop must come while rows are being linked: after the reservations
  // and before the last row, whose times depend on the build (a sanitized one
  // is many times slower) and on the machine's load, so longer waits are
  // tried until one lands there.
  std::uint64_t done = 0;
  for (const int ms : {100, 300, 1000, 3000}) {
    g = make(dim, GraphMetric::Euclidean, 8, 100);
    stop = false;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      stop = true;
    });
    const auto r = g->add(data.data(), n, 4, &stop);
    stopper.join();
    ASSERT_TRUE(r.ok());
    done = r.value();
    ASSERT_LT(done, n) << "the batch finished before the stop: make it larger";
    if (done > 0) break;
  }
  ASSERT_GT(done, 0u);
  ASSERT_EQ(g->size(), done);
  expect_well_formed(*g);
  // Every row kept is the batch's row of that number, and is found (as
  // well as a graph finds its own rows).
  std::size_t found = 0, tried = 0;
  for (Row r = 0; r < g->size(); r += 37, ++tried) {
    const double* v = data.data() + std::size_t{r} * dim;
    ASSERT_TRUE(std::equal(v, v + dim, g->vector(r).begin()));
    const auto hits = search(*g, v, 1, 100);
    ASSERT_EQ(hits.size(), 1u);
    found += hits[0].distance == 0.0;
  }
  EXPECT_GE(static_cast<double>(found) / tried, 0.98);
  // The rest can be added after it.
  const std::size_t kept = g->size();
  ASSERT_EQ(g->add(data.data() + kept * dim, 1000, 4).value(), 1000u);
  expect_well_formed(*g);
}

// A search given a stop flag ends soon after it is raised, however large its
// ef: one that walks the whole graph scores a small part of it once the flag
// is up, answers Stopped, and answers as one without a flag while it is down.
TEST(GraphSearch, StopFlagEndsALongSearchEarly) {
  const std::size_t dim = 8, n = 4000, m = 6;
  const auto data = clustered(n, dim, 10, 4);
  auto g = make(dim, GraphMetric::Euclidean, m, 40);
  ASSERT_TRUE(g->add(data.data(), n).ok());
  const double* q = data.data() + 17 * dim;
  std::vector<GraphHit> hits(n), plain(n);

  std::atomic<bool> stop{false};
  std::uint64_t before = g->distance_count();
  const auto full = g->search(q, n, n, nullptr, hits.data(), nullptr, &stop);
  const std::uint64_t walked = g->distance_count() - before;
  ASSERT_TRUE(full.ok());
  const auto unflagged = g->search(q, n, n, nullptr, plain.data());
  ASSERT_TRUE(unflagged.ok());
  ASSERT_EQ(full.value(), unflagged.value());
  for (std::size_t i = 0; i < full.value(); ++i) EXPECT_EQ(hits[i].row, plain[i].row) << "hit " << i;

  // Unfiltered, and filtered to the even rows (a list that never fills).
  std::vector<std::uint64_t> words((n + 63) / 64, 0x5555555555555555ull);
  const RowSet even{words.data(), n};
  stop = true;
  for (const RowSet* allowed : {static_cast<const RowSet*>(nullptr), &even}) {
    before = g->distance_count();
    const auto stopped = g->search(q, n, n, allowed, hits.data(), nullptr, &stop);
    const std::uint64_t scored = g->distance_count() - before;
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), GraphError::Stopped);
    // The descent and a few dozen lists of at most 2m rows, against the
    // thousands of rows the whole walk scores.
    EXPECT_GT(walked, n / 2);
    EXPECT_LT(scored, walked / 10);
  }
}

TEST(GraphBuild, AllocationFailureChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's operator new ends the process when an allocation
  // fails, whatever allocator_may_return_null says, instead of throwing.
  GTEST_SKIP() << "AddressSanitizer aborts on a failed operator new";
#endif
  const std::size_t dim = 1024;
  const auto data = clustered(300, dim, 3, 12);
  auto g = make(dim);
  auto fresh = make(dim);
  ASSERT_TRUE(g->add(data.data(), 100).ok());
  const auto before = shape(*g);
  // 2^31 rows of 1024 values (16 TiB) cannot be reserved; the rows are never read.
  const auto r = g->add(data.data(), std::uint64_t{1} << 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GraphError::OutOfMemory);
  EXPECT_EQ(g->size(), 100u);
  EXPECT_EQ(shape(*g), before);
  // The generator did not move either: the graph grows as a fresh one does.
  ASSERT_TRUE(g->add(data.data() + 100 * dim, 200).ok());
  ASSERT_TRUE(fresh->add(data.data(), 300).ok());
  EXPECT_EQ(shape(*g), shape(*fresh));
}

TEST(GraphBuild, TooManyRowsIsRefusedBeforeAnything) {
  auto g = make(1);
  const double x = 1.0;
  EXPECT_EQ(g->add(&x, Graph::max_rows + 1).error(), GraphError::TooManyRows);
  EXPECT_EQ(g->size(), 0u);
}

TEST(GraphSearch, DuplicatesAndNaNQueries) {
  // Many equal rows: ties in every heap, broken by row.
  const std::size_t dim = 2, n = 600;
  std::vector<double> data(n * dim, 1.0);
  auto g = make(dim);
  ASSERT_TRUE(g->add(data.data(), n).ok());
  expect_well_formed(*g);
  const double q[2] = {1.0, 1.0};
  auto hits = search(*g, q, 5, 20);
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& h : hits) EXPECT_EQ(h.distance, 0.0);
  const double nan_q[2] = {std::nan(""), 1.0};
  hits = search(*g, nan_q, 3, 10);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_TRUE(std::isnan(h.distance));
}

}  // namespace
}  // namespace kelpra::graph
