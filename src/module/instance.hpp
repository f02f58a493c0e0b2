// The layout shared by both classes' instances: the object header, the
// native state and the borrow flag, with construction and deallocation.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "module/args.hpp"
#include "module/borrow.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/ref.hpp"

namespace kelpra::py {

// `ready` is set once the state is built. An instance can also come from
// object.__new__ (after a caller replaces and deletes the class's __new__),
// which zero-fills it: ready is then false, and the state and flag were never
// constructed, so methods refuse the instance and deallocation skips them.
template <class State>
struct Instance {
  PyObject_HEAD
  State state;
  BorrowFlag borrow;
  bool ready;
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
  inst.ready = true;
  return self;
}

// Destroys the native state and returns the memory; an instance of a heap
// type owns a reference to its type, released last. The state's destructor
// cannot throw and runs no Python code, so nothing is caught here.
template <class State>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto& inst = instance_of<State>(self);
  if (inst.ready) {
    static_assert(std::is_nothrow_destructible_v<State>);
    inst.state.~State();
    inst.borrow.~BorrowFlag();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// TypeError for a method called on an instance whose state was never built.
inline PyObject* refuse_unbuilt(PyObject* self, const Params& params) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(self)));
  if (!qualname) return nullptr;
  PyErr_Format(PyExc_TypeError, "%s called on a %U object that %U() did not construct", params.full_name,
               qualname.get(), qualname.get());
  return nullptr;
}

// The frame of every method: refuse an instance without state, bind the
// arguments, borrow the instance, then run body(bound, state), which
// converts, operates and builds the result.
// The borrow is released on every way out, C++ exceptions included.
template <class State, class Body>
PyObject* call_method(PyObject* self, const Params& params, BorrowGuard::Mode mode,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* {
    Instance<State>& inst = instance_of<State>(self);
    if (!inst.ready) return refuse_unbuilt(self, params);
    Bound bound;
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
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
  if (to_u64(o, out)) return true;
  argument_error(name);
  return false;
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
