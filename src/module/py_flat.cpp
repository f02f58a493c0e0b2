// PyFlat: the Python face of the exhaustive index.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "flat/flat.hpp"
#include "module/args.hpp"
#include "module/classes.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/instance.hpp"

namespace kelpra::py {
namespace {

using Mode = BorrowGuard::Mode;

// A name's position is the slot its value is read from: in flat_new, slot 0 is dim and slot 1 is
// metric. Reordering a list means changing the slot numbers in the method that binds it.
const char* const new_names[] = {"dim", "metric"};
const char* const insert_names[] = {"vector"};
const char* const search_names[] = {"query", "k"};
const char* const create_names[] = {"vectors"};
// The two numbers are the length of the name list and how many names, counted from the front, must
// be given: 2 and 1 make dim required and metric optional.
const Params new_params{"PyFlat.__new__()", new_names, 2, 1};
const Params insert_params{"PyFlat.insert()", insert_names, 1, 1};
const Params search_params{"PyFlat.search()", search_names, 2, 1};
const Params create_params{"PyFlat.create()", create_names, 1, 1};

PyObject* flat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Bound b;
    if (!bind_tuple_dict(new_params, args, kwargs, b)) return nullptr;
    std::uint64_t dim;
    if (!to_u64(b.slot[0], dim)) return argument_error("dim");
    std::optional<std::string> metric;
    // An omitted metric reaches metric_from_name as an empty optional, so the choice of metric for
    // that case is made there and not here.
    if (PyObject* m = b.given(1)) {
      if (!to_text(m, metric.emplace())) return argument_error("metric");
    }
    return new_instance(type, Flat(dim, Flat::metric_from_name(metric)));
  });
}

PyObject* flat_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Insertion changes the index, so it asks for the exclusive borrow, where search asks for the
  // shared one.
  return call_method<Flat>(self, insert_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, Flat& flat) -> PyObject* {
    std::vector<double> vector;
    if (!to_float_list(b.slot[0], vector)) return argument_error("vector");
    // DimensionMismatch is the only refusal.
    if (!flat.insert(vector)) return raise_value_error(length_message("vector", flat.dim(), vector.size()));
    Py_RETURN_NONE;
  });
}

PyObject* flat_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<Flat>(self, create_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, Flat& flat) -> PyObject* {
    VectorBatch vectors;
    // No other argument is converted after the vectors, so the batch may be held in every call;
    // PyHNSW.create allows that only when no metadata comes with it.
    if (!to_vector_list(b.slot[0], vectors, /*may_hold=*/true)) return argument_error("vectors");
    // The core checks the whole batch before anything is stored, so a
    // refused batch leaves the index as it was. A matrix's rows share its
    // width, which is checked once.
    const std::optional<std::size_t> width = vectors.width();
    // With a common width the batch goes over as one block: 3 rows of width 4 are 12 doubles
    // behind one pointer. Otherwise each row goes over as its own slice.
    const auto r = width ? flat.create(vectors.values(), vectors.count(), *width)
                         : flat.create(vectors.slices());
    if (r) Py_RETURN_NONE;
    // The dereference below relies on this error meaning that some row's length differs from dim.
    // For dim 4 and rows of length 4 and 3, the message names 3 and 4.
    if (r.error() == FlatError::DimensionMismatch)
      return raise_value_error("Vector length " + dec(*vectors.length_other_than(flat.dim())) +
                               " does not match index dimension " + dec(flat.dim()));
    return raise_value_error("Create error: " + std::string(name(r.error())));
  });
}

PyObject* flat_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<Flat>(self, search_params, Mode::Shared, args, nargs, kwnames,
                         [&](const Bound& b, Flat& flat) -> PyObject* {
    std::vector<double> query;
    if (!to_float_list(b.slot[0], query)) return argument_error("query");
    // An omitted k leaves this 1 untouched. When optional_u64 fails, the exception is already set
    // under the name passed to it, so null is returned as it is.
    std::uint64_t k = 1;
    if (!optional_u64(b, 1, "k", k)) return nullptr;
    auto hits = flat.search(query, k);
    if (!hits) {
      if (hits.error() == FlatError::DimensionMismatch)
        return raise_value_error(length_message("query", flat.dim(), query.size()));
      return raise_value_error("Search error: " + std::string(name(hits.error())));
    }
    const auto& list = hits.value();
    // The list starts with null slots and the loop fills each index once. If a pair fails,
    // dropping out frees the part already filled, as a list may be destroyed with null slots left
    // in it.
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
      PyObject* pair = pair_of(Ref::steal(PyLong_FromUnsignedLongLong(list[i].id)),
                               Ref::steal(PyFloat_FromDouble(list[i].distance)));
      if (pair == nullptr) return nullptr;
      // PyList_SET_ITEM takes over the reference to pair, so it must not be released here as well.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return out.release();
  });
}

// CPython reads the table up to the entry with a null name, so new methods go before it. The first
// line of each docstring, up to the two dashes, is what it parses as the text signature.
PyMethodDef flat_methods[] = {
    fastcall_method<flat_insert>("insert",
        "insert($self, vector)\n--\n\nInsert a vector into the index.\n\n"
        "The vector is expected as a list of floats whose length equals the index dimension."),
    fastcall_method<flat_search>("search",
        "search($self, query, k=None)\n--\n\nSearch for the k nearest neighbors.\n\n"
        "Returns a list of tuples `(id, distance)`."),
    fastcall_method<flat_create>("create",
        "create($self, vectors)\n--\n\nCreate an index from a list of vectors."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* flat_doc =
    "PyFlat(dim, metric=None)\n--\n\nOur Python-facing Flat index.";

}  // namespace

// The static keeps one reference for the life of the process and each caller gets another of its
// own, which init steals. If building fails, the static stays null, the caller gets null, and the
// next call tries again.
PyObject* flat_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = build_type<Flat>("builtins.PyFlat", flat_new, flat_doc, flat_methods);
  return Py_XNewRef(type);
}

}  // namespace kelpra::py
