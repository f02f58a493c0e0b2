// The classes of kelpra_index._core: each binding file registers its own.
#pragma once

#include <nanobind/nanobind.h>

namespace kelpra::nbi {

void register_flat_index(nanobind::module_& m);
void register_hnsw_index(nanobind::module_& m);
// save, load and pickling for the classes registered before it (files.cpp).
void register_files(nanobind::module_& m);
// compact() for the classes registered before it (compact.cpp).
void register_compact(nanobind::module_& m);

}  // namespace kelpra::nbi
