#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/kernels.hpp"
#include "metrics/metrics.hpp"
#include "test_support.hpp"

namespace {

using namespace kelpra::metrics;
using namespace kelpra::test;
namespace kn = kelpra::metrics::kernels;

// NaNs of both signs, quiet and signalling, with several payloads.
const double kNaNs[] = {
    from_bits(0x7FF8000000000000), from_bits(0xFFF8000000000000), from_bits(0x7FF8000000000123),
    from_bits(0xFFF80000000ABCDE), from_bits(0x7FFFFFFFFFFFFFFF), from_bits(0xFFF0000000000001),
    from_bits(0x7FF4000000000077),
};
const double kPlusP = from_bits(0x7FF8000000000123), kMinusP = from_bits(0xFFF80000000ABCDE);
const double kSignalling = from_bits(0x7FF0000000000005);

// The NaN this CPU makes from numbers (inf - inf, 0 / 0).
const double kMade = [] {
  volatile double inf = kInf;
  return inf - inf;
}();

// Equal bits: a NaN's sign and payload too.
bool same(double a, double b) { return bits_of(a) == bits_of(b); }

std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

#define EXPECT_SAME(actual, expected)                                                 \
  EXPECT_PRED2(same, actual, expected) << show(actual) << " vs " << show(expected) << " (" \
                                       << std::hex << bits_of(actual) << " vs "            \
                                       << bits_of(expected) << std::dec << ")"

// The operations of the written loops with every operand in its place: the
// first operand's NaN, else the second's, quieted; else the plain result.
double first_nan(double a, double b) { return std::isnan(a) ? quieted(a) : quieted(b); }
double add(double a, double b) { return std::isnan(a) || std::isnan(b) ? first_nan(a, b) : a + b; }
double sub(double a, double b) { return std::isnan(a) || std::isnan(b) ? first_nan(a, b) : a - b; }
double mul(double a, double b) { return std::isnan(a) || std::isnan(b) ? first_nan(a, b) : a * b; }

// ---------------------------------------------------------------------------
// The single-row functions on fixed cases.

// d = 1 + a few ulps with d*d inexact: 1 + round(d*d) rounds up, while the
// fused 1 + d*d (one rounding) rounds down.
constexpr double kFmaSquare = 0x1.0000003b9985fp+0;
constexpr double kFmaSquareSum = 0x1.0000003b99860p+1;  // 1 + round(d*d), rounded

struct DistanceCase {
  const char* name;
  std::vector<double> a, b;
  double euclidean, dot, cosine;
};

const std::vector<DistanceCase> kDistanceCases = {
    {"both empty", {}, {}, 0.0, 0.0, kMade},
    {"a longer: extra component only in a's norm", {1, 2, 3}, {1, 2}, 0.0, 5.0,
     0x1.31fa808c55b43p-1},
    {"b longer", {1, 2}, {1, 2, 3}, 0.0, 5.0, 0x1.31fa808c55b43p-1},
    {"3-4-5", {0, 0}, {3, 4}, 5.0, 0.0, kMade},
    {"3-4-5 shifted", {1, 1}, {4, 5}, 5.0, 9.0, 0x1.fcde5430e6295p-1},
    {"itself: norms rounded", {0.25, -7, 3}, {0.25, -7, 3}, 0.0, 58.0625, 0x1.fffffffffffffp-1},
    {"opposite", {1, 0}, {-1, 0}, 2.0, -1.0, -1.0},
    {"zero vector", {0, 0, 0}, {1, 2, 3}, std::sqrt(14.0), 0.0, kMade},
    {"sequential sum", {1e16, 1, -1e16, 1}, {1, 1, 1, 1}, 0x1.91f19451be383p+53, 1.0,
     0x1.46186f2001a75p-55},
    {"product rounded before the add", {-1, 1 + 0x1p-30}, {1, 1 - 0x1p-30}, 0x1.0000000000000p+1,
     0.0, 0.0},
    {"square rounded before the add", {0, 0}, {1, kFmaSquare}, std::sqrt(kFmaSquareSum),
     0.0, kMade},
    {"sum starts at +0.0", {-0.0}, {1.0}, 1.0, 0.0, kMade},
    {"NaN component", {kNaN, 1}, {1, 1}, kNaN, kNaN, kNaN},
    {"infinities", {kInf, 1}, {kInf, 1}, kMade, kInf, kMade},
    {"overflow", {1e200}, {-1e200}, kInf, -kInf, kMade},
    // Which NaN comes out: the first one a step makes or passes on.
    {"a's first NaN", {kMinusP, kPlusP}, {1, 1}, kMinusP, kMinusP, kMinusP},
    {"a's NaN over b's in one component", {kPlusP}, {kMinusP}, kPlusP, kPlusP, kPlusP},
    {"b's earlier NaN over a's later one", {1, kPlusP}, {kMinusP, 1}, kMinusP, kMinusP, kMinusP},
    {"signalling NaN quieted", {1, 2}, {kSignalling, kMinusP}, quieted(kSignalling),
     quieted(kSignalling), quieted(kSignalling)},
    {"a made NaN kept over a later NaN", {kInf, -kInf, kPlusP}, {1, 1, 1}, kPlusP, kMade, kMade},
    {"NaN only in a's norm", {1, 2, kMinusP}, {1, 2}, 0.0, 5.0, kMinusP},
    {"NaN only in b's norm", {1}, {1, kPlusP}, 0.0, 1.0, kPlusP},
};

TEST(Metrics, SingleRowFunctionsOnFixedCases) {
  for (const DistanceCase& c : kDistanceCases) {
    SCOPED_TRACE(c.name);
    EXPECT_SAME(euclidean_distance(c.a, c.b), c.euclidean);
    EXPECT_SAME(dot_product(c.a, c.b), c.dot);
    EXPECT_SAME(cosine_similarity(c.a, c.b), c.cosine);
  }
}

TEST(Metrics, FixedCasesAreWhatAFusedMultiplyAddWouldGetWrong) {
  // Guards the two rounding cases above: each differs from its fused form.
  EXPECT_NE(std::fma(1 + 0x1p-30, 1 - 0x1p-30, -1.0), 0.0);
  EXPECT_NE(std::fma(kFmaSquare, kFmaSquare, 1.0), kFmaSquareSum);
}

TEST(Metrics, EachMetricNamesItsFunction) {
  EXPECT_EQ(function(Metric::Euclidean), &euclidean_distance);
  EXPECT_EQ(function(Metric::Dot), &dot_product);
  EXPECT_EQ(function(Metric::Cosine), &cosine_similarity);
}

// ---------------------------------------------------------------------------
// Every batched kernel, on every table, against the plain loop: one test per
// path, skipped with its reason where this build or CPU cannot run it.

class KernelPath : public ::testing::TestWithParam<std::string> {};

TEST(Kernels, ScalarFirstActiveLastEachOnce) {
  const auto tables = kn::available();
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(tables.front(), &kn::scalar());
  EXPECT_EQ(tables.back(), &kn::active());
  std::set<std::string> names;
  for (const kn::Table* t : tables) EXPECT_TRUE(names.insert(t->name).second) << t->name;
#if defined(KELPRA_X86_KERNELS)
  EXPECT_EQ(kn::avx2() != nullptr, static_cast<bool>(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(kn::avx512() != nullptr, static_cast<bool>(__builtin_cpu_supports("avx512f")));
#else
  // Without the x86 vector kernels only the plain loops run.
  EXPECT_EQ(tables.size(), 1u);
  EXPECT_EQ(kn::avx2(), nullptr);
  EXPECT_EQ(kn::avx512(), nullptr);
#endif
}

TEST(Kernels, EveryPathIsKnownAndRunsOrSaysWhyNot) {
  std::vector<std::string> names;
  for (const kn::Path& p : kn::paths()) {
    names.push_back(p.name);
    EXPECT_EQ(kn::path(p.name), &p);
    if (p.table != nullptr) {
      EXPECT_STREQ(p.table->name, p.name);
      EXPECT_EQ(p.why_not, nullptr);
    } else {
      ASSERT_NE(p.why_not, nullptr) << p.name;
      EXPECT_STRNE(p.why_not, "");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"scalar", "avx2", "avx512"}));
  EXPECT_EQ(kn::path("sse9"), nullptr);
  EXPECT_EQ(kn::paths().front().table, &kn::scalar());
}

// Plain loops: the definition every kernel must reproduce, each operation
// spelled out so that no operand order is left to the compiler.
double ref_sq_diff(const double* q, const double* r, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double d = sub(q[j], r[j]);
    s = add(s, mul(d, d));
  }
  return s;
}
double ref_dot(const double* q, const double* r, std::size_t n) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s = add(s, mul(q[j], r[j]));
  return s;
}

