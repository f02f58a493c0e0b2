#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace kelpra::metrics {

double euclidean_distance(Slice a, Slice b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    s = s + d * d;
  }
  return std::sqrt(s);
}

double dot_product(Slice a, Slice b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

double sum_of_squares(Slice a) noexcept {
  double s = 0.0;
  for (double x : a) s = s + x * x;
  return s;
}

double cosine_similarity(Slice a, Slice b) noexcept {
  const double dot = dot_product(a, b);
  const double na = sum_of_squares(a);
  const double nb = sum_of_squares(b);
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

Kind kind_of(DistanceFn fn) noexcept {
  if (fn == &dot_product) return Kind::Dot;
  if (fn == &cosine_similarity) return Kind::Cosine;
  return Kind::Euclidean;
}

void batch_sq_diff(const double* q, const double* const* rows, std::size_t count,
                   std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = q[j] - rows[i][j];
      s = s + d * d;
    }
    out[i] = s;
  }
}

void batch_dot(const double* q, const double* const* rows, std::size_t count,
               std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = s + q[j] * rows[i][j];
    out[i] = s;
  }
}

void batch_sq_diff_strided(const double* q, const double* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const double* r = base + i * stride;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double d = q[j] - r[j];
      s = s + d * d;
    }
    out[i] = s;
  }
}

void batch_dot_strided(const double* q, const double* base, std::size_t stride,
                       std::size_t count, std::size_t n, double* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const double* r = base + i * stride;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = s + q[j] * r[j];
    out[i] = s;
  }
}

void batch_sq_diff_bounded(const double* q, const double* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept {
  (void)bound;
  batch_sq_diff(q, rows, count, n, out);
}

}  // namespace kelpra::metrics
