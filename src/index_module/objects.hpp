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
  PyFlatIndex(std::uint64_t dim, metrics::Metric metric) : core(dim, metric) {}
  index::FlatIndex core;
  mutable IndexLock lock;
};

struct PyHNSWIndex {
  PyHNSWIndex(std::uint64_t dim, metrics::Metric metric, std::unique_ptr<graph::Graph> g, std::size_t ef)
      : store(dim, metric), graph(std::move(g)), ef_search(ef) {}
  index::Store store;
  std::unique_ptr<graph::Graph> graph;
  std::vector<graph::Row> graph_rows;   ///< per store row: its graph row
  std::vector<std::uint64_t> store_rows;  ///< per graph row: its store row
  std::atomic<std::size_t> ef_search;
  mutable IndexLock lock;
};

}  // namespace kelpra::nbi
