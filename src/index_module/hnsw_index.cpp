// HNSWIndex: approximate search over a bounded graph (hnsw/graph.hpp) with
// ids, metadata filters, deletion and threads.
//
// The index's Store keeps the ids, metadata and every vector, once; the
// graph reads the store's rows in place (objects.hpp), row r of one being row
// r of the other. An id added again gets a new row in both, and its old row
// is marked deleted in the store and removed in the graph.
//
// add() checks the whole batch first, puts its vectors at the end of the
// store, links them into the graph (the long part, stopped by Ctrl-C between
// rows), then keeps exactly the rows linked (Store::add_linked). A filter matching few rows is answered by the exact scan of those
// rows (filter::scan_is_cheaper), any other by the graph walk over the
// matching rows.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/reserve.hpp"
#include "flat/flat_index.hpp"
#include "common/pair_order.hpp"
#include "hnsw/graph.hpp"
#include "index_module/classes.hpp"
#include "index_module/convert.hpp"
#include "index_module/objects.hpp"
#include "index_module/rows.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {
namespace {

using namespace nb::literals;

graph::GraphMetric graph_metric(metrics::Metric m) noexcept {
  switch (m) {
    case metrics::Metric::Euclidean: return graph::GraphMetric::Euclidean;
    case metrics::Metric::Cosine: return graph::GraphMetric::Cosine;
    case metrics::Metric::Dot: return graph::GraphMetric::InnerProduct;
  }
  return graph::GraphMetric::Euclidean;
}

void hnsw_init(PyHNSWIndex* self, nb::handle dim, nb::handle metric, nb::handle m, nb::handle ef_construction,
               nb::handle ef_search, nb::handle seed, nb::handle dtype) {
  graph::GraphParams p;
  p.dim = to_count(dim, "dim", 1);
  const metrics::Metric metric_value = to_metric(metric);
  p.metric = graph_metric(metric_value);
  p.m = to_count(m, "m", 2);
  if (p.m > graph::Graph::max_m)
    throw nb::value_error(("m must be at most " + std::to_string(graph::Graph::max_m) + ", got " +
                           std::to_string(p.m)).c_str());
  p.ef_construction = to_count(ef_construction, "ef_construction", 1);
  const std::size_t ef = to_count(ef_search, "ef_search", 1);
  if (seed.is_none()) {
    std::random_device rd;
    p.seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } else {
    p.seed = to_seed(seed);
  }
  const index::Dtype dt = to_dtype(dtype);
  auto made = graph::Graph::create(p);
  if (!made) throw std::bad_alloc();  // every parameter was checked above
  new (self) PyHNSWIndex(p.dim, metric_value, std::move(made).value(), ef, dt);
}

void hnsw_add(PyHNSWIndex& self, nb::handle vectors, nb::handle ids, nb::handle metadata, nb::handle threads) {
  AddArgs args = to_add_args(vectors, ids, metadata, threads, self.store.dim());
  std::optional<index::Refusal> refused;
  index::AddBatch batch = args.batch();
  const graph::GraphParams& p = self.graph->params();
  const double work = static_cast<double>(batch.count) * static_cast<double>(p.dim) *
                      static_cast<double>(p.ef_construction) * static_cast<double>(p.m);
  run_released(self.lock, Access::Exclusive, [&] { return is_quick(work); }, [&](StopFlag& stop, bool quick) {
    const std::size_t threads = quick ? 1 : args.threads;
    std::vector<std::uint64_t> replaced;
    auto link = [&](std::uint64_t first, std::size_t count) -> std::size_t {
      (void)first;  // == graph->size(): the two numberings are one
      self.attach_rows();
      auto linked = self.graph->link(count, static_cast<unsigned>(threads), &stop);
      if (!linked) throw std::bad_alloc();  // TooManyRows: more rows than memory holds anyway
      return linked.value();
    };
    auto stored = self.store.add_linked(batch, threads, stop, link, replaced);
    self.attach_rows();
    if (!stored) {
      if (stored.error().error != index::StoreError::Stopped) refused = stored.error();
      return;
    }
    for (std::size_t i = 0; i < stored.value().done; ++i)
      if (replaced[i] != index::Store::kNoRow) (void)self.graph->remove(static_cast<graph::Row>(replaced[i]));
  });
  if (refused) raise_refusal(*refused, &args, nullptr, &self.store.metadata(), self.store.dtype());
}

// One query's hits as ids, most similar first, ties by ascending id, padded.
// Only the hits that can be among the k first are looked up and ordered: the
// first k, and any later one whose distance is not above the largest of
// those (k hits already come before every hit above it, whatever its id).
// The graph gives its hits nearest first, so at a large ef that is a handful
// of the ef hits, not all of them.
struct OrderedHit {
  std::uint64_t order;  ///< pair_order::key of the distance
  std::uint64_t id;
  double distance;
};
// `room` is the caller's, kept from query to query.
void write_hits(const PyHNSWIndex& self, const std::vector<graph::GraphHit>& hits, std::size_t count,
                std::int64_t* ids, double* distances, std::size_t k, std::vector<OrderedHit>& room) {
  if (room.size() < count) room.resize(count);
  OrderedHit* h = room.data();
  std::uint64_t cut = 0;
  for (std::size_t i = 0; i < std::min(k, count); ++i) cut = std::max(cut, pair_order::key(hits[i].distance));
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t order = pair_order::key(hits[i].distance);
    if (i >= k && order > cut) continue;
    h[used++] = {order, self.store.id(hits[i].row), hits[i].distance};
  }
  std::sort(h, h + used, [](const OrderedHit& a, const OrderedHit& b) { return a.order != b.order ? a.order < b.order : a.id < b.id; });
  for (std::size_t i = 0; i < k; ++i) {
    ids[i] = i < used ? static_cast<std::int64_t>(h[i].id) : -1;
    distances[i] = i < used ? h[i].distance : std::numeric_limits<double>::infinity();
  }
}

