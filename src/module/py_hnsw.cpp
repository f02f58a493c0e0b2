// PyHNSW: the Python face of the HNSW graph index.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hnsw/hnsw.hpp"
#include "module/args.hpp"
#include "module/classes.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/instance.hpp"

namespace kelpra::py {
namespace {

using Mode = BorrowGuard::Mode;
using Row = std::vector<Metadata>;

// As in PyFlat, a name's position is its slot number: hnsw_new reads layers from slot 1 and schema
// from slot 6.
const char* const new_names[] = {"dim", "layers", "m", "ef_construction", "ef_search", "metric", "schema"};
const char* const insert_names[] = {"vector", "metadata"};
const char* const search_names[] = {"query", "k", "filter"};
const char* const create_names[] = {"vectors", "metadata"};
// Seven names with one required: every parameter after dim may be left out of the call as far as
// binding goes.
const Params new_params{"PyHNSW.__new__()", new_names, 7, 1};
const Params insert_params{"PyHNSW.insert()", insert_names, 2, 1};
const Params search_params{"PyHNSW.search()", search_names, 3, 1};
const Params create_params{"PyHNSW.create()", create_names, 2, 1};

// Used by both insert and create, so that they refuse metadata on an index without a schema in the
// same words.
constexpr const char* kNoSchemaMetadata = "No schema provided in HNSW instance; cannot use metadata";

// The value object of the last pair named `name`, or null.
class PairLookup {
 public:
  explicit PairLookup(const std::vector<Pair>& pairs) : pairs_(pairs) {
    // Up to 16 pairs the map stays empty and find scans the vector; from 17 on the map is filled.
    // find must repeat exactly this test, or it would look in an empty map.
    if (pairs.size() > kLinear) {
      for (const Pair& p : pairs) map_[p.name] = p.value.get();  // later pairs win
    }
  }
  // Returns a borrowed pointer, valid as long as the pairs are.
  PyObject* find(std::string_view name) const {
    if (pairs_.size() > kLinear) {
      auto it = map_.find(name);
      return it == map_.end() ? nullptr : it->second;
    }
    // Scanning from the back gives the same answer as the map, in which later pairs overwrite
    // earlier ones: for (a, 1), (b, 2), (a, 3), both find 3 for a.
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
      if (it->name == name) return it->value.get();
    return nullptr;
  }

 private:
  static constexpr std::size_t kLinear = 16;
  // Held by reference, while the map's keys are views of the names in it, so the pairs must
  // outlive the lookup and stay unchanged while it is in use.
  const std::vector<Pair>& pairs_;
  std::unordered_map<std::string_view, PyObject*> map_;
};

// One row in schema order from one vector's pairs: the last pair of a name
// wins, names outside the schema are never converted.
bool build_metadata_row(const std::vector<std::string>& schema, const std::vector<Pair>& pairs, Row& row) {
  // The row is appended to, so callers pass an empty one. On false a Python exception is set and
  // the row may be partly filled; both callers then return without using it.
  const PairLookup lookup(pairs);
  row.reserve(schema.size());
  // Walking the schema and not the pairs fixes the order and length of the row: for the schema
  // colour, size and the pairs (size, 42), (shape, x), (colour, blue), the row is blue, 42.
  for (const std::string& attr : schema) {
    PyObject* value = lookup.find(attr);
    if (value == nullptr) {
      raise_value_error("Missing metadata for attribute '" + attr + "'");
      return false;
    }
    std::optional<Metadata> m;
    // There are two ways to fail: false means that the conversion has already set an exception,
    // while true with m still empty means an unsupported type, reported below so that the message
    // can name the attribute.
    if (!convert_metadata_value(value, m)) return false;
    if (!m) {
      raise_value_error("Unsupported metadata type for attribute '" + attr + "'");
      return false;
    }
    row.push_back(std::move(*m));
  }
  return true;
}


PyObject* hnsw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Bound b;
    if (!bind_tuple_dict(new_params, args, kwargs, b)) return nullptr;
    HNSWParams params;
    if (!to_u64(b.slot[0], params.dim)) return argument_error("dim");
    // Omitted values leave the fields of params as HNSWParams initialised them. The chain stops at
    // the first failure, so no later argument is converted while an exception is pending.
    if (!optional_u64(b, 1, "layers", params.layers) || !optional_u64(b, 2, "m", params.m) ||
        !optional_u64(b, 3, "ef_construction", params.ef_construction) ||
        !optional_u64(b, 4, "ef_search", params.ef_search))
      return nullptr;
    std::optional<std::string> metric;
    if (PyObject* m = b.given(5)) {
      if (!to_text(m, metric.emplace())) return argument_error("metric");
    }
    // Stays empty when no schema is given, which is distinct from a given list with no names in
    // it.
    std::optional<std::vector<std::string>> schema;
    if (PyObject* s = b.given(6)) {
      if (!to_text_list(s, schema.emplace())) return argument_error("schema");
    }
    // An omitted metric and a name that metric_from_name does not know both end as nullopt here,
    // and so share one message.
    const std::optional<HNSW::Metric> chosen = metric ? HNSW::metric_from_name(*metric) : std::nullopt;
    if (!chosen) return raise_value_error("Unsupported metric");
    // Checked after all conversions and after the metric, so a call with dim 0 and an unknown
    // metric reports the metric.
    if (params.dim == 0) return raise_value_error("dim must be at least 1");
    return new_instance(type, HNSW(params, *chosen, std::move(schema)));
  });
}