float f32_from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Float NaNs of both signs, quiet and signalling, with payloads; and the
// doubles they widen to (written out, so that the rule itself is checked).
const std::pair<std::uint32_t, std::uint64_t> kFloatNaNs[] = {
    {0x7FC00000, 0x7FF8000000000000}, {0xFFC00000, 0xFFF8000000000000},
    {0x7FC01234, 0x7FF8024680000000}, {0xFF80ABCD, 0xFFF81579A0000000},
    {0x7F800001, 0x7FF8000020000000}, {0xFFFFFFFF, 0xFFFFFFFFE0000000},
};

// The special values of each row type: its NaNs, its smallest subnormal and
// a value whose square overflows (or its largest).
template <class E>
struct Specials;
template <>
struct Specials<double> {
  static constexpr std::size_t nans = std::size(kNaNs);
  static double nan(std::size_t i) { return kNaNs[i]; }
  static constexpr double tiny = 0x1p-1070, big = 1e200;
};
template <>
struct Specials<float> {
  static constexpr std::size_t nans = std::size(kFloatNaNs);
  static float nan(std::size_t i) { return f32_from_bits(kFloatNaNs[i].first); }
  static constexpr float tiny = 0x1p-149f, big = std::numeric_limits<float>::max();
};

// Mostly finite values of widely varying magnitude, with some NaN (of every
// sign and payload of the type's NaNs), infinite, signed-zero, subnormal and
// overflowing components.
template <class E>
class BasicValues {
 public:
  explicit BasicValues(std::uint64_t seed) : rng_(seed) {}
  E next() {
    using S = Specials<E>;
    const int pick = std::uniform_int_distribution<int>(0, 199)(rng_);
    switch (pick) {
      case 0:
      case 7:
      case 8: return S::nan(below(S::nans));
      case 1: return std::numeric_limits<E>::infinity();
      case 2: return -std::numeric_limits<E>::infinity();
      case 3: return -E{0};
      case 4: return E{0};
      case 5: return S::tiny;
      case 6: return S::big;
      default: break;
    }
    const E scale = std::ldexp(E{1}, std::uniform_int_distribution<int>(-20, 20)(rng_));
    return std::normal_distribution<E>(0, 1)(rng_) * scale;
  }
  std::vector<E> vector(std::size_t n) {
    std::vector<E> v(n);
    for (E& x : v) x = next();
    return v;
  }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};
using Values = BasicValues<double>;
using FloatValues = BasicValues<float>;

const std::size_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100};
const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 100, 129};

// One random batch: a double query, rows of E stored with a stride, and
// pointers to rows chosen with repeats, in any order.
template <class E>
struct BasicBatch {
  std::size_t count, n, stride;
  std::vector<double> q;
  std::vector<E> store;
  std::vector<const E*> rows;
  const E* base() const { return store.data(); }
  const E* row(std::size_t i) const { return store.data() + i * stride; }
};
using Batch = BasicBatch<double>;

