// The allocator of the flat index's vector array. Large blocks are aligned to
// 2 MiB and, on Linux, marked for transparent huge pages: a block of vectors
// is written once in full and then scanned in full by every search, and with
// 4 KiB pages the first write takes one page fault per page and every scan
// one translation miss per page. Blocks come from the global operator new,
// as every other array's do, so that one allocator serves the whole index.
// resize() does not zero what it adds (see construct below).
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelpra::flat {

template <class T>
struct PageAllocator {
  using value_type = T;

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Blocks from this size up get their own huge pages.
  static constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage)
      throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeFrom) return static_cast<T*>(::operator new(bytes));
    const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::operator new(size, std::align_val_t{kHugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the block still works
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugeFrom) {
      ::operator delete(p);
    } else {
      ::operator delete(p, std::align_val_t{kHugePage});
    }
  }

  // resize() leaves new elements uninitialised instead of zeroing them: the
  // array is always written in full right after (a file read into it, rows
  // copied into it), and zeroing a gigabyte first costs a pass over it.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const PageAllocator&, const PageAllocator&) noexcept { return true; }
};

}  // namespace kelpra::flat