PyObject* hnsw_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<HNSW>(self, insert_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, HNSW& state) -> PyObject* {
    std::vector<double> vector;
    if (!to_float_list(b.slot[0], vector)) return argument_error("vector");
    Pairs pairs;
    PyObject* const metadata = b.given(1);
    // The shape of the metadata is checked before the schema is looked at, so malformed metadata
    // is reported as such even on an index without a schema.
    if (metadata != nullptr && !to_pair_list(metadata, pairs)) return argument_error("metadata");
    HNSW& h = state;
    // Stays empty when metadata is omitted; the vector then goes in without a row, even if the
    // index has a schema.
    std::optional<Row> row;
    if (metadata != nullptr) {
      if (!h.schema()) return raise_value_error(kNoSchemaMetadata);
      if (!build_metadata_row(*h.schema(), pairs, row.emplace())) return nullptr;
    }
    // Must come after build_metadata_row, which reads names and values through the pairs; from
    // here on the converted row is enough.
    pairs.release();
    // MetadataRow is a view of row, which therefore has to live until insert returns.
    auto r = h.insert(vector, row ? std::optional<MetadataRow>(*row) : std::nullopt,
                      Rng::for_this_thread());
    if (!r) {
      if (r.error() == HNSWError::DimensionMismatch)
        return raise_value_error(length_message("vector", h.params().dim, vector.size()));
      return raise_value_error("Insert error: " + std::string(name(r.error())));
    }
    Py_RETURN_NONE;
  });
}

PyObject* hnsw_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<HNSW>(self, create_params, Mode::Exclusive, args, nargs, kwnames,
                         [&](const Bound& b, HNSW& state) -> PyObject* {
    VectorBatch vectors;
    // Metadata is converted after the vectors and handles further Python objects, so the batch may
    // be held only when none is given.
    if (!to_vector_list(b.slot[0], vectors, /*may_hold=*/b.given(1) == nullptr)) return argument_error("vectors");
    PairLists lists;
    PyObject* const metadata = b.given(1);
    if (metadata != nullptr && !to_pair_lists(metadata, lists)) return argument_error("metadata");
    HNSW& h = state;
    const std::size_t n = vectors.count();
    const bool with_metadata = metadata != nullptr;
    std::vector<Row> rows;
    if (with_metadata) {
      // This check has to precede the loop, which indexes lists by vector number: 3 metadata lists
      // for 5 vectors would otherwise be read past their end.
      if (lists.size() != n) return raise_value_error("Length of metadata list must match number of vectors");
      if (!h.schema()) return raise_value_error(kNoSchemaMetadata);
      // All rows are in place before they are filled, and the views taken below point into them,
      // so rows must not change size after that.
      rows.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        if (!build_metadata_row(*h.schema(), lists[i], rows[i])) return nullptr;
      lists.release();
    }
    // The lengths are checked here, before the core sees the batch, because
    // handing it over takes a view per row, and a matrix's rows share one
    // width that is compared once: 2^59 rows of width 0 are refused at once.
    if (const auto len = vectors.length_other_than(h.params().dim))
      return raise_value_error(length_message("vector", h.params().dim, *len));
    // There are three outcomes: n filled views with metadata, n empty views without metadata on an
    // index with a schema, and no views at all without either.
    std::vector<MetadataRow> row_views(rows.begin(), rows.end());
    // Vectors given without metadata to an index with a schema get empty
    // rows, which hold no value: the same as no row.
    if (!with_metadata && h.schema()) row_views.resize(n);
    // The core batch insertion checks for an empty batch, then scores blocks
    // of pending vectors together.
    auto r = h.create(vectors.slices(), row_views, Rng::for_this_thread());
    // Wrong vector lengths were refused above with a message giving both lengths, so the remaining
    // errors are reported by name alone.
    if (!r) return raise_value_error("Create error: " + std::string(name(r.error())));
    Py_RETURN_NONE;
  });
}

