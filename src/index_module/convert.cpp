#include "index_module/convert.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "flat/store.hpp"

namespace kelpra::nbi {
namespace {

using namespace nb::literals;

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// numpy's scalar types, looked up once and kept for the process's life.
struct NumpyTypes {
  nb::handle bool_, integer, floating, str_;
  NumpyTypes() {
    nb::module_ np = numpy();
      bool_ = nb::object(np.attr("bool_")).release();
    integer = nb::object(np.attr("integer")).release();
    floating = nb::object(np.attr("floating")).release();
    str_ = nb::object(np.attr("str_")).release();
  }
};
const NumpyTypes& np_types() {
  static const NumpyTypes types;
  return types;
}

// str(o) as UTF-8.
std::string text_of(nb::handle o) {
  nb::object s = nb::steal(PyObject_Str(o.ptr()));
  if (!s.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// A str as UTF-8; one UTF-8 cannot hold (a lone surrogate) is refused as a
// ValueError naming `where`.
std::string utf8_of(nb::handle str, const std::string& where) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (utf8 == nullptr) {
    nb::python_error e;
    if (!e.matches(PyExc_UnicodeError)) throw e;
    nb::raise_from(e, PyExc_ValueError, "%s: the str cannot be encoded as UTF-8", where.c_str());
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string type_text(nb::handle o) { return nb::type_name(o.type()).c_str(); }

std::string repr_text(nb::handle o) {
  std::string r = nb::repr(o).c_str();
  if (r.size() > 60) r = r.substr(0, 57) + "...";
  return r;
}

bool truth(nb::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::size_t size_of(nb::handle o) {
  const Py_ssize_t n = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<std::size_t>(n);
}

// The dtype kind letter of a numpy array ('b', 'i', 'u', 'f', 'c', 'U', 'O', ...).
char kind_of(nb::handle array) {
  const std::string kind = text_of(array.attr("dtype").attr("kind"));
  return kind.empty() ? '?' : kind[0];
}

nb::object as_array(nb::handle value, const char* name) {
  try {
    return numpy().attr("asarray")(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    nb::raise_from(e, PyExc_TypeError, "%s: cannot be read as an array: %s", name, e.what());
  }
}

bool instance_of(nb::handle o, nb::handle type) {
  const int r = PyObject_IsInstance(o.ptr(), type.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_bool(nb::handle o) { return PyBool_Check(o.ptr()) || instance_of(o, np_types().bool_); }

bool is_integer(nb::handle o) {
  if (PyBool_Check(o.ptr())) return false;
  return PyLong_Check(o.ptr()) || instance_of(o, np_types().integer);
}

// A count or a seed: an int, a numpy integer or any other object with
// __index__ (what operator.index takes), never a bool.
bool is_index(nb::handle o) { return !is_bool(o) && (is_integer(o) || PyIndex_Check(o.ptr())); }

bool is_float(nb::handle o) { return PyFloat_Check(o.ptr()) || instance_of(o, np_types().floating); }

bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// The value of a Python integer as a signed 64-bit one, or nothing.
std::optional<std::int64_t> int64_of(nb::handle o) {
  nb::object i = nb::steal(PyNumber_Index(o.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// Calls fn(name, "what['name']", value) for each item of a mapping from
// attribute names (str) to values; None is an empty mapping.
template <class Fn>
void for_each_attribute(nb::handle mapping, const char* what, Fn&& fn) {
  if (mapping.is_none()) return;
  if (!PyMapping_Check(mapping.ptr()) || PySequence_Check(mapping.ptr()))
    throw nb::type_error((std::string(what) + ": expected a mapping from attribute names to values, got " +
                          type_text(mapping))
                             .c_str());
  nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle pair : items) {
    nb::handle key = pair[0];
    if (!PyUnicode_Check(key.ptr()))
      throw nb::type_error((std::string(what) + ": attribute names are str, not " + type_text(key)).c_str());
    fn(utf8_of(key, std::string(what) + ": attribute name " + repr_text(key)),
       std::string(what) + "[" + repr_text(key) + "]", pair[1]);
  }
}

}  // namespace

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

namespace {

// A matrix over `view`, a C-contiguous float64 array of 1 or 2 dimensions.
Matrix matrix_of(nb::object array, const nb::ndarray<const double, nb::c_contig, nb::device::cpu>& view,
                 const char* name, std::size_t dim) {
  Matrix m;
  m.one = view.ndim() == 1;
  m.rows = m.one ? 1 : view.shape(0);
  m.cols = m.one ? view.shape(0) : view.shape(1);
  if (m.cols != dim && !(m.rows == 0 && !m.one))
    throw nb::value_error((std::string(name) + ": vectors of " + std::to_string(m.cols) +
                           " values do not match the index's dimension " + std::to_string(dim))
                              .c_str());
  m.cols = dim;
  m.data = view.data();
  m.owner = std::move(array);
  return m;
}

}  // namespace

namespace {

// Whether the values at p can be read as doubles in place. numpy allows
// arrays at any byte offset (np.frombuffer of a buffer at an odd offset);
// the core reads whole doubles, so such an array is copied first.
bool aligned_for_double(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0; }

}  // namespace

Matrix to_matrix(nb::handle value, const char* name, std::size_t dim) {
  // A C-contiguous float64 array of 1 or 2 dimensions, the common case, is
  // read in place without the calls into numpy below (a one-query search
  // would otherwise spend much of its time in them).
  if (PyObject_CheckBuffer(value.ptr())) {
    nb::ndarray<const double, nb::c_contig, nb::device::cpu> view;
    if (nb::try_cast(value, view, false) && (view.ndim() == 1 || view.ndim() == 2) &&
        aligned_for_double(view.data()))
      return matrix_of(nb::borrow(value), view, name, dim);
  }
  nb::object array = as_array(value, name);
  const char kind = kind_of(array);
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    throw nb::type_error((std::string(name) + ": expected real numbers, got an array of dtype " +
                          text_of(array.attr("dtype")))
                             .c_str());
  const std::size_t ndim = size_of(array.attr("ndim"));
  if (ndim != 1 && ndim != 2)
    throw nb::value_error((std::string(name) + ": expected a 1-D or 2-D array, got " + std::to_string(ndim) +
                           "-D")
                              .c_str());
  array = numpy().attr("ascontiguousarray")(array, "dtype"_a = numpy().attr("float64"));
  auto view = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(array);
  if (!aligned_for_double(view.data())) {  // a fresh copy is aligned
    array = array.attr("copy")();
    view = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(array);
  }
  return matrix_of(std::move(array), view, name, dim);
}

namespace {

// Item i of a list or tuple, held while it is read. A list's items are
// fetched one at a time: Python code run between them (a signal handler, an
// item's __index__) may change the list, and one grown shorter is refused.
nb::object item_at(nb::handle seq, std::size_t i, const std::string& where) {
  if (!PyList_Check(seq.ptr())) return nb::borrow(PyTuple_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i)));
  if (i >= static_cast<std::size_t>(PyList_GET_SIZE(seq.ptr())))
    throw nb::value_error((where + ": the list changed while it was read").c_str());
  return nb::borrow(PyList_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i)));
}

}  // namespace

std::vector<std::uint64_t> to_ids(nb::handle value, const char* name, bool allow_scalar, bool* scalar) {
  if (scalar != nullptr) *scalar = false;
  std::vector<std::uint64_t> ids;
  auto refuse_kind = [&](nb::handle item, std::size_t i, bool one) {
    const std::string where = one ? std::string(name) : std::string(name) + "[" + std::to_string(i) + "]";
    throw nb::type_error((where + ": ids are non-negative integers, not " + type_text(item)).c_str());
  };
  auto one_id = [&](nb::handle item, std::size_t i, bool one) -> std::uint64_t {
    if (PyLong_CheckExact(item.ptr())) {
      // The common case, read without new objects; anything else (negative,
      // past 64 bits) takes the way below, which words the refusal.
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
      if (overflow == 0 && v >= 0) return static_cast<std::uint64_t>(v);
      if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    if (!is_integer(item)) refuse_kind(item, i, one);
    nb::object v = nb::steal(PyNumber_Index(item.ptr()));
    if (!v.is_valid()) throw nb::python_error();
    const std::string where = one ? std::string(name) : std::string(name) + "[" + std::to_string(i) + "]";
    if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
      throw nb::value_error((where + ": ids are non-negative, got " + text_of(v)).c_str());
    const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw nb::value_error((where + ": " + text_of(v) + " does not fit in 64 bits").c_str());
    }
    return u;
  };
  if (is_integer(value) || is_bool(value) || is_float(value) || is_str(value)) {
    if (!allow_scalar) {
      throw nb::type_error((std::string(name) + ": expected a sequence of ids, got " + type_text(value)).c_str());
    }
    if (scalar != nullptr) *scalar = true;
    ids.push_back(one_id(value, 0, true));
    return ids;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    // Item by item, as Python reads them: numpy would turn a list mixing
    // negative and very large ints into floats.
    const std::size_t n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value.ptr()));
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(one_id(item_at(value, i, name), i, false));
      poll_signals(i);
    }
    return ids;
  }
  nb::object array = as_array(value, name);
  const std::size_t ndim = size_of(array.attr("ndim"));
  if (ndim != 1)
    throw nb::value_error((std::string(name) + ": expected a 1-D sequence of ids, got a " + std::to_string(ndim) +
                           "-D array")
                              .c_str());
  const char kind = kind_of(array);
  const std::size_t n = size_of(array.attr("shape")[0]);
  if (kind == 'i' || kind == 'u') {
    if (kind == 'i' && n > 0 && truth(array.attr("__lt__")(0).attr("any")())) {
      const std::size_t at = size_of(numpy().attr("argmax")(array.attr("__lt__")(0)));
      throw nb::value_error((std::string(name) + "[" + std::to_string(at) + "]: ids are non-negative, got " +
                             text_of(array[nb::int_(at)]))
                                .c_str());
    }
    nb::object u = numpy().attr("ascontiguousarray")(array, "dtype"_a = numpy().attr("uint64"));
    auto view = nb::cast<nb::ndarray<const std::uint64_t, nb::c_contig, nb::device::cpu>>(u);
    // Copied as bytes: the array may sit at any byte offset.
    ids.resize(n);
    if (n > 0) std::memcpy(ids.data(), view.data(), n * sizeof(std::uint64_t));
    return ids;
  }
  if (kind == 'O') {
    ids.reserve(n);
    nb::list items = nb::cast<nb::list>(array.attr("tolist")());
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(one_id(items[i], i, false));
      poll_signals(i);
    }
    return ids;
  }
  if (n == 0) return ids;  // [] is read as floats by numpy
  // bool, float, str, ...: the first item says what was given.
  refuse_kind(array.attr("tolist")()[0], 0, false);
  return ids;
}

std::optional<std::uint64_t> to_id_or_none(nb::handle value) {
  if (!is_integer(value)) return std::nullopt;
  nb::object v = nb::steal(PyNumber_Index(value.ptr()));
  if (!v.is_valid()) throw nb::python_error();
  if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1) return std::nullopt;
  const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return u;
}

std::size_t to_threads(nb::handle value) {
  if (value.is_none()) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return to_count(value, "threads", 1);
}

std::size_t to_count(nb::handle value, const char* name, std::size_t least) {
  if (!is_index(value))
    throw nb::type_error((std::string(name) + ": expected an int, got " + type_text(value)).c_str());
  const std::optional<std::int64_t> v = int64_of(value);
  if (v && *v < static_cast<std::int64_t>(least))
    throw nb::value_error((std::string(name) + " must be at least " + std::to_string(least) + ", got " +
                           std::to_string(*v))
                              .c_str());
  if (!v || static_cast<std::uint64_t>(*v) > (std::uint64_t{1} << 48))
    throw nb::value_error((std::string(name) + ": " + repr_text(value) + " is too large").c_str());
  return static_cast<std::size_t>(*v);
}

std::string attribute_where(const char* what, const std::string& name) {
  return std::string(what) + "[" + repr_text(nb::str(name.data(), name.size())) + "]";
}

std::uint64_t to_seed(nb::handle value) {
  if (!is_index(value)) throw nb::type_error("seed: expected an int or None");
  nb::object v = nb::steal(PyNumber_Index(value.ptr()));
  if (!v.is_valid()) throw nb::python_error();
  const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative, or past 64 bits
    throw nb::value_error(("seed: expected an int from 0 to 2**64 - 1, got " + text_of(v)).c_str());
  }
  return u;
}

