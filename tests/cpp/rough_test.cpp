// Rough squared differences and the limit that lets a walk turn a row away
// by them (metrics/rough.hpp): each path's rough sums within their error
// bound, and the limit never above a row's rough sum when the row's exact
// sum is at or below the bound, on data chosen to make the rounding hurt,
// while rows well above the bound are turned away.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metrics/kernels.hpp"
#include "metrics/metrics.hpp"
#include "metrics/rough.hpp"
#include "test_support.hpp"

namespace kelpra {
namespace {

namespace kn = metrics::kernels;
namespace rough = metrics::rough;

constexpr double kInfD = std::numeric_limits<double>::infinity();

class RoughPath : public ::testing::TestWithParam<std::string> {};

// The sum of (q[j] - x[j])^2 with every term and addition in long double:
// what a rough sum approximates, within far less than its own error.
template <class E>
long double reference(const E* q, const E* x, std::size_t n) {
  long double s = 0.0L;
  for (std::size_t j = 0; j < n; ++j) {
    const long double d = static_cast<long double>(q[j]) - static_cast<long double>(x[j]);
    s += d * d;
  }
  return s;
}

template <class E>
void rough_sums(const kn::Table* t, const E* q, const E* const* rows, std::size_t count, std::size_t n, E* out) {
  if constexpr (sizeof(E) == sizeof(float))
    t->rough_sq_diff_f32(q, rows, count, n, out);
  else
    t->rough_sq_diff(q, rows, count, n, out);
}

// Lengths around each path's vector widths and their tails, rows scattered.
template <class E>
void expect_within_bound(const kn::Table* t, double unit) {
  std::mt19937_64 gen(3);
  std::normal_distribution<E> normal(0, 1);
  for (std::size_t n : {1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 100, 128, 131}) {
    for (std::size_t count : {1, 2, 9, 17}) {
      SCOPED_TRACE(std::string(t->name) + " n " + std::to_string(n) + " rows " + std::to_string(count));
      std::vector<E> q(n), store(count * (n + 5));
      for (E& v : q) v = normal(gen) * 3;
      for (E& v : store) v = normal(gen);
      std::vector<const E*> rows(count);
      for (std::size_t i = 0; i < count; ++i) rows[i] = store.data() + ((i * 7) % count) * (n + 5);
      std::vector<E> out(count + 1, static_cast<E>(-1));
      rough_sums(t, q.data(), rows.data(), count, n, out.data());
      EXPECT_EQ(out[count], static_cast<E>(-1)) << "written past count";
      const double g = 1.01 * (static_cast<double>(n) + 2.0) * unit;
      for (std::size_t i = 0; i < count; ++i) {
        const long double want = reference(q.data(), rows[i], n);
        EXPECT_LE(std::fabs(static_cast<long double>(out[i]) - want), g * want + 1e-30L) << "row " << i;
      }
    }
  }
}

TEST_P(RoughPath, SumsAreWithinTheirErrorBound) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  expect_within_bound<double>(t, 0x1p-53);
  expect_within_bound<float>(t, 0x1p-24);
}

// A query near each float32 row, off the float grid by up to half a float
// step (so that its float32 copy is as far from it as rounding allows), with
// a large common offset (so that the copy error is large next to the sums).
struct Case {
  std::vector<double> q;
  std::vector<float> store;  // count rows of n
};
Case near_rows(std::mt19937_64& gen, std::size_t n, std::size_t count, double offset, double spread) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> half(-0.5, 0.5);
  Case c{std::vector<double>(n), std::vector<float>(n * count)};
  for (std::size_t j = 0; j < n; ++j) {
    const float base = static_cast<float>(offset + normal(gen));
    const float next = std::nextafter(base, std::numeric_limits<float>::infinity());
    c.q[j] = static_cast<double>(base) + half(gen) * (static_cast<double>(next) - static_cast<double>(base));
    for (std::size_t r = 0; r < count; ++r)
      c.store[r * n + j] = static_cast<float>(c.q[j] + spread * normal(gen) * static_cast<double>(r + 1) / count);
  }
  return c;
}

