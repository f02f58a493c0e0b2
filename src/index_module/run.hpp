// Work on an index with the interpreter lock released: the index's own
// readers-writer lock taken, the work run on other threads while the calling
// thread waits in short slices and checks for signals, so that Ctrl-C is
// answered within a fraction of a second whatever the call's size.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/parallel.hpp"

namespace kelpra::nbi {

// Searches share an index; writes have it to themselves. It is taken and
// released only while the interpreter lock is not held, so a thread waiting
// for it never keeps another from finishing.
//
// A readers-writer lock of a mutex and a condition variable whose timed
// waits measure the system clock: std::shared_timed_mutex and waits on the
// steady clock call glibc functions of 2.34 and later
// (pthread_rwlock_clock*lock, pthread_cond_clockwait), which would keep
// kelpra_index from loading on older systems. Like the default glibc
// readers-writer lock, readers are let in while another reader holds it.
class IndexLock {
 public:
  // Each waits at most `t`; true when the lock was taken.
  bool try_lock_shared_for(std::chrono::milliseconds t);
  bool try_lock_for(std::chrono::milliseconds t);
  void unlock_shared();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

// Waits on `cv` until pred() or `t` has passed, measuring the system clock
// (see IndexLock); returns pred().
template <class Pred>
bool wait_slice(std::condition_variable& cv, std::unique_lock<std::mutex>& held, std::chrono::milliseconds t,
                Pred&& pred) {
  return cv.wait_until(held, std::chrono::system_clock::now() + t, pred);
}

enum class Access : unsigned char { Shared, Exclusive };

// The slice the waiting thread sleeps between checks for signals.
inline constexpr int kSliceMs = 20;

// Takes `lock` as `access` asks and runs work(stop, quick) with the
// interpreter lock released. When quick(), asked once the lock is held, says
// the work ends sooner than a signal check would come, it runs on the calling
// thread (and should use that thread alone); any other runs on a thread of
// its own while this one checks for signals every kSliceMs. A signal whose
// handler raises (KeyboardInterrupt) raises the stop flag; once the work has
// returned, that exception propagates. An exception the work throws is
// rethrown here. The lock is released before the interpreter lock is taken
// back for good.
void run_released(IndexLock& lock, Access access, const std::function<bool()>& quick,
                  const std::function<void(StopFlag&, bool quick)>& work);

// Runs work(stop) with the interpreter lock released, on a thread of its
// own while this one checks for signals every kSliceMs, as run_released
// does, without taking an index lock (the caller holds what it needs).
void run_watched(const std::function<void(StopFlag&)>& work);

// Runs body() holding `lock` as `access` asks and the interpreter lock: for
// short reads that build Python objects. The lock is waited for with the
// interpreter lock released, in slices, checking signals.
void with_lock(IndexLock& lock, Access access, const std::function<void()>& body);

}  // namespace kelpra::nbi
