// compact(*, threads=None) of kelpra_index's classes: the rows of removed
// (and, in an HNSWIndex, replaced) vectors dropped and the rest renumbered,
// so that steady replacing and removing does not make an index grow without
// end. The compacted store and graph are built aside, with the interpreter
// lock released and the index held exclusively, and swapped in at the end:
// Ctrl-C or a failed allocation leaves the index exactly as it was.
#include <nanobind/nanobind.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hnsw/graph_compact.hpp"
#include "index_module/classes.hpp"
#include "index_module/convert.hpp"
#include "index_module/objects.hpp"
#include "index_module/rows.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {
namespace {

using namespace nb::literals;

// The compacted store, or nothing when stopped; MemoryError on failure.
std::optional<index::Store> compacted_store(const index::Store& store, std::size_t threads, StopFlag& stop) {
  auto r = store.compacted(threads, stop);
  if (!r) {
    if (r.error() == CompactError::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(r).value();
}

void flat_compact(PyFlatIndex& self, nb::handle threads_arg) {
  const std::size_t threads = to_threads(threads_arg);
  index::Store& store = self.core.store();
  auto quick = [&] { return is_quick(static_cast<double>(store.rows()) * static_cast<double>(store.dim())); };
  run_released(self.lock, Access::Exclusive, quick, [&](StopFlag& stop, bool is_small) {
    if (!store.has_deleted()) return;
    std::optional<index::Store> out = compacted_store(store, is_small ? 1 : threads, stop);
    if (out) store = std::move(*out);
  });
}

// rebuild=None: the graph's choice by the share of rows removed; True or
// False: rebuilt, or relinked, whatever that share.
graph::CompactWay to_way(nb::handle rebuild) {
  if (rebuild.is_none()) return graph::CompactWay::Auto;
  if (!PyBool_Check(rebuild.ptr()))
    throw nb::type_error(("rebuild: expected True, False or None, not " + std::string(Py_TYPE(rebuild.ptr())->tp_name)).c_str());
  return rebuild.ptr() == Py_True ? graph::CompactWay::Rebuild : graph::CompactWay::Relink;
}

void hnsw_compact(PyHNSWIndex& self, nb::handle threads_arg, nb::handle rebuild) {
  const std::size_t threads = to_threads(threads_arg);
  const graph::CompactWay way = to_way(rebuild);
  auto quick = [&] {
    const graph::GraphParams& p = self.graph->params();
    return is_quick(static_cast<double>(self.graph->size()) * static_cast<double>(p.dim) *
                    static_cast<double>(p.m));
  };
  run_released(self.lock, Access::Exclusive, quick, [&](StopFlag& stop, bool is_small) {
    const std::size_t workers = is_small ? 1 : threads;
    const graph::Graph& g = *self.graph;
    if (!self.store.has_deleted() && g.removed_count() == 0) return;
    // The store is compacted only when it holds removed rows (a mapped one
    // is then copied into memory); replaced ids leave removed graph rows only.
    std::optional<index::Store> store;
    if (self.store.has_deleted()) {
      store = compacted_store(self.store, workers, stop);
      if (!store) return;
    }
    auto made = graph::compacted(g, static_cast<unsigned>(workers), stop, way);
    if (!made) {
      if (made.error() == CompactError::OutOfMemory) throw std::bad_alloc();
      return;
    }
    // Store rows and graph rows keep their order: each kept row's new number
    // is the count of kept rows before it.
    std::vector<std::uint64_t> store_rank;
    if (store) {
      store_rank.resize(self.store.rows());
      std::uint64_t next = 0;
      const std::span<const std::uint64_t> live = self.store.live_bits();
      for (std::uint64_t s = 0; s < store_rank.size(); ++s) {
        store_rank[s] = next;
        next += (live[s >> 6] >> (s & 63)) & 1;
      }
    }
    const std::uint64_t kept = g.size() - g.removed_count();
    std::vector<std::uint64_t> store_rows(kept);
    std::vector<graph::Row> graph_rows(kept);
    std::uint64_t next = 0;
    for (std::uint64_t r = 0; r < g.size(); ++r) {
      if (g.removed(static_cast<graph::Row>(r))) continue;
      const std::uint64_t s = store ? store_rank[self.store_rows[r]] : self.store_rows[r];
      store_rows[next] = s;
      graph_rows[s] = static_cast<graph::Row>(next);
      ++next;
    }
    if (store) self.store = std::move(*store);
    self.graph = std::move(made).value();
    self.store_rows = std::move(store_rows);
    self.graph_rows = std::move(graph_rows);
  });
}

#define KELPRA_COMPACT_DOC                                                        \
  "Drop the rows of removed and replaced vectors and renumber the rest, giving\n" \
  "their memory back; ids, vectors and metadata stay as they are."
constexpr const char* kCompactDoc = KELPRA_COMPACT_DOC;
constexpr const char* kHnswCompactDoc = KELPRA_COMPACT_DOC
    "\nThe graph is relinked around the dropped rows, or rebuilt from the kept ones\n"
    "when at least half the rows are dropped (rebuild=True or False decides).";
#undef KELPRA_COMPACT_DOC

}  // namespace

void register_compact(nb::module_&) {
  nb::cpp_function_def(&flat_compact, nb::scope(nb::type<PyFlatIndex>()), nb::name("compact"), nb::is_method(),
                       nb::kw_only(), "threads"_a.none() = nb::none(),
                       nb::sig("def compact(self, *, threads: typing.SupportsIndex | None = None) -> None"),
                       kCompactDoc);
  nb::cpp_function_def(&hnsw_compact, nb::scope(nb::type<PyHNSWIndex>()), nb::name("compact"), nb::is_method(),
                       nb::kw_only(), "threads"_a.none() = nb::none(), "rebuild"_a.none() = nb::none(),
                       nb::sig("def compact(self, *, threads: typing.SupportsIndex | None = None, "
                               "rebuild: bool | None = None) -> None"),
                       kHnswCompactDoc);
}

}  // namespace kelpra::nbi
