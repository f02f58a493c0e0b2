// The float32 screen of the exact scan: the kernel's mask on every path, the
// bounds (a pair whose exact sum is exactly at the kept set's limit is never
// skipped, on data chosen to make the float32 rounding hurt), and the scan
// itself against the literal search on data where screening is hard.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "flat/exact_scan.hpp"
#include "flat/screen_bound.hpp"
#include "metrics/kernels.hpp"
#include "metrics/metrics.hpp"
#include "test_support.hpp"

namespace kelpra {
namespace {

namespace kn = metrics::kernels;
using metrics::Metric;
constexpr std::size_t kL = kn::kScreenLanes;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class ScreenPath : public ::testing::TestWithParam<std::string> {};

// Queries (groups of kL) transposed as the kernel reads them.
std::vector<float> transpose(const std::vector<std::vector<float>>& queries, std::size_t n) {
  const std::size_t groups = (queries.size() + kL - 1) / kL;
  std::vector<float> qt(groups * n * kL, 0.0f);
  for (std::size_t i = 0; i < queries.size(); ++i)
    for (std::size_t j = 0; j < n; ++j) qt[((i / kL) * n + j) * kL + i % kL] = queries[i][j];
  return qt;
}

// Each pair's limit sits three error bounds above or below its value h
// (computed in double from the same floats), so the bit each pair must get
// is known, whatever order and rounding the path's float32 dot uses.
TEST_P(ScreenPath, MaskSaysWhichPairsAreNotAboveTheirLimits) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  std::mt19937_64 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t n : {1, 5, 16, 128, 131}) {
    for (std::size_t queries : {1, 16, 17, 40}) {
      for (std::size_t count : {1, 6, 13, 25}) {
        SCOPED_TRACE(std::string(t->name) + " n " + std::to_string(n) + " queries " + std::to_string(queries) +
                     " rows " + std::to_string(count));
        std::vector<std::vector<float>> q(queries, std::vector<float>(n));
        for (auto& v : q)
          for (float& x : v) x = normal(gen);
        const std::size_t stride = n + 3;  // rows not packed
        std::vector<float> rows(count * stride, 7.0f), half(count);
        for (std::size_t r = 0; r < count; ++r) {
          for (std::size_t j = 0; j < n; ++j) rows[r * stride + j] = normal(gen);
          half[r] = normal(gen) * 10.0f;
        }
        const std::size_t groups = (queries + kL - 1) / kL;
        std::vector<float> limits(groups * kL, 0.0f);
        std::vector<std::uint8_t> want(count * groups * kL, 0);
        // One limit per query, fitted to row (query % count) and checked
        // against every row with a three-bound gap or skipped when too close.
        for (std::size_t i = 0; i < queries; ++i) {
          const std::size_t r = i % count;
          double dot = 0.0, mag = std::fabs(half[r]);
          for (std::size_t j = 0; j < n; ++j) {
            dot += static_cast<double>(q[i][j]) * rows[r * stride + j];
            mag += std::fabs(static_cast<double>(q[i][j]) * rows[r * stride + j]);
          }
          const double tol = 3.0 * (n + 2) * 0x1p-24 * mag + 1e-30;
          limits[i] = static_cast<float>(half[r] - dot + ((i / count) % 2 == 0 ? tol : -tol));
        }
        const std::vector<float> qt = transpose(q, n);
        std::vector<std::uint16_t> masks(count * groups, 0xABCD);
        t->screen(qt.data(), groups, rows.data(), stride, count, n, half.data(), limits.data(), masks.data());
        for (std::size_t r = 0; r < count; ++r)
          for (std::size_t i = 0; i < groups * kL; ++i) {
            const bool bit = (masks[(i / kL) * count + r] >> (i % kL)) & 1;
            if (i >= queries) continue;  // padding lanes: any bit
            double dot = 0.0, mag = std::fabs(half[r]);
            for (std::size_t j = 0; j < n; ++j) {
              dot += static_cast<double>(q[i][j]) * rows[r * stride + j];
              mag += std::fabs(static_cast<double>(q[i][j]) * rows[r * stride + j]);
            }
            const double h = half[r] - dot, tol = 1.5 * (n + 2) * 0x1p-24 * mag + 1e-30;
            if (h > limits[i] + tol) {
              EXPECT_FALSE(bit) << "row " << r << " query " << i << " passed";
            }
            if (h < limits[i] - tol) {
              EXPECT_TRUE(bit) << "row " << r << " query " << i << " was screened out";
            }
          }
      }
    }
  }
}

