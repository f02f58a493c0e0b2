// How failures leave the binding layer: the internal-failure exception, and
// the guard that turns C++ exceptions into Python ones at every entry point.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

// On a function whose handler catches abi::__forced_unwind: a forced unwind
// carries no exception object, so the ABI binds the handler's reference to
// null, which UndefinedBehaviorSanitizer would report. Its checks are off in
// the function's own code only (GCC cannot turn off the null check alone).
#if defined(__clang__)
#define KELPRA_CATCHES_FORCED_UNWIND [[clang::no_sanitize("null")]]
#else
#define KELPRA_CATCHES_FORCED_UNWIND [[gnu::no_sanitize_undefined]]
#endif

namespace kelpra::py {

// Raises the internal-failure exception (a BaseException created once per
// process) with `message`, after one diagnostic line on stderr naming the
// source position.
void raise_internal(const char* file, int line, std::string_view message);
#define KELPRA_INTERNAL_FAILURE(msg) ::kelpra::py::raise_internal(__FILE__, __LINE__, (msg))

// Raises ValueError with a UTF-8 message. Returns null, what an entry point
// returns on failure, so that every failure reads `return raise_value_error(...)`.
std::nullptr_t raise_value_error(std::string_view message);

// The text refusing a vector (or query: `what`) whose length is not dim.
std::string length_message(const char* what, unsigned long long dim, unsigned long long len);

// Runs body(), which returns a new reference or null with an exception set.
// A C++ exception escaping it becomes MemoryError (allocation failure) or the
// internal-failure exception (anything else).
//
// The forced unwind of a thread that ends inside the call passes through
// untouched. CPython ends a daemon thread that wants the interpreter lock
// back during finalisation with pthread_exit, possibly while Python code that
// a conversion runs is on the stack. That thread holds no interpreter lock,
// so the unwind must not reach the C API (destructors on the way leave Python
// objects alone: see ref.hpp), and it must not meet a noexcept frame, which
// would terminate the process: this guard rethrows it, and no frame between
// a C API entry and the Python code it calls is noexcept.
template <class Body>
KELPRA_CATCHES_FORCED_UNWIND auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    KELPRA_INTERNAL_FAILURE(e.what());
  } catch (...) {
    KELPRA_INTERNAL_FAILURE("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace kelpra::py
