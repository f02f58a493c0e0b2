// The module kelpra_index._core: the C++ core's indexes with ids, numpy
// arrays, threads and filters. kelpra_index/__init__.py re-exports it.
#include <nanobind/nanobind.h>

#include "index_module/classes.hpp"

NB_MODULE(_core, m) {
  m.doc() = "The compiled indexes of kelpra_index.";
  kelpra::nbi::register_flat_index(m);
  kelpra::nbi::register_hnsw_index(m);
  kelpra::nbi::register_files(m);
  kelpra::nbi::register_compact(m);
}