metrics::Metric to_metric(nb::handle value) {
  if (!PyUnicode_Check(value.ptr()))
    throw nb::type_error(("metric: expected a str, got " + type_text(value)).c_str());
  const std::string name = nb::cast<std::string>(value);
  if (name == "euclidean") return metrics::Metric::Euclidean;
  if (name == "cosine") return metrics::Metric::Cosine;
  if (name == "inner_product") return metrics::Metric::Dot;
  throw nb::value_error(("metric: expected one of 'euclidean', 'cosine', 'inner_product', got " + repr_text(value)).c_str());
}

namespace {

// The type of a metadata value; nothing for None; `unsupported` for any
// other kind of value.
std::optional<meta::Type> type_of(nb::handle item, bool& unsupported) {
  unsupported = false;
  if (item.is_none()) return std::nullopt;
  if (is_bool(item)) return meta::Type::Bool;
  if (is_integer(item)) return meta::Type::Int;
  if (is_float(item)) return meta::Type::Float;
  if (is_str(item)) return meta::Type::Str;
  unsupported = true;
  return std::nullopt;
}

// One attribute's values as a batch: its type is that of its values (None
// is absent), ints among floats are floats, and any other mix is refused.
meta::ColumnBatch to_batch(const std::string& name, const std::string& where, nb::handle items, std::size_t n) {
  meta::ColumnBatch batch;
  batch.name = name;
  std::optional<meta::Type> type;
  bool absent = false;
  auto at = [&](std::size_t i) { return where + "[" + std::to_string(i) + "]"; };
  for (std::size_t i = 0; i < n; ++i) {
    poll_signals(i);
    bool unsupported = false;
    const nb::object item = item_at(items, i, where);
    const std::optional<meta::Type> t = type_of(item, unsupported);
    if (unsupported)
      throw nb::type_error((at(i) + ": values are str, int, float, bool or None, not " + type_text(item)).c_str());
    if (!t) {
      absent = true;
      continue;
    }
    if (!type || *type == *t) {
      type = t;
    } else if ((*type == meta::Type::Int && *t == meta::Type::Float) ||
               (*type == meta::Type::Float && *t == meta::Type::Int)) {
      type = meta::Type::Float;
    } else {
      throw nb::type_error((at(i) + (*t == meta::Type::Int ? ": an " : ": a ") + std::string(meta::name(*t)) + " among " +
                            std::string(meta::name(*type)) + " values")
                               .c_str());
    }
  }
  batch.type = type.value_or(meta::Type::Int);
  if (absent) batch.present.assign(n, 1);
  switch (batch.type) {
    case meta::Type::Bool: batch.bools.assign(n, 0); break;
    case meta::Type::Int: batch.ints.assign(n, 0); break;
    case meta::Type::Float: batch.floats.assign(n, 0.0); break;
    case meta::Type::Str: batch.strs.assign(n, std::string()); break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    poll_signals(i);
    const nb::object item = item_at(items, i, where);
    if (item.is_none()) {
      batch.present[i] = 0;
      continue;
    }
    switch (batch.type) {
      case meta::Type::Bool: batch.bools[i] = PyObject_IsTrue(item.ptr()) == 1; break;
      case meta::Type::Int: {
        const std::optional<std::int64_t> v = int64_of(item);
        if (!v)
          throw nb::value_error((at(i) + ": " + repr_text(item) + " does not fit in a signed 64-bit integer").c_str());
        batch.ints[i] = *v;
        break;
      }
      case meta::Type::Float: {
        const double f = PyFloat_AsDouble(item.ptr());
        if (f == -1.0 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
          PyErr_Clear();
          throw nb::value_error((at(i) + ": " + repr_text(item) + " is too large for a float").c_str());
        }
        batch.floats[i] = f;
        break;
      }
      case meta::Type::Str: batch.strs[i] = utf8_of(item, at(i)); break;
    }
  }
  return batch;
}

}  // namespace

