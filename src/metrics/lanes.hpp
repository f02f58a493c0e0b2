// Row-parallel batched kernels, written once over an instruction set's lanes.
//
// Included only by the kernels_<isa>.cpp files, inside the region where their
// target is switched on, with a traits type A from an unnamed namespace (so
// every instantiation stays local to that file). A provides:
//   V, L, W              a vector of L doubles; components handled per step
//   zero, bcast(p)       all lanes +0.0 / all lanes *p
//   add, sub, mul        lane-wise, each result rounded
//   terms<T>(q, r, j, t) t[k] = T's term of component j+k for rows r[0..L),
//                        row l in lane l, for k < W; rows of double or of
//                        float (E), each float widened exactly to double
//   one(r, j)            component j of rows r[0..L), widened
//   load(p), store(out, v)  v = p[0..L) / out[0..L) = v
//   sqrt(v)              lane-wise correctly rounded square roots
//   any_nan(v)           some lane is NaN
//   all_gt(v, b)         every lane > b
//   prefetch(p)          request p's cache line
// Lane l always holds row l's own accumulator, and every term is added to it
// in increasing component order, so each lane computes the scalar loop's bits.
// How A gathers the terms (which layout it computes them in before moving
// them to their row's lane) does not matter: each term is one rounded
// difference and product of the same two values. Which NaN a NaN sum holds
// does depend on the operand order the compiler chose, so every NaN sum is
// recomputed by nan_order.hpp's functions before it is handed out (they are
// compiled once, in nan_order.cpp, for every CPU).
#pragma once

#include <cstddef>

#include "metrics/kernels.hpp"
#include "metrics/nan_order.hpp"

