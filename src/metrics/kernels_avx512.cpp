// The batched kernels on AVX-512: eight rows per 512-bit vector, one row per
// lane.
//
// A step takes four components of each of the eight rows. Each of four
// registers is filled from memory with two rows' four components (rows 0|2,
// 1|3, 4|6, 5|7 in its 256-bit halves); the terms are computed in that layout
// against the query's four components in both halves; then in-lane unpacks
// and 128-bit shuffles move component j+k of row l to lane l of t[k].
//
// The block kernels hold a block's eight vectors in one 512-bit register and
// score eight rows at a time, each row component broadcast once for all eight
// vectors. The id scan tests sixteen ids per step.
#include "metrics/kernels.hpp"

#include <cstddef>
#include <cstdint>

#if defined(KELPRA_X86_KERNELS)
#if defined(__GNUC__) && !defined(__clang__)
// GCC's AVX-512 headers start some intrinsics from a deliberately undefined
// register, which its flow analysis reports as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "metrics/target.hpp"

KELPRA_TARGET_BEGIN("avx512f")

#include "metrics/lanes.hpp"
#include "metrics/cross.hpp"

namespace kelpra::metrics::kernels {
namespace {

struct Avx512 {
  using V = __m512d;
  static constexpr std::size_t L = 8;
  static constexpr std::size_t W = 4;

  static V zero() { return _mm512_setzero_pd(); }
  static V bcast(const double* p) { return _mm512_set1_pd(*p); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }

  // [lo[j..j+4) | hi[j..j+4)]
  static V two_rows(const double* lo, const double* hi, std::size_t j) {
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo + j)),
                              _mm256_loadu_pd(hi + j), 1);
  }
  template <class T>
  static void terms(const double* q, const double* const* r, std::size_t j, V* t) {
    V qv = zero();
    if constexpr (T::uses_query) qv = _mm512_broadcast_f64x4(_mm256_loadu_pd(q + j));
    const V p02 = T::template term<Avx512>(qv, two_rows(r[0], r[2], j));
    const V p13 = T::template term<Avx512>(qv, two_rows(r[1], r[3], j));
    const V p46 = T::template term<Avx512>(qv, two_rows(r[4], r[6], j));
    const V p57 = T::template term<Avx512>(qv, two_rows(r[5], r[7], j));
    // 128-bit chunks: (r0 r1 at k=0) (r0 r1 at k=2) (r2 r3 at k=0) (r2 r3 at k=2)
    const V lo0123 = _mm512_unpacklo_pd(p02, p13);
    const V hi0123 = _mm512_unpackhi_pd(p02, p13);
    const V lo4567 = _mm512_unpacklo_pd(p46, p57);
    const V hi4567 = _mm512_unpackhi_pd(p46, p57);
    // chunks 0 and 2 of each hold k=0 (or 1), chunks 1 and 3 hold k=2 (or 3)
    t[0] = _mm512_shuffle_f64x2(lo0123, lo4567, 0x88);
    t[1] = _mm512_shuffle_f64x2(hi0123, hi4567, 0x88);
    t[2] = _mm512_shuffle_f64x2(lo0123, lo4567, 0xDD);
    t[3] = _mm512_shuffle_f64x2(hi0123, hi4567, 0xDD);
  }
  static V one(const double* const* r, std::size_t j) {
    return _mm512_set_pd(r[7][j], r[6][j], r[5][j], r[4][j], r[3][j], r[2][j], r[1][j], r[0][j]);
  }
  static void store(double* out, V v) { _mm512_storeu_pd(out, v); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V sqrt(V v) { return _mm512_sqrt_pd(v); }
  static bool any_nan(V v) { return _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q) != 0; }
  static bool all_gt(V v, double bound) {
    return _mm512_cmp_pd_mask(v, _mm512_set1_pd(bound), _CMP_GT_OQ) == 0xFF;
  }
  static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