// check(batch) for every count of kCounts and length of kLengths; double
// rows are drawn from the queries' values, float rows from their own.
template <class E, class Check>
void for_each_batch(std::uint64_t seed, Check check) {
  Values values(seed);
  BasicValues<E> own(seed);
  for (std::size_t count : kCounts) {
    for (std::size_t n : kLengths) {
      BasicBatch<E> b{count, n, n + values.below(4), values.vector(n), {}, {}};
      if constexpr (std::is_same_v<E, double>)
        b.store = values.vector(count * b.stride + 1);
      else
        b.store = own.vector(count * b.stride + 1);
      for (std::size_t i = 0; i < count; ++i) b.rows.push_back(b.row(values.below(count)));
      SCOPED_TRACE("count " + std::to_string(count) + " n " + std::to_string(n));
      check(b);
    }
  }
}

void expect_rows(const char* path, const std::vector<double>& got,
                 const std::vector<double>& want) {
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_SAME(got[i], want[i]) << path << " row " << i;
}

TEST_P(KernelPath, EveryPathMatchesThePlainLoopBitForBit) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  for_each_batch<double>(1, [&](const Batch& b) {
    std::vector<double> want_sq(b.count), want_dot(b.count), want_sq_str(b.count),
        want_dot_str(b.count), want_squares(b.count);
    for (std::size_t i = 0; i < b.count; ++i) {
      want_sq[i] = ref_sq_diff(b.q.data(), b.rows[i], b.n);
      want_dot[i] = ref_dot(b.q.data(), b.rows[i], b.n);
      want_sq_str[i] = ref_sq_diff(b.q.data(), b.row(i), b.n);
      want_dot_str[i] = ref_dot(b.q.data(), b.row(i), b.n);
      want_squares[i] = sum_of_squares(Slice(b.row(i), b.n));
    }
    std::vector<double> out(b.count + 1, -1.0);
    const double sentinel = out[b.count];
    t->sq_diff(b.q.data(), b.rows.data(), b.count, b.n, out.data());
    expect_rows(t->name, out, want_sq);
    t->dot(b.q.data(), b.rows.data(), b.count, b.n, out.data());
    expect_rows(t->name, out, want_dot);
    t->sq_diff_strided(b.q.data(), b.base(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_sq_str);
    t->dot_strided(b.q.data(), b.base(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_dot_str);
    t->sum_of_squares_strided(b.base(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_squares);
    EXPECT_SAME(out[b.count], sentinel) << t->name << " wrote past count";
  });
}

// The query-block kernels: every (query, row) sum of a block against the
// plain loop, for query and row counts around the tiles and runs of every
// path, lengths around the vector steps and the component chunks (128), and
// strides longer than the vectors. out is filled with a sentinel beyond
// query_count * count, which must stay.
// Row values as the kernels read them: a double as it is; a float widened
// (defined with the float kernels' tests below).
std::vector<double> widened(const double* x, std::size_t n) { return {x, x + n}; }
std::vector<double> widened(const float* x, std::size_t n);

// Checks cross kernels sq and dot over rows of E, with queries from
// `values` and rows from make_rows(size), for every query count, row count
// and length of the tables below.
template <class E, class Cross, class MakeRows>
void expect_cross_for_every_pair(const char* path, Cross sq_fn, Cross dot_fn, Values& values,
                                 MakeRows make_rows) {
  const std::size_t query_counts[] = {0, 1, 2, 4, 5, 6, 8, 9, 11, 17};
  const std::size_t row_counts[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 33};
  const std::size_t lengths[] = {0, 1, 3, 4, 8, 9, 17, 127, 128, 129, 257};
  for (std::size_t qc : query_counts) {
    for (std::size_t count : row_counts) {
      for (std::size_t n : lengths) {
        const std::size_t qstride = n + values.below(3), stride = n + values.below(4);
        const std::vector<double> queries = values.vector(qc * qstride + 1);
        const std::vector<E> rows = make_rows(count * stride + 1);
        SCOPED_TRACE(std::string(path) + " queries " + std::to_string(qc) + " rows " +
                     std::to_string(count) + " n " + std::to_string(n));
        std::vector<double> sq(qc * count + 1, -1.0), dot(sq);
        sq_fn(queries.data(), qstride, qc, rows.data(), stride, count, n, sq.data());
        dot_fn(queries.data(), qstride, qc, rows.data(), stride, count, n, dot.data());
        for (std::size_t r = 0; r < count; ++r) {
          const std::vector<double> x = widened(rows.data() + r * stride, n);
          for (std::size_t q = 0; q < qc; ++q) {
            const double* a = queries.data() + q * qstride;
            EXPECT_SAME(sq[q * count + r], ref_sq_diff(a, x.data(), n)) << "query " << q << " row " << r;
            EXPECT_SAME(dot[q * count + r], ref_dot(a, x.data(), n)) << "query " << q << " row " << r;
          }
        }
        EXPECT_SAME(sq.back(), -1.0) << "wrote past query_count * count";
        EXPECT_SAME(dot.back(), -1.0) << "wrote past query_count * count";
      }
    }
  }
}

TEST_P(KernelPath, CrossMatchesThePlainLoopForEveryPair) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  Values values(5);
  expect_cross_for_every_pair<double>(t->name, t->cross_sq_diff, t->cross_dot, values,
                                      [&](std::size_t size) { return values.vector(size); });
}

// Where the NaNs sit against the vector steps (components 0-7 in full steps,
// 8-10 in the tail) and which of them the sums must keep.
struct NaNCase {
  const char* name;
  std::vector<std::pair<std::size_t, double>> in_query, in_row;  // (component, NaN)
  double sq_diff, dot;
};

const std::vector<NaNCase> kNaNCases = {
    {"two in one step", {}, {{5, kPlusP}, {6, kMinusP}}, kPlusP, kPlusP},
    {"one per step", {}, {{2, kMinusP}, {4, kPlusP}}, kMinusP, kMinusP},
    {"body before tail", {}, {{7, kMinusP}, {9, kPlusP}}, kMinusP, kMinusP},
    {"tail only", {}, {{8, kMinusP}, {10, kPlusP}}, kMinusP, kMinusP},
    {"query's over row's in one component", {{3, kPlusP}}, {{3, kMinusP}}, kPlusP, kPlusP},
    {"query's over row's in the tail", {{9, kMinusP}}, {{9, kPlusP}}, kMinusP, kMinusP},
    {"row's earlier over query's later", {{4, kPlusP}}, {{1, kMinusP}}, kMinusP, kMinusP},
    {"query's earlier over row's later", {{1, kMinusP}}, {{8, kPlusP}}, kMinusP, kMinusP},
    {"signalling quieted", {}, {{0, kSignalling}, {1, kMinusP}}, quieted(kSignalling),
     quieted(kSignalling)},
    {"signs only differ", {}, {{3, kNaNs[1]}, {4, kNaNs[0]}}, kNaNs[1], kNaNs[1]},
    {"made NaN before a NaN", {{0, kInf}, {1, -kInf}}, {{2, kPlusP}}, kPlusP, kMade},
};

TEST_P(KernelPath, EveryPathKeepsTheFirstNaN) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 11;
  for (const NaNCase& c : kNaNCases) {
    std::vector<double> q(n, 1.0), nan_row(n, 2.0), plain(n, 3.0);
    for (auto [j, x] : c.in_query) q[j] = x;
    for (auto [j, x] : c.in_row) nan_row[j] = x;
    for (std::size_t count : {1, 3, 4, 5, 8, 9, 16, 17, 33}) {
      // The NaN row in alternate lanes (and in the padded lanes of a last
      // partial group), the others numeric.
      std::vector<double> store;
      std::vector<const double*> rows;
      for (std::size_t i = 0; i < count; ++i) {
        const std::vector<double>& r = i % 2 == 0 ? nan_row : plain;
        store.insert(store.end(), r.begin(), r.end());
      }
      for (std::size_t i = 0; i < count; ++i) rows.push_back(store.data() + i * n);
      const double plain_sq = ref_sq_diff(q.data(), plain.data(), n);
      const double plain_dot = ref_dot(q.data(), plain.data(), n);
      SCOPED_TRACE(std::string(c.name) + " " + t->name + " count " + std::to_string(count));
      std::vector<double> sq(count), sq_str(count), bounded(count), dot(count), dot_str(count);
      t->sq_diff(q.data(), rows.data(), count, n, sq.data());
      t->sq_diff_strided(q.data(), store.data(), n, count, n, sq_str.data());
      t->sq_diff_bounded(q.data(), rows.data(), count, n, 1e300, bounded.data());
      t->dot(q.data(), rows.data(), count, n, dot.data());
      t->dot_strided(q.data(), store.data(), n, count, n, dot_str.data());
      // The query three times over as a block, against the same rows.
      constexpr std::size_t kCopies = 3;
      std::vector<double> queries, sq_cross(kCopies * count), dot_cross(kCopies * count);
      for (std::size_t k = 0; k < kCopies; ++k) queries.insert(queries.end(), q.begin(), q.end());
      t->cross_sq_diff(queries.data(), n, kCopies, store.data(), n, count, n, sq_cross.data());
      t->cross_dot(queries.data(), n, kCopies, store.data(), n, count, n, dot_cross.data());
      for (std::size_t i = 0; i < count; ++i) {
        const bool nan_lane = i % 2 == 0;
        for (double x : {sq[i], sq_str[i], bounded[i]}) EXPECT_SAME(x, nan_lane ? c.sq_diff : plain_sq);
        for (double x : {dot[i], dot_str[i]}) EXPECT_SAME(x, nan_lane ? c.dot : plain_dot);
        for (std::size_t k = 0; k < kCopies; ++k) {
          EXPECT_SAME(sq_cross[k * count + i], nan_lane ? c.sq_diff : plain_sq);
          EXPECT_SAME(dot_cross[k * count + i], nan_lane ? c.dot : plain_dot);
        }
      }
      // The single-row functions, on the same rows.
      const Slice qs(q), rs(nan_row);
      EXPECT_SAME(euclidean_distance(qs, rs), std::sqrt(c.sq_diff));
      EXPECT_SAME(dot_product(qs, rs), c.dot);
    }
  }
}

