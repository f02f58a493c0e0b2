// The three distance functions and the batched kernels behind them.
//
// Every sum is one sequential accumulator that starts at +0.0 and adds its
// terms in increasing index order; every difference and product is rounded
// before it is added (the build forbids fused multiply-adds). The batched
// kernels compute several rows at once, one accumulator per row, so each
// row's bits equal the single-row function's. That holds for NaNs too, sign
// and payload: a NaN sum holds the NaN of the first step that made or met one
// (nan_order.hpp), whichever path computed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelpra::metrics {

using Slice = std::span<const double>;
using DistanceFn = double (*)(Slice a, Slice b) noexcept;

// sqrt(sum over i < min(|a|,|b|) of (a[i]-b[i])^2)
double euclidean_distance(Slice a, Slice b) noexcept;
// sum over i < min(|a|,|b|) of a[i]*b[i]
double dot_product(Slice a, Slice b) noexcept;
// dot / (sqrt(|a|^2) * sqrt(|b|^2)), each norm over its slice's whole length
double cosine_similarity(Slice a, Slice b) noexcept;

// sum of a[i]*a[i] over the whole slice, sequentially
double sum_of_squares(Slice a) noexcept;
// The same over float32 values, each widened exactly to double: the bits of
// sum_of_squares of the widened slice.
double sum_of_squares(std::span<const float> a) noexcept;

// Which of the three functions an index computes: chosen once, when the index
// is constructed, and the only thing an index knows of its metric. The
// batched paths and the plain function are both taken from it, so they
// cannot disagree.
enum class Metric : std::uint8_t { Euclidean, Dot, Cosine };
// The plain function that computes `metric`.
DistanceFn function(Metric metric) noexcept;
// The name kelpra_index gives `metric`, in its arguments, its results and its
// files: "euclidean", "cosine" or "inner_product".
constexpr const char* index_name(Metric metric) noexcept {
  switch (metric) {
    case Metric::Euclidean: return "euclidean";
    case Metric::Cosine: return "cosine";
    case Metric::Dot: return "inner_product";
  }
  return "euclidean";
}

// Batched sums over the first n components of q and of each row.
//   out[i] = sum over j < n of (q[j] - rows[i][j])^2      (sq_diff)
//   out[i] = sum over j < n of q[j] * rows[i][j]          (dot)
// Each out[i] equals the sequential single-row sum bit for bit.
void batch_sq_diff(const double* q, const double* const* rows, std::size_t count,
                   std::size_t n, double* out) noexcept;
void batch_dot(const double* q, const double* const* rows, std::size_t count,
               std::size_t n, double* out) noexcept;
