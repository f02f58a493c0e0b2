// The batched kernels behind metrics.hpp, one table per instruction set.
//
// Every table computes the same bits: each row has its own accumulator that
// starts at +0.0 and adds the rounded terms in increasing component order.
// The vector tables only run several rows side by side (one row per lane);
// they never split or reorder one row's sum. The public batch_* functions call
// the best table this CPU supports, chosen once; tests call each table
// directly to compare them with the scalar one.
#pragma once

#include <cstddef>
#include <span>

namespace kelpra::metrics::kernels {

// out[i] = sum over j < n of term(q[j], rows[i][j])
using RowsFn = void (*)(const double* q, const double* const* rows, std::size_t count,
                        std::size_t n, double* out) noexcept;
// The same with row i at base + i * stride.
using StridedFn = void (*)(const double* q, const double* base, std::size_t stride,
                           std::size_t count, std::size_t n, double* out) noexcept;
// Squared differences, stopping a row once its partial sum exceeds bound.
using BoundedFn = void (*)(const double* q, const double* const* rows, std::size_t count,
                           std::size_t n, double bound, double* out) noexcept;
// out[i] = sum over j < n of x[j] * x[j], x = base + i * stride
using SquaresFn = void (*)(const double* base, std::size_t stride, std::size_t count,
                           std::size_t n, double* out) noexcept;

struct Table {
  const char* name;                  ///< "scalar", "avx2" or "avx512"
  RowsFn sq_diff;                    ///< (q[j] - row[j])^2
  RowsFn dot;                        ///< q[j] * row[j]
  StridedFn sq_diff_strided;         ///< sq_diff over contiguous rows
  StridedFn dot_strided;             ///< dot over contiguous rows
  BoundedFn sq_diff_bounded;         ///< sq_diff with early abandonment
  SquaresFn sum_of_squares_strided;  ///< each row's own sum of squares
};

// The plain loops; always available.
const Table& scalar() noexcept;
// nullptr when this CPU (or the compiler) lacks the instruction set.
const Table* avx2() noexcept;
const Table* avx512() noexcept;

// Every table this CPU can run, scalar first, best last.
std::span<const Table* const> available() noexcept;
// The table the public functions use: the last of available(), chosen once.
const Table& active() noexcept;

#if defined(__x86_64__) || defined(__i386__)
// Defined by kernels_avx2.cpp and kernels_avx512.cpp; only avx2() and
// avx512() may hand them out, after checking the CPU.
extern const Table avx2_table;
extern const Table avx512_table;
#endif

}  // namespace kelpra::metrics::kernels
