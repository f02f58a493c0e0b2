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

// Keeps the k least candidates offered. Holds at most k of them (a
// max-heap), so k may exceed the number of candidates without cost; `room`
// (the candidates there will be, when known) bounds what is reserved.
//
// kIdsAscending: the candidates come in ascending id order (the rows of
// kelpra's flat index), so a later one never wins a tie and only a strictly
// smaller key enters. Otherwise (ids in any order: kelpra_index's rows) an
// equal key with a smaller id enters too.
template <bool kIdsAscending>
class BasicTopK {
 public:
  explicit BasicTopK(std::size_t k, std::size_t room = std::numeric_limits<std::size_t>::max()) : k_(k) {
    heap_.reserve(std::min(k, room));
  }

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
    if constexpr (kIdsAscending) {
      if (order >= worst_) return;
    } else {
      if (!(Candidate{order, id, key} < heap_.front())) return;
    }
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = {order, id, key};
    std::push_heap(heap_.begin(), heap_.end());
    set_worst();
  }

  // offer(sqrt(sum), id), for a sum of squares (at least +0.0, or NaN),
  // without the square root when the key cannot enter. In id order a sum
  // above w * w (w the worst kept key, exactly squared) has a root of at
  // least w, as the root is correctly rounded and w is a double, and an
  // equal root never enters. In any order the root must be above w: a sum
  // above (w+)^2, w+ the next double above w, has an exact root above w+,
  // so a rounded root of at least w+.
  void offer_root(double sum, std::uint64_t id) {
    if (sum > sum_limit_) return;
    offer(std::sqrt(sum), id);
  }

  // The bounds offer() and offer_root() test first: a key above key_limit()
  // or a sum above sum_limit() cannot enter.
  double key_limit() const noexcept { return worst_key_; }
  double sum_limit() const noexcept { return sum_limit_; }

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
    // fl(x * x) is within half an ulp of x * x, so the next double above it
    // is above x * x itself.
    const double root = kIdsAscending || !(w.key < kInf) ? w.key : std::nextafter(w.key, kInf);
    sum_limit_ = w.key >= 0.0 ? std::nextafter(root * root, kInf) : kInf;
  }

  std::size_t k_;                 ///< how many to keep, > 0
  std::uint64_t worst_ = 0;       ///< order of the greatest kept once k are kept
  double worst_key_ = std::numeric_limits<double>::infinity();  ///< its key, +inf when NaN or not yet k
  double sum_limit_ = std::numeric_limits<double>::infinity();  ///< see set_worst
  std::vector<Candidate> heap_;   ///< max-heap of the kept candidates, at most k
};

// Candidates offered in ascending id order.
using TopK = BasicTopK<true>;

}  // namespace kelpra::flat