// Sums of squares keep their row's first NaN too.
TEST_P(KernelPath, EveryPathSumOfSquaresKeepsTheFirstNaN) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 11;
  for (std::size_t first = 0; first < n; ++first) {
    for (std::size_t second = first + 1; second <= n; ++second) {
      std::vector<double> row(n, 0.5);
      row[first] = kMinusP;
      if (second < n) row[second] = kPlusP;
      for (std::size_t count : {1, 5, 8, 17}) {
        std::vector<double> store;
        for (std::size_t i = 0; i < count; ++i) store.insert(store.end(), row.begin(), row.end());
        SCOPED_TRACE(std::string(t->name) + " NaNs at " + std::to_string(first) + ", " +
                     std::to_string(second) + " count " + std::to_string(count));
        std::vector<double> out(count);
        t->sum_of_squares_strided(store.data(), n, count, n, out.data());
        for (double x : out) EXPECT_SAME(x, kMinusP);
      }
      EXPECT_SAME(sum_of_squares(row), kMinusP);
    }
  }
}

// The row functions agree with the batched sums they are built from, on
// slices of different lengths.
TEST(Kernels, SingleRowFunctionsAgreeWithThePlainLoop) {
  Values values(2);
  for (std::size_t la : kLengths) {
    for (std::size_t lb : {std::size_t{0}, std::size_t{1}, la, la + 3}) {
      const std::vector<double> a = values.vector(la), b = values.vector(lb);
      const std::size_t n = std::min(la, lb);
      SCOPED_TRACE(std::to_string(la) + " x " + std::to_string(lb));
      EXPECT_SAME(euclidean_distance(a, b), std::sqrt(ref_sq_diff(a.data(), b.data(), n)));
      EXPECT_SAME(dot_product(a, b), ref_dot(a.data(), b.data(), n));
      const double na = ref_dot(a.data(), a.data(), la), nb = ref_dot(b.data(), b.data(), lb);
      EXPECT_SAME(cosine_similarity(a, b),
                  ref_dot(a.data(), b.data(), n) / mul(std::sqrt(na), std::sqrt(nb)));
    }
  }
}

