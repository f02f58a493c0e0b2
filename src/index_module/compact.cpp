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
    // One numbering (objects.hpp): the store's deleted rows, removed and
    // replaced ones alike, are the graph's removed rows, and both keep the
    // others in their order, so row r of the compacted store is row r of the
    // compacted graph, which reads it. A mapped store is copied into memory.
    if (!self.store.has_deleted() && g.removed_count() == 0) return;
    std::optional<index::Store> store = compacted_store(self.store, workers, stop);
    if (!store) return;
    const index::VectorRows v = store->vector_rows();
    const graph::Rows kept{v.f64, v.f32, v.roots};
    auto made = graph::compacted(g, static_cast<unsigned>(workers), stop, way, &kept);
    if (!made) {
      if (made.error() == CompactError::OutOfMemory) throw std::bad_alloc();
      return;
    }
    self.store = std::move(*store);
    self.graph = std::move(made).value();
    self.attach_rows();
  });
}

#define KELPRA_COMPACT_DOC                                                        \
  "Drop the rows of removed and replaced vectors and renumber the rest, giving\n" \
  "their memory back; ids, vectors and metadata stay as they are."
constexpr const char* kCompactDoc = KELPRA_COMPACT_DOC;
constexpr const char* kHnswCompactDoc = KELPRA_COMPACT_DOC
    "\nThe graph is relinked around the dropped rows, or rebuilt from the kept ones\n"
    "when at least three quarters of the rows are dropped (rebuild=True or False\n"
    "decides).";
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
