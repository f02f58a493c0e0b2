// The module `kelpra`: single-phase initialisation, created once per process
// and refused in any interpreter other than the one that first imported it.
#include <Python.h>

#include <cstdint>

#include "module/classes.hpp"
#include "module/errors.hpp"
#include "module/ref.hpp"

namespace kelpra::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelpra",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods
    nullptr,   // m_slots
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

// The one-time cell: the module object and the interpreter that built it.
PyObject* module_object = nullptr;
std::int64_t module_interpreter = -1;

// Appends `name` to the module's __all__ (creating it on first need) and
// sets the attribute to the type.
bool register_class(PyObject* module, const char* name, PyObject* type) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "kelpra.__all__ must be a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return false;
  if (PyList_Append(all.get(), text.get()) != 0) {
    PyErr_Clear();
    KELPRA_INTERNAL_FAILURE("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttrString(module, name, type) == 0;
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (module_interpreter == -1) {
    module_interpreter = id;
  } else if (module_interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kelpra does not support sub-interpreters: it can only be imported in the "
                    "interpreter that first imported it");
    return nullptr;
  }
  if (module_object != nullptr) return Py_NewRef(module_object);

  Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
  if (!module) return nullptr;
  Ref flat = Ref::steal(flat_type());
  if (!flat || !register_class(module.get(), "PyFlat", flat.get())) return nullptr;
  Ref hnsw = Ref::steal(hnsw_type());
  if (!hnsw || !register_class(module.get(), "PyHNSW", hnsw.get())) return nullptr;
  module_object = module.release();
  return Py_NewRef(module_object);
}

}  // namespace
}  // namespace kelpra::py

PyMODINIT_FUNC PyInit_kelpra(void) {
  return kelpra::py::guarded([] { return kelpra::py::init(); });
}
