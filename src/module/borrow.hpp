// The per-instance borrow flag: 0 free, -1 borrowed exclusively, n > 0
// borrowed shared n times. A conflict raises RuntimeError at once; a guard
// releases its borrow on every way out of the call.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace kelpra::py {

using BorrowFlag = std::atomic<std::int64_t>;

class BorrowGuard {
 public:
  enum class Mode { Shared, Exclusive };

  BorrowGuard(BorrowFlag& flag, Mode mode) noexcept : flag_(flag), mode_(mode) {
    if (mode == Mode::Shared) {
      std::int64_t cur = flag.load(std::memory_order_relaxed);
      do {
        if (cur == -1) {
          PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
          return;
        }
      } while (!flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    } else {
      std::int64_t expected = 0;
      if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
    }
    held_ = true;
  }
  ~BorrowGuard() {
    if (!held_) return;
    if (mode_ == Mode::Shared) flag_.fetch_sub(1, std::memory_order_release);
    else flag_.store(0, std::memory_order_release);
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

  // False when the borrow was refused (RuntimeError set).
  bool held() const noexcept { return held_; }

 private:
  BorrowFlag& flag_;
  Mode mode_;
  bool held_ = false;
};

}  // namespace kelpra::py