// The rounding cases above, in full vector steps and in tails, on every path.
TEST_P(KernelPath, EveryPathRoundsEachProductBeforeAdding) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  for (std::size_t n : {2, 5, 8, 11}) {
    for (std::size_t count : {1, 4, 16, 19}) {
      std::vector<double> zero(n, 0.0), sq_row(n, 0.0), a(n, 0.0), b(n, 0.0);
      sq_row[0] = 1;
      sq_row[1] = kFmaSquare;
      a[0] = -1, a[1] = 1 + 0x1p-30;
      b[0] = 1, b[1] = 1 - 0x1p-30;
      std::vector<const double*> sq_rows(count, sq_row.data()), b_rows(count, b.data());
      std::vector<double> sq_store, b_store;
      for (std::size_t i = 0; i < count; ++i) {
        sq_store.insert(sq_store.end(), sq_row.begin(), sq_row.end());
        b_store.insert(b_store.end(), b.begin(), b.end());
      }
      SCOPED_TRACE(std::string(t->name) + " n " + std::to_string(n) + " count " +
                   std::to_string(count));
      std::vector<double> out(count);
      t->sq_diff(zero.data(), sq_rows.data(), count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->sq_diff_strided(zero.data(), sq_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->sq_diff_bounded(zero.data(), sq_rows.data(), count, n, kInf, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->sum_of_squares_strided(sq_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->dot(a.data(), b_rows.data(), count, n, out.data());
      for (double x : out) EXPECT_SAME(x, 0.0);
      t->dot_strided(a.data(), b_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, 0.0);
      t->cross_sq_diff(zero.data(), 0, 1, sq_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->cross_dot(a.data(), 0, 1, b_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, 0.0);
    }
  }
}

// Square roots in place: the bits of std::sqrt, in full vector steps and in
// tails, for every kind of value (a NaN's sign and payload too).
TEST_P(KernelPath, RootsAreThoseOfStdSqrt) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  Values values(4);
  for (std::size_t n : kLengths) {
    std::vector<double> v = values.vector(n);
    for (std::size_t i = 0; i < n; i += 3) v[i] = std::fabs(v[i]);
    if (n > 2) v[1] = -0.0, v[2] = -1.0;
    std::vector<double> want(n), got = v;
    got.push_back(-5.0);  // past n: left alone
    for (std::size_t i = 0; i < n; ++i) want[i] = std::sqrt(v[i]);
    t->roots(got.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_SAME(got[i], want[i]) << t->name << " n " << n << " at " << i;
    EXPECT_SAME(got[n], -5.0) << t->name << " wrote past n";
  }
}

// ---------------------------------------------------------------------------
// The bounded kernel: exact at or under the bound; over it, exact or a
// partial sum that already exceeds it.

void expect_bounded_contract(const char* path, const double* q, const double* row, std::size_t n,
                             double bound, double got) {
  double partial = 0.0;
  bool is_prefix = same(got, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const double d = sub(q[j], row[j]);
    partial = add(partial, mul(d, d));
    is_prefix = is_prefix || same(got, partial);
  }
  const double exact = partial;
  if (exact <= bound) {
    EXPECT_SAME(got, exact) << path << ": within the bound the sum is exact";
  } else if (!same(got, exact)) {
    EXPECT_GT(got, bound) << path << ": an abandoned row reports more than the bound";
    EXPECT_TRUE(is_prefix) << path << ": " << show(got) << " is none of the row's partial sums";
  }
}

TEST_P(KernelPath, BoundedIsExactWithinTheBoundAndOverItOtherwise) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  for_each_batch<double>(3, [&](const Batch& b) {
    std::vector<double> exact(b.count);
    for (std::size_t i = 0; i < b.count; ++i) exact[i] = ref_sq_diff(b.q.data(), b.rows[i], b.n);
    std::vector<double> bounds = {-kInf, -1.0, 0.0, 1.0, kInf, kNaN};
    for (std::size_t i = 0; i < b.count; i += 5) bounds.push_back(exact[i]);
    for (double bound : bounds) {
      std::vector<double> out(b.count);
      t->sq_diff_bounded(b.q.data(), b.rows.data(), b.count, b.n, bound, out.data());
      for (std::size_t i = 0; i < b.count; ++i)
        expect_bounded_contract(t->name, b.q.data(), b.rows[i], b.n, bound, out[i]);
    }
  });
}

TEST_P(KernelPath, BoundedReallyAbandonsRowsFarOverTheBound) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  // Every row's first components already exceed the bound, so none needs its
  // remaining components; only a row that is NaN from the start runs to the end.
  const std::size_t n = 256;
  for (std::size_t count : {1, 3, 8, 16, 21, 64}) {
    std::vector<double> q(n, 0.0);
    std::vector<std::vector<double>> store(count, std::vector<double>(n, 1.0));
    for (std::size_t i = 0; i < count; ++i) store[i][0] = 1e3 + static_cast<double>(i);
    std::vector<const double*> rows;
    for (const auto& r : store) rows.push_back(r.data());
    SCOPED_TRACE(std::string(t->name) + " count " + std::to_string(count));
    std::vector<double> out(count);
    t->sq_diff_bounded(q.data(), rows.data(), count, n, 10.0, out.data());
    for (std::size_t i = 0; i < count; ++i) {
      const double exact = ref_sq_diff(q.data(), rows[i], n);
      EXPECT_GT(out[i], 10.0);
      EXPECT_LT(out[i], exact) << "row " << i << " was not abandoned";
    }
  }
}

TEST_P(KernelPath, BoundedComputesNaNRowsAndNaNBoundsInFull) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 40, count = 12;
  std::vector<double> q(n, 0.0);
  std::vector<std::vector<double>> store(count, std::vector<double>(n, 2.0));
  store[5][0] = kNaN;  // NaN from the start: never over any bound
  std::vector<const double*> rows;
  for (const auto& r : store) rows.push_back(r.data());
  SCOPED_TRACE(t->name);
  std::vector<double> out(count);
  t->sq_diff_bounded(q.data(), rows.data(), count, n, 1.0, out.data());
  EXPECT_SAME(out[5], kNaN);
  t->sq_diff_bounded(q.data(), rows.data(), count, n, kNaN, out.data());
  for (std::size_t i = 0; i < count; ++i) EXPECT_SAME(out[i], ref_sq_diff(q.data(), rows[i], n));
}

// ---------------------------------------------------------------------------
// The kernels over rows of float32: each float widened exactly to double,
// then the double kernel's sums. The reference is the plain loop over the
// widened values.

// A float as the hardware widens it, spelled out: a number exactly; a NaN
// quieted, its sign kept and its 23 payload bits moved to the top of the
// double's.
double widened(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if ((b & 0x7F800000u) != 0x7F800000u || (b & 0x7FFFFFu) == 0) return static_cast<double>(x);
  const std::uint64_t sign = std::uint64_t{b >> 31} << 63;
  return from_bits(sign | 0x7FF8000000000000 | (std::uint64_t{b & 0x7FFFFFu} << 29));
}

TEST(Kernels, FloatNaNsWidenQuietedWithTheirPayload) {
  for (auto [f, d] : kFloatNaNs) {
    EXPECT_SAME(widened(f32_from_bits(f)), from_bits(d)) << std::hex << f;
    volatile float v = f32_from_bits(f);
    EXPECT_SAME(static_cast<double>(v), from_bits(d)) << "this CPU widens " << std::hex << f;
  }
}

std::vector<double> widened(const float* x, std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t j = 0; j < n; ++j) w[j] = widened(x[j]);
  return w;
}

