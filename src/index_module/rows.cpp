/*
 * Serves the id-based methods of an index: converts what Python passed, works on the store by row,
 * and turns a refusal into a Python exception. Arguments become plain C++ values first, while the
 * interpreter lock is held, so the work can run without it. Removal expects its caller to hold the
 * index lock exclusively; the reads here take it shared themselves. Code running without the
 * interpreter lock only records what went wrong, and the exception is raised once that lock is
 * held again.
 */
#include "index_module/rows.hpp"

#include <algorithm>
#include <string>

namespace kelpra::nbi {

// The vectors go first because their row count, and whether a single vector was given, decide how
// ids and metadata are read.
AddArgs to_add_args(nb::handle vectors, nb::handle ids, nb::handle metadata, nb::handle threads, std::size_t dim) {
  AddArgs args;
  args.vectors = to_matrix(vectors, "vectors", dim);
  const std::size_t n = args.vectors.rows;
  if (!ids.is_none()) {
    args.ids = to_ids(ids, "ids", args.vectors.one);
    // From here batch() passes these ids to the store; while the flag is true it passes null,
    // which asks for the next consecutive ones.
    args.default_ids = false;
    if (args.ids.size() != n)
      throw nb::value_error(("ids: " + plural(args.ids.size(), "id") + " for " + plural(n, "vector")).c_str());
  }
  args.metadata = to_metadata(metadata, n, args.vectors.one);
  args.threads = to_threads(threads);
  return args;
}

// Needs the interpreter lock. What refusal.at indexes depends on the error: a vector row, a
// position in the ids, or a metadata column. RepeatedId, IdTooLarge and MetadataType dereference
// args, and UnknownId dereferences ids, so an add must pass the first and a remove the second.
void raise_refusal(const index::Refusal& refusal, const AddArgs* args, const std::vector<std::uint64_t>* ids,
                   const meta::Columns* columns, index::Dtype dtype) {
  using index::StoreError;
  const std::string at = std::to_string(refusal.at);
  // A finite double such as 1e39 has no finite float32 value, so for that dtype the message names
  // both possible causes.
  const char* beyond = dtype == index::Dtype::Float32 ? " (or a value beyond float32's range)" : "";
  switch (refusal.error) {
    case StoreError::NonFinite:
      throw nb::value_error((args != nullptr && args->vectors.one
                                 ? std::string("vectors: the vector holds NaN or infinity") + beyond
                                 : "vectors: row " + at + " holds NaN or infinity" + beyond)
                                .c_str());
    case StoreError::RepeatedId:
      throw nb::value_error(("ids: id " + std::to_string(args->ids[refusal.at]) + " is given twice (at " + at +
                             ")")
                                .c_str());
    case StoreError::IdTooLarge:
      throw nb::value_error(("ids[" + at + "]: " + std::to_string(args->ids[refusal.at]) +
                             " is above the largest id, 2**63 - 1")
                                .c_str());
    case StoreError::IdsExhausted:
      throw nb::value_error("ids: the next consecutive ids would pass 2**63 - 1; give ids explicitly");
    case StoreError::MetadataType: {
      const meta::ColumnBatch& b = args->metadata[refusal.at];
      // The stored column supplies the type the attribute already has; without columns the message
      // stays general.
      const auto column = columns != nullptr ? columns->find(b.name) : std::nullopt;
      const std::string have = column ? std::string(meta::name(columns->column(*column).type())) : "another type";
      throw nb::type_error((attribute_where("metadata", b.name) + ": " + std::string(meta::name(b.type)) +
                            " values for an attribute whose values are " + have)
                               .c_str());
    }
    case StoreError::MetadataLength:
      throw nb::value_error("metadata: one value per vector is needed");
    case StoreError::UnknownId: {
      const std::uint64_t id = (*ids)[refusal.at];
      nb::object key = nb::int_(id);
      // The exception carries the id as a Python int, not a message, as a dict's KeyError carries
      // its key.
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw nb::python_error();
    }
    // Leads to the general throw at the end, so the function never returns; hnsw_add filters this
    // error out before calling.
    case StoreError::Stopped:
      break;
  }
  throw nb::value_error(("refused: " + std::string(index::name(refusal.error))).c_str());
}

// Work is a double so that products of large counts cannot wrap around. The limit, 2097152, is
// itself not quick.
bool is_quick(double work) noexcept { return work < double(1 << 21); }

namespace {

[[noreturn]] void raise_key_error(std::uint64_t id) {
  nb::object key = nb::int_(id);
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

}  // namespace

namespace {

// An id looked up in the id map costs about as much as this many
// multiply-adds (a hashed probe, a cache miss).
constexpr double kIdWork = 64;
// Ids removed (or looked up) between two reads of the stop flag.
constexpr std::size_t kIdSlice = 1 << 14;

}  // namespace

// 32767 ids make 2097088 and are quick; 32768 reach the limit exactly and get a watched thread.
bool is_quick_remove(std::size_t count) noexcept { return is_quick(static_cast<double>(count) * kIdWork); }

// A stop returns nullopt just as success does: the caller learns of it from run_released, which
// raises the signal handler's pending exception.
std::optional<index::Refusal> remove_ids(index::Store& store, const std::vector<std::uint64_t>& keys,
                                         StopFlag& stop,
                                         const std::function<void(const std::vector<std::uint64_t>&)>& forget) {
  // A full pass before anything changes, so an unknown id at the end of the list leaves the
  // earlier ones stored.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % kIdSlice == 0 && stop.load(std::memory_order_relaxed)) return std::nullopt;
    if (!store.row_of(keys[i])) return index::Refusal{index::StoreError::UnknownId, i};
  }
  std::vector<std::uint64_t> present, rows;
  // 40000 keys go as 0 to 16383, 16384 to 32767 and 32768 to 39999.
  for (std::size_t start = 0; start < keys.size(); start += kIdSlice) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t end = std::min(keys.size(), start + kIdSlice);
    present.clear();
    rows.clear();
    // An id given twice may have gone with an earlier slice.
    for (std::size_t i = start; i < end; ++i)
      if (const auto row = store.row_of(keys[i])) {
        // The two lists stay in step; an id repeated within one slice is found both times and
        // enters both twice.
        present.push_back(keys[i]);
        rows.push_back(*row);
      }
    // An empty function is skipped, for an index that keeps nothing beside its store.
    if (forget) forget(rows);
    if (auto r = store.remove(present); !r) return r.error();  // each id was just found: not refused
  }
  return std::nullopt;
}

