// Compaction of the bounded graph (hnsw/graph_compact.hpp): the kept rows,
// their vectors and (relinking) their levels, lists within their bounds that
// name kept rows only, recall close to a fresh build's, one thread's result
// the same every time, and the stop flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "hnsw/graph.hpp"
#include "hnsw/graph_compact.hpp"

namespace kelpra::graph {
namespace {

// Builds seeded Gaussian graphs, removes rows at random, compacts them, and checks the result
// against its source and against a graph built anew from the same kept rows. The parameterised
// test does this for each metric, way and share of removed rows; the last test covers empty, fully
// removed and stopped input. The source stays readable after compaction, and the list of kept
// rows, gathered before the call, is what pairs a compacted row with its source row.
constexpr std::size_t kDim = 12;

// The values lie row after row, row r starting at r * kDim. Data and queries use different seeds,
// so that no query is a copy of a stored row.
std::vector<double> gaussian(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> out(n * kDim);
  for (double& x : out) x = normal(gen);
  return out;
}

// Parameters and seed are fixed, so the source graph and the fresh build differ only in the rows
// added to them.
std::unique_ptr<Graph> make(GraphMetric metric) {
  GraphParams p;
  p.dim = kDim;
  p.m = 6;
  p.ef_construction = 60;
  p.seed = 3;
  p.metric = metric;
  return std::move(Graph::create(p)).value();
}

// Every list: within its bound, distinct rows of a level high enough, never
// the row itself; the entry of the top level.
void expect_well_formed(const Graph& g) {
  // A failed ASSERT leaves only this function; the calling test carries on.
  for (Row r = 0; r < g.size(); ++r) {
    for (std::uint32_t layer = 0; layer <= g.level(r); ++layer) {
      const auto list = g.neighbors(r, layer);
      ASSERT_LE(list.size(), g.capacity(layer));
      // The set drops repeats, so equal sizes mean that no row is listed twice.
      std::set<Row> seen(list.begin(), list.end());
      ASSERT_EQ(seen.size(), list.size()) << "row " << r << " layer " << layer;
      for (const Row x : list) {
        ASSERT_LT(x, g.size());
        ASSERT_NE(x, r);
        ASSERT_GE(g.level(x), layer);
      }
    }
  }
  // An empty graph's entry is kNoRow, which has no level to read.
  if (g.size() > 0) {
    ASSERT_EQ(g.level(g.entry()), g.top_level());
  }
}

// The share of each query's 10 nearest rows (not removed) the graph finds.
double recall(const Graph& g, const std::vector<double>& queries) {
  std::size_t found = 0, total = 0;
  for (std::size_t q = 0; q < queries.size() / kDim; ++q) {
    const double* v = queries.data() + q * kDim;
    std::vector<std::pair<double, Row>> all;
    for (Row r = 0; r < g.size(); ++r)
      if (!g.removed(r)) all.push_back({g.distance(v, r), r});
    // Pairs order by distance, then by row, so equal distances favour the lower row, and hits are
    // matched by row rather than by distance.
    std::sort(all.begin(), all.end());
    all.resize(std::min<std::size_t>(10, all.size()));
    std::vector<GraphHit> hits(10);
    const std::size_t n = g.search(v, 10, 40, nullptr, hits.data()).value();
    for (std::size_t i = 0; i < n; ++i)
      found += std::count_if(all.begin(), all.end(), [&](const auto& a) { return a.second == hits[i].row; });
    // Counts the true rows, not the hits, so a search that returns too few lowers the recall.
    total += all.size();
  }
  return total == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(total);
}

// Flattens a graph into one comparable value: a row of level 1 gives two lists, and the entry with
// the top level comes last. Order within a list counts too.
std::vector<std::vector<Row>> shape(const Graph& g) {
  std::vector<std::vector<Row>> out;
  for (Row r = 0; r < g.size(); ++r)
    for (std::uint32_t layer = 0; layer <= g.level(r); ++layer) {
      const auto list = g.neighbors(r, layer);
      out.emplace_back(list.begin(), list.end());
    }
  out.push_back({g.entry(), g.top_level()});
  return out;
}

using Case = std::tuple<GraphMetric, CompactWay, double>;
class GraphCompactTest : public ::testing::TestWithParam<Case> {};

TEST_P(GraphCompactTest, KeepsTheRowsAndFindsThemAsAFreshBuildDoes) {
  const auto [metric, way, share] = GetParam();
  const std::size_t n = 2000;
  const auto data = gaussian(n, 1);
  const auto queries = gaussian(100, 2);
  auto g = make(metric);
  ASSERT_EQ(g->add(data.data(), n).value(), n);
  std::mt19937_64 gen(4);
  std::vector<Row> kept;
  // The share is the chance of removal: 0.9 leaves about 200 of the 2000 rows. Walking upwards
  // keeps the list of kept rows ascending.
  for (Row r = 0; r < n; ++r) {
    if (std::uniform_real_distribution<double>(0, 1)(gen) < share)
      ASSERT_TRUE(g->remove(r).ok());
    else
      kept.push_back(r);
  }
  // The entry removed too, so that a new one is chosen.
  if (!g->removed(g->entry())) {
    // The list must lose the entry as well, or every later row would be compared with the wrong
    // source row.
    kept.erase(std::find(kept.begin(), kept.end(), g->entry()));
    ASSERT_TRUE(g->remove(g->entry()).ok());
  }
  StopFlag stop{false};
  auto made = compacted(*g, 1, stop, way);
  ASSERT_TRUE(made.ok());
  const Graph& c = *made.value();
  ASSERT_EQ(c.size(), kept.size());
  EXPECT_EQ(c.removed_count(), 0u);
  expect_well_formed(c);
  // Compaction must preserve order: compacted row r is the r-th kept row. Levels are compared for
  // Relink only.
  for (Row r = 0; r < c.size(); ++r) {
    ASSERT_TRUE(std::ranges::equal(c.vector(r), g->vector(kept[r])));
    if (way == CompactWay::Relink) {
      ASSERT_EQ(c.level(r), g->level(kept[r]));
    }
  }
  std::vector<double> rows;
  for (const Row r : kept) rows.insert(rows.end(), g->vector(r).begin(), g->vector(r).end());
  auto fresh = make(metric);
  ASSERT_TRUE(fresh->add(rows.data(), kept.size()).ok());
  // With 100 queries of 10 true rows each, 0.02 allows 20 fewer finds than the fresh build.
  EXPECT_GE(recall(c, queries), recall(*fresh, queries) - 0.02);
  // One thread: the same graph every time; several: the same rows.
  EXPECT_EQ(shape(*compacted(*g, 1, stop, way).value()), shape(c));
  EXPECT_EQ(compacted(*g, 4, stop, way).value()->size(), c.size());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GraphCompactTest,
    ::testing::Combine(::testing::Values(GraphMetric::Euclidean, GraphMetric::Cosine, GraphMetric::InnerProduct),
                       ::testing::Values(CompactWay::Relink, CompactWay::Rebuild),
                       ::testing::Values(0.1, 0.5, 0.9)));

TEST(GraphCompact, EmptyAllRemovedAndStopped) {
  StopFlag stop{false};
  auto g = make(GraphMetric::Euclidean);
  for (const CompactWay way : {CompactWay::Auto, CompactWay::Relink, CompactWay::Rebuild}) {
    auto empty = compacted(*g, 2, stop, way);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value()->size(), 0u);
    EXPECT_EQ(empty.value()->entry(), kNoRow);
  }
  const auto data = gaussian(300, 5);
  ASSERT_TRUE(g->add(data.data(), 300).ok());
  for (Row r = 0; r < 300; ++r) ASSERT_TRUE(g->remove(r).ok());
  for (const CompactWay way : {CompactWay::Relink, CompactWay::Rebuild}) {
    auto none = compacted(*g, 2, stop, way);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value()->size(), 0u);
    EXPECT_EQ(none.value()->entry(), kNoRow);
    // Rows added to it later are found.
    ASSERT_TRUE(none.value()->add(data.data(), 10).ok());
    std::vector<GraphHit> hit(1);
    // The query is the fourth vector added, so row 3 at distance zero also shows that numbering
    // restarts at 0.
    EXPECT_EQ(none.value()->search(data.data() + 3 * kDim, 1, 10, nullptr, hit.data()).value(), 1u);
    EXPECT_EQ(hit[0].row, 3u);
  }
  stop = true;
  // Adds live rows again, so that there is work left to do when the raised flag is met.
  ASSERT_TRUE(g->add(data.data(), 300).ok());
  for (const CompactWay way : {CompactWay::Relink, CompactWay::Rebuild}) {
    auto stopped = compacted(*g, 2, stop, way);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), CompactError::Stopped);
  }
}

}  // namespace
}  // namespace kelpra::graph
