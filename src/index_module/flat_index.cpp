// FlatIndex: exact search with ids, metadata filters, deletion and threads.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "flat/flat_index.hpp"
#include "index_module/classes.hpp"
#include "index_module/convert.hpp"
#include "index_module/objects.hpp"
#include "index_module/rows.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {
namespace {

using namespace nb::literals;

// Exposes exact nearest-neighbour search to Python over one store, `self.core`, guarded by
// `self.lock`. Adding, searching and removing share one path: the Python arguments become native
// values first, `run_released` then does the work under the lock (exclusive to change the store,
// shared to search it), and a refusal kept by the work is raised as a Python exception once it has
// ended. The smaller lookups hand the store and its lock to helpers. Registration at the end ties
// these functions to the class and must come before `register_files`, which looks the class up to
// add saving and pickling.
std::uint64_t to_dim(nb::handle dim) { return to_count(dim, "dim", 1); }

// `self` is raw memory from nanobind. All three conversions finish before the constructor runs, so
// a refused argument leaves no half-built object; a call with several wrong arguments reports dim
// first, then metric, then dtype.
void flat_init(PyFlatIndex* self, nb::handle dim, nb::handle metric, nb::handle dtype) {
  const std::uint64_t d = to_dim(dim);
  const metrics::Metric m = to_metric(metric);
  new (self) PyFlatIndex(d, m, to_dtype(dtype));
}

void flat_add(PyFlatIndex& self, nb::handle vectors, nb::handle ids, nb::handle metadata, nb::handle threads) {
  AddArgs args = to_add_args(vectors, ids, metadata, threads, self.core.store().dim());
  std::optional<index::Refusal> refused;
  index::AddBatch batch = args.batch();
  // Multiplied as doubles, so a huge batch cannot wrap round to a small number and pass for quick.
  // 1000 vectors of 128 values give 128000.
  const double work = static_cast<double>(batch.count) * static_cast<double>(self.core.store().dim());
  run_released(self.lock, Access::Exclusive, [&] { return is_quick(work); }, [&](StopFlag& stop, bool quick) {
    auto r = self.core.store().add(batch, quick ? 1 : args.threads, stop);
    // Stopped says that the stop flag was raised, not that an argument was wrong, so it is not
    // kept as a refusal.
    if (!r && r.error().error != index::StoreError::Stopped) refused = r.error();
  });
  if (refused) raise_refusal(*refused, &args, nullptr, &self.core.store().metadata(), self.core.store().dtype());
}

// Converts everything and allocates both results while the interpreter lock is held, then searches
// without touching a Python object.
nb::tuple flat_search(const PyFlatIndex& self, nb::handle queries, nb::handle k_arg, nb::handle filter,
                      nb::handle threads_arg) {
  const index::Store& store = self.core.store();
  const Matrix q = to_matrix(queries, "queries", store.dim());
  const std::size_t k = to_count(k_arg, "k", 1);
  const std::vector<filter::Term> terms = to_filter(filter);
  const std::size_t threads = to_threads(threads_arg);
  // Three queries with k=10 get arrays of shape (3, 10); a single 1-D query gets (10,). k may
  // exceed the number of stored vectors, the spare places being padding.
  OutArray<std::int64_t> ids = new_int64(q.rows, k, q.one);
  OutArray<double> distances = new_float64(q.rows, k, q.one);

  // Position in `terms` of a filter term that did not resolve. The work only notes it, as building
  // a Python exception needs the interpreter lock.
  std::optional<std::size_t> unknown;
  // The rows a search reads are known only under the lock.
  auto small = [&] { return is_quick(index::search_work(q.rows, store.rows(), store.dim())); };
  run_released(self.lock, Access::Shared, small, [&](StopFlag& stop, bool quick) {
    // Resolved inside the same locked run as the search, so no add or remove can come between and
    // make the row set stale.
    std::optional<filter::RowSet> matching;
    if (!terms.empty()) {
      auto resolved = filter::resolve(store.metadata(), terms, store.live_bits());
      if (!resolved) {
        unknown = resolved.error().term;
        // Leaves the result arrays unfilled; they are never returned, since the check after the
        // run raises.
        return;
      }
      matching = std::move(resolved).value();
    }
    // Results go straight into the numpy buffers. A null row set means no filter, so every live
    // vector is scored; a filter that matches nothing passes a pointer to an empty set instead,
    // and yields only padding.
    self.core.search({q.data, q.rows}, {ids.data, distances.data, k}, matching ? &*matching : nullptr,
                     quick ? 1 : threads, stop);
  });
  if (unknown) raise_unknown_attribute(store.metadata(), terms[*unknown]);
  return nb::make_tuple(ids.array, distances.array);
}

// Takes one integer or a 1-D array of them. The ids are copied into `keys` first, so the work
// reads no Python object, and the same keys serve the error message if the removal is refused.
void flat_remove(PyFlatIndex& self, nb::handle ids) {
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true);
  std::optional<index::Refusal> refused;
  run_released(self.lock, Access::Exclusive, [&] { return is_quick_remove(keys.size()); },
               [&](StopFlag& stop, bool) { refused = remove_ids(self.core.store(), keys, stop, {}); });
  if (refused) raise_refusal(*refused, nullptr, &keys);
}

