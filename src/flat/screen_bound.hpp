// The bounds of the exact scans' float32 screening test: which (query, row)
// pairs may be skipped without computing their exact float64 sum, because
// that sum provably cannot enter the query's kept set.
//
// The kernel (kernels::ScreenFn) computes, per pair, h = fl32(half(x) - d)
// where d is a float32 dot of q^ = fl32(q) and x^ = fl32(x) (any order,
// fused or not), and the pair is skipped only when h > limit(q). The exact
// sum S is the table's sequential float64 sum over the unrounded values.
// With n <= kMaxDim components, every |component| <= 2^40 (so Q~, X~ <=
// 2^80: the computed float64 sums of squares of q and x, as the exact
// kernels compute them), u = 2^-23 (twice float32's unit roundoff, so that
// the bounds hold under any rounding direction) and Z = Q~ + Xm (Xm at least
// every screened row's X~):
//   ||q - q^|| <= u ||q|| + 2^-118, the same for x (each conversion within
//     u |value| or, flushed or subnormal, 2^-125);
//   |d - q^.x^| <= gamma_n ||q^|| ||x^|| + 2^-100, gamma_n = 1.001 n u/2,
//     for any order of the float32 dot (the classic bound), and
//     ||q^|| ||x^|| <= 1.001 Z / 2;
//   ||x^||^2 >= X~ (1 - 2^-20) - 2^-76 >= 2 half(x), the same for q^;
//   |h - (half - d)| <= u |half - d| <= 1.001 u Z;
// Euclidean: S is a sum of rounded non-negative terms, so
//   S >= (1 - (n + 2) 2^-53) ||q - x||^2 - n 2^-1021, and S > L when
//   ||q - x||^2 > L1 = (L + 2^-1000)(1 + 2^-38). By the triangle inequality
//   ||q - x|| >= ||q^ - x^|| - eq - ex, and ||q^ - x^||^2 = ||q^||^2 +
//   ||x^||^2 - 2 q^.x^ >= Q~(1 - 2^-20) - 2^-76 + 2 (h - 1.001 u Z) -
//   gamma_n Z - 2^-99, so h > T with
//     T = ((sqrt(L1) + eq + ex)^2 - Q~(1 - 2^-20) + c Z + 2^-75) / 2,
//     c = 1.25 (n + 3) u >= 2.002 u + 1.001 gamma_n,
//   proves S > L: the kept set (whose sums above L cannot enter) would
//   reject the pair anyway.
// Inner product: half = 0, so h = -d exactly, and S <= q.x + 2^-40 ||q|| ||x||
//   <= d + c Z / 2 + 2^-72; the kept set rejects S < -K (K its key limit),
//   which h > T = K + c Z / 2 + 2^-70 proves.
// Each T is computed in float64 with a relative slack of 2^-40 of its terms
// (the float64 rounding of its own computation), then rounded up to
// float32. A query or row outside the ranges above is never skipped: its
// limit is +inf, or its half is -inf (h is then -inf or NaN, never above).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "metrics/metrics.hpp"

namespace kelpra::index::screen {

// Rows longer than this are never screened (the float32 bound loosens with n).
inline constexpr std::size_t kMaxDim = 4096;
// The largest sum of squares of a screened query or row.
inline constexpr double kMaxSquares = 0x1p80;

// Whether a vector with this (computed) sum of squares may be screened: false
// for NaN and infinities too.
inline bool usable(double squares) noexcept { return squares <= kMaxSquares; }

// Whether the metric is screened.
inline bool screened(metrics::Metric metric, std::size_t n) noexcept {
  return metric != metrics::Metric::Cosine && n >= 1 && n <= kMaxDim;
}

// The largest float not above x, and the least not below it.
inline float down(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
inline float up(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// A row's half for the kernel: a float32 lower bound of ||x^||^2 / 2 under
// euclidean, 0 under inner product; -inf for a row that is never skipped.
inline float row_half(metrics::Metric metric, double squares) noexcept {
  if (!usable(squares)) return -std::numeric_limits<float>::infinity();
  if (metric != metrics::Metric::Euclidean) return 0.0f;
  return down((squares * (1.0 - 0x1p-20) - 0x1p-76) / 2.0);
}

// A query's limit for the kernel. `bound`: under euclidean the kept set's
// sum limit (a sum above it cannot enter), under inner product its key
// limit (a key -S above it cannot enter); +inf while everything may enter.
// q_squares: the query's sum of squares; max_squares: at least every
// screened row's.
inline float query_limit(metrics::Metric metric, double bound, double q_squares, double max_squares,
                         std::size_t n) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (!usable(q_squares) || !(bound < kInf) || !screened(metric, n)) return std::numeric_limits<float>::infinity();
  constexpr double u = 0x1p-23;
  const double c = 1.25 * (static_cast<double>(n) + 3.0) * u;
  const double z = q_squares + max_squares;
  double t;
  if (metric == metrics::Metric::Euclidean) {
    const double l1 = (bound + 0x1p-1000) * (1.0 + 0x1p-38);
    const double r = std::sqrt(l1) + 1.0001 * u * (std::sqrt(q_squares) + std::sqrt(max_squares)) + 0x1p-117;
    const double rr = r * r;
    t = (rr - q_squares * (1.0 - 0x1p-20) + c * z + 0x1p-75) / 2.0;
    t += 0x1p-40 * (rr + q_squares + z);
  } else {
    t = bound + c * z / 2.0 + 0x1p-70;
    t += 0x1p-40 * (std::fabs(bound) + z);
  }
  return t != t ? std::numeric_limits<float>::infinity() : up(t);
}

}  // namespace kelpra::index::screen
