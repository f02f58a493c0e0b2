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

const char* const new_names[] = {"dim", "metric"};
const char* const insert_names[] = {"vector"};
const char* const search_names[] = {"query", "k"};
const char* const create_names[] = {"vectors"};
const Params new_params{"PyFlat.__new__()", new_names, 2, 1};
const Params insert_params{"PyFlat.insert()", insert_names, 1, 1};
const Params search_params{"PyFlat.search()", search_names, 2, 1};
const Params create_params{"PyFlat.create()", create_names, 1, 1};

PyObject* flat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Bound b;
    if (!bind_tuple_dict(new_params, args, kwargs, b)) return nullptr;
    std::uint64_t dim;
    if (!to_u64(b.slot[0], dim)) return argument_error("dim"), nullptr;
    std::optional<std::string> metric;
    if (PyObject* m = b.given(1)) {
      if (!to_text(m, metric.emplace())) return argument_error("metric"), nullptr;
    }
    return new_instance(type, Flat(dim, Flat::metric_from_name(metric)));
  });
}

PyObject* flat_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<Flat>(self, insert_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, Flat& state) -> PyObject* {
    std::vector<double> vector;
    if (!to_float_list(b.slot[0], vector)) return argument_error("vector"), nullptr;
    Flat& flat = state;
    if (vector.size() != flat.dim()) {
      raise_value_error("Expected vector of length " + dec(flat.dim()) + ", got " + dec(vector.size()));
      return nullptr;
    }
    flat.insert(vector);
    Py_RETURN_NONE;
  });
}

PyObject* flat_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<Flat>(self, create_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, Flat& state) -> PyObject* {
    VectorBatch vectors;
    if (!to_vector_list(b.slot[0], vectors, /*may_hold=*/true)) return argument_error("vectors"), nullptr;
    Flat& flat = state;
    if (vectors.count() == 0) {
      raise_value_error("Create error: " + std::string(name(FlatError::EmptyVectors)));
      return nullptr;
    }
    // Every length is checked before anything is stored, so a bad batch
    // leaves the index as it was.
    if (const auto len = vectors.length_other_than(flat.dim())) {
      raise_value_error("Vector length " + dec(*len) + " does not match index dimension " +
                        dec(flat.dim()));
      return nullptr;
    }
    // Every row now holds dim values, one after another.
    flat.append_rows(vectors.values(), vectors.count());
    Py_RETURN_NONE;
  });
}

PyObject* flat_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<Flat>(self, search_params, Mode::Shared, args, nargs, kwnames,
                         [&](const Bound& b, Flat& state) -> PyObject* {
    std::vector<double> query;
    if (!to_float_list(b.slot[0], query)) return argument_error("query"), nullptr;
    std::uint64_t k = 1;
    if (!optional_u64(b, 1, "k", k)) return nullptr;
    const Flat& flat = state;
    if (query.size() != flat.dim()) {
      raise_value_error("Expected query of length " + dec(flat.dim()) + ", got " + dec(query.size()));
      return nullptr;
    }
    auto hits = flat.search(query, k);
    if (!hits) {
      raise_value_error("Search error: " + std::string(name(hits.error())));
      return nullptr;
    }
    const auto& list = hits.value();
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
      PyObject* pair = pair_of(Ref::steal(PyLong_FromUnsignedLongLong(list[i].id)),
                               Ref::steal(PyFloat_FromDouble(list[i].distance)));
      if (pair == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return out.release();
  });
}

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

PyObject* flat_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = build_type<Flat>("builtins.PyFlat", flat_new, flat_doc, flat_methods);
  return Py_XNewRef(type);
}

}  // namespace kelpra::py