namespace kelpra::metrics::lanes {

// The term added for component j: query value q, row value x. The query is
// the first operand, as in the single-row functions. nan(q, x, n) is row x's
// sum when it is NaN.
struct SqDiff {
  static constexpr bool uses_query = true;
  template <class A>
  static typename A::V term(typename A::V q, typename A::V x) {
    const typename A::V d = A::sub(q, x);
    return A::mul(d, d);
  }
  template <class E>
  static double nan(const double* q, const E* x, std::size_t n) {
    return nan_order::sq_diff(q, 1, x, n);
  }
};
struct Dot {
  static constexpr bool uses_query = true;
  template <class A>
  static typename A::V term(typename A::V q, typename A::V x) { return A::mul(q, x); }
  template <class E>
  static double nan(const double* q, const E* x, std::size_t n) {
    return nan_order::dot(q, 1, x, n);
  }
};
struct Square {
  static constexpr bool uses_query = false;
  template <class A>
  static typename A::V term(typename A::V, typename A::V x) { return A::mul(x, x); }
  static double nan(const double*, const double* x, std::size_t n) {
    return nan_order::dot(x, 1, x, n);
  }
  static double nan(const double*, const float* x, std::size_t n) {
    return nan_order::squares(x, n);
  }
};

// out[0..L) = v, the sums of rows r[0..L), with each NaN sum recomputed.
template <class A, class T, class E>
inline void store_sums(double* out, typename A::V v, const double* q, const E* const* r,
                       std::size_t n) {
  A::store(out, v);
  if (!A::any_nan(v)) [[likely]]
    return;
  for (std::size_t l = 0; l < A::L; ++l)
    if (out[l] != out[l]) out[l] = T::nan(q, r[l], n);
}

// The rows of the block after the current one, to be prefetched while the
// current one is computed: row b at rows[b] + offset, for b < count.
// For rows that lie one after another and are short, the next block is
// instead requested line by line in address order, from `from`, `per_step`
// lines per step of the current block.
template <class E>
struct Ahead {
  const E* const* rows = nullptr;
  std::size_t count = 0;
  std::ptrdiff_t offset = 0;
  const char* from = nullptr;
  std::size_t lines = 0;
  std::size_t per_step = 0;
};

// Doubles per cache line: the next block is requested one line per row per
// this many components (of E: kLineBytes / sizeof(E)), spread over the
// current block's work. (Requesting it all at once, or leaving it to the
// hardware, which sees many rows interleaved within each page, reads memory
// markedly slower.)
inline constexpr std::size_t kLineDoubles = 8;
inline constexpr std::size_t kLineBytes = kLineDoubles * sizeof(double);
template <class E>
inline constexpr std::size_t kLineOf = kLineBytes / sizeof(E);
// Contiguous rows up to this long are requested in address order: row by
// row, the block's many short rows put many requests to the same cache sets
// at once (measured on dimensions 16 to 512: 16-19 GB/s in address order,
// 11-16 GB/s row by row); longer rows read faster row by row.
inline constexpr std::size_t kLinearRowBytes = 4096;

// Adds components [j0, j1) of G groups of L rows to acc[0..G); group g's rows
// are groups[g][0..L). The groups are interleaved per step so that G
// independent addition chains are in flight.
template <class A, class T, int G, class E>
inline void accumulate(typename A::V* acc, const double* q, const E* const* const* groups,
                       std::size_t j0, std::size_t j1, const Ahead<E>& ahead) {
  using V = typename A::V;
  std::size_t j = j0;
  std::size_t line = 0;
  for (; j + A::W <= j1; j += A::W) {
    if (ahead.from != nullptr) {
      for (std::size_t p = 0; p < ahead.per_step && line < ahead.lines; ++p, ++line)
        A::prefetch(ahead.from + line * kLineBytes);
    } else if (j % kLineOf<E> == 0) {
      for (std::size_t b = 0; b < ahead.count; ++b) A::prefetch(ahead.rows[b] + ahead.offset + j);
    }
    for (int g = 0; g < G; ++g) {
      V t[A::W];
      A::template terms<T>(q, groups[g], j, t);
      for (std::size_t k = 0; k < A::W; ++k) acc[g] = A::add(acc[g], t[k]);
    }
  }
  for (; j < j1; ++j) {
    V qj = A::zero();
    if constexpr (T::uses_query) qj = A::bcast(q + j);
    for (int g = 0; g < G; ++g)
      acc[g] = A::add(acc[g], T::template term<A>(qj, A::one(groups[g], j)));
  }
}

// out[0..G*L) for the G*L rows at r.
template <class A, class T, int G, class E>
inline void block(const double* q, const E* const* r, std::size_t n, double* out,
                  const Ahead<E>& ahead) {
  typename A::V acc[G];
  const E* const* groups[G];
  for (int g = 0; g < G; ++g) {
    acc[g] = A::zero();
    groups[g] = r + g * A::L;
  }
  accumulate<A, T, G>(acc, q, groups, 0, n, ahead);
  for (int g = 0; g < G; ++g) store_sums<A, T>(out + g * A::L, acc[g], q, groups[g], n);
}

// accumulate over the first live of G groups, live known only at run time.
template <class A, class T, int G, class E>
inline void accumulate_live(int live, typename A::V* acc, const double* q,
                            const E* const* const* groups, std::size_t j0, std::size_t j1,
                            const Ahead<E>& ahead) {
  if constexpr (G > 1) {
    if (live < G) return accumulate_live<A, T, G - 1>(live, acc, q, groups, j0, j1, ahead);
  }
  accumulate<A, T, G>(acc, q, groups, j0, j1, ahead);
}

// Components between abandonment checks: short enough to stop early, long
// enough that the comparison costs little next to the work between checks.
inline constexpr std::size_t kCheckEvery = 8;

// Squared differences of G groups with early abandonment. After every
// kCheckEvery components a group whose lanes all exceed bound stops: its
// partial sums are stored and the last live group takes its slot, so the
// groups still running stay interleaved. A NaN partial sum never exceeds
// bound, so such a row runs to the end, and its NaN sum is recomputed in full.
template <class A, int G, class E>
inline void bounded_block(const double* q, const E* const* r, std::size_t n, double bound,
                          double* out, const Ahead<E>& ahead) {
  typename A::V acc[G];
  const E* const* groups[G];
  double* dst[G];
  for (int g = 0; g < G; ++g) {
    acc[g] = A::zero();
    groups[g] = r + g * A::L;
    dst[g] = out + g * A::L;
  }
  int live = G;
  for (std::size_t j0 = 0; j0 < n && live > 0; j0 += kCheckEvery) {
    const std::size_t j1 = n - j0 < kCheckEvery ? n : j0 + kCheckEvery;
    accumulate_live<A, SqDiff, G>(live, acc, q, groups, j0, j1, ahead);
    for (int g = 0; g < live;) {
      if (!A::all_gt(acc[g], bound)) {
        ++g;
        continue;
      }
      A::store(dst[g], acc[g]);  // every lane over bound: none is NaN
      --live;
      acc[g] = acc[live];
      groups[g] = groups[live];
      dst[g] = dst[live];
    }
  }
  for (int g = 0; g < live; ++g) store_sums<A, SqDiff>(dst[g], acc[g], q, groups[g], n);
}

// What one kernel computes for a block of G groups of rows.
template <class A, class T>
struct Plain {
  const double* q;
  std::size_t n;
  template <int G, class E>
  void run(const E* const* r, double* out, const Ahead<E>& ahead = {}) const {
    block<A, T, G>(q, r, n, out, ahead);
  }
};
template <class A>
struct Bounded {
  const double* q;
  std::size_t n;
  double bound;
  template <int G, class E>
  void run(const E* const* r, double* out, const Ahead<E>& ahead = {}) const {
    bounded_block<A, G>(q, r, n, bound, out, ahead);
  }
};

// The last 0 < count < G * L rows as one block of as few groups as hold
// them, so that their addition chains run side by side rather than one group
// after another; the missing lanes of the last group repeat the last row and
// their results are dropped.
template <class A, int G, class K, class E>
inline void short_block(const K& k, const E* const* rows, std::size_t count, double* out) {
  if constexpr (G > 1) {
    if (count <= (G - 1) * A::L) return short_block<A, G - 1>(k, rows, count, out);
  }
  constexpr std::size_t B = G * A::L;
  const E* r[B];
  for (std::size_t b = 0; b < B; ++b) r[b] = rows[b < count ? b : count - 1];
  double tmp[B];
  k.template run<G>(r, tmp, Ahead<E>{});
  for (std::size_t b = 0; b < count; ++b) out[b] = tmp[b];
}

// Rows given by pointer, typically scattered.
template <class A, int G, class K, class E>
void over_rows(const K& k, const E* const* rows, std::size_t count, double* out) {
  constexpr std::size_t B = G * A::L;
  std::size_t i = 0;
  for (; i + B <= count; i += B) {
    const std::size_t after = count - i - B;
    k.template run<G>(rows + i, out + i, Ahead<E>{rows + i + B, after < B ? after : B, 0});
  }
  if (i < count) short_block<A, G>(k, rows + i, count - i, out + i);
}

// Contiguous rows: the same blocks over pointers computed from the stride.
template <class A, int G, class K, class E>
void over_strided(const K& k, const E* base, std::size_t stride, std::size_t count,
                  double* out) {
  constexpr std::size_t B = G * A::L;
  const E* r[B];
  const bool linear = stride * sizeof(E) <= kLinearRowBytes;
  const std::size_t steps = k.n / A::W;
  std::size_t i = 0;
  for (; i + B <= count; i += B) {
    for (std::size_t b = 0; b < B; ++b) r[b] = base + (i + b) * stride;
    const std::size_t after = count - i - B;
    const std::size_t rows_ahead = after < B ? after : B;
    Ahead<E> ahead{r, rows_ahead, static_cast<std::ptrdiff_t>(B * stride)};
    if (linear && rows_ahead > 0) {
      ahead.from = reinterpret_cast<const char*>(base + (i + B) * stride);
      ahead.lines = (rows_ahead * stride * sizeof(E) + kLineBytes - 1) / kLineBytes;
      ahead.per_step = steps == 0 ? ahead.lines : (ahead.lines + steps - 1) / steps;
    }
    k.template run<G>(r, out + i, ahead);
  }
  if (i < count) {
    for (std::size_t b = 0; b < count - i; ++b) r[b] = base + (i + b) * stride;
    short_block<A, G>(k, r, count - i, out + i);
  }
}

// The entry points a table holds, G groups per block.
template <class A, class T, int G, class E>
void rows_kernel(const double* q, const E* const* rows, std::size_t count, std::size_t n,
                 double* out) noexcept {
  over_rows<A, G>(Plain<A, T>{q, n}, rows, count, out);
}
template <class A, class T, int G, class E>
void strided_kernel(const double* q, const E* base, std::size_t stride, std::size_t count,
                    std::size_t n, double* out) noexcept {
  over_strided<A, G>(Plain<A, T>{q, n}, base, stride, count, out);
}
template <class A, int G, class E>
void squares_kernel(const E* base, std::size_t stride, std::size_t count, std::size_t n,
                    double* out) noexcept {
  over_strided<A, G>(Plain<A, Square>{nullptr, n}, base, stride, count, out);
}
template <class A, int G, class E>
void bounded_kernel(const double* q, const E* const* rows, std::size_t count, std::size_t n,
                    double bound, double* out) noexcept {
  over_rows<A, G>(Bounded<A>{q, n, bound}, rows, count, out);
}

// Recomputes every NaN sum of a block kernel's out[0..count * kBlockLanes)
// (which NaN a vector sum holds depends on the operand order the compiler
// gave it); called only when some sum is NaN.
template <bool kSquares, class E>
void redo_block_nans(const double* qt, const E* const* rows, std::size_t count,
                     std::size_t n, double* out) {
  constexpr std::size_t B = kernels::kBlockLanes;
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t l = 0; l < B; ++l) {
      double& s = out[r * B + l];
      if (s != s)
        s = kSquares ? nan_order::sq_diff(qt + l, B, rows[r], n) : nan_order::dot(qt + l, B, rows[r], n);
    }
  }
}

