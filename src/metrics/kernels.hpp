// Every kernel that has a version per instruction set, one table per
// instruction set, and the one place that chooses among them.
//
// Every table computes the same bits: each sum has its own accumulator that
// starts at +0.0 and adds the rounded terms in increasing component order.
// The vector tables only run several sums side by side (one per lane); they
// never split or reorder one sum. The public functions (metrics.hpp,
// hnsw/block_kernel.hpp, hnsw/scan.hpp) call the best table this CPU runs,
// chosen once; tests call each table directly to compare them with the
// scalar one, and skip, saying why, the tables this build or CPU cannot run.
//
// Every kernel over stored rows also has a version over rows of float32
// (the _f32 members; the query stays float64): each float is widened exactly
// to double as it is read, and the sums are the double kernel's, so each
// result has the bits of the double kernel over the widened rows.
//
// Building with KELPRA_PORTABLE leaves out every x86 vector table: only the
// scalar one exists, as on a machine without x86 vector instructions.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Vectors scored together by the block kernels.
inline constexpr std::size_t kBlockLanes = 8;
// The block's kBlockLanes vectors interleaved, component j of vector l at
// interleaved[j * kBlockLanes + l]; out[r * kBlockLanes + l] = sum over j < n
// of term(vector l's j, rows[r][j]).
using BlockFn = void (*)(const double* interleaved, const double* const* rows, std::size_t count,
                         std::size_t n, double* out) noexcept;

// Entries past `count` that the id scan's out may be written: the vector
// versions write whole groups of 16.
inline constexpr std::size_t kScanSlack = 16;
// Copies to out, in order, the ids[i] whose bit is clear in `bits` (bit x at
// bit x % 64 of bits[x / 64]); returns how many. out holds count + kScanSlack.
using UnvisitedFn = std::size_t (*)(const std::uint64_t* bits, const std::uint32_t* ids,
                                    std::size_t count, std::uint32_t* out) noexcept;

// v[i] = the correctly rounded square root of v[i], for i < n.
using RootsFn = void (*)(double* v, std::size_t n) noexcept;

// A block of queries against a block of contiguous rows:
// out[q * count + r] = sum over j < n of term(query q's j, row r's j), for
// q < query_count and r < count, query q at queries + q * query_stride and
// row r at base + r * stride.
using CrossFn = void (*)(const double* queries, std::size_t query_stride, std::size_t query_count,
                         const double* base, std::size_t stride, std::size_t count, std::size_t n,
                         double* out) noexcept;

// The same over rows of float32 (strides in floats).
using RowsF32Fn = void (*)(const double* q, const float* const* rows, std::size_t count,
                           std::size_t n, double* out) noexcept;
using StridedF32Fn = void (*)(const double* q, const float* base, std::size_t stride,
                              std::size_t count, std::size_t n, double* out) noexcept;
using BoundedF32Fn = void (*)(const double* q, const float* const* rows, std::size_t count,
                              std::size_t n, double bound, double* out) noexcept;
using SquaresF32Fn = void (*)(const float* base, std::size_t stride, std::size_t count,
                              std::size_t n, double* out) noexcept;
using BlockF32Fn = void (*)(const double* interleaved, const float* const* rows, std::size_t count,
                            std::size_t n, double* out) noexcept;
using CrossF32Fn = void (*)(const double* queries, std::size_t query_stride, std::size_t query_count,
                            const float* base, std::size_t stride, std::size_t count, std::size_t n,
                            double* out) noexcept;

// Queries per group of the screening kernel.
inline constexpr std::size_t kScreenLanes = 16;
// The float32 screening test of the exact scans (metrics/screen.hpp,
// flat/screen_bound.hpp): queries in groups of kScreenLanes, each group
// transposed, component j of query l of group g at
// qt[(g * n + j) * kScreenLanes + l]; row r (float32) at base + r * stride.
// masks[g * count + r] has bit l set unless h = half[r] - dot(query, row r),
// computed in float32 in any order and rounding, is above
// limit[g * kScreenLanes + l] (a NaN h is never above). Not bit for bit the
// same on every table: callers rely only on the bounds of a float32 dot.
using ScreenFn = void (*)(const float* qt, std::size_t groups, const float* base, std::size_t stride,
                          std::size_t count, std::size_t n, const float* half, const float* limit,
                          std::uint16_t* masks) noexcept;

