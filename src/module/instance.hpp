// The layout shared by both classes' instances: the object header, the
// native state and the borrow flag, with construction and deallocation.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "module/args.hpp"
#include "module/borrow.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/ref.hpp"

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

// The frame of every method: bind the arguments, borrow the instance, then
// run body(bound, state), which converts, operates and builds the result.
// The borrow is released on every way out, C++ exceptions included.
template <class State, class Body>
PyObject* call_method(PyObject* self, const Params& params, BorrowGuard::Mode mode,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      Body&& body) noexcept {
  return guarded([&]() -> PyObject* {
    Bound bound;
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    Instance<State>& inst = instance_of<State>(self);
    BorrowGuard borrow(inst.borrow, mode);
    if (!borrow.held()) return nullptr;
    return body(bound, inst.state);
  });
}

// Converts optional unsigned argument i into out, which keeps its default
// when the argument is absent or None.
inline bool optional_u64(const Bound& b, std::size_t i, const char* name, std::uint64_t& out) {
  PyObject* o = b.given(i);
  if (o == nullptr) return true;
  return to_u64(o, out) || argument_error(name);
}

// A new 2-tuple holding both references, or null (both released).
inline PyObject* pair_of(Ref first, Ref second) {
  if (!first || !second) return nullptr;
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  PyTuple_SET_ITEM(pair, 0, first.release());
  PyTuple_SET_ITEM(pair, 1, second.release());
  return pair;
}

// A method table entry of the fast calling convention with keywords.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
constexpr PyMethodDef fastcall_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// Builds a class with the default flags only: not subclassable, no
// __dict__, no weak references, no garbage-collector support. `methods`
// must outlive the type.
template <class State>
PyObject* build_type(const char* qualified_name, newfunc tp_new, const char* doc,
                     PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<State>)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {qualified_name, static_cast<int>(sizeof(Instance<State>)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

// Decimal text of an unsigned number, for messages.
inline std::string dec(unsigned long long v) { return std::to_string(v); }

}  // namespace kelpra::py