nb::tuple hnsw_search(const PyHNSWIndex& self, nb::handle queries, nb::handle k_arg, nb::handle filter,
                      nb::handle ef_arg, nb::handle threads_arg) {
  const index::Store& store = self.store;
  const Matrix q = to_matrix(queries, "queries", store.dim());
  const std::size_t k = to_count(k_arg, "k", 1);
  const std::vector<filter::Term> terms = to_filter(filter);
  std::size_t ef = std::max(k, ef_arg.is_none() ? self.ef_search.load() : to_count(ef_arg, "ef", 1));
  const std::size_t threads = to_threads(threads_arg);
  OutArray<std::int64_t> ids = new_int64(q.rows, k, q.one);
  OutArray<double> distances = new_float64(q.rows, k, q.one);
  const std::uint64_t m = self.graph->params().m;

  std::optional<std::size_t> unknown;
  auto small = [&] {
    return is_quick(static_cast<double>(q.rows) * static_cast<double>(ef) * static_cast<double>(2 * m) *
                    static_cast<double>(store.dim()));
  };
  run_released(self.lock, Access::Shared, small, [&](StopFlag& stop, bool quick) {
    // A walk never keeps more candidates than the graph has rows: a larger
    // ef answers as this one does, without reserving room for it.
    ef = std::max(k, std::min<std::size_t>(ef, self.graph->size()));
    const std::size_t workers = quick ? 1 : threads;
    graph::RowSet set;
    std::vector<std::uint64_t> words;  ///< the matching rows' bits, which the walk admits
    if (!terms.empty()) {
      auto resolved = filter::resolve(store.metadata(), terms, store.live_bits());
      if (!resolved) {
        unknown = resolved.error().term;
        return;
      }
      const filter::RowSet& matching = resolved.value();
      if (filter::scan_is_cheaper(matching.count, store.live(), m, ef)) {
        const std::vector<std::uint64_t> list = matching.rows();
        index::RowChoice choice;
        choice.list = list;
        choice.use_list = true;
        index::exact_search(index::rows_view(store), choice, {q.data, q.rows}, {ids.data, distances.data, k},
                            workers, stop);
        return;
      }
      // The store's rows are the graph's: the set is the filter's own.
      words = std::move(resolved).value().bits;
      set = {words.data(), self.graph->size()};
    }
    const graph::RowSet* allowed = terms.empty() ? nullptr : &set;
    // One task per thread, each holding one scratch for all its queries and
    // taking the next query from a shared counter: the threads finish within
    // one query of each other, and a scratch (its visited marks and heaps)
    // stays in the cache of the thread that uses it.
    struct alignas(64) Counter {
      std::atomic<std::size_t> next{0};
    } counter;
    parallel_for(std::min(workers, q.rows), workers, stop, [&](std::size_t) {
      std::vector<graph::GraphHit> hits(ef);
      std::vector<OrderedHit> room;
      graph::SearchScratch scratch(*self.graph);
      // Ctrl-C is looked for between queries, and by the graph's layer
      // search itself, which one query at a large ef keeps busy for long.
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t i = counter.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= q.rows) return;
        // All ef results, not the first k: the graph orders ties by row, and
        // write_hits cuts at k after ordering them by id.
        auto r = self.graph->search(q.data + i * store.dim(), ef, ef, allowed, hits.data(), &scratch, &stop);
        if (!r) {
          if (r.error() == graph::GraphError::Stopped) return;
          throw std::bad_alloc();  // k >= 1: otherwise only OutOfMemory
        }
        write_hits(self, hits, r.value(), ids.data + i * k, distances.data + i * k, k, room);
      }
    });
  });
  if (unknown) raise_unknown_attribute(store.metadata(), terms[*unknown]);
  return nb::make_tuple(ids.array, distances.array);
}

