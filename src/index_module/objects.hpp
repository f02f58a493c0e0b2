// The Python objects of kelpra_index's classes, shared by the binding files
// that define their methods (the classes' own files, and files.cpp for
// saving, loading and pickling).
#pragma once

#include <cstdint>

#include "flat/flat_index.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {

struct PyFlatIndex {
  PyFlatIndex(std::uint64_t dim, metrics::Metric metric) : core(dim, metric) {}
  index::FlatIndex core;
  mutable IndexLock lock;
};

}  // namespace kelpra::nbi