TEST_P(ScreenPath, NaNsAndInfiniteLimitsAlwaysPass) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  const std::size_t n = 4, count = 3;
  std::vector<std::vector<float>> q(kL, std::vector<float>(n, 1.0f));
  q[1][2] = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  const std::vector<float> rows = {1, 1, 1, 1, 2, 2, finf, 2, 0, 0, 0, 0};
  const std::vector<float> half = {0.0f, 0.0f, -finf};  // row 2: never skipped
  std::vector<float> limits(kL, -1e30f);
  limits[3] = finf;
  const std::vector<float> qt = transpose(q, n);
  std::uint16_t masks[count];
  t->screen(qt.data(), 1, rows.data(), n, count, n, half.data(), limits.data(), masks);
  // Row 0: only the NaN query and the infinite limit pass; row 1 has an
  // infinite component (h NaN or -inf: passes for every query); row 2's
  // half is -inf.
  EXPECT_EQ(masks[0], (1u << 1) | (1u << 3));
  EXPECT_EQ(masks[1], 0xFFFFu);
  EXPECT_EQ(masks[2], 0xFFFFu);
}

// Pairs whose float32 rounding matters: large common offsets, tiny and
// subnormal values, mixed magnitudes, exact ties, values near the largest
// screened size.
struct Kind {
  const char* name;
  std::function<double(std::mt19937_64&, std::size_t)> value;
};

std::vector<Kind> kinds() {
  return {
      {"gaussian", [](std::mt19937_64& g, std::size_t) { return std::normal_distribution<double>(0, 1)(g); }},
      {"offset 1e6",
       [](std::mt19937_64& g, std::size_t) { return 1e6 + std::normal_distribution<double>(0, 1e-3)(g); }},
      {"tiny", [](std::mt19937_64& g, std::size_t) { return 1e-41 * std::normal_distribution<double>(0, 1)(g); }},
      {"subnormal doubles",
       [](std::mt19937_64& g, std::size_t) { return 1e-310 * std::normal_distribution<double>(0, 1)(g); }},
      {"mixed", [](std::mt19937_64& g, std::size_t j) {
         return std::ldexp(std::normal_distribution<double>(0, 1)(g), static_cast<int>(j % 60) - 30);
       }},
      {"small integers", [](std::mt19937_64& g, std::size_t) {
         return static_cast<double>(std::uniform_int_distribution<int>(-2, 2)(g));
       }},
      {"near 2^37", [](std::mt19937_64& g, std::size_t) {
         return std::ldexp(1.0, 37) * std::uniform_real_distribution<double>(-1, 1)(g);
       }},
  };
}

