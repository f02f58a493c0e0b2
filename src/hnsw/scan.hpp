// The unvisited ids of one neighbour view.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/kernels.hpp"

namespace kelpra::scan {

// Extra entries `out` must have beyond `count`: the vector version writes
// whole groups of 16.
inline constexpr std::size_t kSlack = metrics::kernels::kScanSlack;

// Copies to out, in order, the ids[i] whose bit is clear in `bits` (bit x of
// the set is bit x % 64 of bits[x / 64]); returns how many. out holds at
// least count + kSlack entries. The active table's version.
inline std::size_t unvisited(const std::uint64_t* bits, const std::uint32_t* ids,
                             std::size_t count, std::uint32_t* out) noexcept {
  return metrics::kernels::active().unvisited(bits, ids, count, out);
}
// The plain loop, for comparison.
inline std::size_t unvisited_scalar(const std::uint64_t* bits, const std::uint32_t* ids,
                                    std::size_t count, std::uint32_t* out) noexcept {
  return metrics::kernels::unvisited_scalar(bits, ids, count, out);
}

}  // namespace kelpra::scan
