// How failures leave the binding layer: the internal-failure exception, and
// the guard that turns C++ exceptions into Python ones at every entry point.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

namespace kelpra::py {

// Raises the internal-failure exception (a BaseException created once per
// process) with `message`, after one diagnostic line on stderr naming the
// source position.
void raise_internal(const char* file, int line, std::string_view message);
#define KELPRA_INTERNAL_FAILURE(msg) ::kelpra::py::raise_internal(__FILE__, __LINE__, (msg))

// Raises ValueError with a UTF-8 message.
void raise_value_error(std::string_view message);

// Runs body(), which returns a new reference or null with an exception set.
// A C++ exception escaping it becomes MemoryError (allocation failure) or the
// internal-failure exception (anything else).
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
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
