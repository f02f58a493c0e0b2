// The query-block x row-block kernels, written once over an instruction
// set's lanes: every query of a block against every row of a block of
// contiguous rows, for a batched exact scan.
//
// Included only by the kernels_<isa>.cpp files, inside the region where their
// target is switched on, after lanes.hpp (whose traits type A and terms
// SqDiff and Dot it uses; A also provides load(p), store(out, v), bcast(p)).
//
// Lanes run over rows. The rows of a tile of G * L rows are copied once,
// transposed by the lanes' own steps, into a small interleaved buffer (component j of
// tile row r at tile[j * R + r]); every query of the block is then scored
// against the whole tile: for a run of QB queries, each step loads the G
// vectors of component j once and broadcasts each query's component j once,
// so QB * G independent addition chains are in flight, each lane adding its
// own (query, row) terms in increasing component order from +0.0. Long rows
// are taken kChunk components at a time; a chunk's partial sums wait in out
// (storing and reloading a double changes no bit). The tile buffer and the
// partial sums of a run stay in the first-level cache, and the queries are
// read in order, so the kernel computes rather than waits.
//
// As in lanes.hpp, each term is one rounded difference and product of the
// same two values as in the plain loop, so each lane has the plain loop's
// bits; NaN sums are recomputed by nan_order.hpp's functions.
#pragma once

#include <cstddef>

#include "metrics/lanes.hpp"

