/*
 * Turns a filter's terms into a bit set of matching live rows, lists the rows of such a set, and
 * weighs scanning them against a graph walk.
 */
#include "filter/row_set.hpp"

#include <algorithm>
#include <numeric>

namespace kelpra::filter {

std::vector<std::uint64_t> rows_of(std::span<const std::uint64_t> bits, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    // Clearing the lowest set bit each turn yields rows in ascending order: 0b1010 in word 1 gives
    // 65, then 67.
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1)
      out.push_back(std::uint64_t{w} * 64 + static_cast<unsigned>(std::countr_zero(word)));
  }
  return out;
}

Result<RowSet, UnknownAttribute> resolve(const meta::Columns& columns, std::span<const Term> terms,
                                         std::span<const std::uint64_t> live) {
  std::vector<std::size_t> column(terms.size());
  std::vector<std::uint64_t> bound(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto j = columns.find(terms[t].attribute);
    if (!j) return UnknownAttribute{t};
    column[t] = *j;
    bound[t] = columns.column(*j).count(terms[t].wanted);
  }
  std::vector<std::size_t> order(terms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });

  RowSet set;
  // The smallest bound is 0, so no row can pass the AND; the cleared bits keep live's length for
  // contains().
  if (!terms.empty() && bound[order[0]] == 0) {
    set.bits.assign(live.size(), 0);
    return set;
  }
  // Without terms, every live row matches.
  set.bits.assign(live.begin(), live.end());
  for (std::size_t t : order) columns.column(column[t]).keep_matching(terms[t].wanted, set.bits);
  for (std::uint64_t word : set.bits) set.count += static_cast<unsigned>(std::popcount(word));
  return set;
}

bool scan_is_cheaper(std::uint64_t matching, std::uint64_t live, std::uint64_t m, std::uint64_t ef) noexcept {
  if (matching <= kAlwaysScan) return true;
  if (live == 0) return true;
  // matching <= 2 m ef live / matching, in floating point: the counts are far
  // below 2^53 and the comparison needs no exactness.
  const double s = static_cast<double>(matching);
  // Both sides are multiplied by matching: with m 16, ef 100 and 1000000 live rows, up to 56568
  // matching rows are scanned.
  return s * s <= 2.0 * static_cast<double>(m) * static_cast<double>(ef) * static_cast<double>(live);
}

}  // namespace kelpra::filter
