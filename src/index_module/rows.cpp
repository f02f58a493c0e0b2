#include "index_module/rows.hpp"

#include <string>

namespace kelpra::nbi {

AddArgs to_add_args(nb::handle vectors, nb::handle ids, nb::handle metadata, nb::handle threads, std::size_t dim) {
  AddArgs args;
  args.vectors = to_matrix(vectors, "vectors", dim);
  const std::size_t n = args.vectors.rows;
  if (!ids.is_none()) {
    args.ids = to_ids(ids, "ids", args.vectors.one);
    args.default_ids = false;
    if (args.ids.size() != n)
      throw nb::value_error(("ids: " + plural(args.ids.size(), "id") + " for " + plural(n, "vector")).c_str());
  }
  args.metadata = to_metadata(metadata, n, args.vectors.one);
  args.threads = to_threads(threads);
  return args;
}

void raise_refusal(const index::Refusal& refusal, const AddArgs* args, const std::vector<std::uint64_t>* ids,
                   const meta::Columns* columns, index::Dtype dtype) {
  using index::StoreError;
  const std::string at = std::to_string(refusal.at);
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
      const auto column = columns != nullptr ? columns->find(b.name) : std::nullopt;
      const std::string have = column ? std::string(meta::name(columns->column(*column).type())) : "another type";
      throw nb::type_error(("metadata['" + b.name + "']: " + std::string(meta::name(b.type)) +
                            " values for an attribute whose values are " + have)
                               .c_str());
    }
    case StoreError::MetadataLength:
      throw nb::value_error("metadata: one value per vector is needed");
    case StoreError::UnknownId: {
      const std::uint64_t id = (*ids)[refusal.at];
      nb::object key = nb::int_(id);
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      throw nb::python_error();
    }
    case StoreError::Stopped:
      break;
  }
  throw nb::value_error(("refused: " + std::string(index::name(refusal.error))).c_str());
}

bool is_quick(double work) noexcept { return work < double(1 << 21); }

namespace {

[[noreturn]] void raise_key_error(std::uint64_t id) {
  nb::object key = nb::int_(id);
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw nb::python_error();
}

}  // namespace

nb::object get_vectors(const index::Store& store, IndexLock& lock, nb::handle ids) {
  bool scalar = false;
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true, &scalar);
  nb::object result;
  with_lock(lock, Access::Shared, [&] {
    std::vector<std::uint64_t> rows(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto row = store.row_of(keys[i]);
      if (!row) raise_key_error(keys[i]);
      rows[i] = *row;
    }
    // The vectors as they are stored: float64, or float32.
    const std::size_t dim = store.dim();
    auto copy_rows = [&](auto out, const auto* base) {
      for (std::size_t i = 0; i < rows.size(); ++i) std::copy(base + rows[i] * dim, base + (rows[i] + 1) * dim, out.data + i * dim);
      result = std::move(out.array);
    };
    if (store.dtype() == index::Dtype::Float32)
      copy_rows(new_float32(keys.size(), dim, scalar), store.vectors32());
    else
      copy_rows(new_float64(keys.size(), dim, scalar), store.vectors());
  });
  return result;
}

nb::object get_metadata(const index::Store& store, IndexLock& lock, nb::handle ids) {
  bool scalar = false;
  const std::vector<std::uint64_t> keys = to_ids(ids, "ids", true, &scalar);
  nb::object result;
  with_lock(lock, Access::Shared, [&] {
    const meta::Columns& columns = store.metadata();
    std::vector<nb::str> names;
    names.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) names.emplace_back(columns.name(j).c_str());
    nb::list out;
    for (const std::uint64_t key : keys) {
      const auto row = store.row_of(key);
      if (!row) raise_key_error(key);
      nb::dict d;
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const meta::Column& c = columns.column(j);
        if (c.has(*row)) d[names[j]] = to_python(c.value(*row));
      }
      out.append(d);
    }
    result = scalar ? nb::object(out[0]) : nb::object(out);
  });
  return result;
}

bool contains(const index::Store& store, IndexLock& lock, nb::handle id) {
  const std::optional<std::uint64_t> key = to_id_or_none(id);
  if (!key) return false;
  bool found = false;
  with_lock(lock, Access::Shared, [&] { found = store.row_of(*key).has_value(); });
  return found;
}

std::size_t live_count(const index::Store& store, IndexLock& lock) {
  std::size_t n = 0;
  with_lock(lock, Access::Shared, [&] { n = store.live(); });
  return n;
}

}  // namespace kelpra::nbi