TEST_P(KernelPath, FloatRowKernelsMatchThePlainLoopOverWidenedRows) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  for_each_batch<float>(6, [&](const BasicBatch<float>& b) {
    std::vector<double> want_sq(b.count), want_dot(b.count), want_sq_str(b.count),
        want_dot_str(b.count), want_squares(b.count);
    for (std::size_t i = 0; i < b.count; ++i) {
      const std::vector<double> picked = widened(b.rows[i], b.n), own = widened(b.row(i), b.n);
      want_sq[i] = ref_sq_diff(b.q.data(), picked.data(), b.n);
      want_dot[i] = ref_dot(b.q.data(), picked.data(), b.n);
      want_sq_str[i] = ref_sq_diff(b.q.data(), own.data(), b.n);
      want_dot_str[i] = ref_dot(b.q.data(), own.data(), b.n);
      want_squares[i] = ref_dot(own.data(), own.data(), b.n);
    }
    std::vector<double> out(b.count + 1, -1.0);
    const double sentinel = out[b.count];
    t->sq_diff_f32(b.q.data(), b.rows.data(), b.count, b.n, out.data());
    expect_rows(t->name, out, want_sq);
    t->dot_f32(b.q.data(), b.rows.data(), b.count, b.n, out.data());
    expect_rows(t->name, out, want_dot);
    t->sq_diff_strided_f32(b.q.data(), b.store.data(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_sq_str);
    t->dot_strided_f32(b.q.data(), b.store.data(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_dot_str);
    t->sum_of_squares_strided_f32(b.store.data(), b.stride, b.count, b.n, out.data());
    expect_rows(t->name, out, want_squares);
    EXPECT_SAME(out[b.count], sentinel) << t->name << " wrote past count";
    for (std::size_t i = 0; i < b.count; ++i)
      EXPECT_SAME(sum_of_squares(std::span<const float>(b.row(i), b.n)), want_squares[i]);
    // The bounded kernel: exact within the bound, over it otherwise.
    std::vector<double> bounds = {-kInf, 0.0, 1.0, kInf, kNaN};
    for (std::size_t i = 0; i < b.count; i += 7) bounds.push_back(want_sq[i]);
    for (double bound : bounds) {
      t->sq_diff_bounded_f32(b.q.data(), b.rows.data(), b.count, b.n, bound, out.data());
      for (std::size_t i = 0; i < b.count; ++i) {
        const std::vector<double> picked = widened(b.rows[i], b.n);
        expect_bounded_contract(t->name, b.q.data(), picked.data(), b.n, bound, out[i]);
      }
    }
  });
}

// The block kernels: eight double vectors interleaved against float rows.
TEST_P(KernelPath, FloatRowBlockKernelsMatchThePlainLoop) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  constexpr std::size_t B = kn::kBlockLanes;
  for_each_batch<float>(7, [&](const BasicBatch<float>& b) {
    Values values(b.count * 1000 + b.n);
    std::vector<std::vector<double>> vectors(B);
    std::vector<double> interleaved(b.n * B);
    for (std::size_t l = 0; l < B; ++l) {
      vectors[l] = values.vector(b.n);
      for (std::size_t j = 0; j < b.n; ++j) interleaved[j * B + l] = vectors[l][j];
    }
    std::vector<double> sq(b.count * B + 1, -1.0), dot(sq);
    t->block_sq_diff_f32(interleaved.data(), b.rows.data(), b.count, b.n, sq.data());
    t->block_dot_f32(interleaved.data(), b.rows.data(), b.count, b.n, dot.data());
    for (std::size_t r = 0; r < b.count; ++r) {
      const std::vector<double> x = widened(b.rows[r], b.n);
      for (std::size_t l = 0; l < B; ++l) {
        EXPECT_SAME(sq[r * B + l], ref_sq_diff(vectors[l].data(), x.data(), b.n)) << "row " << r << " lane " << l;
        EXPECT_SAME(dot[r * B + l], ref_dot(vectors[l].data(), x.data(), b.n)) << "row " << r << " lane " << l;
      }
    }
    EXPECT_SAME(sq.back(), -1.0) << "wrote past count * lanes";
    EXPECT_SAME(dot.back(), -1.0) << "wrote past count * lanes";
  });
}