// Two groups (16 rows) per block: with eight lanes each, enough addition
// chains are in flight to cover the latency of the adds.
constexpr int kGroups = 2;

// acc += the term of one row component x against the block's eight vectors q.
template <bool kSquares>
[[gnu::always_inline]] inline void block_step(__m512d& acc, __m512d q, const double* x) {
  const __m512d v = _mm512_set1_pd(*x);
  if constexpr (kSquares) {
    const __m512d d = _mm512_sub_pd(q, v);
    acc = _mm512_add_pd(acc, _mm512_mul_pd(d, d));
  } else {
    acc = _mm512_add_pd(acc, _mm512_mul_pd(q, v));
  }
}

inline __mmask8 nan_lanes(__m512d a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }

template <bool kSquares>
void block(const double* qt, const double* const* rows, std::size_t count, std::size_t n,
           double* out) noexcept {
  constexpr std::size_t B = kBlockLanes;
  constexpr std::size_t R = 8;  // rows at a time: eight independent addition chains
  __mmask8 nan = 0;
  std::size_t r = 0;
  for (; r + R <= count; r += R) {
    const double* x[R];
    __m512d acc[R];
    for (std::size_t i = 0; i < R; ++i) {
      x[i] = rows[r + i];
      acc[i] = _mm512_setzero_pd();
    }
    for (std::size_t j = 0; j < n; ++j) {
      const __m512d q = _mm512_loadu_pd(qt + j * B);
      for (std::size_t i = 0; i < R; ++i) block_step<kSquares>(acc[i], q, x[i] + j);
    }
    for (std::size_t i = 0; i < R; ++i) {
      nan |= nan_lanes(acc[i]);
      _mm512_storeu_pd(out + (r + i) * B, acc[i]);
    }
  }
  for (; r < count; ++r) {
    const double* x = rows[r];
    __m512d acc = _mm512_setzero_pd();
    for (std::size_t j = 0; j < n; ++j) block_step<kSquares>(acc, _mm512_loadu_pd(qt + j * B), x + j);
    nan |= nan_lanes(acc);
    _mm512_storeu_pd(out + r * B, acc);
  }
  if (nan != 0) [[unlikely]]
    lanes::redo_block_nans<kSquares>(qt, rows, count, n, out);
}

// Sixteen ids at a time: gather the 32-bit word holding each id's bit (the
// set's 64-bit words, read as pairs of little-endian halves), test the bit,
// and compress the ids whose bit is clear.
std::size_t unvisited(const std::uint64_t* bits, const std::uint32_t* ids, std::size_t count,
                      std::uint32_t* out) noexcept {
  const __m512i one = _mm512_set1_epi32(1);
  std::size_t i = 0, k = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i v = _mm512_loadu_si512(ids + i);
    const __m512i words =
        _mm512_i32gather_epi32(_mm512_srli_epi32(v, 5), static_cast<const void*>(bits), 4);
    const __m512i shifted = _mm512_srlv_epi32(words, _mm512_and_si512(v, _mm512_set1_epi32(31)));
    const __mmask16 fresh = _mm512_testn_epi32_mask(shifted, one);
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi32(fresh, v));
    k += static_cast<std::size_t>(__builtin_popcount(fresh));
  }
  return k + unvisited_scalar(bits, ids + i, count - i, out + k);
}

}  // namespace

// The query-block kernels: tiles of 16 rows (two vectors), runs of 8
// queries: sixteen accumulators of the thirty-two registers.
constexpr int kCrossGroups = 2, kCrossQueries = 8;

constexpr Table avx512_table = lanes::table<Avx512, kGroups>(
    "avx512", &block<true>, &block<false>, &unvisited,
    &cross::cross_kernel<Avx512, lanes::SqDiff, kCrossGroups, kCrossQueries>,
    &cross::cross_kernel<Avx512, lanes::Dot, kCrossGroups, kCrossQueries>);

}  // namespace kelpra::metrics::kernels

KELPRA_TARGET_END

#endif