PyObject* hnsw_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<HNSW>(self, search_params, Mode::Shared, args, nargs, kwnames,
                         [&](const Bound& b, HNSW& state) -> PyObject* {
    std::vector<double> query;
    if (!to_float_list(b.slot[0], query)) return argument_error("query");
    std::uint64_t k = 1;
    if (!optional_u64(b, 1, "k", k)) return nullptr;
    // Search holds only the shared borrow, so the index is used through a const reference from
    // here on.
    const HNSW& h = state;
    std::optional<Filter> filter;
    if (PyObject* fo = b.given(2)) {
      // The filter is a single (name, value) pair and matches by equality. Its shape is checked
      // first, then the schema, then the type of its value.
      Pair pair;
      if (!to_pair(fo, pair)) return argument_error("filter");
      if (!h.schema()) return raise_value_error("No schema provided in HNSW instance; cannot use metadata filtering");
      std::optional<Metadata> value;
      if (!convert_metadata_value(pair.value.get(), value)) return nullptr;
      if (!value) return raise_value_error("Unsupported type for metadata filter");
      filter = Filter::equals(std::move(pair.name), std::move(*value));
    }
    // A null pointer means no filter; otherwise the core reads the local filter, which must stay
    // alive until search returns.
    auto hits = h.search(query, k, filter ? &*filter : nullptr);
    filter.reset();
    // Unlike PyFlat.search, this has no separate wording for a dimension mismatch.
    if (!hits) return raise_value_error("Search error: " + std::string(name(hits.error())));

    const auto& list = hits.value();
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // A hit identifies its vector by id, so the components are read back from the index. The
      // slice is a view into the index, which the shared borrow keeps from being changed by an
      // insertion meanwhile.
      const metrics::Slice v = h.vector(list[i].id);
      Ref values = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!values) return nullptr;
      for (std::size_t j = 0; j < v.size(); ++j) {
        PyObject* x = PyFloat_FromDouble(v[j]);
        // Returning here drops both the half-filled inner list and the outer list through their
        // Refs.
        if (x == nullptr) return nullptr;
        PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(j), x);
      }
      // The order is distance first and then the vector, and the id is not returned, whereas
      // PyFlat.search gives id and then distance. Moving values hands the inner list over, so it
      // must not be used afterwards.
      PyObject* pair = pair_of(Ref::steal(PyFloat_FromDouble(list[i].distance)), std::move(values));
      if (pair == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return out.release();
  });
}

// As in PyFlat, the null entry ends the table and the start of each docstring carries the
// signature.
PyMethodDef hnsw_methods[] = {
    fastcall_method<hnsw_insert>("insert",
        "insert($self, vector, metadata=None)\n--\n\nInsert a vector into the index.\n\n"
        "The vector is expected as a list of floats.\n"
        "Optionally, metadata can be provided as a list of tuples, e.g.:\n"
        "`[(\"color\", \"blue\"), (\"size\", 42)]`"),
    fastcall_method<hnsw_search>("search",
        "search($self, query, k=None, filter=None)\n--\n\nSearch for the k nearest neighbors.\n\n"
        "Returns a list of tuples `(distance, vector)`."),
    fastcall_method<hnsw_create>("create",
        "create($self, vectors, metadata=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* hnsw_doc =
    "PyHNSW(dim, layers=None, m=None, ef_construction=None, ef_search=None, metric=None, "
    "schema=None)\n--\n\n";

}  // namespace

PyObject* hnsw_type() {
  static PyObject* type = nullptr;
  // Built on the first call and kept; a failed build leaves null, so a later import can try again.
  if (type == nullptr) type = build_type<HNSW>("builtins.PyHNSW", hnsw_new, hnsw_doc, hnsw_methods);
  return Py_XNewRef(type);
}

}  // namespace kelpra::py
