#include "module/errors.hpp"

#include <cstdio>

#include "module/ref.hpp"

namespace kelpra::py {

namespace {

// Created on first need and kept for the life of the process. It lives in the
// binding's runtime namespace, not in kelpra, and derives from BaseException
// so that `except Exception` does not swallow a genuine internal failure.
PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "kelpra_runtime.InternalFailure",
        "An internal check of kelpra failed; the operation was abandoned where it stood.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

}  // namespace

void raise_internal(const char* file, int line, std::string_view message) {
  std::fprintf(stderr, "kelpra: internal failure at %s:%d: %.*s\n", file, line,
               static_cast<int>(message.size()), message.data());
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the failure to create it is the pending error
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

std::nullptr_t raise_value_error(std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

std::string length_message(const char* what, unsigned long long dim, unsigned long long len) {
  return std::string("Expected ") + what + " of length " + std::to_string(dim) + ", got " +
         std::to_string(len);
}

}  // namespace kelpra::py