// The kept set rejects a euclidean sum only above its sum limit, and an
// inner product s only when -s is above its key limit: with the limit at the
// pair's own exact sum, the screen must let the pair through.
TEST_P(ScreenPath, APairAtItsOwnLimitIsNeverScreenedOut) {
  KELPRA_TABLE_OR_SKIP(t, GetParam());
  std::mt19937_64 gen(3);
  std::size_t screened_out_below = 0, tried_below = 0;
  for (const Kind& kind : kinds()) {
    for (std::size_t n : {1, 3, 64, 128, 300}) {
      for (Metric metric : {Metric::Euclidean, Metric::Dot}) {
        SCOPED_TRACE(std::string(t->name) + " " + kind.name + " n " + std::to_string(n) +
                     (metric == Metric::Euclidean ? " euclidean" : " inner product"));
        const std::size_t queries = kL, count = 24;
        std::vector<double> qd(queries * n), rd(count * n);
        for (std::size_t i = 0; i < qd.size(); ++i) qd[i] = kind.value(gen, i % n);
        for (std::size_t i = 0; i < rd.size(); ++i) rd[i] = kind.value(gen, i % n);
        // Some rows equal a query, some a query with one component nudged.
        for (std::size_t j = 0; j < n; ++j) {
          rd[j] = qd[j];
          rd[n + j] = qd[n + j];
        }
        rd[n] = std::nextafter(rd[n], kInf);
        std::vector<std::vector<float>> q32(queries, std::vector<float>(n));
        std::vector<double> q_squares(queries);
        for (std::size_t i = 0; i < queries; ++i) {
          for (std::size_t j = 0; j < n; ++j) q32[i][j] = static_cast<float>(qd[i * n + j]);
          q_squares[i] = metrics::sum_of_squares({qd.data() + i * n, n});
        }
        std::vector<float> r32(rd.begin(), rd.end()), half(count);
        std::vector<double> r_squares(count);
        double max_squares = 0.0;
        for (std::size_t r = 0; r < count; ++r) {
          r_squares[r] = metrics::sum_of_squares({rd.data() + r * n, n});
          half[r] = index::screen::row_half(metric, r_squares[r]);
          max_squares = std::max(max_squares, r_squares[r]);
        }
        const std::vector<float> qt = transpose(q32, n);
        for (std::size_t r = 0; r < count; ++r) {
          std::vector<float> limits(kL), below(kL);
          for (std::size_t i = 0; i < queries; ++i) {
            const double* a = qd.data() + i * n;
            const double* b = rd.data() + r * n;
            double exact;
            if (metric == Metric::Euclidean)
              kn::scalar().sq_diff(a, &b, 1, n, &exact);
            else
              kn::scalar().dot(a, &b, 1, n, &exact);
            const double bound = metric == Metric::Euclidean ? exact : -exact;
            limits[i] = index::screen::query_limit(metric, bound, q_squares[i], max_squares, n);
            // Half the sum, or a key lower by half its size: the kept set rejects the pair.
            const double lower = metric == Metric::Euclidean ? exact * 0.5 : -exact - 0.5 * std::fabs(exact);
            below[i] = index::screen::query_limit(metric, lower, q_squares[i], max_squares, n);
          }
          std::uint16_t mask = 0, mask_below = 0;
          t->screen(qt.data(), 1, r32.data() + r * n, n, 1, n, half.data() + r, limits.data(), &mask);
          EXPECT_EQ(mask, 0xFFFFu) << "row " << r << ": a pair at its own limit was screened out";
          t->screen(qt.data(), 1, r32.data() + r * n, n, 1, n, half.data() + r, below.data(), &mask_below);
          if (std::string(kind.name) == "gaussian" && n >= 64) {
            tried_below += kL;
            screened_out_below += kL - static_cast<std::size_t>(std::popcount(mask_below));
          }
        }
      }
    }
  }
  // The screen is worth its cost: far below their limits, gaussian pairs are skipped.
  EXPECT_GT(screened_out_below, tried_below * 9 / 10);
}

TEST(ScreenBound, QueriesAndRowsOutOfRangeAreNeverScreened) {
  for (Metric metric : {Metric::Euclidean, Metric::Dot}) {
    for (double squares : {kNaN, kInf, 0x1p81})
      EXPECT_EQ(index::screen::row_half(metric, squares), -std::numeric_limits<float>::infinity());
    for (double squares : {kNaN, kInf, 0x1p81})
      EXPECT_EQ(index::screen::query_limit(metric, 1.0, squares, 1.0, 8), std::numeric_limits<float>::infinity());
    // Nothing kept yet, or too many components for the float32 bound.
    EXPECT_EQ(index::screen::query_limit(metric, kInf, 1.0, 1.0, 8), std::numeric_limits<float>::infinity());
    EXPECT_EQ(index::screen::query_limit(metric, 1.0, 1.0, 1.0, index::screen::kMaxDim + 1),
              std::numeric_limits<float>::infinity());
  }
  EXPECT_FALSE(index::screen::screened(Metric::Cosine, 8));
}

using test::literal;

struct ScanData {
  const char* name;
  std::size_t rows, dim, k;
  double scale;     ///< of the gaussian values
  double offset;    ///< added to every row and query value
  std::size_t dups; ///< rows that repeat earlier rows (exact ties)
};

class ScreenedScan : public ::testing::TestWithParam<std::tuple<ScanData, Metric, bool>> {};

