/*
 * Computes the Euclidean, dot and cosine measures for one pair of slices with plain sequential
 * loops, and hands batched work to kernels taken from a table. A single-pair sum over doubles that
 * comes out NaN is run again through nan_order, so its bits match what the batched kernels give.
 * The batched entry points pass their arguments on unchecked, and their squared differences are
 * left unrooted until a caller applies batch_sqrt. Only the cross functions decide anything here:
 * they share one template that picks a kernel by the number of queries.
 */
#include "metrics/metrics.hpp"

#include "metrics/kernels.hpp"
#include "metrics/nan_order.hpp"

#include <algorithm>
#include <cmath>

namespace kelpra::metrics {

double euclidean_distance(Slice a, Slice b) noexcept {
  // Components past the shorter slice are ignored, and an empty slice leaves s at 0, so the
  // distance is 0.
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    s = s + d * d;
  }
  // Only a NaN differs from itself, so ordinary sums skip this second pass. It also runs when no
  // input is NaN, as when both slices hold inf at the same index and inf - inf makes one. It must
  // come before the root, which carries the NaN's payload into the result.
  if (s != s) s = nan_order::sq_diff(a.data(), 1, b.data(), n);
  return std::sqrt(s);
}

double dot_product(Slice a, Slice b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  // The 1 is the step between components of a, which are contiguous here. a goes first because its
  // NaN wins over b's within a product.
  if (s != s) s = nan_order::dot(a.data(), 1, b.data(), n);
  return s;
}

double sum_of_squares(Slice a) noexcept {
  double s = 0.0;
  for (double x : a) s = s + x * x;
  if (s != s) s = nan_order::dot(a.data(), 1, a.data(), a.size());
  return s;
}

double sum_of_squares(std::span<const float> a) noexcept {
  double out;
  // One row: the stride equals the length but is never stepped over with a count of 1, and the
  // kernel fills the single double in out. This goes to the scalar table, not the active one.
  kernels::scalar().sum_of_squares_strided_f32(a.data(), a.size(), 1, a.size(), &out);
  return out;
}