std::vector<meta::ColumnBatch> to_metadata(nb::handle value, std::size_t rows, bool one) {
  std::vector<meta::ColumnBatch> out;
  for_each_attribute(value, "metadata", [&](const std::string& name, const std::string& where, nb::handle column) {
    const bool bare = is_str(column) || is_bool(column) || is_integer(column) || is_float(column) ||
                      column.is_none();
    if (bare) {
      if (!one)
        throw nb::type_error((where + ": expected a sequence of one value per vector, got " + type_text(column)).c_str());
      out.push_back(to_batch(name, where, nb::make_tuple(column), 1));
      return;
    }
    nb::object seq = nb::steal(PySequence_Fast(column.ptr(), ""));
    if (!seq.is_valid()) {
      PyErr_Clear();
      throw nb::type_error((where + ": expected a sequence of one value per vector, got " + type_text(column)).c_str());
    }
    // numpy arrays and other sequences alike, item by item.
    const std::size_t n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
    if (n != rows)
      throw nb::value_error((where + ": " + plural(n, "value") + " for " + plural(rows, "vector")).c_str());
    out.push_back(to_batch(name, where, seq, n));
  });
  // A batch without a single value (no rows, or None in each) says what
  // leaving the attribute out says: no value for these rows. Kept, it would
  // fix a new attribute's type, or be refused by a column of another type.
  std::erase_if(out, [](const meta::ColumnBatch& b) {
    return b.rows() == 0 || (!b.present.empty() && std::find(b.present.begin(), b.present.end(), 1) == b.present.end());
  });
  return out;
}

