// Capacity for arrays that only grow at their end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace kelpra {

// Makes v's capacity at least `needed`, asking for `preferred` elements (the
// spare room of a growth policy) first: when that block cannot be had,
// exactly `needed` is asked for, so that an array near the end of memory
// still takes what it must hold. Only the second failure reaches the caller.
// v is unchanged by a failure either way.
template <class T, class A>
void reserve_at_least(std::vector<T, A>& v, std::size_t needed, std::size_t preferred) {
  if (needed <= v.capacity()) return;
  preferred = std::min(std::max(preferred, needed), v.max_size());
  if (preferred > needed) {
    try {
      v.reserve(preferred);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  v.reserve(needed);
}

// count * per elements; std::length_error (MemoryError to Python) when the
// product overflows. Rows given as views may share their memory, so their
// total is not bounded by the memory that exists.
inline std::size_t element_count(std::size_t count, std::size_t per) {
  if (per != 0 && count > std::numeric_limits<std::size_t>::max() / per)
    throw std::length_error("kelpra: array size overflows");
  return count * per;
}

// v's size after `extra` more elements; std::length_error, as std::vector's
// own, when that is more than v can ever hold.
template <class T, class A>
std::size_t size_after(const std::vector<T, A>& v, std::size_t extra) {
  if (extra > v.max_size() - v.size()) throw std::length_error("kelpra: array size overflows");
  return v.size() + extra;
}

// Makes room in v for `extra` more elements: exactly that many when they at
// least match what v holds (a batch sized up front leaves no spare capacity
// behind), else half as much again as v holds, so that appending one at a
// time costs amortised constant time with at most a third of v spare; when
// that does not fit, exactly the room needed.
template <class T, class A>
void reserve_more(std::vector<T, A>& v, std::size_t extra) {
  const std::size_t needed = size_after(v, extra);
  if (needed <= v.capacity()) return;
  reserve_at_least(v, needed, extra >= v.size() ? needed : v.size() + v.size() / 2);
}

// Resizes v to n elements when it holds fewer, growing its capacity as
// reserve_more does (std::vector's own growth has no fallback).
template <class T, class A>
void grow_to(std::vector<T, A>& v, std::size_t n) {
  if (v.size() >= n) return;
  reserve_more(v, n - v.size());
  v.resize(n);
}
template <class T, class A>
void grow_to(std::vector<T, A>& v, std::size_t n, const T& value) {
  if (v.size() >= n) return;
  reserve_more(v, n - v.size());
  v.resize(n, value);
}

}  // namespace kelpra
