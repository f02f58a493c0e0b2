// The k least (key, id) candidates of a stream, under the pair order
// (common/pair_order.hpp): key ascending with -0.0 equal to 0.0 and NaN above
// every number and equal to every NaN, then id ascending.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/pair_order.hpp"

namespace kelpra::flat {

// The pair order's integer key of a distance (pair_order::key).
inline std::uint64_t order_of(double key) noexcept { return pair_order::key(key); }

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
    // A number above the worst kept key cannot enter: the common case, told
    // without computing the key's order.
    if (key > worst_key_) return;
    const std::uint64_t order = order_of(key);
    if (heap_.size() < k_) {
      heap_.push_back({order, id, key});
      std::push_heap(heap_.begin(), heap_.end());
      if (heap_.size() == k_) set_worst();
      return;
    }
    // A later id never beats an equal key, so only a strictly smaller one enters.
    if (order >= worst_) return;
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = {order, id, key};
    std::push_heap(heap_.begin(), heap_.end());
    set_worst();
  }

  // offer(sqrt(sum), id), for a sum of squares (at least +0.0, or NaN),
  // without the square root when the key cannot enter: a sum above w * w
  // (w the worst kept key, exactly squared) has a root of at least w, as the
  // root is correctly rounded and w is a double.
  void offer_root(double sum, std::uint64_t id) {
    if (sum > sum_limit_) return;
    offer(std::sqrt(sum), id);
  }

  // The kept candidates, least first.
  std::vector<Candidate> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  // Once k are kept: the worst's order, and the bounds above which a key or
  // a sum cannot enter (+inf while the worst is not a number of at least 0).
  void set_worst() noexcept {
    const Candidate& w = heap_.front();
    worst_ = w.order;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    worst_key_ = std::isnan(w.key) ? kInf : w.key;
    // fl(w * w) is within half an ulp of w * w, so the next double above it
    // is above w * w itself.
    sum_limit_ = w.key >= 0.0 ? std::nextafter(w.key * w.key, kInf) : kInf;
  }

  std::size_t k_;                 ///< how many to keep, > 0
  std::uint64_t worst_ = 0;       ///< order of the greatest kept once k are kept
  double worst_key_ = std::numeric_limits<double>::infinity();  ///< its key, +inf when NaN or not yet k
  double sum_limit_ = std::numeric_limits<double>::infinity();  ///< see set_worst
  std::vector<Candidate> heap_;   ///< max-heap of the kept candidates, at most k
};

}  // namespace kelpra::flat