namespace {

// One filter value into the values it equals.
void add_wanted(nb::handle item, const std::string& where, meta::Wanted& wanted) {
  if (is_bool(item)) {
    wanted.bools.push_back(PyObject_IsTrue(item.ptr()) == 1);
  } else if (is_integer(item)) {
    if (const std::optional<std::int64_t> v = int64_of(item)) {
      wanted.ints.push_back(*v);
    } else {
      // Beyond 64 bits an integer can only equal a float of the same value.
      nb::object f = nb::steal(PyNumber_Float(item.ptr()));
      if (!f.is_valid()) {
        PyErr_Clear();
        return;
      }
      const double d = PyFloat_AsDouble(f.ptr());
      nb::object back = nb::steal(PyLong_FromDouble(d));
      if (back.is_valid() && PyObject_RichCompareBool(back.ptr(), item.ptr(), Py_EQ) == 1) wanted.floats.push_back(d);
      PyErr_Clear();
    }
  } else if (is_float(item)) {
    const double d = PyFloat_AsDouble(item.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!std::isnan(d)) wanted.floats.push_back(d);
  } else if (is_str(item)) {
    wanted.strs.push_back(utf8_of(item, where));
  } else if (PyObject_HashNotImplemented != Py_TYPE(item.ptr())->tp_hash && PyObject_Hash(item.ptr()) != -1) {
    throw nb::type_error((where + ": filter values are str, int, float or bool, not " + type_text(item)).c_str());
  } else {
    PyErr_Clear();
    throw nb::type_error((where + ": unhashable value of type " + type_text(item)).c_str());
  }
}

}  // namespace

