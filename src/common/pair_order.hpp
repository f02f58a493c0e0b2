// The pair order of every search result, flat scan and graph alike: a
// (distance, id) pair comes before another when its distance is less, or the
// distances are equal and its id is less. Among distances, -0.0 equals 0.0
// (as IEEE numbers do), and NaN lies above every number and equals every
// NaN, whatever its sign or payload: NaN distances come last, by id.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kelpra::pair_order {

// a > b among distances: NaN above every number and equal to every NaN.
inline bool distance_greater(double a, double b) noexcept {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// The pair order itself.
inline bool less(double a, std::uint64_t a_id, double b, std::uint64_t b_id) noexcept {
  if (a < b) return true;
  if (a > b) return false;
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  return a_id < b_id;
}

// An unsigned integer that orders distances as the pair order does: equal
// for distances it treats as equal (all NaNs; -0.0 and 0.0), and ascending
// with them, so that (key(d), id) compares as a plain pair of integers.
inline std::uint64_t key(double d) noexcept {
  if (std::isnan(d)) return ~std::uint64_t{0};
  if (d == 0.0) d = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : bits | kSign;
}

}  // namespace kelpra::pair_order
