// A filter over columnar metadata, resolved once per call into the set of
// live rows it matches: the predicate that the flat scan and the graph walk
// both take.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "metadata/columns.hpp"

namespace kelpra::filter {

// attribute == one of the wanted values. A filter is the AND of its terms.
struct Term {
  std::string attribute;
  meta::Wanted wanted;
};

// The rows whose bit is set in `bits`, ascending; `count` of them.
std::vector<std::uint64_t> rows_of(std::span<const std::uint64_t> bits, std::uint64_t count);

// Rows as a bit set: row r at bit r % 64 of bits[r / 64].
struct RowSet {
  std::vector<std::uint64_t> bits;  ///< one bit per row of the index, dead rows clear
  std::uint64_t count = 0;          ///< rows whose bit is set

  bool contains(std::uint64_t row) const noexcept {
    return (bits[row >> 6] >> (row & 63)) & 1;
  }
  // The rows whose bit is set, ascending.
  std::vector<std::uint64_t> rows() const { return rows_of(bits, count); }
};

struct UnknownAttribute {
  std::size_t term;  ///< the position of the first term whose attribute has no column
};

// The live rows (those set in `live`, one bit per row) that pass every term.
// Terms are applied from the one that can match the fewest rows (by the
// columns' counts), so that the later ones test only the survivors.
Result<RowSet, UnknownAttribute> resolve(const meta::Columns& columns, std::span<const Term> terms,
                                         std::span<const std::uint64_t> live);

// Whether scoring every matching row exactly costs fewer distances than a
// filtered graph walk: the walk passes through about ef / s nodes to gather
// ef matching ones (s = matching / live, the filter's selectivity) and scores
// up to 2m neighbours of each, about 2 m ef / s distances; the scan costs
// `matching`. The scan also keeps recall at 1 where a walk among few matching
// nodes would lose it, so below `kAlwaysScan` matching rows it is always taken.
inline constexpr std::uint64_t kAlwaysScan = 4096;
bool scan_is_cheaper(std::uint64_t matching, std::uint64_t live, std::uint64_t m, std::uint64_t ef) noexcept;

}  // namespace kelpra::filter