namespace {

// The stored vectors of `keys` copied into `out`, on a worker thread that
// reads the stop flag; base() gives the store's vectors under the lock.
template <class T, class Base>
nb::object copy_vectors(const index::Store& store, IndexLock& lock, const std::vector<std::uint64_t>& keys,
                        OutArray<T> out, Base base) {
  // The output array was allocated by the caller under the interpreter lock; the worker touches
  // only its raw memory.
  const std::size_t dim = store.dim();
  std::optional<std::size_t> unknown;
  // At dim 128 an id costs 64 + 128 = 192, so up to 10922 ids are quick.
  const double work = static_cast<double>(keys.size()) * (kIdWork + static_cast<double>(dim));
  run_released(lock, Access::Shared, [&] { return is_quick(work); }, [&](StopFlag& stop, bool) {
    // Asked for only once the lock is held, since an add may move the vectors.
    const T* vectors = base();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i % kIdSlice == 0 && stop.load(std::memory_order_relaxed)) return;
      const auto row = store.row_of(keys[i]);
      if (!row) {
        unknown = i;
        return;
      }
      // With dim 4, row 3 is values 12 to 15, and key i fills the output from i * 4.
      std::copy(vectors + *row * dim, vectors + (*row + 1) * dim, out.data + i * dim);
    }
  });
  // Reached only when no signal handler raised, as run_released throws in that case and the partly
  // filled array is dropped.
  if (unknown) raise_key_error(keys[*unknown]);
  return std::move(out.array);
}

}  // namespace

nb::object get_vectors(const index::Store& store, IndexLock& lock, nb::handle ids) {
  bool scalar = false;
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true, &scalar);
  // The vectors as they are stored: float64, or float32.
  if (store.dtype() == index::Dtype::Float32)
    return copy_vectors(store, lock, keys, new_float32(keys.size(), store.dim(), scalar),
                        [&] { return store.vectors32(); });
  return copy_vectors(store, lock, keys, new_float64(keys.size(), store.dim(), scalar),
                      [&] { return store.vectors(); });
}

// with_lock gives up the interpreter lock only while waiting, so the body may build objects and
// throw directly; the index lock is released as the exception unwinds.
nb::object get_metadata(const index::Store& store, IndexLock& lock, nb::handle ids) {
  bool scalar = false;
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true, &scalar);
  nb::object result;
  // Python objects are made with the interpreter lock held: the signals are
  // checked between ids instead.
  with_lock(lock, Access::Shared, [&] {
    const meta::Columns& columns = store.metadata();
    // Each name becomes a Python string once, and all the dicts share it as their key.
    std::vector<nb::str> names;
    names.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const std::string& name = columns.name(j);  // whole, NUL characters included
      names.emplace_back(name.data(), name.size());
    }
    nb::list out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      poll_signals(i);
      const auto row = store.row_of(keys[i]);
      if (!row) raise_key_error(keys[i]);
      nb::dict d;
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const meta::Column& c = columns.column(j);
        if (c.has(*row)) d[names[j]] = to_python(c.value(*row));
      }
      out.append(d);
    }
    // A scalar argument stands for one key, so out[0] exists.
    result = scalar ? nb::object(out[0]) : nb::object(out);
  });
  return result;
}

// A value that converts to no id is simply not contained: the answer is false, without an
// exception or a wait for the lock.
bool contains(const index::Store& store, IndexLock& lock, nb::handle id) {
  const std::optional<std::uint64_t> key = to_id_or_none(id);
  if (!key) return false;
  bool found = false;
  with_lock(lock, Access::Shared, [&] { found = store.row_of(*key).has_value(); });
  return found;
}

// The count is exact under the lock, but another thread may change the index before the caller
// uses it.
std::size_t live_count(const index::Store& store, IndexLock& lock) {
  std::size_t n = 0;
  with_lock(lock, Access::Shared, [&] { n = store.live(); });
  return n;
}

}  // namespace kelpra::nbi
