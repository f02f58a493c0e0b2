/*
 * Runs the flat index through hand-worked cases and random data, comparing hits by id and by the
 * exact bits of their distance. The random test stores generated rows with fill, which keeps their
 * order, so a hit's id is the row's position. It then checks each search against literal_search,
 * which ranks candidates with pair_less, by way of search_ok and expect_hits. The remaining tests
 * cover the order of the distance keys, the top-k collector, metric names and refused input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "flat/flat.hpp"
#include "flat/top_k.hpp"
#include "test_support.hpp"

namespace {

using kelpra::Flat;
using kelpra::FlatError;
using kelpra::FlatHit;
using kelpra::test::kInf;
using kelpra::test::kNaN;
using Slice = Flat::Slice;
using DistanceFn = Flat::DistanceFn;
using Metric = Flat::Metric;
using Rows = std::vector<std::vector<double>>;
constexpr std::uint64_t kMaxK = std::numeric_limits<std::uint64_t>::max();

// Equal bits, except that any NaN matches any NaN.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bits tells -0.0 from 0.0, which pair_less treats as a tie, so a hit can rank
  // correctly and still fail here on the sign of its zero.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The pair order, written out: NaN above every number and equal to NaN,
// numbers compared numerically (so -0.0 == 0.0), then ids.
bool pair_less(const FlatHit& a, const FlatHit& b) {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  // With exactly one NaN, a goes first only if b is the NaN. With two NaNs the next test is
  // skipped and the ids decide, because comparing NaNs with < would never separate them.
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}

// The literal search: the metric for every id in order, all candidates in a
// min-heap, then the least min(k, n) taken one by one.
std::vector<FlatHit> literal_search(const Rows& rows, DistanceFn metric, Slice query,
                                    std::uint64_t k) {
  // std::priority_queue keeps its greatest element on top, so the arguments are swapped to bring
  // the least pair there.
  auto greater = [](const FlatHit& a, const FlatHit& b) { return pair_less(b, a); };
  std::priority_queue<FlatHit, std::vector<FlatHit>, decltype(greater)> heap(greater);
  for (std::uint64_t id = 0; id < rows.size(); ++id) heap.push({id, metric(query, rows[id])});
  std::vector<FlatHit> out;
  // Both bounds are needed: k may be 0, which returns no hits, or far above the row count, where
  // the heap runs out first.
  while (out.size() < k && !heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  return out;
}

// Prints distances with %a, the exact hexadecimal form, so two values that differ in the last bit
// also differ in the failure text.
std::string show(const std::vector<FlatHit>& hits) {
  std::string s;
  for (const FlatHit& h : hits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%llu, %a) ", static_cast<unsigned long long>(h.id),
                  h.distance);
    s += buf;
  }
  return s;
}

// The size check is fatal because the loop indexes got by positions of want. It returns from this
// function only, so the calling test carries on with its next case.
void expect_hits(const std::vector<FlatHit>& got, const std::vector<FlatHit>& want) {
  ASSERT_EQ(got.size(), want.size()) << "got " << show(got) << "\nwant " << show(want);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "rank " << i << "\ngot " << show(got) << "\nwant "
                                     << show(want);
    EXPECT_PRED2(same, got[i].distance, want[i].distance) << "rank " << i;
  }
}

// A failed search is recorded as a test failure and yields an empty list, so value() is never
// called on an error and the caller can go on.
std::vector<FlatHit> search_ok(const Flat& index, Slice query, std::uint64_t k) {
  auto r = index.search(query, k);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : name(r.error()));
  return r.ok() ? r.value() : std::vector<FlatHit>{};
}

std::vector<double> flatten(const Rows& rows) {
  std::vector<double> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// ---------------------------------------------------------------------------
// Fixed cases.

TEST(FlatOrder, OrderKeyRanksKeysAsThePairOrder) {
  // Ascending; each inner group holds keys the pair order treats as equal.
  const std::vector<std::vector<double>> ranks = {
      {-kInf}, {-1e300}, {-1.0}, {-0x1p-1074}, {-0.0, 0.0}, {0x1p-1074}, {1.0},
      {1e300}, {kInf}, {kNaN, -kNaN, std::bit_cast<double>(std::uint64_t{0x7ff0000000000001})},
  };
  // Every pair is tried in both directions and each key against itself, so < must hold exactly
  // when the rank is lower and == exactly within a group. The smallest subnormals on either side
  // of zero must stay apart from it, and NaNs of differing sign or payload must collapse into one
  // rank.
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    for (double a : ranks[i]) {
      for (std::size_t j = 0; j < ranks.size(); ++j) {
        for (double b : ranks[j]) {
          const auto oa = kelpra::flat::order_of(a), ob = kelpra::flat::order_of(b);
          EXPECT_EQ(oa < ob, i < j) << a << " vs " << b;
          EXPECT_EQ(oa == ob, i == j) << a << " vs " << b;
        }
      }
    }
  }
}

// offer_root(sum) keeps what offer(sqrt(sum)) keeps, bit for bit, also for
// sums within a few ulps of a kept root's square (where distinct sums share a
// root) and for zeros, subnormals, infinities and NaNs.
TEST(FlatOrder, OfferRootKeepsWhatOfferOfTheRootKeeps) {
  std::mt19937_64 g(11);
  std::vector<double> sums = {0.0, 0x1p-1074, 0x1p-1060, kInf, kNaN, 1.0, 4.0, 2.0};
  for (int i = 0; i < 300; ++i) {
    // The root is an integer from 1 to 1000 scaled by 2^-4 to 2^4, so its square is exact. For
    // root 1.25 the sum is 1.5625; one step up adds 2^-52, which moves the true root by only 0.4
    // ulp, so sqrt still rounds to 1.25 and two distinct sums tie on their key.
    const double root = std::ldexp(static_cast<double>(g() % 1000 + 1), static_cast<int>(g() % 9) - 4);
    double s = root * root;
    // Takes zero to three steps, each up or down at random, so some sums end on the exact square
    // again.
    for (int step = static_cast<int>(g() % 4); step > 0; --step)
      s = std::nextafter(s, g() % 2 ? kInf : 0.0);
    sums.push_back(s);
    if (g() % 7 == 0) sums.push_back(s);  // the same sum again, a later id
  }
  // Each k is far below the 300-odd sums, so both collectors have to turn candidates away.
  for (std::size_t k : {1, 2, 5, 40}) {
    for (int order = 0; order < 3; ++order) {
      std::vector<double> in = sums;
      if (order == 1) std::sort(in.begin(), in.end(), std::greater<>());
      if (order == 2) std::shuffle(in.begin(), in.end(), g);
      kelpra::flat::TopK by_key(k), by_sum(k);
      // The id is the position in this arrangement, and both collectors receive the same ids in
      // the same sequence, so ties must resolve alike.
      for (std::size_t id = 0; id < in.size(); ++id) {
        by_key.offer(std::sqrt(in[id]), id);
        by_sum.offer_root(in[id], id);
      }
      const auto want = std::move(by_key).take_sorted(), got = std::move(by_sum).take_sorted();
      ASSERT_EQ(want.size(), got.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].id, got[i].id) << "k " << k << " order " << order << " rank " << i;
        EXPECT_TRUE(same(want[i].key, got[i].key));
      }
    }
  }
}

// Only the three exact names are recognised; a different capital, a trailing space, an unknown
// name or no name selects Euclidean.
TEST(FlatMetric, NamesSelectExactlyByBytes) {
  struct Case {
    std::optional<std::string_view> name;
    Metric want;
  };
  const Case cases[] = {
      {std::nullopt, Metric::Euclidean}, {"cosine", Metric::Cosine},
      {"inner_product", Metric::Dot},    {"euclidean", Metric::Euclidean},
      {"angular", Metric::Euclidean},    {"Cosine", Metric::Euclidean},
      {"cosine ", Metric::Euclidean},    {"", Metric::Euclidean},
  };
  for (const Case& c : cases) EXPECT_EQ(Flat::metric_from_name(c.name), c.want) << c.name.value_or("None");
}

// Rows are inserted in order, so the ids in want are positions in rows. A metric of nullopt
// selects Euclidean.
struct FixedCase {
  const char* name;
  std::optional<std::string_view> metric;
  std::uint64_t dim;
  Rows rows;
  std::vector<double> query;
  std::uint64_t k;
  std::vector<FlatHit> want;
};

// In the first case the distances are 0, 5 and 1, giving ids 0, 2, 1. Inner product and cosine are
// ranked by their raw value, so the smallest product or the opposite direction comes first. In the
// last case -0.0 * 1 is -0.0, yet every hit is expected as +0.0, as a sum started from 0.0 gives.
const std::vector<FixedCase> kFixedCases = {
    {"nearest first", std::nullopt, 2, {{0, 0}, {3, 4}, {1, 0}}, {0, 0}, 3,
     {{0, 0.0}, {2, 1.0}, {1, 5.0}}},
    {"k 1", std::nullopt, 2, {{0, 0}, {3, 4}, {1, 0}}, {0, 0}, 1, {{0, 0.0}}},
    {"k 0", std::nullopt, 2, {{0, 0}, {3, 4}, {1, 0}}, {0, 0}, 0, {}},
    {"k beyond n", std::nullopt, 2, {{0, 0}, {3, 4}, {1, 0}}, {0, 0}, 100,
     {{0, 0.0}, {2, 1.0}, {1, 5.0}}},
    {"k of 2^64-1", std::nullopt, 2, {{0, 0}, {3, 4}, {1, 0}}, {0, 0}, kMaxK,
     {{0, 0.0}, {2, 1.0}, {1, 5.0}}},
    {"ties by id", std::nullopt, 1, {{2}, {0}, {-2}, {0}}, {0}, 4,
     {{1, 0.0}, {3, 0.0}, {0, 2.0}, {2, 2.0}}},
    {"inner product ascending", "inner_product", 2, {{1, 0}, {2, 0}}, {1, 0}, 2,
     {{0, 1.0}, {1, 2.0}}},
    {"cosine opposite first", "cosine", 2, {{1, 0}, {-1, 0}}, {1, 0}, 2, {{1, -1.0}, {0, 1.0}}},
    {"cosine zero vectors last by id", "cosine", 2, {{0, 0}, {1, 0}, {0, 0}, {-1, 0}}, {1, 0}, 4,
     {{3, -1.0}, {1, 1.0}, {0, kNaN}, {2, kNaN}}},
    {"NaN component last", std::nullopt, 2, {{kNaN, 0}, {1, 1}, {0, 0}}, {0, 0}, 3,
     {{2, 0.0}, {1, std::sqrt(2.0)}, {0, kNaN}}},
    {"-0.0 equals 0.0", "inner_product", 1, {{1}, {-1}, {0}}, {-0.0}, 3,
     {{0, 0.0}, {1, 0.0}, {2, 0.0}}},
};

TEST(FlatSearch, FixedCases) {
  for (const FixedCase& c : kFixedCases) {
    SCOPED_TRACE(c.name);
    Flat index(c.dim, Flat::metric_from_name(c.metric));
    for (const auto& r : c.rows) ASSERT_TRUE(index.insert(r).ok());
    expect_hits(search_ok(index, c.query, c.k), c.want);
  }
}

TEST(FlatSearch, EmptyIndexWhenNoValueIsStored) {
  Flat fresh(3, Flat::metric_from_name(std::nullopt));
  Flat zero_dim(0, Flat::metric_from_name("cosine"));
  ASSERT_TRUE(zero_dim.insert({}).ok());
  const double none = 0;
  // With zero length, each slice ends where it began, which is also where the next one starts, so
  // five equal pointers still count as adjacent rows.
  const std::vector<Slice> at_one_place(5, Slice(&none, 0));  // a contiguous run
  ASSERT_TRUE(zero_dim.create(at_one_place).ok());
  const std::vector<Slice> empties = {Slice{}, Slice{}};
  ASSERT_TRUE(zero_dim.create(empties).ok());
  // Vectors of width 0 are accepted without error but not counted, so the index stays empty after
  // three successful calls.
  EXPECT_EQ(zero_dim.size(), 0u);
  for (const Flat* index : {&fresh, &zero_dim}) {
    // Even k 0 must report EmptyIndex here rather than an empty list. The query is given the
    // index's own width so that the length check cannot answer first.
    for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, kMaxK}) {
      const std::vector<double> q(index->dim(), 1.0);
      auto r = index->search(q, k);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), FlatError::EmptyIndex);
    }
  }
}

TEST(FlatCreate, EmptyListIsAnErrorAndChangesNothing) {
  Flat index(2, Flat::metric_from_name(std::nullopt));
  ASSERT_TRUE(index.insert(std::vector<double>{1, 2}).ok());
  auto r = index.create({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FlatError::EmptyVectors);
  EXPECT_EQ(index.size(), 1u);
}

// A vector or query of another length is refused before anything is stored
// or searched; a batch with one such vector stores none of it.
TEST(FlatLengths, OtherLengthsAreRefusedWithNothingStored) {
  Flat index(2, Flat::metric_from_name(std::nullopt));
  const std::vector<double> good{1, 2}, short_one{1}, long_one{1, 2, 3};
  EXPECT_EQ(index.search(good, 1).error(), FlatError::EmptyIndex);
  EXPECT_EQ(index.search(short_one, 1).error(), FlatError::DimensionMismatch);  // before emptiness
  for (const auto* v : {&short_one, &long_one}) {
    EXPECT_EQ(index.insert(*v).error(), FlatError::DimensionMismatch);
    // The bad vector sits between two good ones, so lengths must be checked for the whole batch
    // before the first is stored; the size check below would otherwise see it.
    EXPECT_EQ(index.create(std::vector<Slice>{good, *v, good}).error(), FlatError::DimensionMismatch);
    EXPECT_EQ(index.create(std::vector<Slice>{*v}).error(), FlatError::DimensionMismatch);
  }
  // A matrix's width is its rows' one length: 2^59 rows of width 0 are
  // refused at once.
  EXPECT_EQ(index.create(long_one.data(), std::uint64_t{1} << 59, 0).error(), FlatError::DimensionMismatch);
  EXPECT_EQ(index.create(long_one.data(), 1, 3).error(), FlatError::DimensionMismatch);
  // The width is right here, so having no rows is what gets reported.
  EXPECT_EQ(index.create(good.data(), 0, 2).error(), FlatError::EmptyVectors);
  EXPECT_EQ(index.size(), 0u);
  ASSERT_TRUE(index.insert(good).ok());
  EXPECT_EQ(index.search(long_one, 1).error(), FlatError::DimensionMismatch);
  expect_hits(search_ok(index, good, 5), {{0, 0.0}});
}

// Ids continue across create calls: the second batch's vector gets id 1, and a query of 2.0 finds
// it at distance 0, ahead of id 0 at distance 1.
TEST(FlatCreate, AppendsAfterWhatIsStored) {
  Flat index(1, Flat::metric_from_name(std::nullopt));
  const std::vector<double> one{1.0}, two{2.0};
  ASSERT_TRUE(index.create(std::vector<Slice>{one}).ok());
  ASSERT_TRUE(index.create(std::vector<Slice>{two}).ok());
  expect_hits(search_ok(index, two, 2), {{1, 0.0}, {0, 1.0}});
}

// ---------------------------------------------------------------------------
// Random indexes against the literal search.

// Components drawn mostly from a few small values (so that distances tie and
// vectors repeat), some at random, a few NaN, infinite or zero of either sign.
class Data {
 public:
  explicit Data(std::uint64_t seed) : rng_(seed) {}
  double value() {
    const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
    // Sixty picks in a hundred land in the table, for example 13 % 8 = 5 gives 1. Three picks give
    // NaN and the infinities, and the other 37 draw from the normal distribution.
    if (pick < 60) {
      static constexpr double kSmall[] = {-2, -1, -0.0, 0, 0.5, 1, 2, 3};
      return kSmall[pick % 8];
    }
    if (pick == 60) return kNaN;
    if (pick == 61) return kInf;
    if (pick == 62) return -kInf;
    return std::normal_distribution<double>(0.0, 4.0)(rng_);
  }
  std::vector<double> vector(std::uint64_t dim) {
    std::vector<double> v(dim);
    for (double& x : v) x = value();
    return v;
  }
  // Vectors with about one in six a copy of an earlier one.
  Rows rows(std::uint64_t n, std::uint64_t dim) {
    Rows out;
    // The first row has nothing to copy, and testing i > 0 first also keeps below from being
    // called with 0. The conditional expression makes a copy of the chosen row, so push_back never
    // holds a reference into the storage it may grow.
    for (std::uint64_t i = 0; i < n; ++i)
      out.push_back(i > 0 && below(6) == 0 ? out[below(i)] : vector(dim));
    return out;
  }
  // Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// Stores rows through every way in: single inserts, create with rows
// scattered in memory or in one contiguous block, and create with a matrix,
// in random runs.
void fill(Flat& index, const Rows& rows, Data& data) {
  std::size_t i = 0;
  while (i < rows.size()) {
    // A run is 1 to 300 rows, capped at what is left, so the loop always advances and the larger
    // indexes are built from several mixed calls.
    const std::size_t run = std::min<std::size_t>(rows.size() - i, 1 + data.below(300));
    const Rows part(rows.begin() + i, rows.begin() + i + run);
    switch (data.below(4)) {
      case 0:
        for (const auto& r : part) ASSERT_TRUE(index.insert(r).ok());
        break;
      case 1: {
        // Each slice points into a separately allocated row of part, which has to outlive the
        // create call.
        const std::vector<Slice> slices(part.begin(), part.end());
        ASSERT_TRUE(index.create(slices).ok());
        break;
      }
      case 2: {
        const std::vector<double> flat = flatten(part);
        std::vector<Slice> slices;
        // Row r starts at r * dim, right where the previous one ends; with dim 3, row 2 starts at
        // element 6.
        for (std::size_t r = 0; r < run; ++r) slices.emplace_back(flat.data() + r * index.dim(), index.dim());
        ASSERT_TRUE(index.create(slices).ok());
        break;
      }
      default: {
        const std::vector<double> flat = flatten(part);
        ASSERT_TRUE(index.create(flat.data(), run, index.dim()).ok());
      }
    }
    i += run;
  }
}

// Each index against the literal search with the function its metric names,
// called as the index's own static function.
struct MetricCase {
  // metric and fn must name the same measure, since one drives the index and the other the
  // reference search.
  const char* name;
  Metric metric;
  DistanceFn fn;
};
const MetricCase kMetrics[] = {
    {"euclidean", Flat::metric_from_name(std::nullopt), &Flat::euclidean_distance},
    {"inner_product", Flat::metric_from_name("inner_product"), &Flat::dot_product},
    {"cosine", Flat::metric_from_name("cosine"), &Flat::cosine_similarity},
};

TEST(FlatSearch, MatchesTheLiteralSearchOnRandomData) {
  Data data(7);
  const std::uint64_t dims[] = {1, 2, 3, 5, 8, 17};
  // The sizes fall on both sides of 256 and 1024, and those above 300 need more than one run in
  // fill.
  const std::uint64_t sizes[] = {1, 2, 7, 16, 255, 256, 257, 600, 1023, 1025, 2100};
  for (const MetricCase& m : kMetrics) {
    for (std::uint64_t dim : dims) {
      for (std::uint64_t n : sizes) {
        SCOPED_TRACE(std::string(m.name) + " dim " + std::to_string(dim) + " n " +
                     std::to_string(n));
        const Rows rows = data.rows(n, dim);
        Flat index(dim, m.metric);
        fill(index, rows, data);
        // A fatal failure inside fill only leaves fill, so this stops the test before it searches
        // a partly filled index.
        ASSERT_EQ(index.size(), n);
        // A stored row as query brings exact matches and their copies to the front. The zero query
        // makes all finite rows tie under inner product, leaving the order to the ids.
        const Rows queries = {data.vector(dim), rows[data.below(n)],
                              std::vector<double>(dim, 0.0), data.vector(dim)};
        for (const auto& q : queries) {
          // The values around n check the cut-off at the last hit; for n = 1, n - 1 is simply 0
          // again.
          for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                  std::uint64_t{10}, n - 1, n, n + 1, kMaxK}) {
            SCOPED_TRACE("k " + std::to_string(k));
            expect_hits(search_ok(index, q, k), literal_search(rows, m.fn, q, k));
          }
        }
      }
    }
  }
}

}  // namespace