// With unequal lengths the dot covers the common prefix but each norm covers its whole slice: {3,
// 4} against {3} gives 9 / (5 * 3) = 0.6, not 1. A slice of zeros makes the divisor 0 and the
// result NaN, since no case is made for it.
double cosine_similarity(Slice a, Slice b) noexcept {
  const double dot = dot_product(a, b);
  const double na = sum_of_squares(a);
  const double nb = sum_of_squares(b);
  // The division keeps its operands' order, and the product's order does not
  // matter: both norms are NaN only when both slices hold a NaN, and then so
  // does a term of dot.
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

DistanceFn function(Metric metric) noexcept {
  switch (metric) {
    case Metric::Euclidean: return &euclidean_distance;
    case Metric::Dot: return &dot_product;
    case Metric::Cosine: return &cosine_similarity;
  }
  // Reached only by a value outside the enumerators; index_name falls back to the same metric, so
  // the two agree.
  return &euclidean_distance;
}

void batch_sq_diff(const double* q, const double* const* rows, std::size_t count,
                   std::size_t n, double* out) noexcept {
  kernels::active().sq_diff(q, rows, count, n, out);
}

void batch_dot(const double* q, const double* const* rows, std::size_t count,
               std::size_t n, double* out) noexcept {
  kernels::active().dot(q, rows, count, n, out);
}

void batch_sq_diff_strided(const double* q, const double* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept {
  kernels::active().sq_diff_strided(q, base, stride, count, n, out);
}

void batch_dot_strided(const double* q, const double* base, std::size_t stride,
                       std::size_t count, std::size_t n, double* out) noexcept {
  kernels::active().dot_strided(q, base, stride, count, n, out);
}

namespace {

// Fewer queries than this are scored one at a time by the strided kernel:
// interleaving a tile of rows costs about what scoring it against one query
// does (measured on AVX-512, dimension 128, rows in cache: one query 9.6 M/s
// by the query-block kernel against 10.8 strided, two 15.2 against 10.8).
constexpr std::size_t kCrossMinQueries = 2;

// E is the stored component type, double or float, deduced from base and both kernel pointers;
// queries and results stay double. The two kernels must compute the same sum, as the choice
// between them depends on query_count alone.
template <class E>
void cross(void (*block)(const double*, std::size_t, std::size_t, const E*, std::size_t,
                         std::size_t, std::size_t, double*) noexcept,
           void (*one)(const double*, const E*, std::size_t, std::size_t, std::size_t,
                       double*) noexcept,
           const double* queries, std::size_t query_stride, std::size_t query_count,
           const E* base, std::size_t stride, std::size_t count, std::size_t n,
           double* out) noexcept {
  if (query_count >= kCrossMinQueries)
    return block(queries, query_stride, query_count, base, stride, count, n, out);
  // Runs at most once, and not at all for zero queries. The offset into out keeps the block
  // kernel's layout of one run of count results per query: with count 3, query 1 would start at
  // out[3].
  for (std::size_t q = 0; q < query_count; ++q)
    one(queries + q * query_stride, base, stride, count, n, out + q * count);
}

}  // namespace

void cross_sq_diff(const double* queries, std::size_t query_stride, std::size_t query_count,
                   const double* base, std::size_t stride, std::size_t count, std::size_t n,
                   double* out) noexcept {
  // One reference supplies both kernels, so the block path and the single-query path come from the
  // same table.
  const kernels::Table& t = kernels::active();
  cross(t.cross_sq_diff, t.sq_diff_strided, queries, query_stride, query_count, base, stride,
        count, n, out);
}

void cross_dot(const double* queries, std::size_t query_stride, std::size_t query_count,
               const double* base, std::size_t stride, std::size_t count, std::size_t n,
               double* out) noexcept {
  const kernels::Table& t = kernels::active();
  cross(t.cross_dot, t.dot_strided, queries, query_stride, query_count, base, stride, count, n,
        out);
}

void batch_sq_diff_bounded(const double* q, const double* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept {
  kernels::active().sq_diff_bounded(q, rows, count, n, bound, out);
}

void batch_sum_of_squares_strided(const double* base, std::size_t stride, std::size_t count,
                                  std::size_t n, double* out) noexcept {
  kernels::active().sum_of_squares_strided(base, stride, count, n, out);
}

// Works in place, overwriting the squared sums with their roots.
void batch_sqrt(double* v, std::size_t n) noexcept { kernels::active().roots(v, n); }

// From here the overloads are chosen by the row pointer type and lead to the table's _f32 entries.
void batch_sq_diff(const double* q, const float* const* rows, std::size_t count, std::size_t n,
                   double* out) noexcept {
  kernels::active().sq_diff_f32(q, rows, count, n, out);
}

void batch_dot(const double* q, const float* const* rows, std::size_t count, std::size_t n,
               double* out) noexcept {
  kernels::active().dot_f32(q, rows, count, n, out);
}

void batch_sq_diff_strided(const double* q, const float* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept {
  kernels::active().sq_diff_strided_f32(q, base, stride, count, n, out);
}

void batch_dot_strided(const double* q, const float* base, std::size_t stride, std::size_t count,
                       std::size_t n, double* out) noexcept {
  kernels::active().dot_strided_f32(q, base, stride, count, n, out);
}

void cross_sq_diff(const double* queries, std::size_t query_stride, std::size_t query_count,
                   const float* base, std::size_t stride, std::size_t count, std::size_t n,
                   double* out) noexcept {
  const kernels::Table& t = kernels::active();
  cross(t.cross_sq_diff_f32, t.sq_diff_strided_f32, queries, query_stride, query_count, base,
        stride, count, n, out);
}

void cross_dot(const double* queries, std::size_t query_stride, std::size_t query_count,
               const float* base, std::size_t stride, std::size_t count, std::size_t n,
               double* out) noexcept {
  const kernels::Table& t = kernels::active();
  cross(t.cross_dot_f32, t.dot_strided_f32, queries, query_stride, query_count, base, stride,
        count, n, out);
}

void batch_sq_diff_bounded(const double* q, const float* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept {
  kernels::active().sq_diff_bounded_f32(q, rows, count, n, bound, out);
}

void batch_sum_of_squares_strided(const float* base, std::size_t stride, std::size_t count,
                                  std::size_t n, double* out) noexcept {
  kernels::active().sum_of_squares_strided_f32(base, stride, count, n, out);
}

void rough_sq_diff(const double* q, const double* const* rows, std::size_t count, std::size_t n,
                   double* out) noexcept {
  kernels::active().rough_sq_diff(q, rows, count, n, out);
}

// Here the query is float too, so the caller converts it beforehand and has to allow for that
// rounding, as rough::limit_f32 does through its c argument.
void rough_sq_diff(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out) noexcept {
  kernels::active().rough_sq_diff_f32(q, rows, count, n, out);
}

}  // namespace kelpra::metrics
