#include "index_module/run.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace kelpra::nbi {
namespace {

namespace nb = nanobind;
using std::chrono::milliseconds;

// Takes the lock in slices, checking signals between them with the
// interpreter lock; called without it. Throws nb::python_error when a signal
// handler raised.
template <class Try>
void acquire(Try&& try_for) {
  for (;;) {
    if (try_for(milliseconds(kSliceMs))) return;
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

// Holds the index lock for one call, taken and released while the
// interpreter lock is not held.
class Held {
 public:
  Held(IndexLock& lock, Access access) : lock_(lock), access_(access) {
    if (access_ == Access::Shared)
      acquire([&](milliseconds t) { return lock_.try_lock_shared_for(t); });
    else
      acquire([&](milliseconds t) { return lock_.try_lock_for(t); });
  }
  ~Held() {
    if (access_ == Access::Shared)
      lock_.unlock_shared();
    else
      lock_.unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  IndexLock& lock_;
  Access access_;
};

}  // namespace

bool IndexLock::try_lock_shared_for(milliseconds t) {
  std::unique_lock<std::mutex> held(m_);
  if (!wait_slice(changed_, held, t, [&] { return !writer_; })) return false;
  ++readers_;
  return true;
}

bool IndexLock::try_lock_for(milliseconds t) {
  std::unique_lock<std::mutex> held(m_);
  if (!wait_slice(changed_, held, t, [&] { return !writer_ && readers_ == 0; })) return false;
  writer_ = true;
  return true;
}

void IndexLock::unlock_shared() {
  std::lock_guard<std::mutex> held(m_);
  if (--readers_ == 0) changed_.notify_all();
}

void IndexLock::unlock() {
  std::lock_guard<std::mutex> held(m_);
  writer_ = false;
  changed_.notify_all();
}

namespace {

// Runs work(stop) on a thread of its own, called without the interpreter
// lock, checking signals every kSliceMs meanwhile; true when a signal handler
// raised, whose exception then stays pending in this thread. An exception the
// work throws is rethrown here unless a signal came.
bool watch(const std::function<void(StopFlag&)>& work, StopFlag& stop) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool interrupted = false;
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&]() noexcept {
      try {
        work(stop);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(m);
      done = true;
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here, unwatched.
    work(stop);
    return false;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> wait(m);
      if (wait_slice(cv, wait, milliseconds(kSliceMs), [&] { return done; })) break;
    }
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      stop.store(true);
      break;
    }
  }
  {
    std::unique_lock<std::mutex> wait(m);
    while (!wait_slice(cv, wait, milliseconds(kSliceMs), [&] { return done; })) {
    }
  }
  worker.join();
  if (!interrupted && failure) std::rethrow_exception(failure);
  return interrupted;
}

}  // namespace

void run_released(IndexLock& lock, Access access, const std::function<bool()>& quick,
                  const std::function<void(StopFlag&, bool quick)>& work) {
  StopFlag stop{false};
  bool interrupted = false;
  {
    nb::gil_scoped_release released;
    Held held(lock, access);
    if (quick()) {
      work(stop, true);
      return;
    }
    interrupted = watch([&](StopFlag& s) { work(s, false); }, stop);
  }
  if (interrupted) throw nb::python_error();
}

void run_watched(const std::function<void(StopFlag&)>& work) {
  StopFlag stop{false};
  bool interrupted = false;
  {
    nb::gil_scoped_release released;
    interrupted = watch(work, stop);
  }
  if (interrupted) throw nb::python_error();
}

void with_lock(IndexLock& lock, Access access, const std::function<void()>& body) {
  std::optional<Held> held;
  {
    nb::gil_scoped_release released;
    held.emplace(lock, access);
  }
  // Releasing never blocks, so it may happen with the interpreter lock held.
  body();
}

}  // namespace kelpra::nbi
