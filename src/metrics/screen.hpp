// The screening kernel, written once over an instruction set's float32
// lanes: a cheap float32 test of every (query, row) pair of a block that the
// exact scans use to skip the rows that provably cannot enter a query's kept
// set (flat/screen_bound.hpp derives the bounds; the distances themselves
// are always the exact float64 kernels').
//
// Included only by the kernels_<isa>.cpp files, inside the region where their
// target is switched on. The traits type S provides:
//   V, L                 a vector of L floats (L divides kScreenLanes)
//   zero(), load(p), bcast(p), set1(x)
//   madd(acc, a, b)      acc + a * b, rounded once or twice (either is fine:
//                        the bounds hold for any rounding of a float32 dot)
//   sub(a, b)
//   pass(h, t)           bit l set where h[l] is not above t[l] (NaN passes)
//
// Lanes run over queries: a group of kScreenLanes queries is held
// transposed (component j of query l at qt[j * kScreenLanes + l]) and each
// row component is broadcast once for the QG groups of a run; RB rows at a
// time give RB * QG * (kScreenLanes / L) independent accumulators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/kernels.hpp"

namespace kelpra::metrics::screen {

inline constexpr std::size_t kLanes = kernels::kScreenLanes;

// RB rows from row0 against QG query groups from qt (groups `n * kLanes`
// floats apart): masks[g * mask_stride + i] for row i and group g.
template <class S, int RB, int QG>
[[gnu::always_inline]] inline void tile(const float* qt, std::size_t n, const float* row0, std::size_t stride,
                                        const float* half, const float* limit, std::uint16_t* masks,
                                        std::size_t mask_stride) {
  using V = typename S::V;
  constexpr int H = static_cast<int>(kLanes / S::L);
  V acc[RB][QG][H];
  for (int i = 0; i < RB; ++i)
    for (int g = 0; g < QG; ++g)
      for (int h = 0; h < H; ++h) acc[i][g][h] = S::zero();
  const float* row[RB];
  for (int i = 0; i < RB; ++i) row[i] = row0 + static_cast<std::size_t>(i) * stride;
  for (std::size_t j = 0; j < n; ++j) {
    V qv[QG][H];
    for (int g = 0; g < QG; ++g)
      for (int h = 0; h < H; ++h) qv[g][h] = S::load(qt + (static_cast<std::size_t>(g) * n + j) * kLanes + h * S::L);
    for (int i = 0; i < RB; ++i) {
      const V x = S::bcast(row[i] + j);
      for (int g = 0; g < QG; ++g)
        for (int h = 0; h < H; ++h) acc[i][g][h] = S::madd(acc[i][g][h], qv[g][h], x);
    }
  }
  for (int i = 0; i < RB; ++i) {
    const V hv = S::set1(half[i]);
    for (int g = 0; g < QG; ++g) {
      std::uint32_t bits = 0;
      for (int h = 0; h < H; ++h)
        bits |= S::pass(S::sub(hv, acc[i][g][h]), S::load(limit + g * kLanes + h * S::L)) << (h * S::L);
      masks[static_cast<std::size_t>(g) * mask_stride + i] = static_cast<std::uint16_t>(bits);
    }
  }
}

// tile for the first `live` of RB rows, live known only at run time.
template <class S, int RB, int QG>
inline void tile_live(int live, const float* qt, std::size_t n, const float* row0, std::size_t stride,
                      const float* half, const float* limit, std::uint16_t* masks, std::size_t mask_stride) {
  if constexpr (RB > 1) {
    if (live < RB) return tile_live<S, RB - 1, QG>(live, qt, n, row0, stride, half, limit, masks, mask_stride);
  }
  tile<S, RB, QG>(qt, n, row0, stride, half, limit, masks, mask_stride);
}

// The table's entry (kernels::ScreenFn).
template <class S, int RB, int QG>
void kernel(const float* qt, std::size_t groups, const float* base, std::size_t stride, std::size_t count,
            std::size_t n, const float* half, const float* limit, std::uint16_t* masks) noexcept {
  std::size_t g = 0;
  for (; g + QG <= groups; g += QG)
    for (std::size_t r = 0; r < count; r += RB) {
      const int live = count - r < static_cast<std::size_t>(RB) ? static_cast<int>(count - r) : RB;
      tile_live<S, RB, QG>(live, qt + g * n * kLanes, n, base + r * stride, stride, half + r, limit + g * kLanes,
                           masks + g * count + r, count);
    }
  if constexpr (QG > 1) {
    for (; g < groups; ++g)
      for (std::size_t r = 0; r < count; r += RB) {
        const int live = count - r < static_cast<std::size_t>(RB) ? static_cast<int>(count - r) : RB;
        tile_live<S, RB, 1>(live, qt + g * n * kLanes, n, base + r * stride, stride, half + r, limit + g * kLanes,
                            masks + g * count + r, count);
      }
  }
}

}  // namespace kelpra::metrics::screen