// The same over rows laid out contiguously: row i starts at base + i * stride.
void batch_sq_diff_strided(const double* q, const double* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept;
void batch_dot_strided(const double* q, const double* base, std::size_t stride,
                       std::size_t count, std::size_t n, double* out) noexcept;

// Every query of a block against every row of a block of contiguous rows,
// for a batched exact scan:
//   out[q * count + r] = sum over j < n of (query_q[j] - row_r[j])^2   (cross_sq_diff)
//   out[q * count + r] = sum over j < n of query_q[j] * row_r[j]       (cross_dot)
// for q < query_count and r < count, where query_q = queries + q * query_stride
// and row_r = base + r * stride (strides in doubles; the vectors may be
// longer than n, and only their first n components are read).
// Each out[q * count + r] has the bits of the single-pair sum
// (batch_sq_diff / batch_dot of that query and row, so also of
// euclidean_distance before its square root, and of dot_product), a NaN's
// sign and payload included. out holds query_count * count doubles and must
// not overlap the queries or the rows; nothing past it is written. n == 0
// gives +0.0 everywhere; query_count == 0 or count == 0 writes nothing.
// No allocation, no failure: the kernel works in a small buffer on the
// stack, and scores rows in tiles against all the queries, so one call over
// many queries reads each row from memory once. Any number of threads may
// call it at once on disjoint outs. A single query is scored by the strided
// kernel (same bits), which is faster for it.
void cross_sq_diff(const double* queries, std::size_t query_stride, std::size_t query_count,
                   const double* base, std::size_t stride, std::size_t count, std::size_t n,
                   double* out) noexcept;
void cross_dot(const double* queries, std::size_t query_stride, std::size_t query_count,
               const double* base, std::size_t stride, std::size_t count, std::size_t n,
               double* out) noexcept;

// sq_diff with early abandonment. out[i] <= bound means out[i] is the exact
// sum; out[i] > bound means the row was abandoned or its sum truly exceeds
// bound: out[i] is then the exact sum or a partial sum greater than bound.
// Because the terms are non-negative (or NaN) and rounding is monotonic, a row
// whose partial sum already exceeds bound has a full sum that exceeds it or is
// NaN, and the pair order ranks both above bound. The partial sums are checked
// every few components, so abandonment is prompt but not immediate. A NaN
// partial sum never compares greater, so a row that turns NaN before it is
// abandoned (and every row when bound is NaN) is computed in full.
void batch_sq_diff_bounded(const double* q, const double* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept;

// out[i] = sum over j < n of x[j] * x[j] for row x = base + i * stride: the
// same bits as sum_of_squares of that row's first n components.
void batch_sum_of_squares_strided(const double* base, std::size_t stride, std::size_t count,
                                  std::size_t n, double* out) noexcept;

// Every function above over stored rows of float32 (the queries stay
// double, strides count floats): each row value is widened exactly to
// double as it is read, and each result has the bits of the double function
// over the widened rows, a NaN's sign and payload included (a float NaN
// widens quieted, its payload kept, as the hardware widens it). Half the
// bytes read per row; the same arithmetic.
void batch_sq_diff(const double* q, const float* const* rows, std::size_t count, std::size_t n,
                   double* out) noexcept;
void batch_dot(const double* q, const float* const* rows, std::size_t count, std::size_t n,
               double* out) noexcept;
void batch_sq_diff_strided(const double* q, const float* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept;
void batch_dot_strided(const double* q, const float* base, std::size_t stride, std::size_t count,
                       std::size_t n, double* out) noexcept;
void cross_sq_diff(const double* queries, std::size_t query_stride, std::size_t query_count,
                   const float* base, std::size_t stride, std::size_t count, std::size_t n,
                   double* out) noexcept;
void cross_dot(const double* queries, std::size_t query_stride, std::size_t query_count,
               const float* base, std::size_t stride, std::size_t count, std::size_t n,
               double* out) noexcept;
void batch_sq_diff_bounded(const double* q, const float* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept;
void batch_sum_of_squares_strided(const float* base, std::size_t stride, std::size_t count,
                                  std::size_t n, double* out) noexcept;

// Rough squared differences, for tests that need only a bound on the exact
// sums above (metrics/rough.hpp derives it): out[i] is the sum over j < n of
// (q[j] - rows[i][j])^2 computed in the rows' own precision, in any order,
// fused or not. Several times cheaper than the exact sum, whose chain of n
// dependent additions it does not have; its bits differ between tables.
void rough_sq_diff(const double* q, const double* const* rows, std::size_t count, std::size_t n,
                   double* out) noexcept;
void rough_sq_diff(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out) noexcept;

// v[i] = sqrt(v[i]) for i < n, correctly rounded (the same bits as
// std::sqrt, NaNs included), several at a time.
void batch_sqrt(double* v, std::size_t n) noexcept;

// cosine_similarity from its parts: dot / (root_na * root_nb), where root_na
// and root_nb are the square roots of the two sums of squares.
inline double cosine_from_parts(double dot, double root_na, double root_nb) noexcept {
  return dot / (root_na * root_nb);
}

}  // namespace kelpra::metrics
