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

// A float widened as cvtss2sd widens it (volatile: never folded by the
// compiler, whose own widening of a signalling NaN may differ).
double widen(float x) noexcept {
  volatile float v = x;
  return static_cast<double>(v);
}
double widen(double x) noexcept { return x; }

template <class E>
double sq_diff_of(const double* q, std::size_t q_step, const E* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double d = sub(q[j * q_step], widen(x[j]));
    s = add(s, mul(d, d));
  }
  return s;
}

template <class E>
double dot_of(const double* q, std::size_t q_step, const E* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s = add(s, mul(q[j * q_step], widen(x[j])));
  return s;
}

}  // namespace

double sq_diff(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept {
  return sq_diff_of(q, q_step, x, n);
}
double dot(const double* q, std::size_t q_step, const double* x, std::size_t n) noexcept {
  return dot_of(q, q_step, x, n);
}
double sq_diff(const double* q, std::size_t q_step, const float* x, std::size_t n) noexcept {
  return sq_diff_of(q, q_step, x, n);
}
double dot(const double* q, std::size_t q_step, const float* x, std::size_t n) noexcept {
  return dot_of(q, q_step, x, n);
}
double squares(const float* x, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double v = widen(x[j]);
    s = add(s, mul(v, v));
  }
  return s;
}

}  // namespace kelpra::metrics::nan_order
