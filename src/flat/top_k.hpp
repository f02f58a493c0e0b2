// The k least (key, id) candidates of a stream, under the pair order: key
// ascending with -0.0 equal to 0.0 and NaN above every number and equal to
// every NaN, then id ascending.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelpra::flat {

// An unsigned integer that orders keys as the pair order does: equal for
// keys it treats as equal (all NaNs; -0.0 and 0.0), and ascending with them.
inline std::uint64_t order_of(double key) noexcept {
  if (std::isnan(key)) return ~std::uint64_t{0};
  if (key == 0.0) key = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(key);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : bits | kSign;
}

struct Candidate {
  std::uint64_t order;  ///< order_of(key)
  std::uint64_t id;
  double key;           ///< the metric's value, reported unchanged

  friend bool operator<(const Candidate& a, const Candidate& b) noexcept {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  }
};

// Keeps the k least candidates offered, for candidates offered in ascending
// id order. Holds at most k of them (a max-heap), so k may exceed the number
// of candidates without cost; the caller bounds k by that number.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(double key, std::uint64_t id) {
    const std::uint64_t order = order_of(key);
    if (heap_.size() < k_) {
      heap_.push_back({order, id, key});
      std::push_heap(heap_.begin(), heap_.end());
      if (heap_.size() == k_) worst_ = heap_.front().order;
      return;
    }
    // A later id never beats an equal key, so only a strictly smaller one enters.
    if (order >= worst_) return;
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = {order, id, key};
    std::push_heap(heap_.begin(), heap_.end());
    worst_ = heap_.front().order;
  }

  // The kept candidates, least first.
  std::vector<Candidate> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::size_t k_;                 ///< how many to keep, > 0
  std::uint64_t worst_ = 0;       ///< order of the greatest kept once k are kept
  std::vector<Candidate> heap_;   ///< max-heap of the kept candidates, at most k
};

}  // namespace kelpra::flat
