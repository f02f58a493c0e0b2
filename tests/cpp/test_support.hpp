// Helpers shared by the C++ core tests: the bits of a double, special
// values, and small HNSW indexes described in one line.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "hnsw/hnsw.hpp"

namespace kelpra::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }
// x with its quiet bit set: the NaN an operation makes from a NaN operand.
inline double quieted(double x) { return from_bits(bits_of(x) | std::uint64_t{1} << 51); }

using Ids = std::vector<std::uint64_t>;
using Vec = std::vector<double>;

inline HNSWParams params(std::uint64_t dim, std::uint64_t layers = 5, std::uint64_t efc = 200,
                         std::uint64_t efs = 50) {
  HNSWParams p;
  p.dim = dim;
  p.layers = layers;
  p.ef_construction = efc;
  p.ef_search = efs;
  return p;
}

// The node ids of a query's hits, in order.
inline Ids ids_of(const std::vector<HNSWHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

}  // namespace kelpra::test
