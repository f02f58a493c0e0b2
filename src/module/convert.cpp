#include "module/convert.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelpra::py {

namespace {

// After a failed attempt whose error the caller does not report: drops the
// pending exception when it is an Exception (true), leaves any other one
// (KeyboardInterrupt, SystemExit, GeneratorExit) pending (false).
bool drop_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

bool conversion_error(PyObject* o, const char* kind) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), kind);
  return false;
}

// The common frame of every list conversion: refuse a str and non-sequences,
// size the result from the reported length, then convert item by item in
// iteration order. `reserve(n)` is called once with the reported length (or
// 0); `item(obj)` converts one item and returns false on failure.
template <class Reserve, class Item>
bool convert_list(PyObject* o, Reserve&& reserve, Item&& item) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrRefusal);
    return false;
  }
  if (!PySequence_Check(o)) return conversion_error(o, "Sequence");
  // A length that cannot be read only costs the reservation; an interrupt or
  // an exit request raised by __len__ ends the conversion.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    if (!drop_ordinary_error()) return false;
    n = 0;
  }
  // Only a list's or tuple's own length is trusted in full: another
  // sequence's __len__ may overstate what its iterator yields.
  constexpr Py_ssize_t kUntrustedReserve = 1 << 16;
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o) && n > kUntrustedReserve) n = kUntrustedReserve;
  reserve(static_cast<std::size_t>(n));
  // An exact list is read by index, re-reading its length at every step: the
  // same items in the same order as its iterator, without creating one. The
  // item is held while it converts, since conversion may run Python code.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool is_list = PyList_CheckExact(o);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      Ref it = Ref::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      if (!item(it.get())) return false;
    }
    return true;
  }
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return false;
  while (Ref it = Ref::steal(PyIter_Next(iter.get()))) {
    if (!item(it.get())) return false;
  }
  return !PyErr_Occurred();
}

bool to_f64(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

// The element type of a buffer whose values may be read directly.
enum class Elem { None, F64, F32 };

Elem elem_of(const Py_buffer& v) {
  const char* f = v.format ? v.format : "B";
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  if (std::strcmp(f, "d") == 0 && v.itemsize == 8) return Elem::F64;
  if (std::strcmp(f, "f") == 0 && v.itemsize == 4) return Elem::F32;
  return Elem::None;
}

// An imported module's class: `tp_name` is what the class reports, and
// `module`.`attr` is where the class itself is found. The two names are kept
// as interned strings, made on first need and kept for the process. `found`
// remembers the class once found if it is a static type (numpy's array is):
// one that lives as long as the process and that no Python code can define.
struct KnownType {
  const char* tp_name;
  const char* module;
  const char* attr;
  PyObject* module_name = nullptr;
  PyObject* attr_name = nullptr;
  PyTypeObject* found = nullptr;
};

KnownType numpy_array{"numpy.ndarray", "numpy", "ndarray"};
KnownType array_array{"array.array", "array", "array"};

// Whether o's type is `known`'s class, by identity with the attribute of the
// module as imported (sys.modules): a class that merely shares its name is
// not it, and nothing is imported here. The name is compared first, so other
// types cost no lookup. 1 yes, 0 no, -1 with an exception that is not an
// Exception pending (a lookup's Exception means no).
int is_known_type(PyObject* o, KnownType& known) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == known.found) return 1;
  if (std::strcmp(type->tp_name, known.tp_name) != 0) return 0;
  if (known.module_name == nullptr) known.module_name = PyUnicode_InternFromString(known.module);
  if (known.attr_name == nullptr) known.attr_name = PyUnicode_InternFromString(known.attr);
  if (known.module_name == nullptr || known.attr_name == nullptr) return drop_ordinary_error() ? 0 : -1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), known.module_name, &found) <= 0)
    return PyErr_Occurred() && !drop_ordinary_error() ? -1 : 0;
  const Ref module = Ref::steal(found);
  if (PyObject_GetOptionalAttr(module.get(), known.attr_name, &found) <= 0)
    return PyErr_Occurred() && !drop_ordinary_error() ? -1 : 0;
  const Ref attr = Ref::steal(found);
  if (attr.get() != reinterpret_cast<PyObject*>(type)) return 0;
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) known.found = type;
  return 1;
}

// The types whose buffer holds exactly what iterating over them yields: a
// 1-D buffer's items are its numbers, a 2-D array's items are its rows.
// Subclasses may iterate differently and take the general path. 1 yes, 0 no,
// -1 with an exception pending.
int direct_buffer_type(PyObject* o, int ndim) {
  const int numpy = is_known_type(o, numpy_array);
  if (numpy != 0) return numpy;
  if (ndim != 1) return 0;  // memoryview and array iterate 1-D only
  if (Py_IS_TYPE(o, &PyMemoryView_Type)) return 1;
  return is_known_type(o, array_array);
}

// A C-contiguous buffer of ndim dimensions of float64 or float32 held by a
// type from direct_buffer_type: 1 with the view taken, 0 (no exception) when o
// is not one, -1 with an exception pending.
int get_direct_buffer(PyObject* o, int ndim, Py_buffer& view, Elem& elem) {
  const int direct = direct_buffer_type(o, ndim);
  if (direct <= 0) return direct;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) return drop_ordinary_error() ? 0 : -1;
  elem = elem_of(view);
  if (view.ndim != ndim || elem == Elem::None || !PyBuffer_IsContiguous(&view, 'C')) {
    PyBuffer_Release(&view);
    return 0;
  }
  return 1;
}

