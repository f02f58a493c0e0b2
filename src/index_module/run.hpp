// Work on an index with the interpreter lock released: the index's own
// readers-writer lock taken, the work run on other threads while the calling
// thread waits in short slices and checks for signals, so that Ctrl-C is
// answered within a fraction of a second whatever the call's size.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <shared_mutex>

#include "common/parallel.hpp"

namespace kelpra::nbi {

// Searches share an index; writes have it to themselves. It is taken and
// released only while the interpreter lock is not held, so a thread waiting
// for it never keeps another from finishing.
using IndexLock = std::shared_timed_mutex;

enum class Access : unsigned char { Shared, Exclusive };

// The slice the waiting thread sleeps between checks for signals.
inline constexpr int kSliceMs = 50;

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

// Runs body() holding `lock` as `access` asks and the interpreter lock: for
// short reads that build Python objects. The lock is waited for with the
// interpreter lock released, in slices, checking signals.
void with_lock(IndexLock& lock, Access access, const std::function<void()>& body);

}  // namespace kelpra::nbi
