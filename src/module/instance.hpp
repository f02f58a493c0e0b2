// The layout shared by both classes' instances: the object header, the
// native state and the borrow flag, with construction and deallocation.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "module/borrow.hpp"

namespace kelpra::py {

template <class State>
struct Instance {
  PyObject_HEAD
  State state;
  BorrowFlag borrow;
};

template <class State>
Instance<State>& instance_of(PyObject* self) noexcept {
  return *reinterpret_cast<Instance<State>*>(self);
}

// Allocates an instance of `type` with the base allocator and moves the built
// state into it; on allocation failure the state is dropped and the
// allocator's exception propagates.
template <class State>
PyObject* new_instance(PyTypeObject* type, State&& state) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto& inst = instance_of<State>(self);
  new (&inst.state) State(std::move(state));
  new (&inst.borrow) BorrowFlag(0);
  return self;
}

// Destroys the native state and returns the memory; an instance of a heap
// type owns a reference to its type, released last.
template <class State>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto& inst = instance_of<State>(self);
  try {
    inst.state.~State();
  } catch (...) {
    PyErr_WriteUnraisable(self);
  }
  inst.borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// Decimal text of an unsigned number, for messages.
inline std::string dec(unsigned long long v) { return std::to_string(v); }

}  // namespace kelpra::py