// Counts live vectors through `live_count`, which is given the lock. A float32 cosine index of 3
// dimensions holding 2 vectors reads FlatIndex(dim=3, metric='cosine', dtype='float32', len=2);
// for float64 the dtype part is left out.
std::string flat_repr(PyFlatIndex& self) {
  const std::size_t n = live_count(self.core.store(), self.lock);
  const index::Store& s = self.core.store();
  return "FlatIndex(dim=" + std::to_string(s.dim()) + ", metric='" + metrics::index_name(s.metric()) + "'" +
         dtype_repr(s.dtype()) + ", len=" + std::to_string(n) + ")";
}

}  // namespace

// The signatures below are those of python/kelpra_index/_core.pyi, which
// nanobind.stubgen writes from them (the aliases come from
// scripts/index-stub-patterns.txt).
void register_flat_index(nb::module_& m) {
  // `is_final` forbids Python subclasses. `.none()` on an argument lets None through to the
  // converters, which either give it a meaning (no filter, every CPU) or refuse it by the
  // argument's name; without it nanobind would reject the call with its own general message.
  nb::class_<PyFlatIndex>(m, "FlatIndex", nb::is_final(),
                          "FlatIndex(dim, metric='euclidean', *, dtype='float64')\n\n"
                          "Exact nearest-neighbour search over float64 (or float32) vectors with ids,\n"
                          "metadata filters and deletion. Every search scores every live vector (or\n"
                          "every vector a filter matches).")
      .def("__init__", &flat_init, "dim"_a.none(), "metric"_a.none() = "euclidean", nb::kw_only(),
           "dtype"_a.none() = "float64",
           nb::sig("def __init__(self, dim: typing.SupportsIndex, metric: _Metric = 'euclidean', *, "
                   "dtype: _Dtype = 'float64') -> None"))
      .def("add", &flat_add, "vectors"_a.none(), "ids"_a.none() = nb::none(), "metadata"_a.none() = nb::none(), nb::kw_only(),
           "threads"_a.none() = nb::none(),
           nb::sig("def add(self, vectors: _Vectors, ids: _Ids | None = None, metadata: _Metadata | None = None, "
                   "*, threads: typing.SupportsIndex | None = None) -> None"),
           "Store vectors (one 1-D vector, or a 2-D array of them) under ids (default:\n"
           "the next consecutive ones); an id already stored has its vector and\n"
           "metadata replaced. A refused call stores nothing.")
      .def("search", &flat_search, "queries"_a.none(), "k"_a.none() = 10, nb::kw_only(), "filter"_a.none() = nb::none(),
           "threads"_a.none() = nb::none(),
           nb::sig("def search(self, queries: _Vectors, k: typing.SupportsIndex = 10, *, "
                   "filter: _Filter | None = None, threads: typing.SupportsIndex | None = None) "
                   "-> tuple[_Ints, _Floats]"),
           "The k nearest stored vectors of each query, most similar first: (ids,\n"
           "distances), of shape (queries, k), padded with id -1 and distance inf.")
      .def("remove", &flat_remove, "ids"_a.none(), nb::sig("def remove(self, ids: _Ids) -> None"),
           "Remove the vectors of ids (KeyError, removing none, if one is not stored).\n"
           "Ctrl-C ends it having removed a prefix of ids, in the order given.")
      .def("get", [](PyFlatIndex& self, nb::handle ids) { return get_vectors(self.core.store(), self.lock, ids); },
           "ids"_a.none(), nb::sig("def get(self, ids: _Ids) -> _Stored"),
           "The stored vectors of ids, in the index's dtype: one row per id, or one\n"
           "vector for one id.")
      .def("metadata",
           [](PyFlatIndex& self, nb::handle ids) { return get_metadata(self.core.store(), self.lock, ids); },
           "ids"_a.none(), nb::sig("def metadata(self, ids: _Ids) -> dict[str, _Scalar] | list[dict[str, _Scalar]]"),
           "The metadata of ids: one dict per id (a list), or one dict for one id.")
      .def("__len__", [](PyFlatIndex& self) { return live_count(self.core.store(), self.lock); })
      .def("__contains__",
           [](PyFlatIndex& self, nb::handle id) { return contains(self.core.store(), self.lock, id); }, "id"_a.none(),
           nb::sig("def __contains__(self, id: object) -> bool"))
      .def("__repr__", &flat_repr)
      .def_prop_ro("dim", [](PyFlatIndex& self) { return self.core.store().dim(); },
                   nb::sig("def dim(self) -> int"), "The number of values of every vector.")
      .def_prop_ro("metric", [](PyFlatIndex& self) { return std::string(metrics::index_name(self.core.store().metric())); },
                   nb::sig("def metric(self) -> _Metric"), "The metric's name.")
      .def_prop_ro("dtype", [](PyFlatIndex& self) { return std::string(index::name(self.core.store().dtype())); },
                   nb::sig("def dtype(self) -> _DtypeName"), "The element type of the stored vectors.");
}

}  // namespace kelpra::nbi
