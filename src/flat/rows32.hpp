// Sums over float32 rows: each float is widened exactly to double and the
// sum is the sequential float64 one of metrics.hpp, term for term, so that a
// distance to a float32 row has the bits of the plain loop over the widened
// values. The query stays float64.
#pragma once

#include <cstddef>
#include <span>

namespace kelpra::rows32 {

using Slice = std::span<const float>;

inline double sum_of_squares(Slice a) noexcept {
  double s = 0.0;
  for (const float x : a) {
    const double w = x;
    s += w * w;
  }
  return s;
}

// out[i] = sum over j < n of (q[j] - rows[i][j])^2
inline void batch_sq_diff(const double* q, const float* const* rows, std::size_t count, std::size_t n,
                          double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = q[j] - static_cast<double>(rows[i][j]);
      s += d * d;
    }
    out[i] = s;
  }
}

// out[i] = sum over j < n of q[j] * rows[i][j]
inline void batch_dot(const double* q, const float* const* rows, std::size_t count, std::size_t n,
                      double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += q[j] * static_cast<double>(rows[i][j]);
    out[i] = s;
  }
}

}  // namespace kelpra::rows32
