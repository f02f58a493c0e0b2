// Work spread over threads: body(i) for every i in [0, n), each index taken
// by the next free thread, until all are done or a stop flag is raised.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelpra {

// Raised by whoever wants a running parallel_for to end early (an interrupt,
// or a failure in one of its bodies). Once raised, no body starts.
using StopFlag = std::atomic<bool>;

// How a parallel_for ended.
enum class ParallelEnd : unsigned char {
  Done,     ///< every body ran
  Stopped,  ///< the stop flag was raised: the bodies that started have finished, the rest never ran
};

// Runs body(i) for i in [0, n) on up to `threads` threads, the calling thread
// among them, and returns once every body that started has finished. Indices
// are handed out in increasing order, one at a time: each body should be a
// piece of work worth a thread's attention (a block of rows or queries, not
// one distance). The flag is read before each index is taken.
//
// No exception leaves a worker thread: the first one a body throws raises
// the flag, and is rethrown in the calling thread after every thread has
// joined (a core body throws only std::bad_alloc). A thread that cannot be
// started leaves its share to the threads that did start.
template <class Body>
ParallelEnd parallel_for(std::size_t n, std::size_t threads, StopFlag& stop, Body&& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&]() noexcept {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        body(i);
        finished.fetch_add(1, std::memory_order_relaxed);
      } catch (...) {
        {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
        }
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  const std::size_t helpers = std::min(threads == 0 ? 0 : threads - 1, n == 0 ? 0 : n - 1);
  std::vector<std::thread> pool;
  try {
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: those started and this one share the work.
  } catch (const std::bad_alloc&) {
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return finished.load(std::memory_order_relaxed) == n ? ParallelEnd::Done : ParallelEnd::Stopped;
}

}  // namespace kelpra