std::vector<filter::Term> to_filter(nb::handle value) {
  std::vector<filter::Term> terms;
  for_each_attribute(value, "filter", [&](const std::string& name, const std::string& where, nb::handle wanted) {
    filter::Term term;
    term.attribute = name;
    const bool collection = PyList_Check(wanted.ptr()) || PyTuple_Check(wanted.ptr()) ||
                            PyAnySet_Check(wanted.ptr());
    if (collection) {
      nb::object seq = nb::steal(PySequence_Fast(wanted.ptr(), ""));
      if (!seq.is_valid()) throw nb::python_error();
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      PyObject** its = PySequence_Fast_ITEMS(seq.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) add_wanted(its[i], where, term.wanted);
    } else if (wanted.is_none()) {
      throw nb::type_error((where + ": filter values are str, int, float or bool, not None").c_str());
    } else {
      add_wanted(wanted, where, term.wanted);
    }
    terms.push_back(std::move(term));
  });
  return terms;
}

nb::object to_python(const meta::Value& value) {
  switch (value.index()) {
    case 0: return nb::str(std::get<0>(value).data(), std::get<0>(value).size());
    case 1: return nb::int_(std::get<1>(value));
    case 2: return nb::float_(std::get<2>(value));
    default: return nb::bool_(std::get<3>(value));
  }
}