// Whether the view's values may be read in place as `double`s.
bool aligned_doubles(const Py_buffer& view) {
  return reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

// The values of a float64 or float32 buffer of n items, as doubles. The source
// may lie at any address: each value is read as bytes.
void copy_values(const Py_buffer& view, Elem elem, std::size_t n, double* dst) {
  if (n == 0) return;
  if (elem == Elem::F64) {
    std::memcpy(dst, view.buf, n * sizeof(double));
    return;
  }
  const auto* src = static_cast<const unsigned char*>(view.buf);
  for (std::size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, src + i * sizeof(float), sizeof(float));
    dst[i] = static_cast<double>(f);
  }
}

}  // namespace

std::nullptr_t argument_error(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr || !Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(exc);
    return nullptr;
  }
  Ref original = Ref::steal(exc);
  Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) return nullptr;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return nullptr;
  Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return nullptr;
  if (PyObject* cause = PyException_GetCause(original.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetRaisedException(replacement.release());
  return nullptr;
}

bool to_u64(PyObject* o, std::uint64_t& out) {
  if (PyLong_Check(o)) {
    out = PyLong_AsUnsignedLongLong(o);
    return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index.get());
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

bool to_text(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return conversion_error(o, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool to_float_list(PyObject* o, std::vector<double>& out) {
  out.clear();
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o) && PySequence_Check(o)) {
    Py_buffer view;
    Elem elem;
    const int direct = get_direct_buffer(o, 1, view, elem);
    if (direct < 0) return false;
    if (direct > 0) {
      const std::size_t n = static_cast<std::size_t>(view.shape[0]);
      out.resize(n);
      copy_values(view, elem, n, out.data());
      PyBuffer_Release(&view);
      return true;
    }
  }
  return convert_list(
      o, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        double v;
        if (!to_f64(item, v)) return false;
        out.push_back(v);
        return true;
      });
}

VectorBatch::~VectorBatch() {
  if (has_view_ && interpreter_attached()) PyBuffer_Release(&view_);
}

metrics::Slice VectorBatch::row(std::size_t i) const noexcept {
  if (uniform_) return metrics::Slice(base_ + i * cols_, cols_);
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return metrics::Slice(data_.data() + begin, ends_[i] - begin);
}

std::optional<std::size_t> VectorBatch::length_other_than(std::size_t n) const noexcept {
  if (uniform_) {
    if (rows_ == 0 || cols_ == n) return std::nullopt;
    return cols_;
  }
  for (std::size_t i = 0; i < rows_; ++i) {
    const std::size_t len = row(i).size();
    if (len != n) return len;
  }
  return std::nullopt;
}

std::vector<metrics::Slice> VectorBatch::slices() const {
  std::vector<metrics::Slice> out;
  out.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) out.push_back(row(i));
  return out;
}

bool to_vector_list(PyObject* o, VectorBatch& out, bool may_hold) {
  if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    Elem elem;
    const int direct = get_direct_buffer(o, 2, out.view_, elem);
    if (direct < 0) return false;
    if (direct > 0) {
      out.rows_ = static_cast<std::size_t>(out.view_.shape[0]);
      out.cols_ = static_cast<std::size_t>(out.view_.shape[1]);
      out.uniform_ = true;
      if (elem == Elem::F64 && may_hold && aligned_doubles(out.view_)) {
        out.has_view_ = true;
        out.base_ = static_cast<const double*>(out.view_.buf);
        return true;
      }
      out.data_.resize(out.rows_ * out.cols_);
      copy_values(out.view_, elem, out.data_.size(), out.data_.data());
      PyBuffer_Release(&out.view_);
      out.base_ = out.data_.data();
      return true;
    }
  }
  std::vector<double> row;
  return convert_list(
      o, [&](std::size_t n) { out.ends_.reserve(n); },
      [&](PyObject* item) {
        if (!to_float_list(item, row)) return false;
        out.data_.insert(out.data_.end(), row.begin(), row.end());
        out.ends_.push_back(out.data_.size());
        ++out.rows_;
        return true;
      });
}

bool to_text_list(PyObject* o, std::vector<std::string>& out) {
  return convert_list(
      o, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        std::string s;
        if (!to_text(item, s)) return false;
        out.push_back(std::move(s));
        return true;
      });
}

bool to_pair(PyObject* o, Pair& out) {
  if (!PyTuple_Check(o)) return conversion_error(o, "tuple");
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                 PyTuple_GET_SIZE(o));
    return false;
  }
  if (!to_text(PyTuple_GET_ITEM(o, 0), out.name)) return false;
  out.value = Ref::borrow(PyTuple_GET_ITEM(o, 1));
  return true;
}

bool to_pair_list(PyObject* o, Pairs& out) {
  return convert_list(
      o, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        Pair p;
        if (!to_pair(item, p)) return false;
        out.push_back(std::move(p));
        return true;
      });
}

bool to_pair_lists(PyObject* o, PairLists& out) {
  return convert_list(
      o, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        Pairs pairs;
        if (!to_pair_list(item, pairs)) return false;
        out.push_back(std::move(pairs));
        return true;
      });
}

bool convert_metadata_value(PyObject* o, std::optional<Metadata>& out) {
  out.reset();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size)) {
      out = Metadata::String(std::string(utf8, static_cast<std::size_t>(size)));
      return true;
    }
    if (!drop_ordinary_error()) return false;
  }
  const long i = PyLong_AsLong(o);
  if (!(i == -1 && PyErr_Occurred())) {
    out = Metadata::Int(i);
    return true;
  }
  if (!drop_ordinary_error()) return false;
  double d;
  if (to_f64(o, d)) {
    out = Metadata::Float(d);
    return true;
  }
  return drop_ordinary_error();
}

}  // namespace kelpra::py