// The query-block kernels over float rows, around every path's tiles, runs
// and component chunks, as for double rows.
TEST_P(KernelPath, FloatRowCrossMatchesThePlainLoopForEveryPair) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  Values values(8);
  FloatValues floats(8);
  expect_cross_for_every_pair<float>(t->name, t->cross_sq_diff_f32, t->cross_dot_f32, values,
                                     [&](std::size_t size) { return floats.vector(size); });
}

// Which NaN a sum over float rows keeps, with the NaNs placed against the
// vector steps (components 0-7 in full steps, 8-10 in the tail).
struct FloatNaNCase {
  const char* name;
  std::vector<std::pair<std::size_t, double>> in_query;
  std::vector<std::pair<std::size_t, std::uint32_t>> in_row;  // (component, float bits)
  std::uint64_t sq_diff, dot;                                  // the sums' bits
};

const std::vector<FloatNaNCase> kFloatNaNCases = {
    {"a payload moved up", {}, {{2, 0x7FC01234}}, 0x7FF8024680000000, 0x7FF8024680000000},
    {"signalling quieted, sign kept", {}, {{5, 0xFF80ABCD}, {6, 0x7FC00000}}, 0xFFF81579A0000000,
     0xFFF81579A0000000},
    {"body before tail", {}, {{7, 0xFFFFFFFF}, {9, 0x7FC01234}}, 0xFFFFFFFFE0000000, 0xFFFFFFFFE0000000},
    {"tail only", {}, {{8, 0x7F800001}, {10, 0xFFC00000}}, 0x7FF8000020000000, 0x7FF8000020000000},
    {"query's over row's in one component", {{3, kPlusP}}, {{3, 0xFF80ABCD}}, bits_of(kPlusP),
     bits_of(kPlusP)},
    {"row's earlier over query's later", {{4, kMinusP}}, {{1, 0x7FC01234}}, 0x7FF8024680000000,
     0x7FF8024680000000},
    {"made NaN before a NaN", {{0, kInf}, {1, -kInf}}, {{2, 0x7FC01234}}, 0x7FF8024680000000,
     bits_of(kMade)},
};

TEST_P(KernelPath, FloatRowKernelsKeepTheFirstNaN) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 11;
  constexpr std::size_t B = kn::kBlockLanes;
  for (const FloatNaNCase& c : kFloatNaNCases) {
    std::vector<double> q(n, 1.0);
    std::vector<float> nan_row(n, 2.0f), plain(n, 3.0f);
    for (auto [j, x] : c.in_query) q[j] = x;
    for (auto [j, x] : c.in_row) nan_row[j] = f32_from_bits(x);
    const std::vector<double> plain_wide = widened(plain.data(), n);
    const double plain_sq = ref_sq_diff(q.data(), plain_wide.data(), n);
    const double plain_dot = ref_dot(q.data(), plain_wide.data(), n);
    std::vector<double> interleaved(n * B);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t l = 0; l < B; ++l) interleaved[j * B + l] = q[j];
    for (std::size_t count : {1, 3, 4, 5, 8, 9, 16, 17, 33}) {
      std::vector<float> store;
      std::vector<const float*> rows;
      for (std::size_t i = 0; i < count; ++i) {
        const std::vector<float>& r = i % 2 == 0 ? nan_row : plain;
        store.insert(store.end(), r.begin(), r.end());
      }
      for (std::size_t i = 0; i < count; ++i) rows.push_back(store.data() + i * n);
      SCOPED_TRACE(std::string(c.name) + " " + t->name + " count " + std::to_string(count));
      std::vector<double> sq(count), sq_str(count), bounded(count), dot(count), dot_str(count);
      t->sq_diff_f32(q.data(), rows.data(), count, n, sq.data());
      t->sq_diff_strided_f32(q.data(), store.data(), n, count, n, sq_str.data());
      t->sq_diff_bounded_f32(q.data(), rows.data(), count, n, 1e300, bounded.data());
      t->dot_f32(q.data(), rows.data(), count, n, dot.data());
      t->dot_strided_f32(q.data(), store.data(), n, count, n, dot_str.data());
      constexpr std::size_t kCopies = 3;
      std::vector<double> queries, sq_cross(kCopies * count), dot_cross(kCopies * count);
      for (std::size_t k = 0; k < kCopies; ++k) queries.insert(queries.end(), q.begin(), q.end());
      t->cross_sq_diff_f32(queries.data(), n, kCopies, store.data(), n, count, n, sq_cross.data());
      t->cross_dot_f32(queries.data(), n, kCopies, store.data(), n, count, n, dot_cross.data());
      std::vector<double> sq_block(count * B), dot_block(count * B);
      t->block_sq_diff_f32(interleaved.data(), rows.data(), count, n, sq_block.data());
      t->block_dot_f32(interleaved.data(), rows.data(), count, n, dot_block.data());
      for (std::size_t i = 0; i < count; ++i) {
        const bool nan_lane = i % 2 == 0;
        const double want_sq = nan_lane ? from_bits(c.sq_diff) : plain_sq;
        const double want_dot = nan_lane ? from_bits(c.dot) : plain_dot;
        for (double x : {sq[i], sq_str[i], bounded[i]}) EXPECT_SAME(x, want_sq);
        for (double x : {dot[i], dot_str[i]}) EXPECT_SAME(x, want_dot);
        for (std::size_t k = 0; k < kCopies; ++k) {
          EXPECT_SAME(sq_cross[k * count + i], want_sq);
          EXPECT_SAME(dot_cross[k * count + i], want_dot);
        }
        for (std::size_t l = 0; l < B; ++l) {
          EXPECT_SAME(sq_block[i * B + l], want_sq);
          EXPECT_SAME(dot_block[i * B + l], want_dot);
        }
      }
    }
  }
}

