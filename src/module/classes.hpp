// The two classes' type objects, each built once per process on first need.
#pragma once

#include <Python.h>

namespace kelpra::py {

// New reference, or null with an exception set.
PyObject* flat_type();
PyObject* hnsw_type();

}  // namespace kelpra::py
