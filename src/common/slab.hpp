// An array that either owns its elements (a std::vector) or reads them in
// place from memory something else keeps alive, such as a mapped file.
//
// Reading works the same either way. Writing needs the elements owned:
// reserve() (and kelpra::reserve_more, which calls it) first copies borrowed
// elements into owned memory, so an owner that reserves before it writes,
// as every appending owner here does, copies what it writes on its first
// write and nothing else. Writes go through owned().
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/reserve.hpp"

namespace kelpra {

template <class T, class A = std::allocator<T>>
class Slab {
 public:
  Slab() = default;
  Slab(std::size_t n, const T& value) : owned_(n, value) {}
  Slab(std::vector<T, A> owned) noexcept : owned_(std::move(owned)) {}

  // Reads the n elements at `at` in place; `keep` keeps them alive.
  void borrow(const T* at, std::size_t n, std::shared_ptr<const void> keep) noexcept {
    owned_ = {};
    view_ = at;
    view_size_ = n;
    keep_ = std::move(keep);
  }
  bool borrowed() const noexcept { return view_ != nullptr; }

  const T* data() const noexcept { return view_ != nullptr ? view_ : owned_.data(); }
  std::size_t size() const noexcept { return view_ != nullptr ? view_size_ : owned_.size(); }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T& back() const noexcept { return data()[size() - 1]; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  operator std::span<const T>() const noexcept { return {data(), size()}; }
  std::size_t max_size() const noexcept { return owned_.max_size(); }
  std::size_t capacity() const noexcept { return view_ != nullptr ? view_size_ : owned_.capacity(); }

  // Room for n elements, owned: borrowed ones are copied first. Throws only
  // std::bad_alloc (or length_error), leaving the array as it was.
  void reserve(std::size_t n) {
    if (view_ == nullptr) {
      owned_.reserve(n);
      return;
    }
    std::vector<T, A> copy;
    copy.reserve(std::max(n, view_size_));
    copy.assign(view_, view_ + view_size_);
    owned_ = std::move(copy);
    view_ = nullptr;
    view_size_ = 0;
    keep_.reset();
  }
  // Owns the elements (copies borrowed ones), as reserve().
  void own() { reserve(size()); }

  // Writing, owned arrays only: the vector itself. (No non-const
  // accessors besides: a read through a non-const Slab reads the elements
  // wherever they are.)
  std::vector<T, A>& owned() noexcept { return assert(view_ == nullptr), owned_; }
  void push_back(const T& v) { owned().push_back(v); }
  void resize(std::size_t n) { owned().resize(n); }
  void resize(std::size_t n, const T& v) { owned().resize(n, v); }

 private:
  std::vector<T, A> owned_;
  const T* view_ = nullptr;
  std::size_t view_size_ = 0;
  std::shared_ptr<const void> keep_;
};

// reserve_more (common/reserve.hpp) for a Slab: borrowed elements are
// copied into owned memory with the room asked for.
template <class T, class A>
void reserve_more(Slab<T, A>& s, std::size_t extra) {
  if (s.borrowed()) {
    if (extra > s.max_size() - s.size()) throw std::length_error("kelpra: array size overflows");
    s.reserve(s.size() + extra);
    return;
  }
  reserve_more(s.owned(), extra);
}

}  // namespace kelpra
