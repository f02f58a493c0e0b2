// Definitions that keep the extensions (kelpra and kelpra_index._core)
// loadable on systems older than the one they are built on (the wheel's
// manylinux tag, which make wheel checks). Each extension links its own
// hidden copy, so its own code, and the core's linked into it, bind to them
// instead of to the newer symbol versions of the C and C++ runtime
// libraries; nothing outside the extension sees them.
#include <exception>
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

// std::exception_ptr's inline copies and destructor count references through
// these two members, which the C++ runtime has exported only since GCC 11
// (CXXABI_1.3.13); nanobind's exception translation and the worker threads'
// failures use exception_ptr. These do the same through the runtime's own
// out-of-line copy constructor and copy assignment, exported since GCC 4.4
// (CXXABI_1.3.3): a copy made and kept adds a reference, and assigning null
// to a copy of the pointer drops one, freeing the exception at zero.
// Not the runtime's destructor: the inline destructor is emitted, weak and
// unversioned, wherever the compiler keeps an out-of-line copy of it (a
// std::rethrow_exception call does), and the linker then binds a versioned
// reference to the destructor to that copy, which calls _M_release again:
// endless recursion on the first exception translated, a MemoryError
// included. Copy assignment is never emitted by the extensions' code.
#if defined(__GLIBCXX__) && defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
extern "C" {
void kelpra_old_exception_ptr_copy(void* to, const void* from) noexcept;
void kelpra_old_exception_ptr_assign(void* to, const void* from) noexcept;
}
__asm__(".symver kelpra_old_exception_ptr_copy,_ZNSt15__exception_ptr13exception_ptrC1ERKS0_@CXXABI_1.3.3");
__asm__(".symver kelpra_old_exception_ptr_assign,_ZNSt15__exception_ptr13exception_ptraSERKS0_@CXXABI_1.3.3");

namespace std::__exception_ptr {
void exception_ptr::_M_addref() noexcept {
  void* kept = nullptr;
  kelpra_old_exception_ptr_copy(&kept, this);
}

void exception_ptr::_M_release() noexcept {
  void* dropped = _M_exception_object;
  void* const none = nullptr;
  kelpra_old_exception_ptr_assign(&dropped, &none);
}
}  // namespace std::__exception_ptr

// The class is declared with default visibility, which a visibility
// attribute here cannot change; the assembler's directive hides them.
__asm__(".hidden _ZNSt15__exception_ptr13exception_ptr9_M_addrefEv");
__asm__(".hidden _ZNSt15__exception_ptr13exception_ptr10_M_releaseEv");
#endif