namespace kelpra::metrics::cross {

// Components per pass over a tile: the tile buffer (kChunk * G * L doubles)
// stays well inside the first-level cache beside the queries' runs.
inline constexpr std::size_t kChunk = 128;

// The term that is the row's own value: A::terms with it moves components
// j..j+W of L rows into lanes, which is the transposition the tile needs
// (moving a double changes no bit, a NaN's neither).
struct Copy {
  static constexpr bool uses_query = false;
  template <class A>
  static typename A::V term(typename A::V, typename A::V x) { return x; }
};

// Copies components [j0, j1) of the tile's rows into tile[(j - j0) * R + r],
// a group of L rows and W components per step; rows from `valid` on (past
// the last row) repeat the last one, and their results are dropped.
template <class A, int G, class E>
inline void interleave(const E* rows, std::size_t stride, std::size_t valid, std::size_t j0,
                       std::size_t j1, double* tile) {
  constexpr std::size_t L = A::L, R = G * A::L;
  for (int g = 0; g < G; ++g) {
    const E* r[L];
    for (std::size_t l = 0; l < L; ++l) {
      const std::size_t row = static_cast<std::size_t>(g) * L + l;
      r[l] = rows + (row < valid ? row : valid - 1) * stride;
    }
    double* at = tile + static_cast<std::size_t>(g) * L;
    std::size_t j = j0;
    for (; j + A::W <= j1; j += A::W) {
      typename A::V t[A::W];
      A::template terms<Copy>(nullptr, r, j, t);
      for (std::size_t k = 0; k < A::W; ++k) A::store(at + (j - j0 + k) * R, t[k]);
    }
    for (; j < j1; ++j) A::store(at + (j - j0) * R, A::one(r, j));
  }
}

// Where one run of queries meets one tile.
template <class E>
struct Place {
  const double* queries;     ///< query 0 of the run, component 0
  std::size_t query_stride;  ///< doubles between consecutive queries
  const E* rows;             ///< tile row 0, component 0
  std::size_t stride;        ///< elements between consecutive rows
  std::size_t n;             ///< components of every sum
  double* out;               ///< the run's query 0, tile row 0: out[q * count + r]
  std::size_t count;         ///< rows in the whole call: the out row length
  std::size_t valid;         ///< tile rows that exist (the rest are padding)
};

// Lanes [0, live) of out[0..L): the lanes of a group that exist.
template <class A>
inline typename A::V load_part(const double* out, std::size_t live) {
  if (live >= A::L) return A::load(out);
  double tmp[A::L] = {};
  for (std::size_t l = 0; l < live; ++l) tmp[l] = out[l];
  return A::load(tmp);
}
template <class A>
inline void store_part(double* out, typename A::V v, std::size_t live) {
  if (live >= A::L) return A::store(out, v);
  double tmp[A::L];
  A::store(tmp, v);
  for (std::size_t l = 0; l < live; ++l) out[l] = tmp[l];
}

// QL queries against the tile's components [j0, j1): acc starts at +0.0
// (first chunk) or at the sums so far in out; the last chunk's NaN sums are
// recomputed in full.
template <class A, class T, int G, int QL, class E>
inline void run(const Place<E>& p, const double* tile, std::size_t j0, std::size_t j1) {
  using V = typename A::V;
  constexpr std::size_t L = A::L, R = G * A::L;
  V acc[QL][G];
  const double* q[QL];
  std::size_t live[G];
  for (int g = 0; g < G; ++g) {
    const std::size_t from = static_cast<std::size_t>(g) * L;
    live[g] = p.valid > from ? p.valid - from : 0;
  }
  for (int k = 0; k < QL; ++k) {
    q[k] = p.queries + static_cast<std::size_t>(k) * p.query_stride + j0;
    for (int g = 0; g < G; ++g)
      acc[k][g] = j0 == 0 ? A::zero() : load_part<A>(p.out + k * p.count + g * L, live[g]);
  }
  const std::size_t len = j1 - j0;
  for (std::size_t j = 0; j < len; ++j) {
    V x[G];
    for (int g = 0; g < G; ++g) x[g] = A::load(tile + j * R + g * L);
    for (int k = 0; k < QL; ++k) {
      const V qj = A::bcast(q[k] + j);
      for (int g = 0; g < G; ++g) acc[k][g] = A::add(acc[k][g], T::template term<A>(qj, x[g]));
    }
  }
  const bool last = j1 == p.n;
  for (int k = 0; k < QL; ++k) {
    for (int g = 0; g < G; ++g) {
      double* o = p.out + k * p.count + g * L;
      store_part<A>(o, acc[k][g], live[g]);
      if (!last || !A::any_nan(acc[k][g])) [[likely]]
        continue;
      const double* query = p.queries + static_cast<std::size_t>(k) * p.query_stride;
      for (std::size_t l = 0; l < L && l < live[g]; ++l)
        if (o[l] != o[l]) o[l] = T::nan(query, p.rows + (g * L + l) * p.stride, p.n);
    }
  }
}

// run for the first `live` of QL queries, live known only at run time.
template <class A, class T, int G, int QL, class E>
inline void run_live(int live, const Place<E>& p, const double* tile, std::size_t j0, std::size_t j1) {
  if constexpr (QL > 1) {
    if (live < QL) return run_live<A, T, G, QL - 1>(live, p, tile, j0, j1);
  }
  run<A, T, G, QL>(p, tile, j0, j1);
}

// The table's entry: out[q * count + r] = sum over j < n of T's term of
// (query q's j, row r's j), query q at queries + q * query_stride and row r
// at base + r * stride (rows of double or of float, E). Tiles of G * L rows,
// runs of QB queries; a float row is widened into the tile.
template <class A, class T, int G, int QB, class E>
void cross_kernel(const double* queries, std::size_t query_stride, std::size_t query_count,
                  const E* base, std::size_t stride, std::size_t count, std::size_t n,
                  double* out) noexcept {
  constexpr std::size_t R = G * A::L;
  if (n == 0) {
    for (std::size_t i = 0; i < query_count * count; ++i) out[i] = 0.0;
    return;
  }
  alignas(64) double tile[kChunk * R];
  for (std::size_t i = 0; i < count; i += R) {
    const std::size_t valid = count - i < R ? count - i : R;
    for (std::size_t j0 = 0; j0 < n; j0 += kChunk) {
      const std::size_t j1 = n - j0 < kChunk ? n : j0 + kChunk;
      interleave<A, G>(base + i * stride, stride, valid, j0, j1, tile);
      for (std::size_t q = 0; q < query_count; q += QB) {
        const std::size_t left = query_count - q;
        const Place<E> p{queries + q * query_stride, query_stride, base + i * stride, stride, n,
                      out + q * count + i, count, valid};
        run_live<A, T, G, QB>(left < QB ? static_cast<int>(left) : QB, p, tile, j0, j1);
      }
    }
  }
}

}  // namespace kelpra::metrics::cross