void hnsw_remove(PyHNSWIndex& self, nb::handle ids) {
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true);
  std::optional<index::Refusal> refused;
  run_released(self.lock, Access::Exclusive, [&] { return is_quick_remove(keys.size()); },
               [&](StopFlag& stop, bool) {
                 refused = remove_ids(self.store, keys, stop, [&](const std::vector<std::uint64_t>& rows) {
                   for (const std::uint64_t s : rows) (void)self.graph->remove(static_cast<graph::Row>(s));
                 });
               });
  if (refused) raise_refusal(*refused, nullptr, &keys);
}

std::string hnsw_repr(PyHNSWIndex& self) {
  const std::size_t n = live_count(self.store, self.lock);
  const graph::GraphParams& p = self.graph->params();
  return "HNSWIndex(dim=" + std::to_string(p.dim) + ", metric='" + metrics::index_name(self.store.metric()) +
         "', m=" + std::to_string(p.m) + ", ef_construction=" + std::to_string(p.ef_construction) +
         ", ef_search=" + std::to_string(self.ef_search.load()) + dtype_repr(self.store.dtype()) +
         ", len=" + std::to_string(n) + ")";
}

}  // namespace

// The signatures below are those of python/kelpra_index/_core.pyi, which
// nanobind.stubgen writes from them (scripts/index-stubs).
void register_hnsw_index(nb::module_& m) {
  nb::class_<PyHNSWIndex>(m, "HNSWIndex", nb::is_final(),
                          "HNSWIndex(dim, metric='euclidean', m=16, ef_construction=200, ef_search=64, seed=None, *, "
                          "dtype='float64')\n\n"
                          "Approximate nearest-neighbour search over a bounded HNSW graph of float64 (or\n"
                          "float32) vectors with ids, metadata filters and deletion.")
      .def("__init__", &hnsw_init, "dim"_a.none(), "metric"_a.none() = "euclidean", "m"_a.none() = 16,
           "ef_construction"_a.none() = 200, "ef_search"_a.none() = 64, "seed"_a.none() = nb::none(),
           nb::kw_only(), "dtype"_a.none() = "float64",
           nb::sig("def __init__(self, dim: typing.SupportsIndex, metric: _Metric = 'euclidean', "
                   "m: typing.SupportsIndex = 16, ef_construction: typing.SupportsIndex = 200, "
                   "ef_search: typing.SupportsIndex = 64, seed: typing.SupportsIndex | None = None, *, "
                   "dtype: _Dtype = 'float64') -> None"))
      .def("add", &hnsw_add, "vectors"_a.none(), "ids"_a.none() = nb::none(), "metadata"_a.none() = nb::none(),
           nb::kw_only(), "threads"_a.none() = nb::none(),
           nb::sig("def add(self, vectors: _Vectors, ids: _Ids | None = None, metadata: _Metadata | None = None, "
                   "*, threads: typing.SupportsIndex | None = None) -> None"),
           "Store vectors under ids (default: the next consecutive ones) and link them.")
      .def("search", &hnsw_search, "queries"_a.none(), "k"_a.none() = 10, nb::kw_only(), "filter"_a.none() = nb::none(),
           "ef"_a.none() = nb::none(), "threads"_a.none() = nb::none(),
           nb::sig("def search(self, queries: _Vectors, k: typing.SupportsIndex = 10, *, "
                   "filter: _Filter | None = None, ef: typing.SupportsIndex | None = None, "
                   "threads: typing.SupportsIndex | None = None) -> tuple[_Ints, _Floats]"),
           "The k nearest stored vectors of each query found by the graph: (ids, distances).")
      .def("remove", &hnsw_remove, "ids"_a.none(), nb::sig("def remove(self, ids: _Ids) -> None"),
           "Remove the vectors of ids.")
      .def("get", [](PyHNSWIndex& self, nb::handle ids) { return get_vectors(self.store, self.lock, ids); },
           "ids"_a.none(), nb::sig("def get(self, ids: _Ids) -> _Stored"), "The stored vectors of ids, in the index's dtype.")
      .def("metadata", [](PyHNSWIndex& self, nb::handle ids) { return get_metadata(self.store, self.lock, ids); },
           "ids"_a.none(), nb::sig("def metadata(self, ids: _Ids) -> dict[str, _Scalar] | list[dict[str, _Scalar]]"),
           "The metadata of ids, one dict per id.")
      .def("__len__", [](PyHNSWIndex& self) { return live_count(self.store, self.lock); })
      .def("__contains__", [](PyHNSWIndex& self, nb::handle id) { return contains(self.store, self.lock, id); },
           "id"_a.none(), nb::sig("def __contains__(self, id: object) -> bool"))
      .def("__repr__", &hnsw_repr)
      .def_prop_ro("dim", [](PyHNSWIndex& self) { return self.store.dim(); }, nb::sig("def dim(self) -> int"))
      .def_prop_ro("metric", [](PyHNSWIndex& self) { return std::string(metrics::index_name(self.store.metric())); },
                   nb::sig("def metric(self) -> _Metric"))
      .def_prop_ro("dtype", [](PyHNSWIndex& self) { return std::string(index::name(self.store.dtype())); },
                   nb::sig("def dtype(self) -> _DtypeName"), "The element type of the stored vectors.")
      .def_prop_ro("m", [](PyHNSWIndex& self) { return self.graph->params().m; }, nb::sig("def m(self) -> int"))
      .def_prop_ro("ef_construction", [](PyHNSWIndex& self) { return self.graph->params().ef_construction; },
                   nb::sig("def ef_construction(self) -> int"))
      .def_prop_rw(
          "ef_search", [](PyHNSWIndex& self) { return self.ef_search.load(); },
          [](PyHNSWIndex& self, nb::handle ef) { self.ef_search = to_count(ef, "ef_search", 1); },
          nb::for_getter(nb::sig("def ef_search(self) -> int")),
          nb::for_setter(nb::sig("def ef_search(self, value: typing.SupportsIndex) -> None")),
          "The ef of searches that give none.");
}

}  // namespace kelpra::nbi
