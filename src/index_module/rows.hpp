// The methods both index classes share over their Store: the conversion of
// add's arguments, the refusals of the store, and the reads by id (get,
// metadata, __contains__).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "flat/store.hpp"
#include "index_module/convert.hpp"
#include "index_module/run.hpp"

namespace kelpra::nbi {

// add's arguments, converted while the interpreter lock is held.
struct AddArgs {
  Matrix vectors;
  std::vector<std::uint64_t> ids;
  bool default_ids = true;
  std::vector<meta::ColumnBatch> metadata;
  std::size_t threads = 1;

  index::AddBatch batch() {
    return {vectors.data, vectors.rows, default_ids ? nullptr : ids.data(), metadata};
  }
};
AddArgs to_add_args(nb::handle vectors, nb::handle ids, nb::handle metadata, nb::handle threads, std::size_t dim);

// Raises the exception for a refused add (args and the index's columns given)
// or remove (ids given).
[[noreturn]] void raise_refusal(const index::Refusal& refusal, const AddArgs* args,
                                const std::vector<std::uint64_t>* ids, const meta::Columns* columns = nullptr,
                                index::Dtype dtype = index::Dtype::Float64);

// Whether work of this many multiply-adds is over before a signal check.
bool is_quick(double work) noexcept;

// remove(ids): checks that every id is stored (the refusal of the first
// that is not, nothing removed), then removes them in slices, in the order
// given, `forget` told the store rows of each slice before they go. A raised
// `stop` ends it between slices: the ids removed are then exactly a prefix
// of `keys` (none when it came during the check).
std::optional<index::Refusal> remove_ids(index::Store& store, const std::vector<std::uint64_t>& keys,
                                         StopFlag& stop,
                                         const std::function<void(const std::vector<std::uint64_t>&)>& forget);
// Whether a remove of `count` ids is over before a signal check.
bool is_quick_remove(std::size_t count) noexcept;

// get(ids): the stored vectors, one row per id (one vector for one id).
nb::object get_vectors(const index::Store& store, IndexLock& lock, nb::handle ids);
// metadata(ids): a dict per id, attribute -> value, absent attributes left out.
nb::object get_metadata(const index::Store& store, IndexLock& lock, nb::handle ids);
bool contains(const index::Store& store, IndexLock& lock, nb::handle id);
std::size_t live_count(const index::Store& store, IndexLock& lock);

}  // namespace kelpra::nbi
