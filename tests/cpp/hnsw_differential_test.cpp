// The fast index against the literal model: both are built from the same
// operations and identically seeded generators, over many small random
// indexes, and must agree on every outcome, every graph view and every query
// result, distances bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hnsw/hnsw.hpp"
#include "hnsw_literal_model.hpp"

namespace kelpra {
namespace {

enum class Data { Gaussian, Grid, Special, SomeNaN };

struct Case {
  std::uint64_t seed;
  HNSWParams params;
  std::string metric;
  int schema;  // 0 none, 1 empty, 2 {"a"}, 3 {"a", "b", "a"}
  Data data;
  std::size_t nodes;

  std::string describe() const {
    std::ostringstream s;
    s << "seed " << seed << " dim " << params.dim << " layers " << params.layers << " efc "
      << params.ef_construction << " efs " << params.ef_search << " metric " << metric << " schema "
      << schema << " data " << static_cast<int>(data) << " nodes " << nodes << " narrow "
      << params.narrow_layer_nodes;
    return s.str();
  }
};

std::optional<std::vector<std::string>> schema_of(int kind) {
  switch (kind) {
    case 1: return std::vector<std::string>{};
    case 2: return std::vector<std::string>{"a"};
    case 3: return std::vector<std::string>{"a", "b", "a"};
    default: return std::nullopt;
  }
}

const std::vector<Metadata>& value_pool() {
  static const std::vector<Metadata> pool{
      Metadata::String("x"), Metadata::String("y"), Metadata::Int(1),         Metadata::Int(2),
      Metadata::Float(1.0),  Metadata::Float(std::nan("")), Metadata::Float(-0.0)};
  return pool;
}

// NaNs of both signs, quiet and signalling, with several payloads: which
// one a distance ends in must not depend on the path that computed it.
double some_nan(std::size_t pick) {
  static const std::uint64_t nans[] = {0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123,
                                       0xFFF80000000ABCDE, 0x7FF0000000000005};
  return std::bit_cast<double>(nans[pick % std::size(nans)]);
}

// Test data and operations; the index's own generator is separate.
class Maker {
 public:
  Maker(const Case& c) : c_(c), gen_(c.seed * 7919 + 17) {
    for (int i = 0; i < 4; ++i) pool_.push_back(vector(c.params.dim, false));
  }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(gen_); }

  // A vector of length `len`; `reuse` may return one seen before.
  std::vector<double> vector(std::size_t len, bool reuse) {
    if (reuse && chance(0.15)) {
      auto v = pool_[below(pool_.size())];
      v.resize(len, 0.5);
      return v;
    }
    std::vector<double> v(len);
    const bool zero = c_.data == Data::Special && chance(0.1);
    for (double& x : v) {
      switch (c_.data) {
        case Data::Gaussian: x = std::normal_distribution<double>()(gen_); break;
        case Data::Grid: x = static_cast<double>(static_cast<int>(below(5)) - 2); break;
        case Data::Special:
          x = chance(0.05) ? some_nan(below(5)) : chance(0.03) ? INFINITY : static_cast<double>(below(3)) - 1.0;
          break;
        case Data::SomeNaN: x = std::normal_distribution<double>()(gen_); break;
      }
      if (zero) x = 0.0;
    }
    // Whole vectors at NaN distance from everything, among numeric ones.
    if (c_.data == Data::SomeNaN && !v.empty() && chance(0.2)) {
      v[below(len)] = some_nan(below(5));
      if (chance(0.5)) v[below(len)] = some_nan(below(5));
    }
    if (pool_.size() < 16 && !v.empty()) pool_.push_back(v);
    return v;
  }

  std::vector<double> stored_vector() { return vector(c_.params.dim, true); }

  // Mostly dim components; sometimes fewer or more.
  std::vector<double> query() {
    const std::size_t dim = c_.params.dim;
    const std::size_t len = chance(0.8) ? dim : below(dim + 3);
    return vector(len, true);
  }