// Square roots in place, L at a time; the last n % L one at a time (the
// same correctly rounded operation).
template <class A>
void roots_kernel(double* v, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + A::L <= n; i += A::L) A::store(v + i, A::sqrt(A::load(v + i)));
  for (; i < n; ++i) v[i] = __builtin_sqrt(v[i]);
}

// The rough sums (kernels::RoughFn, RoughF32Fn), in the other layout: a
// row's components side by side in the lanes, two accumulators, rows one
// after another (the out-of-order core overlaps them). R provides E (the
// rows' element), V (L of them), zero(), load(p), sq_add(acc, a, b)
// (acc + (a - b)^2, fused or not) and finish(a, b, q, x, rest): the total of
// both accumulators and of the last rest < L components of q and x.
template <class R>
void rough_kernel(const typename R::E* q, const typename R::E* const* rows, std::size_t count, std::size_t n,
                  typename R::E* out) noexcept {
  using V = typename R::V;
  constexpr std::size_t L = R::L;
  for (std::size_t i = 0; i < count; ++i) {
    const typename R::E* x = rows[i];
    V a = R::zero(), b = R::zero();
    std::size_t j = 0;
    for (; j + 2 * L <= n; j += 2 * L) {
      a = R::sq_add(a, R::load(q + j), R::load(x + j));
      b = R::sq_add(b, R::load(q + j + L), R::load(x + j + L));
    }
    if (j + L <= n) {
      a = R::sq_add(a, R::load(q + j), R::load(x + j));
      j += L;
    }
    out[i] = R::finish(a, b, q + j, x + j, n - j);
  }
}

