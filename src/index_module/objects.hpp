// The Python objects of kelpra_index's classes, shared by the binding files
// that define their methods (the classes' own files, and files.cpp for
// saving, loading and pickling).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "flat/flat_index.hpp"
#include "hnsw/graph.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {

struct PyFlatIndex {
  PyFlatIndex(std::uint64_t dim, metrics::Metric metric, index::Dtype dtype = index::Dtype::Float64)
      : core(dim, metric, dtype) {}
  index::FlatIndex core;
  mutable IndexLock lock;
};

// The store keeps every vector (once) with the ids and metadata; the graph
// reads the store's rows in place (graph::Graph::attach), row r of one being
// row r of the other. attach_rows() points the graph at them again after
// anything that may move them (an add, a load, a compaction).
struct PyHNSWIndex {
  PyHNSWIndex(std::uint64_t dim, metrics::Metric metric, std::unique_ptr<graph::Graph> g, std::size_t ef,
              index::Dtype dtype = index::Dtype::Float64)
      : store(dim, metric, dtype), graph(std::move(g)), ef_search(ef) {
    attach_rows();
  }
  void attach_rows() noexcept {
    const index::VectorRows v = store.vector_rows();
    graph->attach({v.f64, v.f32, v.roots});
  }
  index::Store store;
  std::unique_ptr<graph::Graph> graph;
  std::atomic<std::size_t> ef_search;
  mutable IndexLock lock;
};

}  // namespace kelpra::nbi
