// The k least (distance, id) pairs of a stream offered in any id order: the
// pair order of top_k.hpp (distance ascending, -0.0 equal to 0.0, NaN above
// every number), then ascending id. Unlike flat::TopK, which relies on rows
// arriving in id order, an equal distance with a smaller id enters.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "flat/top_k.hpp"

namespace kelpra::index {

using flat::Candidate;
using flat::order_of;

class IdTopK {
 public:
  // Keeps k; `room` bounds the memory reserved up front (the rows offered).
  IdTopK(std::size_t k, std::size_t room) : k_(k) { heap_.reserve(std::min(k, room)); }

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
    if (!(Candidate{order, id, key} < heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = {order, id, key};
    std::push_heap(heap_.begin(), heap_.end());
    set_worst();
  }

  // offer(sqrt(sum), id) for a sum of squares (at least +0.0, or NaN),
  // without the root when it is certainly above the worst kept distance w:
  // for a sum above (w+)^2, w+ the next double above w, the exact root is
  // above w+, so the rounded root is at least w+ > w.
  void offer_root(double sum, std::uint64_t id) {
    if (sum > sum_limit_) return;
    offer(std::sqrt(sum), id);
  }

  // The kept pairs, least first.
  std::vector<Candidate> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  void set_worst() noexcept {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double w = heap_.front().key;
    worst_key_ = std::isnan(w) ? kInf : w;
    if (w >= 0.0 && w < kInf) {
      const double up = std::nextafter(w, kInf);
      // fl(up * up) is within half an ulp of up * up: the next double above
      // it is above the exact square.
      sum_limit_ = std::nextafter(up * up, kInf);
    } else {
      sum_limit_ = kInf;
    }
  }

  std::size_t k_;
  double worst_key_ = std::numeric_limits<double>::infinity();  ///< the worst kept key once k are kept (+inf for NaN)
  double sum_limit_ = std::numeric_limits<double>::infinity();  ///< see offer_root
  std::vector<Candidate> heap_;  ///< max-heap of at most k pairs
};

}  // namespace kelpra::index
