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
#include "metrics/screen.hpp"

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

  // [lo[j..j+4) | hi[j..j+4)], a float row's widened exactly.
  static V two_rows(const double* lo, const double* hi, std::size_t j) {
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo + j)),
                              _mm256_loadu_pd(hi + j), 1);
  }
  static V two_rows(const float* lo, const float* hi, std::size_t j) {
    return _mm512_cvtps_pd(
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + j)), _mm_loadu_ps(hi + j), 1));
  }
  template <class T, class E>
  static void terms(const double* q, const E* const* r, std::size_t j, V* t) {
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
  template <class E>
  static V one(const E* const* r, std::size_t j) {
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
template <bool kSquares, class E>
[[gnu::always_inline]] inline void block_step(__m512d& acc, __m512d q, const E* x) {
  const __m512d v = _mm512_set1_pd(static_cast<double>(*x));
  if constexpr (kSquares) {
    const __m512d d = _mm512_sub_pd(q, v);
    acc = _mm512_add_pd(acc, _mm512_mul_pd(d, d));
  } else {
    acc = _mm512_add_pd(acc, _mm512_mul_pd(q, v));
  }
}

inline __mmask8 nan_lanes(__m512d a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }

template <bool kSquares, class E>
void block(const double* qt, const E* const* rows, std::size_t count, std::size_t n,
           double* out) noexcept {
  constexpr std::size_t B = kBlockLanes;
  constexpr std::size_t R = 8;  // rows at a time: eight independent addition chains
  __mmask8 nan = 0;
  std::size_t r = 0;
  for (; r + R <= count; r += R) {
    const E* x[R];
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
    const E* x = rows[r];
    __m512d acc = _mm512_setzero_pd();
    for (std::size_t j = 0; j < n; ++j) block_step<kSquares>(acc, _mm512_loadu_pd(qt + j * B), x + j);
    nan |= nan_lanes(acc);
    _mm512_storeu_pd(out + r * B, acc);
  }
  if (nan != 0) [[unlikely]]
    lanes::redo_block_nans<kSquares>(qt, rows, count, n, out);
}

// The strided kernels' own blocks: sixteen contiguous rows, the same steps
// as Avx512::terms, with each row's address formed from the block's first
// row and the stride rather than read from a list of pointers, and the next
// block requested one line per row every kLineDoubles components (the lines
// its steps will read first, row by row) or, for short rows, in address
// order, its share at each step.
template <class E>
struct NextBlock {
  const E* first = nullptr;       ///< row 0 of the next block
  std::size_t rows = 0;           ///< its rows that exist, at most 16
  const char* from = nullptr;     ///< short rows: the next line to request
  const char* end = nullptr;      ///< short rows: past the last line
  std::size_t per_step = 0;       ///< short rows: lines per step
};

template <class T, class E>
[[gnu::always_inline]] inline __m512d strided_terms(__m512d qv, const E* r, std::size_t s,
                                                    std::size_t j, __m512d acc) {
  const __m512d p02 = T::template term<Avx512>(qv, Avx512::two_rows(r, r + 2 * s, j));
  const __m512d p13 = T::template term<Avx512>(qv, Avx512::two_rows(r + s, r + 3 * s, j));
  const __m512d p46 = T::template term<Avx512>(qv, Avx512::two_rows(r + 4 * s, r + 6 * s, j));
  const __m512d p57 = T::template term<Avx512>(qv, Avx512::two_rows(r + 5 * s, r + 7 * s, j));
  const __m512d lo0123 = _mm512_unpacklo_pd(p02, p13), hi0123 = _mm512_unpackhi_pd(p02, p13);
  const __m512d lo4567 = _mm512_unpacklo_pd(p46, p57), hi4567 = _mm512_unpackhi_pd(p46, p57);
  acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(lo0123, lo4567, 0x88));
  acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(hi0123, hi4567, 0x88));
  acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(lo0123, lo4567, 0xDD));
  return _mm512_add_pd(acc, _mm512_shuffle_f64x2(hi0123, hi4567, 0xDD));
}

template <class T, class E>
void strided_block(const double* q, const E* r, std::size_t s, std::size_t n, double* out,
                   NextBlock<E> next) {
  constexpr std::size_t L = Avx512::L;
  __m512d a0 = _mm512_setzero_pd(), a1 = a0;
  const E* r8 = r + L * s;
  std::size_t j = 0;
  for (; j + Avx512::W <= n; j += Avx512::W) {
    if (next.from != nullptr) {
      for (std::size_t p = 0; p < next.per_step && next.from < next.end; ++p, next.from += lanes::kLineBytes)
        Avx512::prefetch(next.from);
    } else if (j % lanes::kLineOf<E> == 0) {
      for (std::size_t b = 0; b < next.rows; ++b) Avx512::prefetch(next.first + b * s + j);
    }
    __m512d qv = _mm512_setzero_pd();
    if constexpr (T::uses_query) qv = _mm512_broadcast_f64x4(_mm256_loadu_pd(q + j));
    a0 = strided_terms<T>(qv, r, s, j, a0);
    a1 = strided_terms<T>(qv, r8, s, j, a1);
  }
  for (; j < n; ++j) {
    __m512d qj = _mm512_setzero_pd();
    if constexpr (T::uses_query) qj = _mm512_set1_pd(q[j]);
    const __m512d x0 = _mm512_set_pd(r[7 * s + j], r[6 * s + j], r[5 * s + j], r[4 * s + j],
                                     r[3 * s + j], r[2 * s + j], r[s + j], r[j]);
    const __m512d x1 = _mm512_set_pd(r8[7 * s + j], r8[6 * s + j], r8[5 * s + j], r8[4 * s + j],
                                     r8[3 * s + j], r8[2 * s + j], r8[s + j], r8[j]);
    a0 = _mm512_add_pd(a0, T::template term<Avx512>(qj, x0));
    a1 = _mm512_add_pd(a1, T::template term<Avx512>(qj, x1));
  }
  _mm512_storeu_pd(out, a0);
  _mm512_storeu_pd(out + L, a1);
  if (!Avx512::any_nan(a0) && !Avx512::any_nan(a1)) [[likely]]
    return;
  for (std::size_t l = 0; l < 2 * L; ++l)
    if (out[l] != out[l]) out[l] = T::nan(q, r + l * s, n);
}