// A float's sum of squares keeps its row's first NaN, widened.
TEST_P(KernelPath, FloatRowSumOfSquaresKeepsTheFirstNaN) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 11;
  for (std::size_t first = 0; first < n; ++first) {
    for (std::size_t second = first + 1; second <= n; ++second) {
      std::vector<float> row(n, 0.5f);
      row[first] = f32_from_bits(0xFF80ABCD);
      if (second < n) row[second] = f32_from_bits(0x7FC01234);
      for (std::size_t count : {1, 5, 8, 17}) {
        std::vector<float> store;
        for (std::size_t i = 0; i < count; ++i) store.insert(store.end(), row.begin(), row.end());
        SCOPED_TRACE(std::string(t->name) + " NaNs at " + std::to_string(first) + ", " +
                     std::to_string(second) + " count " + std::to_string(count));
        std::vector<double> out(count);
        t->sum_of_squares_strided_f32(store.data(), n, count, n, out.data());
        for (double x : out) EXPECT_SAME(x, from_bits(0xFFF81579A0000000));
      }
      EXPECT_SAME(sum_of_squares(std::span<const float>(row)), from_bits(0xFFF81579A0000000));
    }
  }
}

// Each product and square is rounded before it is added, over float rows
// too: the double query carries the inexact values.
TEST_P(KernelPath, FloatRowKernelsRoundEachProductBeforeAdding) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  // dot: -1 * 1 + q1 * x1, where q1 * x1 is inexact in double.
  const double q1 = 1 + 0x1p-30 + 0x1p-52;
  const float x1 = 1 + 0x1p-23f;
  const double dot_sum = (q1 * static_cast<double>(x1)) - 1.0;
  ASSERT_NE(std::fma(q1, static_cast<double>(x1), -1.0), dot_sum);
  for (std::size_t n : {2, 5, 8, 11}) {
    for (std::size_t count : {1, 4, 16, 19}) {
      std::vector<double> sq_q(n, 0.0), dot_q(n, 0.0);
      std::vector<float> sq_row(n, 0.0f), dot_row(n, 0.0f);
      sq_q[1] = kFmaSquare;  // (0 - 1)^2 + (kFmaSquare - 0)^2
      sq_row[0] = 1.0f;
      dot_q[0] = -1.0, dot_q[1] = q1;
      dot_row[0] = 1.0f, dot_row[1] = x1;
      std::vector<float> sq_store, dot_store;
      for (std::size_t i = 0; i < count; ++i) {
        sq_store.insert(sq_store.end(), sq_row.begin(), sq_row.end());
        dot_store.insert(dot_store.end(), dot_row.begin(), dot_row.end());
      }
      std::vector<const float*> sq_rows(count, sq_row.data()), dot_rows(count, dot_row.data());
      std::vector<double> sq_inter(n * kn::kBlockLanes), dot_inter(n * kn::kBlockLanes);
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t l = 0; l < kn::kBlockLanes; ++l)
          sq_inter[j * kn::kBlockLanes + l] = sq_q[j], dot_inter[j * kn::kBlockLanes + l] = dot_q[j];
      SCOPED_TRACE(std::string(t->name) + " n " + std::to_string(n) + " count " + std::to_string(count));
      std::vector<double> out(count), block_out(count * kn::kBlockLanes);
      t->sq_diff_f32(sq_q.data(), sq_rows.data(), count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->sq_diff_strided_f32(sq_q.data(), sq_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->sq_diff_bounded_f32(sq_q.data(), sq_rows.data(), count, n, kInf, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->cross_sq_diff_f32(sq_q.data(), 0, 1, sq_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, kFmaSquareSum);
      t->block_sq_diff_f32(sq_inter.data(), sq_rows.data(), count, n, block_out.data());
      for (double x : block_out) EXPECT_SAME(x, kFmaSquareSum);
      t->dot_f32(dot_q.data(), dot_rows.data(), count, n, out.data());
      for (double x : out) EXPECT_SAME(x, dot_sum);
      t->dot_strided_f32(dot_q.data(), dot_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, dot_sum);
      t->cross_dot_f32(dot_q.data(), 0, 1, dot_store.data(), n, count, n, out.data());
      for (double x : out) EXPECT_SAME(x, dot_sum);
      t->block_dot_f32(dot_inter.data(), dot_rows.data(), count, n, block_out.data());
      for (double x : block_out) EXPECT_SAME(x, dot_sum);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPath, ::testing::ValuesIn(kelpra::test::kernel_path_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