// Rough squared differences, for tests that need only a bound on the exact
// sum (metrics/rough.hpp): out[i] = the sum over j < n of
// (q[j] - rows[i][j])^2 in the rows' own precision, the terms added in any
// order, with or without fused multiply-adds. Not the bits of the exact
// kernels, and not the same bits on every table.
using RoughFn = void (*)(const double* q, const double* const* rows, std::size_t count, std::size_t n,
                         double* out) noexcept;
using RoughF32Fn = void (*)(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                            float* out) noexcept;

struct Table {
  const char* name;                  ///< "scalar", "avx2" or "avx512"
  RowsFn sq_diff;                    ///< (q[j] - row[j])^2
  RowsFn dot;                        ///< q[j] * row[j]
  StridedFn sq_diff_strided;         ///< sq_diff over contiguous rows
  StridedFn dot_strided;             ///< dot over contiguous rows
  BoundedFn sq_diff_bounded;         ///< sq_diff with early abandonment
  SquaresFn sum_of_squares_strided;  ///< each row's own sum of squares
  BlockFn block_sq_diff;             ///< (vector[j] - row[j])^2 for a block of vectors
  BlockFn block_dot;                 ///< vector[j] * row[j] for a block of vectors
  UnvisitedFn unvisited;             ///< the ids not yet in a bit set
  RootsFn roots;                     ///< square roots in place
  CrossFn cross_sq_diff;             ///< sq_diff of every query against every row
  CrossFn cross_dot;                 ///< dot of every query against every row
  // The kernels above over float32 rows.
  RowsF32Fn sq_diff_f32;
  RowsF32Fn dot_f32;
  StridedF32Fn sq_diff_strided_f32;
  StridedF32Fn dot_strided_f32;
  BoundedF32Fn sq_diff_bounded_f32;
  SquaresF32Fn sum_of_squares_strided_f32;
  BlockF32Fn block_sq_diff_f32;
  BlockF32Fn block_dot_f32;
  CrossF32Fn cross_sq_diff_f32;
  CrossF32Fn cross_dot_f32;
  ScreenFn screen;                   ///< float32 bound test of query groups against rows
  RoughFn rough_sq_diff;             ///< rough sq_diff over float64 rows
  RoughF32Fn rough_sq_diff_f32;      ///< rough sq_diff of a float32 query over float32 rows
};

// One instruction set's table, or why this build or CPU cannot run it.
struct Path {
  const char* name;       ///< "scalar", "avx2" or "avx512"
  const Table* table;     ///< nullptr when it cannot run here
  const char* why_not;    ///< when table is nullptr: the reason, for test reports
};

// Every path this code knows, runnable or not, scalar first.
std::span<const Path> paths() noexcept;
// The path named `name`; nullptr for an unknown name.
const Path* path(const char* name) noexcept;

// The plain loops; always available.
const Table& scalar() noexcept;
// The scalar table's id scan, which the vector versions finish with.
std::size_t unvisited_scalar(const std::uint64_t* bits, const std::uint32_t* ids,
                             std::size_t count, std::uint32_t* out) noexcept;
// nullptr when this build or CPU lacks the instruction set.
const Table* avx2() noexcept;
const Table* avx512() noexcept;
// Every table this CPU can run, scalar first, best last.
std::span<const Table* const> available() noexcept;
// The table the public functions use: the last of available(), chosen once.
const Table& active() noexcept;

#if !defined(KELPRA_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define KELPRA_X86_KERNELS 1
// Defined by kernels_avx2.cpp and kernels_avx512.cpp; only paths() hands
// them out, after checking the CPU.
extern const Table avx2_table;
extern const Table avx512_table;
#endif

}  // namespace kelpra::metrics::kernels