template <class T, class E>
void strided(const double* q, const E* base, std::size_t stride, std::size_t count,
             std::size_t n, double* out) noexcept {
  constexpr std::size_t B = kGroups * Avx512::L;
  static_assert(B == 16, "strided_block scores two groups of eight rows");
  const bool linear = stride * sizeof(E) <= lanes::kLinearRowBytes;
  const std::size_t steps = n / Avx512::W;
  std::size_t i = 0;
  for (; i + B <= count; i += B) {
    const std::size_t after = count - i - B;
    NextBlock<E> next{base + (i + B) * stride, after < B ? after : B};
    if (linear && next.rows > 0) {
      const std::size_t lines =
          (next.rows * stride * sizeof(E) + lanes::kLineBytes - 1) / lanes::kLineBytes;
      next.from = reinterpret_cast<const char*>(next.first);
      next.end = next.from + lines * lanes::kLineBytes;
      next.per_step = steps == 0 ? lines : (lines + steps - 1) / steps;
    }
    strided_block<T>(q, base + i * stride, stride, n, out + i, next);
  }
  if (i < count) {
    const E* r[B];
    for (std::size_t b = 0; b < count - i; ++b) r[b] = base + (i + b) * stride;
    lanes::short_block<Avx512, kGroups>(lanes::Plain<Avx512, T>{q, n}, r, count - i, out + i);
  }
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

// The rough sums' lanes (lanes::rough_kernel): squared differences added
// with fused multiply-adds, a row's last components read under a mask.
struct RoughF32 {
  using E = float;
  using V = __m512;
  static constexpr std::size_t L = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V sq_add(V acc, V a, V b) {
    const V d = _mm512_sub_ps(a, b);
    return _mm512_fmadd_ps(d, d, acc);
  }
  static float finish(V a, V b, const float* q, const float* x, std::size_t rest) {
    if (rest != 0) {  // nothing is read past a row that fills whole vectors
      const __mmask16 m = static_cast<__mmask16>((1u << rest) - 1);
      b = sq_add(b, _mm512_maskz_loadu_ps(m, q), _mm512_maskz_loadu_ps(m, x));
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a, b));
  }
};
struct Rough64 {
  using E = double;
  using V = __m512d;
  static constexpr std::size_t L = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V sq_add(V acc, V a, V b) {
    const V d = _mm512_sub_pd(a, b);
    return _mm512_fmadd_pd(d, d, acc);
  }
  static double finish(V a, V b, const double* q, const double* x, std::size_t rest) {
    if (rest != 0) {  // nothing is read past a row that fills whole vectors
      const __mmask8 m = static_cast<__mmask8>((1u << rest) - 1);
      b = sq_add(b, _mm512_maskz_loadu_pd(m, q), _mm512_maskz_loadu_pd(m, x));
    }
    return _mm512_reduce_add_pd(_mm512_add_pd(a, b));
  }
};

// Sixteen float32 query lanes per vector, with fused multiply-adds.
struct Screen512 {
  using V = __m512;
  static constexpr std::size_t L = 16;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V madd(V acc, V a, V b) { return _mm512_fmadd_ps(a, b, acc); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static std::uint32_t pass(V h, V t) { return _mm512_cmp_ps_mask(h, t, _CMP_NGT_UQ); }
};

}  // namespace

// The query-block kernels: tiles of 16 rows (two vectors), runs of 8
// queries: sixteen accumulators of the thirty-two registers.
constexpr int kCrossGroups = 2, kCrossQueries = 8;

// The generic table, with the strided kernels above.
// The screening kernel: 12 rows by two query groups, 24 accumulators; and
// the rough sums.
constexpr Table with_own_strided(Table t) {
  t.screen = &screen::kernel<Screen512, 12, 2>;
  t.rough_sq_diff = &lanes::rough_kernel<Rough64>;
  t.rough_sq_diff_f32 = &lanes::rough_kernel<RoughF32>;
  t.sq_diff_strided = &strided<lanes::SqDiff, double>;
  t.dot_strided = &strided<lanes::Dot, double>;
  t.sq_diff_strided_f32 = &strided<lanes::SqDiff, float>;
  t.dot_strided_f32 = &strided<lanes::Dot, float>;
  return t;
}

template <class T, class E>
constexpr auto kCross = &cross::cross_kernel<Avx512, T, kCrossGroups, kCrossQueries, E>;

constexpr Table avx512_table = with_own_strided(lanes::table<Avx512, kGroups>(
    "avx512", {&block<true, double>, &block<false, double>, &unvisited,
               kCross<lanes::SqDiff, double>, kCross<lanes::Dot, double>, &block<true, float>,
               &block<false, float>, kCross<lanes::SqDiff, float>, kCross<lanes::Dot, float>}));

}  // namespace kelpra::metrics::kernels

KELPRA_TARGET_END

#endif
