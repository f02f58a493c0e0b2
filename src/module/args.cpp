/*
 * Turns the arguments of a Python call into one slot per parameter. Both binders copy the
 * positional arguments first, then place keywords by name, and last check that the required
 * leading slots are filled. The order matters: a keyword clashes only with a slot that is already
 * set, so `out` must arrive with all slots null. Slots hold borrowed references, valid only while
 * the caller's arguments live.
 */
#include "module/args.hpp"

#include <string>

namespace kelpra::py {

namespace {

bool too_many_positional(const Params& p, Py_ssize_t given) {
  // Singular only when a callable without parameters gets one argument: "takes 0 positional
  // arguments but 1 was given".
  const char* verb = given == 1 ? "was" : "were";
  if (p.required == p.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 p.full_name, p.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 p.full_name, p.required, p.count, given, verb);
  }
  return false;
}

// Places one keyword argument; false with TypeError set on failure.
bool place_keyword(const Params& p, PyObject* name, PyObject* value, Bound& out) {
  std::size_t i = 0;
  for (; i < p.count; ++i) {
    // A dictionary passed as kwargs may hold keys that are not str, which the comparison does not
    // accept; they end as unexpected keywords.
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, p.names[i])) break;
  }
  if (i == p.count) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", p.full_name, name);
    return false;
  }
  if (out.slot[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", p.full_name,
                 p.names[i]);
    return false;
  }
  out.slot[i] = value;
  return true;
}

// An explicit None counts as given, since only a null slot is missing.
bool check_required(const Params& p, const Bound& out) {
  std::size_t missing = 0;
  std::string names;
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out.slot[i] != nullptr) continue;
    // The old count is tested, so the first name gets no separator: 'a', 'b'.
    if (missing++) names += ", ";
    names += '\'';
    names += p.names[i];
    names += '\'';
  }
  if (missing == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", p.full_name, missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

}  // namespace

bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Bound& out) {
  // Checked before copying, as the loop below would otherwise write past the slots.
  if (static_cast<std::size_t>(nargs) > p.count) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // Keyword values follow the positional ones: with nargs 2, the first keyword's value is
      // args[2].
      if (!place_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(p, out);
}

bool bind_tuple_dict(const Params& p, PyObject* args, PyObject* kwargs, Bound& out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > p.count) return too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(p, key, value, out)) return false;
    }
  }
  return check_required(p, out);
}

}  // namespace kelpra::py
