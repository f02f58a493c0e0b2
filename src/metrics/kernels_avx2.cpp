// The batched kernels on AVX2: four rows per 256-bit vector, one row per lane.
//
// A step takes four components of each of the four rows with one 256-bit
// load per row, computes the terms in that row layout (the query's four
// components are loaded the same way), and transposes the 4x4 block of terms
// so that lane l holds row l: two in-lane unpacks, then 128-bit moves.
#include "metrics/kernels.hpp"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "metrics/target.hpp"

KELPRA_TARGET_BEGIN("avx2")

#include "metrics/lanes.hpp"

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

  template <class T>
  static void terms(const double* q, const double* const* r, std::size_t j, V* t) {
    V qv = zero();
    if constexpr (T::uses_query) qv = _mm256_loadu_pd(q + j);
    const V p0 = T::template term<Avx2>(qv, _mm256_loadu_pd(r[0] + j));
    const V p1 = T::template term<Avx2>(qv, _mm256_loadu_pd(r[1] + j));
    const V p2 = T::template term<Avx2>(qv, _mm256_loadu_pd(r[2] + j));
    const V p3 = T::template term<Avx2>(qv, _mm256_loadu_pd(r[3] + j));
    const V lo01 = _mm256_unpacklo_pd(p0, p1);  // p0[0] p1[0] | p0[2] p1[2]
    const V hi01 = _mm256_unpackhi_pd(p0, p1);  // p0[1] p1[1] | p0[3] p1[3]
    const V lo23 = _mm256_unpacklo_pd(p2, p3);
    const V hi23 = _mm256_unpackhi_pd(p2, p3);
    t[0] = _mm256_insertf128_pd(lo01, _mm256_castpd256_pd128(lo23), 1);
    t[1] = _mm256_insertf128_pd(hi01, _mm256_castpd256_pd128(hi23), 1);
    t[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    t[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
  }
  static V one(const double* const* r, std::size_t j) {
    return _mm256_set_pd(r[3][j], r[2][j], r[1][j], r[0][j]);
  }
  static void store(double* out, V v) { _mm256_storeu_pd(out, v); }
  static bool any_nan(V v) { return _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0; }
  static bool all_gt(V v, double bound) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, _mm256_set1_pd(bound), _CMP_GT_OQ)) == 0xF;
  }
  static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
};

// Four groups (16 rows) per block keep enough addition chains in flight to
// cover the latency of the adds.
constexpr int kGroups = 4;

}  // namespace

constexpr Table avx2_table = lanes::table<Avx2, kGroups>("avx2");

}  // namespace kelpra::metrics::kernels

KELPRA_TARGET_END

#endif