// The instruction set's own kernels that the table holds beside the
// generic ones: block kernels, id scan and query-block kernels (cross.hpp),
// over double rows and over float rows.
struct Own {
  kernels::BlockFn block_sq_diff, block_dot;
  kernels::UnvisitedFn unvisited;
  kernels::CrossFn cross_sq_diff, cross_dot;
  kernels::BlockF32Fn block_sq_diff_f32, block_dot_f32;
  kernels::CrossF32Fn cross_sq_diff_f32, cross_dot_f32;
};

// The table of A's kernels, G groups per block, with the instruction set's
// own kernels.
template <class A, int G>
constexpr kernels::Table table(const char* name, const Own& own) {
  return {
      name,
      &rows_kernel<A, SqDiff, G, double>,
      &rows_kernel<A, Dot, G, double>,
      &strided_kernel<A, SqDiff, G, double>,
      &strided_kernel<A, Dot, G, double>,
      &bounded_kernel<A, G, double>,
      &squares_kernel<A, G, double>,
      own.block_sq_diff,
      own.block_dot,
      own.unvisited,
      &roots_kernel<A>,
      own.cross_sq_diff,
      own.cross_dot,
      &rows_kernel<A, SqDiff, G, float>,
      &rows_kernel<A, Dot, G, float>,
      &strided_kernel<A, SqDiff, G, float>,
      &strided_kernel<A, Dot, G, float>,
      &bounded_kernel<A, G, float>,
      &squares_kernel<A, G, float>,
      own.block_sq_diff_f32,
      own.block_dot_f32,
      own.cross_sq_diff_f32,
      own.cross_dot_f32,
      nullptr,  // screen: the instruction set's own, set by its file
      nullptr,  // rough_sq_diff: likewise
      nullptr,  // rough_sq_diff_f32: likewise
  };
}

}  // namespace kelpra::metrics::lanes
