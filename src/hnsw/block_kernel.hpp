// Sums of a block of up to eight vectors against the same stored rows.
//
// Lane l of every accumulator belongs to vector l and adds that vector's
// terms for one row in increasing component order, starting at +0.0: each
// result has the bits of the single-row sum (metrics.hpp), a NaN's sign and
// payload included. Each row component is read once for all eight vectors, so
// scoring a block costs one pass over the rows instead of eight. The kernels
// are those of the active table (metrics/kernels.hpp).
#pragma once

#include <cstddef>

#include "metrics/kernels.hpp"

namespace kelpra::block {

inline constexpr std::size_t kLanes = metrics::kernels::kBlockLanes;

// The block's vectors interleaved: component j of vector l at [j * kLanes + l].
// out[r * kLanes + l] is the sum for row r and vector l, over n components.
//   sq_diff: (q[j] - row[j])^2        dot: q[j] * row[j]
inline void sq_diff(const double* interleaved, const double* const* rows, std::size_t count,
                    std::size_t n, double* out) noexcept {
  metrics::kernels::active().block_sq_diff(interleaved, rows, count, n, out);
}
inline void dot(const double* interleaved, const double* const* rows, std::size_t count,
                std::size_t n, double* out) noexcept {
  metrics::kernels::active().block_dot(interleaved, rows, count, n, out);
}
// The same over rows of float32, each value widened exactly to double: the
// bits of the double kernels over the widened rows.
inline void sq_diff(const double* interleaved, const float* const* rows, std::size_t count,
                    std::size_t n, double* out) noexcept {
  metrics::kernels::active().block_sq_diff_f32(interleaved, rows, count, n, out);
}
inline void dot(const double* interleaved, const float* const* rows, std::size_t count,
                std::size_t n, double* out) noexcept {
  metrics::kernels::active().block_dot_f32(interleaved, rows, count, n, out);
}

}  // namespace kelpra::block
