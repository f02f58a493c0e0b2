// Edge cases of insertion and query, on small hand-made indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "flat/flat.hpp"
#include "hnsw/hnsw.hpp"
#include "hnsw_literal_model.hpp"
#include "test_support.hpp"

namespace kelpra {
namespace {

using test::Ids;
using test::ids_of;
using test::params;
using test::Vec;

constexpr HNSW::Metric euclidean = HNSW::Metric::Euclidean;

// A seed whose first draw gives the second node of a 5-layer index `level`,
// among the first kSeedsTried; nullopt when none does (a generator that
// never draws that level fails the test instead of searching forever).
constexpr std::uint64_t kSeedsTried = 1 << 12;
std::optional<std::uint64_t> seed_for_second_level(std::uint64_t level) {
  // Each seed gets a fresh model and generator. The first insert draws nothing, so the seed's
  // first draw settles the second node's level.
  for (std::uint64_t seed = 0; seed < kSeedsTried; ++seed) {
    literal::Model m(params(2), euclidean, std::nullopt);
    Rng rng(seed);
    m.insert(Vec{0, 0}, std::nullopt, rng);
    m.insert(Vec{3, 4}, std::nullopt, rng);
    if (m.levels[1] == level) return seed;
  }
  return std::nullopt;
}

// One expected outcome: the level drawn by the second node and the adjacency ranges that follow
// from it.
struct SecondNode {
  std::uint64_t level;
  Ids range0, range1;  // the literal ranges of nodes 0 and 1
};

class SecondNodeTest : public ::testing::TestWithParam<SecondNode> {};

// Builds the same two nodes from the same seed in the model and in the real index, then checks the
// links of both and a search.
TEST_P(SecondNodeTest, LinksAtItsLevelAndAbove) {
  const SecondNode& c = GetParam();
  const std::optional<std::uint64_t> found = seed_for_second_level(c.level);
  ASSERT_TRUE(found) << "no seed among the first " << kSeedsTried << " draws level " << c.level;
  const std::uint64_t seed = *found;

  literal::Model m(params(2), euclidean, std::nullopt);
  Rng model_rng(seed);
  ASSERT_TRUE(m.insert(Vec{0, 0}, std::nullopt, model_rng));
  ASSERT_TRUE(m.insert(Vec{3, 4}, std::nullopt, model_rng));
  // The model's ranges hold all layers at once, with repeats and self-links.
  EXPECT_EQ(m.range(0), c.range0);
  EXPECT_EQ(m.range(1), c.range1);

  HNSW h(params(2), euclidean, std::nullopt);
  Rng rng(seed);
  ASSERT_TRUE(h.insert(Vec{0, 0}, std::nullopt, rng));
  ASSERT_TRUE(h.insert(Vec{3, 4}, std::nullopt, rng));
  EXPECT_EQ(h.level(0), 4u);
  EXPECT_EQ(h.level(1), c.level);
  // The real index lists neighbours per layer. Up to the second node's level each node has just
  // the other one, without repeats or self-links; above it both lists are empty.
  for (std::uint64_t j = 0; j < 5; ++j) {
    const auto n0 = h.neighbors(0, j);
    const auto n1 = h.neighbors(1, j);
    EXPECT_EQ(Ids(n0.begin(), n0.end()), j <= c.level ? Ids{1} : Ids{}) << "layer " << j;
    EXPECT_EQ(Ids(n1.begin(), n1.end()), j <= c.level ? Ids{0} : Ids{}) << "layer " << j;
  }
  const auto near1 = h.search(Vec{3, 4.5}, 5, nullptr);
  ASSERT_TRUE(near1);
  // Node 1 at (3, 4) is 0.5 away from the query and node 0 at the origin about 5.41. k = 5 exceeds
  // the node count, so both are returned.
  EXPECT_EQ(ids_of(near1.value()), (Ids{1, 0}));
  EXPECT_EQ(near1.value()[0].distance, 0.5);
  EXPECT_EQ(near1.value()[1].distance, std::sqrt(9.0 + 20.25));
}

// Level 4 links on one layer only. For a lower level, each further layer starts at node 1, finds 1
// and then 0, and adds one more 1 to node 0's range and 1, 1, 0 to node 1's. Level 2 links on
// three layers, giving 3 and 1 + 2 * 3 = 7 entries; level 0 links on five, giving 5 and 13.
INSTANTIATE_TEST_SUITE_P(
    Levels, SecondNodeTest,
    ::testing::Values(SecondNode{0, {1, 1, 1, 1, 1}, {0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0}},
                      SecondNode{2, {1, 1, 1}, {0, 1, 1, 0, 1, 1, 0}},
                      SecondNode{4, {1}, {0}}),
    [](const auto& info) { return "level" + std::to_string(info.param.level); });

// Counts the levels of 19999 drawn nodes and compares them with the shares that the exp(-i)
// weights predict.
TEST(HNSWLevels, DrawsFollowTheWeights) {
  // ef_construction 0 stores every node and fails before linking, so the
  // draws are cheap to collect.
  HNSW h(params(1, 5, 0), euclidean, std::nullopt);
  Rng rng(42);
  constexpr int kNodes = 20000;
  ASSERT_TRUE(h.insert(Vec{0}, std::nullopt, rng));
  for (int i = 1; i < kNodes; ++i) {
    const auto r = h.insert(Vec{static_cast<double>(i)}, std::nullopt, rng);
    // The error is expected on every insert after the first, yet the node and its level stay
    // stored, which the size check below confirms.
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error(), HNSWError::InvalidEF);
  }
  ASSERT_EQ(h.size(), static_cast<std::uint64_t>(kNodes));
  EXPECT_EQ(h.level(0), 4u);
  std::vector<double> counts(5, 0.0);
  // Node 0 is left out because its level is fixed and not drawn.
  for (int i = 1; i < kNodes; ++i) counts[h.level(i)] += 1;
  double total = 0;
  for (int i = 0; i < 5; ++i) total += std::exp(-i);
  for (int i = 0; i < 5; ++i) {
    const double p = std::exp(-i) / total;
    const double expected = p * (kNodes - 1);
    // Allows five standard deviations of a binomial count. Level 0 has p of about 0.636, so about
    // 12728 nodes are expected, give or take 340.
    EXPECT_NEAR(counts[i], expected, 5 * std::sqrt(expected * (1 - p))) << "level " << i;
  }
}

// A named batch holding at least one vector whose length is not 3.
struct Refusal {
  const char* name;
  std::vector<Vec> batch;  // one vector: insert; several: create
};

class DimensionTest : public ::testing::TestWithParam<Refusal> {};

// Puts two good nodes in, offers the bad batch, and checks that node count, metadata and generator
// are as they were before.
TEST_P(DimensionTest, WrongLengthStoresNothingAndDrawsNothing) {
  HNSW h(params(3), euclidean, std::vector<std::string>{"a"});
  Rng rng(7), twin(7);
  ASSERT_TRUE(h.insert(Vec{1, 2, 3}, std::nullopt, rng));
  ASSERT_TRUE(h.insert(Vec{1, 2, 4}, std::nullopt, rng));
  // Keeps the twin in step: of the two inserts above only the second draws, and it draws once. If
  // the refused call drew too, the last comparison would differ.
  twin.next_u64();
  const auto& batch = GetParam().batch;
  std::vector<HNSW::Slice> slices(batch.begin(), batch.end());
  const std::vector<Metadata> row{Metadata::Int(1)};
  const std::vector<MetadataRow> rows(batch.size(), MetadataRow(row));
  const auto r = batch.size() == 1 ? h.insert(slices[0], MetadataRow(row), rng) : h.create(slices, rows, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HNSWError::DimensionMismatch);
  // Also covers last_of_batch, where two good vectors precede the bad one: they must not be stored
  // either.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.metadata().nodes(), 2u);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// The case named empty holds one vector of length 0, so it goes through insert. A batch with no
// vectors would take the create branch and get EmptyVectors.
INSTANTIATE_TEST_SUITE_P(
    Batches, DimensionTest,
    ::testing::Values(Refusal{"shorter", {{1, 2}}}, Refusal{"longer", {{1, 2, 3, 4}}},
                      Refusal{"empty", {{}}}, Refusal{"last_of_batch", {{1, 1, 1}, {2, 2, 2}, {3, 3}}},
                      Refusal{"first_of_batch", {{1}, {2, 2, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the order of the checks in create and what the schema changes about them.
TEST(HNSWCreate, ChecksTheBatchBeforeInserting) {
  Rng rng(1);
  const std::vector<Vec> vs{{1}, {2}, {3}};
  const std::vector<HNSW::Slice> slices(vs.begin(), vs.end());
  const std::vector<Metadata> row{Metadata::Int(1)};
  const std::vector<MetadataRow> two(2, MetadataRow(row));

  HNSW with_schema(params(1), euclidean, std::vector<std::string>{"a"});
  // Both lists are empty here, so their sizes agree and the empty batch itself is the error.
  EXPECT_EQ(with_schema.create({}, {}, rng).error(), HNSWError::EmptyVectors);
  // Three vectors with two rows: the mismatch is found before any insert, so the size stays 0.
  EXPECT_EQ(with_schema.create(slices, two, rng).error(), HNSWError::AttributeNotFound);
  EXPECT_EQ(with_schema.size(), 0u);

  HNSW without(params(1), euclidean, std::nullopt);
  EXPECT_EQ(without.create({}, {}, rng).error(), HNSWError::EmptyVectors);
  // Without a schema the same two rows are accepted for three vectors, and the loop below shows
  // that no value is kept for any node.
  ASSERT_TRUE(without.create(slices, two, rng));
  EXPECT_EQ(without.size(), 3u);
  for (std::uint64_t x = 0; x < 3; ++x) EXPECT_EQ(without.metadata().value(x, 0), nullptr);
}

// With 0 layers there is nothing to link on, so each insert succeeds and only stores. The failure
// shows up at search, which has no layer to run on.
TEST(HNSWInsert, NoLayersStoresWithoutLinking) {
  HNSW h(params(1, 0), euclidean, std::nullopt);
  Rng rng(3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.insert(Vec{static_cast<double>(i)}, std::nullopt, rng));
  EXPECT_EQ(h.size(), 5u);
  for (std::uint64_t x = 0; x < 5; ++x) EXPECT_TRUE(h.neighbors(x, 0).empty());
  EXPECT_EQ(h.search(Vec{1}, 1, nullptr).error(), HNSWError::InvalidLayer);
}

// The insert reports InvalidEF but the node stays in the index. As nothing links to it, a search
// for its exact position still finds only node 0.
TEST(HNSWInsert, ZeroEfConstructionKeepsTheNodeUnlinked) {
  HNSW h(params(1, 3, 0), euclidean, std::nullopt);
  Rng rng(3);
  ASSERT_TRUE(h.insert(Vec{0}, std::nullopt, rng));
  const auto r = h.insert(Vec{1}, std::nullopt, rng);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HNSWError::InvalidEF);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_TRUE(h.neighbors(1, 0).empty());
  const auto hits = h.search(Vec{1}, 5, nullptr);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(hits.value()), Ids{0});
}

// Four nodes on a line, node 2 without a row.
HNSW line_index(std::uint64_t layers, std::uint64_t efs,
                std::optional<std::vector<std::string>> schema) {
  // An ef_construction of 200 is far above the four nodes, so insertion has room for every node in
  // its result list. Only layers, efs and the schema vary between cases.
  HNSW h(params(1, layers, 200, efs), euclidean, std::move(schema));
  Rng rng(11);
  const std::vector<Metadata> red{Metadata::String("red")}, blue{Metadata::String("blue")};
  h.insert(Vec{0}, MetadataRow(red), rng);
  h.insert(Vec{1}, MetadataRow(blue), rng);
  h.insert(Vec{2}, std::nullopt, rng);
  h.insert(Vec{3}, MetadataRow(blue), rng);
  return h;
}

// None passes no schema at all, while Empty passes a list without names; a filtered query gets a
// different error for each.
enum class Schema { None, Empty, Color };

// One query on the four-node line. When error is set, ids is not looked at.
struct QueryCase {
  const char* name;
  std::uint64_t layers, efs;
  Schema schema;
  std::uint64_t k;
  std::optional<Filter> filter;
  std::optional<HNSWError> error;
  Ids ids;
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTest, Results) {
  const QueryCase& c = GetParam();
  std::optional<std::vector<std::string>> schema;
  if (c.schema == Schema::Empty) schema.emplace();
  if (c.schema == Schema::Color) schema = std::vector<std::string>{"color"};
  const HNSW h = line_index(c.layers, c.efs, schema);
  // The query at 2.2 is 0.2 from node 2, 0.8 from node 3, 1.2 from node 1 and 2.2 from node 0,
  // hence the order 2, 3, 1, 0 in the unfiltered cases.
  const auto r = h.search(Vec{2.2}, c.k, c.filter ? &*c.filter : nullptr);
  ASSERT_EQ(r.ok(), !c.error);
  if (c.error) {
    EXPECT_EQ(r.error(), *c.error);
  } else {
    EXPECT_EQ(ids_of(r.value()), c.ids);
  }
}

// On line_index, blue matches nodes 1 and 3 and green matches none. The filter named size asks for
// an attribute that the color schema lacks.
const Filter blue = Filter::equals("color", Metadata::String("blue"));
const Filter green = Filter::equals("color", Metadata::String("green"));
const Filter size = Filter::equals("size", Metadata::Int(1));

// The two cases with a bad filter and ef_search 0 differ only in layers. With 5, the upper layers
// run first with ef 1 and report the missing attribute; with 1, layer 0 runs at once and its ef
// check comes first. In the filtered cases the search starts at node 0, which is red, so it must
// be left out of the hits.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryTest,
    ::testing::Values(
        QueryCase{"all", 5, 50, Schema::Color, 10, std::nullopt, std::nullopt, {2, 3, 1, 0}},
        QueryCase{"k_zero", 5, 50, Schema::Color, 0, std::nullopt, std::nullopt, {}},
        QueryCase{"bounded_by_ef_search", 5, 2, Schema::Color, 10, std::nullopt, std::nullopt, {2, 3}},
        QueryCase{"one_layer", 1, 50, Schema::Color, 2, std::nullopt, std::nullopt, {2, 3}},
        QueryCase{"no_layers", 0, 50, Schema::Color, 2, std::nullopt, HNSWError::InvalidLayer, {}},
        QueryCase{"ef_search_zero", 5, 0, Schema::Color, 2, std::nullopt, HNSWError::InvalidEF, {}},
        QueryCase{"filter_checked_before_ef", 5, 0, Schema::Color, 2, size, HNSWError::AttributeNotFound, {}},
        QueryCase{"ef_checked_first_on_one_layer", 1, 0, Schema::Color, 2, size, HNSWError::InvalidEF, {}},
        QueryCase{"no_schema", 5, 50, Schema::None, 2, blue, HNSWError::NoSchema, {}},
        QueryCase{"empty_schema", 5, 50, Schema::Empty, 2, blue, HNSWError::EmptySchema, {}},
        QueryCase{"filtered_skips_rowless_node", 5, 50, Schema::Color, 10, blue, std::nullopt, {3, 1}},
        QueryCase{"nothing_passes", 5, 50, Schema::Color, 10, green, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every argument here would fail on a filled index: no layers or ef_search 0, an empty schema and
// an unknown attribute. The empty index answers with success and no hits before looking at them.
TEST(HNSWSearch, EmptyIndexReturnsNothingBeforeAnyCheck) {
  const Filter unknown = Filter::equals("nope", Metadata::Int(1));
  for (const std::uint64_t layers : {0, 5}) {
    HNSW h(params(2, layers, 200, 0), euclidean, std::vector<std::string>{});
    const auto r = h.search(Vec{1, 2}, 3, &unknown);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().empty());
  }
}

// The search begins at the node whose distance is NaN, so this also checks that a NaN start does
// not end the search early.
TEST(HNSWSearch, NaNDistancesComeLast) {
  HNSW h(params(2, 2), HNSW::Metric::Cosine, std::nullopt);
  Rng rng(5);
  h.insert(Vec{0, 0}, std::nullopt, rng);  // norm 0: NaN against everything
  h.insert(Vec{1, 0}, std::nullopt, rng);
  h.insert(Vec{-1, 0}, std::nullopt, rng);
  const auto r = h.search(Vec{1, 0}, 5, nullptr);
  ASSERT_TRUE(r);
  // Smaller values come first in this metric too: node 2, opposite to the query, scores -1 and
  // leads node 1, which scores 1.
  ASSERT_EQ(ids_of(r.value()), (Ids{2, 1, 0}));
  EXPECT_EQ(r.value()[0].distance, -1.0);
  EXPECT_TRUE(std::isnan(r.value()[2].distance));
}

// Names must match exactly. Cosine is reached as "angular", while "cosine", a capital letter or a
// trailing space gives nullopt.
TEST(HNSWMetric, ByName) {
  EXPECT_EQ(HNSW::metric_from_name("euclidean"), HNSW::Metric::Euclidean);
  EXPECT_EQ(HNSW::metric_from_name("angular"), HNSW::Metric::Cosine);
  EXPECT_EQ(HNSW::metric_from_name("inner_product"), HNSW::Metric::Dot);
  for (const char* other : {"cosine", "Euclidean", "", "euclidean "})
    EXPECT_EQ(HNSW::metric_from_name(other), std::nullopt) << other;
}

// An index is given its metric by identity, never as a function it would
// have to recognise: a function reference, the index's own static functions
// included, cannot stand for one.
TEST(HNSWMetric, IsGivenByIdentityNotByFunction) {
  using Schema = std::optional<std::vector<std::string>>;
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((std::is_constructible_v<HNSW, HNSWParams, HNSW::DistanceFn, Schema>));
  EXPECT_FALSE((std::is_constructible_v<Flat, std::uint64_t, Flat::DistanceFn>));
}

// Every distance an index reports is that of the metric it was constructed
// with, as the index's own static function computes it.
TEST(HNSWMetric, ComputesTheMetricItWasGiven) {
  // Pairs each metric's identity with the static function that must reproduce its distances.
  struct Case {
    HNSW::Metric metric;
    HNSW::DistanceFn fn;
  };
  const Vec query{1, -2, 0.5};
  const std::vector<Vec> rows{{0, 0, 1}, {3, 1, -1}, {-2, 2, 2}, {1, 1, 1}, {0.5, -3, 4}};
  for (const Case c : {Case{HNSW::Metric::Euclidean, &HNSW::euclidean_distance},
                       Case{HNSW::Metric::Dot, &HNSW::dot_product},
                       Case{HNSW::Metric::Cosine, &HNSW::cosine_similarity}}) {
    HNSW h(params(3), c.metric, std::nullopt);
    EXPECT_EQ(h.metric(), c.metric);
    Rng rng(9);
    for (const Vec& r : rows) ASSERT_TRUE(h.insert(r, std::nullopt, rng));
    // Asking for as many hits as there are rows, and asserting that count, makes the loop below
    // check every row.
    const auto hits = h.search(query, rows.size(), nullptr);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits.value().size(), rows.size());
    // Distances are compared by bits, so a result that differs only in the last place fails.
    for (const HNSWHit& hit : hits.value())
      EXPECT_EQ(test::bits_of(hit.distance), test::bits_of(c.fn(query, rows[hit.id])))
          << "metric " << static_cast<int>(c.metric) << " node " << hit.id;
  }
}

}  // namespace
}  // namespace kelpra