  std::vector<Metadata> row() {
    const auto schema = schema_of(c_.schema);
    std::size_t len = schema ? schema->size() : 1;
    if (chance(0.1)) len = below(len + 2);
    std::vector<Metadata> r;
    for (std::size_t i = 0; i < len; ++i) r.push_back(value_pool()[below(value_pool().size())]);
    return r;
  }

  std::optional<Filter> filter() {
    if (chance(0.4)) return std::nullopt;
    static const char* names[] = {"a", "b", "zzz"};
    return Filter::equals(names[below(3)], value_pool()[below(value_pool().size())]);
  }

  std::uint64_t k() {
    static const std::uint64_t ks[] = {0, 1, 2, 3, 5, 10, 50, 100, 1000};
    return ks[below(std::size(ks))];
  }

 private:
  const Case& c_;
  std::mt19937_64 gen_;
  std::vector<std::vector<double>> pool_;
};

// A distance's bits, a NaN's sign and payload included.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

std::string error_text(HNSWError e) { return std::string(name(e)); }

// The model's view of node x at layer J: first occurrences of ids of level >= J,
// without x itself, in range order.
std::vector<std::uint32_t> expected_view(const literal::Model& m, std::uint64_t x, std::uint64_t layer) {
  std::vector<std::uint32_t> out;
  std::vector<bool> seen(m.size(), false);
  for (const std::uint64_t n : m.range(x)) {
    if (n == x || seen[n]) continue;
    seen[n] = true;
    if (m.levels[n] >= layer) out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}

void expect_same_graph(const literal::Model& m, const HNSW& h) {
  ASSERT_EQ(m.size(), h.size());
  for (std::uint64_t x = 0; x < m.size(); ++x) {
    ASSERT_EQ(m.levels[x], h.level(x)) << "node " << x;
    const std::uint64_t views = m.layers == 0 ? 0 : m.levels[x] + 1;
    for (std::uint64_t j = 0; j <= std::min<std::uint64_t>(views, m.layers); ++j) {
      const auto actual = h.neighbors(x, j);
      const auto expected = j < views ? expected_view(m, x, j) : std::vector<std::uint32_t>{};
      ASSERT_EQ(expected, std::vector<std::uint32_t>(actual.begin(), actual.end()))
          << "node " << x << " layer " << j;
    }
  }
}

void expect_same_search(const literal::Model& m, const HNSW& h, Maker& make) {
  const auto q = make.query();
  const std::uint64_t k = make.k();
  const auto f = make.filter();
  const Filter* fp = f ? &*f : nullptr;
  const auto want = m.search(q, k, fp);
  const auto got = h.search(q, k, fp);
  std::ostringstream what;
  what << "query length " << q.size() << " k " << k;
  if (f) what << " filter " << f->attribute;
  SCOPED_TRACE(what.str());
  ASSERT_EQ(want.ok(), got.ok());
  if (!want.ok()) {
    ASSERT_EQ(error_text(want.error()), error_text(got.error()));
    return;
  }
  ASSERT_EQ(want.value().size(), got.value().size());
  for (std::size_t i = 0; i < want.value().size(); ++i) {
    EXPECT_EQ(want.value()[i].id, got.value()[i].id) << "result " << i;
    EXPECT_EQ(bits(want.value()[i].distance), bits(got.value()[i].distance))
        << "result " << i << ": " << want.value()[i].distance << " vs " << got.value()[i].distance;
  }
}

template <class R1, class R2>
void expect_same_outcome(const R1& want, const R2& got) {
  ASSERT_EQ(want.ok(), got.ok());
  if (!want.ok()) {
    ASSERT_EQ(error_text(want.error()), error_text(got.error()));
  }
}

// Builds both from the same random operations, comparing as it goes.
void run_case(const Case& c) {
  SCOPED_TRACE(c.describe());
  const auto metric = *HNSW::metric_from_name(c.metric);
  literal::Model model(c.params, metric, schema_of(c.schema));
  HNSW index(c.params, metric, schema_of(c.schema));
  Rng model_rng(c.seed), index_rng(c.seed);
  Maker make(c);

  expect_same_search(model, index, make);
  while (model.size() < c.nodes) {
    const bool wrong_length = make.chance(0.03);
    const std::size_t len = wrong_length ? c.params.dim + 1 - 2 * make.below(2) : c.params.dim;
    if (make.chance(0.7)) {
      auto v = make.vector(len, true);
      if (wrong_length) v.resize(len);
      std::optional<std::vector<Metadata>> row;
      if (make.chance(c.schema ? 0.8 : 0.1)) row = make.row();
      std::optional<MetadataRow> view;
      if (row) view = MetadataRow(*row);
      expect_same_outcome(model.insert(v, view, model_rng), index.insert(v, view, index_rng));
    } else {
      // Up to two blocks of pending vectors, whole or partial.
      const std::size_t count = make.chance(0.7) ? make.below(8) : make.below(40);
      std::vector<std::vector<double>> vs;
      std::vector<std::vector<Metadata>> rs;
      for (std::size_t i = 0; i < count; ++i) vs.push_back(make.stored_vector());
      if (wrong_length && count > 0) vs[make.below(count)].resize(len);
      if (make.chance(0.9)) {
        const std::size_t rows = make.chance(0.9) ? count : make.below(count + 2);
        for (std::size_t i = 0; i < rows; ++i) rs.push_back(make.row());
      }
      std::vector<std::span<const double>> vspans(vs.begin(), vs.end());
      std::vector<std::span<const Metadata>> rspans(rs.begin(), rs.end());
      expect_same_outcome(model.create(vspans, rspans, model_rng), index.create(vspans, rspans, index_rng));
    }
    if (make.chance(0.1)) expect_same_search(model, index, make);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(model_rng.next_u64(), index_rng.next_u64()) << "random draws differ";
  expect_same_graph(model, index);
  for (int i = 0; i < 25 && !::testing::Test::HasFatalFailure(); ++i) expect_same_search(model, index, make);
}

// A random case. Most are small: many small indexes find more than a few big
// ones, and the model is quadratic.
Case make_case(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  auto pick = [&](auto const& options) { return options[g() % std::size(options)]; };
  static const std::uint64_t efcs[] = {0, 1, 2, 16, 200};
  static const std::uint64_t efss[] = {0, 1, 10, 50};
  static const char* metrics[] = {"euclidean", "angular", "inner_product"};
  static const std::size_t dims[] = {1, 2, 3, 4, 7, 16};
  static const std::size_t sizes[] = {0, 1, 2, 3, 8, 20, 40, 60, 100, 150, 250};
  Case c;
  c.seed = seed;
  c.params.dim = pick(dims);
  c.params.layers = g() % 7;
  c.params.ef_construction = g() % 12 == 0 ? 0 : pick(efcs);
  c.params.ef_search = g() % 12 == 0 ? 0 : pick(efss);
  c.params.m = 16;
  c.metric = pick(metrics);
  c.schema = static_cast<int>(g() % 4);
  c.data = static_cast<Data>(g() % 4);
  c.nodes = pick(sizes);
  // The model's edge array grows with nodes * ef * layers: keep large
  // indexes to moderate ef.
  if (c.nodes > 100 && c.params.ef_construction > 16 && g() % 2 == 0) c.params.ef_construction = 16;
  // Half the cases store the layers above 0 as if 16 bits held only a few
  // nodes, so that layers change over to wide positions as they grow.
  static const std::uint64_t narrow[] = {1, 2, 3, 8};
  if (g() % 2 == 0) c.params.narrow_layer_nodes = pick(narrow);
  return c;
}

// Cases are split into shards so that ctest can report and run them apart.
constexpr int kShards = 8;

std::uint64_t cases_per_shard() {
  if (const char* env = std::getenv("KELPRA_DIFFERENTIAL_CASES")) return std::strtoull(env, nullptr, 10);
  return 500;
}

class Differential : public ::testing::TestWithParam<int> {};

TEST_P(Differential, MatchesTheLiteralModel) {
  const std::uint64_t per = cases_per_shard();
  for (std::uint64_t i = 0; i < per; ++i) {
    run_case(make_case(static_cast<std::uint64_t>(GetParam()) * 1000003 + i));
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Differential, ::testing::Range(0, kShards));

}  // namespace
}  // namespace kelpra