// Mixed in every batch: a NaN query, an infinite one, one too large to
// screen; some rows too large to screen; repeated rows (ties broken by id);
// deleted rows.
TEST_P(ScreenedScan, EqualsTheLiteralSearch) {
  const auto [data, metric, floats] = GetParam();
  const std::size_t n = data.rows, dim = data.dim, queries = 40, k = data.k;
  std::mt19937_64 gen(17);
  std::normal_distribution<double> normal(0.0, data.scale);
  auto value = [&] {
    const double v = data.offset + normal(gen);
    return floats ? static_cast<double>(static_cast<float>(v)) : v;
  };
  std::vector<double> rows(n * dim);
  for (double& x : rows) x = value();
  for (std::size_t d = 0; d < data.dups && d + 1 < n; ++d) {
    const std::size_t from = gen() % n, to = gen() % n;
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(from * dim), dim,
                rows.begin() + static_cast<std::ptrdiff_t>(to * dim));
  }
  if (n > 40) std::fill_n(rows.begin() + 37 * static_cast<std::ptrdiff_t>(dim), dim, 0x1p83);
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = (i * 7919) % 100'003;
  std::vector<double> q(queries * dim);
  for (double& x : q) x = value();
  // Queries near rows: many pairs close to the kept sets' limits.
  for (std::size_t i = 0; i < queries / 2; ++i)
    for (std::size_t j = 0; j < dim; ++j) q[i * dim + j] = rows[((i * 31) % n) * dim + j];
  q[3 * dim] = kNaN;
  q[5 * dim + 1] = kInf;
  q[7 * dim] = 1e30;
  const std::vector<float> narrow(rows.begin(), rows.end());
  index::RowsView view{rows.data(), dim, metric, nullptr, ids.data(), n};
  if (floats) {
    view.vectors = nullptr;
    view.vectors32 = narrow.data();
  }
  std::vector<std::uint64_t> bits((n + 63) / 64, ~std::uint64_t{0});
  std::vector<bool> live(n, true), all(n, true);
  for (std::size_t r = 0; r < n; r += 7) {
    bits[r / 64] &= ~(std::uint64_t{1} << (r % 64));
    live[r] = false;
  }
  for (const bool deleted : {false, true}) {
    for (std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(data.name) + (deleted ? " deleted rows" : "") + " threads " + std::to_string(threads));
      std::vector<std::int64_t> out_ids(queries * k);
      std::vector<double> out_dist(queries * k);
      StopFlag stop{false};
      index::RowChoice choice;
      if (deleted) choice.bits = bits;
      ASSERT_EQ(index::exact_search(view, choice, {q.data(), queries}, {out_ids.data(), out_dist.data(), k}, threads,
                                    stop),
                ParallelEnd::Done);
      for (std::size_t i = 0; i < queries; ++i) {
        const auto want = literal(metric, rows, ids, deleted ? live : all, q.data() + i * dim, dim, k);
        for (std::size_t j = 0; j < k; ++j) {
          const std::int64_t want_id = j < want.size() ? static_cast<std::int64_t>(want[j].second) : -1;
          const double want_d = j < want.size() ? want[j].first : kInf;
          ASSERT_EQ(out_ids[i * k + j], want_id) << "query " << i << " rank " << j;
          const double got = out_dist[i * k + j];
          ASSERT_TRUE(std::isnan(want_d) ? std::isnan(got)
                                         : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want_d))
              << "query " << i << " rank " << j << ": " << got << " for " << want_d;
        }
      }
    }
  }
}

const ScanData kScanData[] = {
    {"gaussian 128", 6000, 128, 10, 1.0, 0.0, 300},
    {"offset rows", 3000, 24, 5, 1e-3, 1e6, 100},
    {"tiny values", 3000, 16, 5, 1e-41, 0.0, 100},
    {"k above the rows", 30, 8, 50, 1.0, 0.0, 5},
    {"one component", 5000, 1, 7, 1.0, 0.0, 1000},
};

INSTANTIATE_TEST_SUITE_P(DataMetricsRows, ScreenedScan,
                         ::testing::Combine(::testing::ValuesIn(kScanData),
                                            ::testing::Values(Metric::Euclidean, Metric::Dot),
                                            ::testing::Bool()));

INSTANTIATE_TEST_SUITE_P(Paths, ScreenPath, ::testing::ValuesIn(test::kernel_path_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace kelpra
