// Binding of positional and keyword arguments to named parameters, with the
// exact TypeError texts of every binding failure.
#pragma once

#include <Python.h>

#include <cstddef>

namespace kelpra::py {

// One callable's parameter list. Every parameter is positional-or-keyword;
// the first `required` ones must be given.
struct Params {
  const char* full_name;          ///< as used in messages, e.g. "PyFlat.insert()"
  const char* const* names;       ///< parameter names, in order
  std::size_t count;              ///< number of parameters (at most kMaxParams)
  std::size_t required;           ///< number of required leading parameters
};

inline constexpr std::size_t kMaxParams = 8;

// Bound arguments: borrowed references, null for an absent argument.
struct Bound {
  PyObject* slot[kMaxParams] = {};
  // The argument, or null when absent or None (optional parameters).
  PyObject* given(std::size_t i) const noexcept {
    return slot[i] == Py_None ? nullptr : slot[i];
  }
};

// Fast-call form (methods). False with TypeError set on failure.
bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Bound& out);
// Tuple-and-dictionary form (constructors); kwargs may be null.
bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwargs, Bound& out);

}  // namespace kelpra::py