void raise_unknown_attribute(const meta::Columns& columns, const filter::Term& term) {
  std::string known;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (j > 0) known += ", ";
    known += repr_text(nb::str(columns.name(j).data(), columns.name(j).size()));
  }
  throw nb::value_error(("filter: unknown attribute " +
                         repr_text(nb::str(term.attribute.data(), term.attribute.size())) + " (" +
                         (known.empty() ? std::string("the index holds no metadata") : "known: " + known) + ")")
                            .c_str());
}

namespace {

template <class T>
OutArray<T> new_array(std::size_t rows, std::size_t cols, bool one) {
  if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(T) / cols) throw std::bad_alloc();
  std::unique_ptr<T[]> data(new T[std::max<std::size_t>(rows * cols, 1)]);
  T* raw = data.get();
  nb::capsule owner(raw, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  data.release();
  const std::size_t shape2[2] = {rows, cols};
  const std::size_t shape1[1] = {cols};
  nb::ndarray<nb::numpy, T> array(raw, one ? 1 : 2, one ? shape1 : shape2, owner);
  return {nb::cast(array), raw};
}

}  // namespace

OutArray<std::int64_t> new_int64(std::size_t rows, std::size_t cols, bool one) {
  // nanobind hands numpy the buffer with the format 'q', which numpy reads as
  // longlong: a dtype equal to int64 whose elements are numpy.longlong, not
  // numpy.int64 (the C long on LP64 systems). A view as numpy.int64 over the
  // same memory makes the elements the int64 that numpy's own arrays hold.
  OutArray<std::int64_t> out = new_array<std::int64_t>(rows, cols, one);
  out.array = out.array.attr("view")(numpy().attr("int64"));
  return out;
}
OutArray<double> new_float64(std::size_t rows, std::size_t cols, bool one) {
  return new_array<double>(rows, cols, one);
}
OutArray<float> new_float32(std::size_t rows, std::size_t cols, bool one) {
  return new_array<float>(rows, cols, one);
}

index::Dtype to_dtype(nb::handle value) {
  // A name (exactly one of the two), or a numpy dtype or scalar type
  // (np.float32, np.dtype("f4")): what counts is the dtype it is.
  nb::object name;
  if (PyUnicode_Check(value.ptr())) {
    name = nb::borrow(value);
  } else try {
    nb::object np = nb::module_::import_("numpy");
    name = np.attr("dtype")(value).attr("name");
  } catch (nb::python_error&) {
    name = nb::none();
  }
  if (name.is_valid() && !name.is_none() && !value.is_none()) {
    const std::string n = nb::cast<std::string>(name);
    if (n == "float64") return index::Dtype::Float64;
    if (n == "float32") return index::Dtype::Float32;
  }
  throw nb::value_error(("dtype: expected 'float64' or 'float32' (or numpy.float64, numpy.float32), got " +
                         repr_text(value))
                            .c_str());
}

}  // namespace kelpra::nbi

namespace kelpra::nbi {

std::string dtype_repr(index::Dtype dtype) {
  return dtype == index::Dtype::Float32 ? ", dtype='float32'" : "";
}

}  // namespace kelpra::nbi
