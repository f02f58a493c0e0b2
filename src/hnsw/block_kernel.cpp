#include "hnsw/block_kernel.hpp"

#include <cstring>

#include "metrics/nan_order.hpp"

namespace kelpra::block {

namespace {

// Eight doubles; the compiler maps them onto whatever vector registers the
// clone below is built for (one 512-bit, two 256-bit or four 128-bit). Each
// operation is lane-wise and rounded, with no contraction (-ffp-contract=off).
typedef double V __attribute__((vector_size(kLanes * sizeof(double))));

// Adds the term of component j for one row to its accumulator.
#define KELPRA_BLOCK_TERM(acc, q, x)  \
  if constexpr (kSquares) {           \
    const V d = (q) - (x);            \
    (acc) = (acc) + d * d;            \
  } else {                            \
    (acc) = (acc) + (q) * (x);        \
  }

// Four rows at a time: four independent accumulators per component keep the
// additions pipelined. kSquares: (q - x)^2, else q * x. Returns whether a sum
// may be NaN: the sums are added up lane by lane, which is NaN if one of them
// is (or, harmlessly, if infinities of both signs meet).
template <bool kSquares>
[[gnu::always_inline]] inline bool rows_of(const double* qt, const double* const* rows,
                                           std::size_t count, std::size_t n, double* out) {
  V seen = {};
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const double *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    V a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t j = 0; j < n; ++j) {
      V q;
      std::memcpy(&q, qt + j * kLanes, sizeof q);
      KELPRA_BLOCK_TERM(a0, q, r0[j])
      KELPRA_BLOCK_TERM(a1, q, r1[j])
      KELPRA_BLOCK_TERM(a2, q, r2[j])
      KELPRA_BLOCK_TERM(a3, q, r3[j])
    }
    seen = seen + ((a0 + a1) + (a2 + a3));
    std::memcpy(out + r * kLanes, &a0, sizeof a0);
    std::memcpy(out + (r + 1) * kLanes, &a1, sizeof a1);
    std::memcpy(out + (r + 2) * kLanes, &a2, sizeof a2);
    std::memcpy(out + (r + 3) * kLanes, &a3, sizeof a3);
  }
  for (; r < count; ++r) {
    const double* x = rows[r];
    V a = {};
    for (std::size_t j = 0; j < n; ++j) {
      V q;
      std::memcpy(&q, qt + j * kLanes, sizeof q);
      KELPRA_BLOCK_TERM(a, q, x[j])
    }
    seen = seen + a;
    std::memcpy(out + r * kLanes, &a, sizeof a);
  }
  bool maybe = false;
  for (std::size_t l = 0; l < kLanes; ++l) maybe |= seen[l] != seen[l];
  return maybe;
}

#undef KELPRA_BLOCK_TERM

// Recomputes every NaN sum in out[0..count * kLanes): which NaN it holds
// depends on the operand order the compiler gave the additions and products
// (metrics/nan_order.hpp).
template <bool kSquares>
void redo_nans(const double* qt, const double* const* rows, std::size_t count, std::size_t n,
               double* out) {
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      double& s = out[r * kLanes + l];
      if (s != s)
        s = kSquares ? metrics::nan_order::sq_diff(qt + l, kLanes, rows[r], n)
                     : metrics::nan_order::dot(qt + l, kLanes, rows[r], n);
    }
  }
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void sq_diff(const double* interleaved, const double* const* rows, std::size_t count, std::size_t n,
             double* out) noexcept {
  if (rows_of<true>(interleaved, rows, count, n, out)) [[unlikely]]
    redo_nans<true>(interleaved, rows, count, n, out);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot(const double* interleaved, const double* const* rows, std::size_t count, std::size_t n,
         double* out) noexcept {
  if (rows_of<false>(interleaved, rows, count, n, out)) [[unlikely]]
    redo_nans<false>(interleaved, rows, count, n, out);
}

}  // namespace kelpra::block
