#include "metrics/nan_order.hpp"

#include <bit>
#include <cstdint>

namespace kelpra::metrics::nan_order {
namespace {

constexpr std::uint64_t kQuietBit = std::uint64_t{1} << 51;

double quiet(double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | kQuietBit);
}

// a op b passing on a's NaN before b's. With at most one NaN operand the
// hardware's result does not depend on the order, so the plain operation
// gives it.
double add(double a, double b) noexcept {
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  return a + b;
}
double sub(double a, double b) noexcept {
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  return a - b;
}
double mul(double a, double b) noexcept {
  if (a != a) return quiet(a);
  if (b != b) return quiet(b);
  return a * b;
}

}  // namespace

double sq_diff(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double d = sub(q[j * q_step], x[j]);
    s = add(s, mul(d, d));
  }
  return s;
}

double dot(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s = add(s, mul(q[j * q_step], x[j]));
  return s;
}

}  // namespace kelpra::metrics::nan_order
