// When a rough squared difference (rough_sq_diff, metrics.hpp) proves that
// the exact one is above a bound, so that a search may turn a row away
// without computing its exact sum: the exact sum then exceeds the bound, and
// the pair order ranks the row above it whatever its exact bits.
//
// S: the exact sum of a query q (float64) and a row x (float64, or float32
// widened): the sequential float64 sum of the rounded squares of the
// rounded differences. D: a rough sum in the rows' precision, its unit
// roundoff u (2^-53 for float64, 2^-24 for float32) and e the error of one
// operation in the subnormal range (2^-1074, 2^-149), over p = q itself
// (float64 rows) or p = q^, q's components rounded to float32 (float32
// rows, which are exact in float32). With n <= kMaxDim components:
//  - S >= (1 - (n + 2) 2^-53) ||q - x||^2 - n 2^-1075 (each term is one
//    rounded difference and one rounded square, then n - 1 additions of
//    non-negative values, the subnormal range adding at most half an e
//    per square), so S > L whenever ||q - x||^2 > L1 = (L + 2^-1000)
//    (1 + 2^-38);
//  - D <= (1 + g) ||p - x||^2 + n e with g = 1.01 (n + 2) u, for any order
//    of the additions, fused or not (each term passes one subtraction, one
//    product and at most n - 1 additions); a D that overflowed to inf had
//    an exact partial value beyond the largest finite one, far above every
//    limit made here (at most 2^120);
//  - ||q - x|| >= ||p - x|| - c, with c = 0 for float64 rows and
//    c = 2^-23 ||q|| + 2^-140 >= ||q - q^|| for float32 rows (each
//    component within 2^-24 of its value, or 2^-150 when subnormal).
// So D > T = (1 + g)(sqrt(L1) + c)^2 + 2 n e gives ||p - x|| > sqrt(L1) +
// c, hence ||q - x||^2 > L1 and S > L. T is computed in float64 with a
// relative slack of 2^-44 for its own roundings, and for float32 rows
// rounded up to a float. A row whose D is NaN is never turned away.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace kelpra::metrics::rough {

// Rows longer than this are never turned away by a rough sum.
inline constexpr std::size_t kMaxDim = 4096;

// Whether a query whose float64 sum of squares is `squares` may be compared
// with float32 rows through its float32 copy: every component then rounds
// to a finite float (false for NaN and infinities too).
inline bool copyable(double squares) noexcept { return squares <= 0x1p200; }

// The c above for such a query: a bound on ||q - q^||.
inline double copy_error(double squares) noexcept { return std::sqrt(squares) * 0x1p-23 + 0x1p-140; }

// T for rows of unit roundoff u and subnormal error e; +inf when none holds
// (bound not finite, n too large, T too large).
inline double limit(double bound, double c, std::size_t n, double u, double e) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (!(bound >= 0.0 && bound <= 0x1p1000) || n > kMaxDim) return kInf;
  const double dn = static_cast<double>(n);
  const double g = 1.01 * (dn + 2.0) * u;
  const double r = std::sqrt((bound + 0x1p-1000) * (1.0 + 0x1p-38)) + c;
  const double t = (1.0 + g) * r * r * (1.0 + 0x1p-44) + 2.0 * dn * e;
  return t <= 0x1p120 ? t : kInf;
}

// T for rough float64 sums over float64 rows.
inline double limit_f64(double bound, std::size_t n) noexcept { return limit(bound, 0.0, n, 0x1p-53, 0x1p-1074); }

// T for rough float32 sums of a query's float32 copy (error c, copy_error)
// over float32 rows, rounded up to a float.
inline float limit_f32(double bound, double c, std::size_t n) noexcept {
  const double t = limit(bound, c, n, 0x1p-24, 0x1p-149);
  float f = static_cast<float>(t);
  if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace kelpra::metrics::rough