// The exact sums are the float64 kernels' (any table: the same bits); a
// row whose exact sum is the bound itself, or just below it, must keep its
// rough sum at or under the limit, and one at twice the bound must
// be over it.
TEST_P(RoughPath, ARowAtTheBoundIsNeverTurnedAwayAndOneFarAboveIs) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  std::mt19937_64 gen(17);
  for (std::size_t n : {1, 16, 128, 131, 1000}) {
    for (double offset : {0.0, 1e3, 1e6}) {
      for (double spread : {1e-3, 1.0, 1e2}) {
        SCOPED_TRACE(std::string(t->name) + " n " + std::to_string(n) + " offset " + std::to_string(offset) +
                     " spread " + std::to_string(spread));
        constexpr std::size_t count = 12;
        const Case c = near_rows(gen, n, count, offset, spread);
        std::vector<const float*> rows32(count);
        std::vector<std::vector<double>> widened(count, std::vector<double>(n));
        std::vector<const double*> rows64(count);
        for (std::size_t r = 0; r < count; ++r) {
          rows32[r] = c.store.data() + r * n;
          for (std::size_t j = 0; j < n; ++j) widened[r][j] = rows32[r][j];
          rows64[r] = widened[r].data();
        }
        std::vector<double> exact(count), rough64(count);
        metrics::batch_sq_diff(c.q.data(), rows32.data(), count, n, exact.data());
        t->rough_sq_diff(c.q.data(), rows64.data(), count, n, rough64.data());
        const double squares = metrics::sum_of_squares({c.q.data(), n});
        ASSERT_TRUE(rough::copyable(squares));
        std::vector<float> copy(n), rough32(count);
        for (std::size_t j = 0; j < n; ++j) copy[j] = static_cast<float>(c.q[j]);
        t->rough_sq_diff_f32(copy.data(), rows32.data(), count, n, rough32.data());
        const double err = rough::copy_error(squares);
        for (std::size_t r = 0; r < count; ++r) {
          const double s = exact[r];
          for (double bound : {s, std::nextafter(s, kInfD)}) {
            EXPECT_FALSE(rough32[r] > rough::limit_f32(bound, err, n)) << "float32 row " << r << " at " << bound;
            EXPECT_FALSE(rough64[r] > rough::limit_f64(bound, n)) << "float64 row " << r << " at " << bound;
          }
          // Far above: turned away, the float32 sum too unless the copy
          // error is not small next to the distance (tiny spreads around
          // large offsets).
          const double below = s / 2.0;
          EXPECT_TRUE(rough64[r] > rough::limit_f64(below, n)) << "float64 row " << r;
          if (err * err * 64.0 < below) {
            EXPECT_TRUE(rough32[r] > rough::limit_f32(below, err, n)) << "float32 row " << r;
          }
        }
      }
    }
  }
}

TEST(RoughLimit, NothingIsTurnedAwayWithoutAFiniteBoundOrForHugeQueries) {
  for (double bound : {kInfD, std::numeric_limits<double>::quiet_NaN(), -1.0, 0x1p1001}) {
    EXPECT_EQ(rough::limit_f64(bound, 128), kInfD) << bound;
    EXPECT_EQ(rough::limit_f32(bound, 0.0, 128), std::numeric_limits<float>::infinity()) << bound;
  }
  EXPECT_EQ(rough::limit_f64(1.0, rough::kMaxDim + 1), kInfD);
  EXPECT_EQ(rough::limit_f32(0x1p125, 0.0, 16), std::numeric_limits<float>::infinity());  // beyond 2^120
  EXPECT_FALSE(rough::copyable(0x1p201));
  EXPECT_FALSE(rough::copyable(kInfD));
  EXPECT_FALSE(rough::copyable(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(rough::copyable(1e50));
  // A zero bound still leaves room for the rounding of a zero distance.
  EXPECT_GT(rough::limit_f32(0.0, 0.0, 128), 0.0f);
  EXPECT_GT(rough::limit_f64(0.0, 128), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RoughPath, ::testing::ValuesIn(test::kernel_path_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelpra
