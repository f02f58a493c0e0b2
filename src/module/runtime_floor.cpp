// Two definitions that keep the module loadable on systems older than the
// one it is built on (the wheel's manylinux tag, which make wheel checks).
// Both are hidden in the module, so the module's own code, and the core's
// linked into it, bind to them instead of to the newer symbol versions of
// the C and C++ runtime libraries; nothing outside the module sees them.
#include <new>

#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>

// The C++ runtime's inline reference counting (std::shared_ptr) skips its
// atomic instructions while glibc's flag says the process has one thread, a
// flag glibc has had only since 2.32. This copy always says "other threads
// may run", so the counts always take the atomic path: correct in every
// process, whatever its threads.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif

// The inline allocators (std::allocator::allocate) throw through this
// function when asked for more elements than fit in memory; the C++ runtime
// has exported it only since GCC 11 (GLIBCXX_3.4.29). It throws what that
// one throws.
namespace std {
[[noreturn]] __attribute__((visibility("hidden"))) void __throw_bad_array_new_length() {
  throw std::bad_array_new_length();
}
}  // namespace std
