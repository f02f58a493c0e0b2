// The batched kernels on AVX2: four rows per 256-bit vector, one row per lane.
//
// A step takes four components of each of the four rows with one 256-bit
// load per row, computes the terms in that row layout (the query's four
// components are loaded the same way), and transposes the 4x4 block of terms
// so that lane l holds row l: two in-lane unpacks, then 128-bit moves.
//
// The block kernels hold a block's eight vectors in two 256-bit halves and
// score four rows at a time: eight accumulators, each row component
// broadcast once for all eight vectors, the vectors' components loaded once
// for the four rows. (Left to the compiler, eight-wide generic vectors spill
// their accumulators to the stack on every step.)
#include "metrics/kernels.hpp"

#include <cstddef>
#include <cstdint>

#if defined(KELPRA_X86_KERNELS)
#include <immintrin.h>

#include "metrics/target.hpp"

KELPRA_TARGET_BEGIN("avx2")

#include "metrics/lanes.hpp"
#include "metrics/cross.hpp"
#include "metrics/screen.hpp"

namespace kelpra::metrics::kernels {
namespace {

struct Avx2 {
  using V = __m256d;
  static constexpr std::size_t L = 4;
  static constexpr std::size_t W = 4;

  static V zero() { return _mm256_setzero_pd(); }
  static V bcast(const double* p) { return _mm256_broadcast_sd(p); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }

  // Four components of a row, a float row's widened exactly.
  static V row4(const double* p) { return _mm256_loadu_pd(p); }
  static V row4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

  template <class T, class E>
  static void terms(const double* q, const E* const* r, std::size_t j, V* t) {
    V qv = zero();
    if constexpr (T::uses_query) qv = _mm256_loadu_pd(q + j);
    const V p0 = T::template term<Avx2>(qv, row4(r[0] + j));
    const V p1 = T::template term<Avx2>(qv, row4(r[1] + j));
    const V p2 = T::template term<Avx2>(qv, row4(r[2] + j));
    const V p3 = T::template term<Avx2>(qv, row4(r[3] + j));
    const V lo01 = _mm256_unpacklo_pd(p0, p1);  // p0[0] p1[0] | p0[2] p1[2]
    const V hi01 = _mm256_unpackhi_pd(p0, p1);  // p0[1] p1[1] | p0[3] p1[3]
    const V lo23 = _mm256_unpacklo_pd(p2, p3);
    const V hi23 = _mm256_unpackhi_pd(p2, p3);
    t[0] = _mm256_insertf128_pd(lo01, _mm256_castpd256_pd128(lo23), 1);
    t[1] = _mm256_insertf128_pd(hi01, _mm256_castpd256_pd128(hi23), 1);
    t[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    t[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
  }
  template <class E>
  static V one(const E* const* r, std::size_t j) {
    return _mm256_set_pd(r[3][j], r[2][j], r[1][j], r[0][j]);
  }
  static void store(double* out, V v) { _mm256_storeu_pd(out, v); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V sqrt(V v) { return _mm256_sqrt_pd(v); }
  static bool any_nan(V v) { return _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0; }
  static bool all_gt(V v, double bound) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(bound), _CMP_GT_OQ)) == 0xF;
  }
  static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

// Four groups (16 rows) per block keep enough addition chains in flight to
// cover the latency of the adds.
constexpr int kGroups = 4;

// acc_lo, acc_hi += the terms of one row component x against the block's
// eight vectors (q_lo, q_hi): each lane's own rounded difference and product.
inline __m256d bcast_row(const double* x) { return _mm256_broadcast_sd(x); }
inline __m256d bcast_row(const float* x) { return _mm256_set1_pd(static_cast<double>(*x)); }

template <bool kSquares, class E>
[[gnu::always_inline]] inline void block_step(__m256d& lo, __m256d& hi, __m256d q_lo, __m256d q_hi,
                                              const E* x) {
  const __m256d v = bcast_row(x);
  if constexpr (kSquares) {
    const __m256d d_lo = _mm256_sub_pd(q_lo, v), d_hi = _mm256_sub_pd(q_hi, v);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(d_lo, d_lo));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(d_hi, d_hi));
  } else {
    lo = _mm256_add_pd(lo, _mm256_mul_pd(q_lo, v));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(q_hi, v));
  }
}

inline __m256d unordered(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }

template <bool kSquares, class E>
void block(const double* qt, const E* const* rows, std::size_t count, std::size_t n,
           double* out) noexcept {
  constexpr std::size_t B = kBlockLanes;
  __m256d nan = _mm256_setzero_pd();  // lanes set where some sum is NaN
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const E *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    __m256d a0 = _mm256_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
    for (std::size_t j = 0; j < n; ++j) {
      const __m256d q_lo = _mm256_loadu_pd(qt + j * B), q_hi = _mm256_loadu_pd(qt + j * B + 4);
      block_step<kSquares>(a0, b0, q_lo, q_hi, r0 + j);
      block_step<kSquares>(a1, b1, q_lo, q_hi, r1 + j);
      block_step<kSquares>(a2, b2, q_lo, q_hi, r2 + j);
      block_step<kSquares>(a3, b3, q_lo, q_hi, r3 + j);
    }
    nan = _mm256_or_pd(nan, _mm256_or_pd(_mm256_or_pd(unordered(a0, b0), unordered(a1, b1)),
                                         _mm256_or_pd(unordered(a2, b2), unordered(a3, b3))));
    double* o = out + r * B;
    _mm256_storeu_pd(o, a0), _mm256_storeu_pd(o + 4, b0);
    _mm256_storeu_pd(o + B, a1), _mm256_storeu_pd(o + B + 4, b1);
    _mm256_storeu_pd(o + 2 * B, a2), _mm256_storeu_pd(o + 2 * B + 4, b2);
    _mm256_storeu_pd(o + 3 * B, a3), _mm256_storeu_pd(o + 3 * B + 4, b3);
  }
  for (; r < count; ++r) {
    const E* x = rows[r];
    __m256d a = _mm256_setzero_pd(), b = a;
    for (std::size_t j = 0; j < n; ++j)
      block_step<kSquares>(a, b, _mm256_loadu_pd(qt + j * B), _mm256_loadu_pd(qt + j * B + 4), x + j);
    nan = _mm256_or_pd(nan, unordered(a, b));
    _mm256_storeu_pd(out + r * B, a), _mm256_storeu_pd(out + r * B + 4, b);
  }
  if (_mm256_movemask_pd(nan) != 0) [[unlikely]]
    lanes::redo_block_nans<kSquares>(qt, rows, count, n, out);
}

// Eight float32 query lanes per vector (a group is two), multiply then add.
struct Screen256 {
  using V = __m256;
  static constexpr std::size_t L = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V madd(V acc, V a, V b) { return _mm256_add_ps(acc, _mm256_mul_ps(a, b)); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static std::uint32_t pass(V h, V t) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(h, t, _CMP_NGT_UQ)));
  }
};

// The rough sums' lanes (lanes::rough_kernel): squared differences
// multiplied and added, a row's last components one at a time.
template <class E>
E rest_of(E s, const E* q, const E* x, std::size_t rest) {
  for (std::size_t j = 0; j < rest; ++j) {
    const E d = q[j] - x[j];
    s = s + d * d;
  }
  return s;
}
struct RoughF32 {
  using E = float;
  using V = __m256;
  static constexpr std::size_t L = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V sq_add(V acc, V a, V b) {
    const V d = _mm256_sub_ps(a, b);
    return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  static float finish(V a, V b, const float* q, const float* x, std::size_t rest) {
    const V s = _mm256_add_ps(a, b);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return rest_of(_mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h))), q, x, rest);
  }
};
struct Rough64 {
  using E = double;
  using V = __m256d;
  static constexpr std::size_t L = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V sq_add(V acc, V a, V b) {
    const V d = _mm256_sub_pd(a, b);
    return _mm256_add_pd(acc, _mm256_mul_pd(d, d));
  }
  static double finish(V a, V b, const double* q, const double* x, std::size_t rest) {
    const V s = _mm256_add_pd(a, b);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
    return rest_of(_mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h))), q, x, rest);
  }
};

}  // namespace

// The query-block kernels: tiles of 8 rows (two vectors), runs of 5 queries:
// ten accumulators, beside the tile's two vectors and a broadcast query
// component, in the sixteen registers.
constexpr int kCrossGroups = 2, kCrossQueries = 5;

template <class T, class E>
constexpr auto kCross = &cross::cross_kernel<Avx2, T, kCrossGroups, kCrossQueries, E>;

// The screening kernel: 6 rows by one query group (two vectors), 12
// accumulators; and the rough sums.
constexpr Table with_screen(Table t) {
  t.screen = &screen::kernel<Screen256, 6, 1>;
  t.rough_sq_diff = &lanes::rough_kernel<Rough64>;
  t.rough_sq_diff_f32 = &lanes::rough_kernel<RoughF32>;
  return t;
}

constexpr Table avx2_table = with_screen(lanes::table<Avx2, kGroups>(
    "avx2", {&block<true, double>, &block<false, double>, &unvisited_scalar,
             kCross<lanes::SqDiff, double>, kCross<lanes::Dot, double>, &block<true, float>,
             &block<false, float>, kCross<lanes::SqDiff, float>, kCross<lanes::Dot, float>}));

}  // namespace kelpra::metrics::kernels

KELPRA_TARGET_END

#endif
