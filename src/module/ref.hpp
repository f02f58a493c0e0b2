// Owning references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

namespace kelpra::py {

// True when this thread holds the interpreter lock through its thread state.
// False only while a thread that lost it is ended by a forced unwind
// (errors.hpp, guarded): destructors that would release Python objects or
// buffers then leave them alone, as the thread will never run Python again.
inline bool interpreter_attached() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) noexcept { Py_XINCREF(o); return Ref(o); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) { Py_XDECREF(p_); p_ = std::exchange(o.p_, nullptr); }
    return *this;
  }
  // Releasing the last reference may run Python code (a __del__, a
  // generator's cleanup), in which the thread may be ended by a forced
  // unwind: the destructor lets it through rather than terminate.
  ~Ref() noexcept(false) {
    if (p_ != nullptr && interpreter_attached()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace kelpra::py
