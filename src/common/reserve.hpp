// Capacity for arrays that only grow at their end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelpra {

// Makes room in v for `extra` more elements: exactly that many when they at
// least match what v holds (a batch sized up front leaves no spare capacity
// behind), else half as much again as v holds, so that appending one at a
// time costs amortised constant time with at most a third of v spare. The
// caller's sizes describe memory that exists, so the sums cannot overflow.
template <class T, class A>
void reserve_more(std::vector<T, A>& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  if (needed <= v.capacity()) return;
  v.reserve(extra >= v.size() ? needed : std::max(needed, v.size() + v.size() / 2));
}

}  // namespace kelpra
