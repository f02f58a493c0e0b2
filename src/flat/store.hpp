// The rows of an index with user ids: vectors, the id of each row, the map
// from id to row, a deleted bit per row and the metadata columns, each in
// one contiguous array. Rows are only appended; a removed row keeps its
// place, marked deleted, and is never returned again.
//
// The vectors are kept as float64 or as float32 (Dtype). float32 rows are the
// given values rounded to nearest; every distance over them is computed from
// each float widened exactly to double, so the arithmetic stays that of
// float64 on the stored values.
//
// The Store is the one owner of an index's vectors: HNSWIndex's graph reads
// its rows from here (graph::Graph::attach) instead of keeping its own, so
// that each vector is held once, a mapped file serves both, and compaction
// moves each vector in one place. For that the graph's rows and the store's
// rows are one numbering: add_linked() appends a new row for an id that is
// already live (the old row is marked deleted, as the graph marks its own),
// where add() replaces it in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/compact_error.hpp"
#include "common/id_map.hpp"
#include "common/parallel.hpp"
#include "common/slab.hpp"
#include "common/result.hpp"
#include "flat/storage.hpp"
#include "metadata/columns.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::io {
struct StoreCodec;  // io/store_file.hpp: writes and reads these arrays
}

namespace kelpra::index {

// Ids are unsigned, and below 2^63 so that a search's signed 64-bit results
// hold every one of them beside the -1 of a missing hit.
inline constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 63) - 1;

enum class StoreError : std::uint8_t {
  NonFinite,      ///< a vector holds NaN or an infinity, or under float32 a value that rounds to one (at: its row in the call)
  RepeatedId,     ///< an id given twice in one call (at: its second position)
  IdTooLarge,     ///< an id above kMaxId (at: its position)
  IdsExhausted,   ///< the default ids would pass kMaxId
  MetadataType,   ///< a batch of another type than its column (at: the batch)
  MetadataLength, ///< a batch whose length is not the call's rows (at: the batch)
  UnknownId,      ///< an id the index does not hold (at: its position)
  Stopped,        ///< the stop flag was raised before anything was stored
};

constexpr std::string_view name(StoreError e) noexcept {
  switch (e) {
    case StoreError::NonFinite: return "NonFinite";
    case StoreError::RepeatedId: return "RepeatedId";
    case StoreError::IdTooLarge: return "IdTooLarge";
    case StoreError::IdsExhausted: return "IdsExhausted";
    case StoreError::MetadataType: return "MetadataType";
    case StoreError::MetadataLength: return "MetadataLength";
    case StoreError::UnknownId: return "UnknownId";
    case StoreError::Stopped: return "Stopped";
  }
  return "Unknown";
}

struct Refusal {
  StoreError error;
  std::size_t at = 0;  ///< the row, position or batch concerned
};

// One call's rows: `count` vectors of dim values one after another, their
// ids (null: the next consecutive ones) and metadata batches.
struct AddBatch {
  const double* vectors = nullptr;
  std::size_t count = 0;
  const std::uint64_t* ids = nullptr;
  std::span<meta::ColumnBatch> metadata;
};

struct Added {
  std::size_t done = 0;      ///< rows of the call stored, from its first on
  bool complete = false;     ///< every row was stored (else the stop flag ended the call)
};

// The element type of the stored vectors.
enum class Dtype : std::uint8_t { Float64, Float32 };

constexpr std::string_view name(Dtype d) noexcept { return d == Dtype::Float32 ? "float32" : "float64"; }

// The stored rows as a reader of vectors sees them: exactly one of f64 and
// f32 is set (or neither, with no rows), row r at + r * dim.
struct VectorRows {
  const double* f64 = nullptr;
  const float* f32 = nullptr;
  const double* roots = nullptr;  ///< Cosine only: sqrt of each row's sum of squares
};

// Links rows [first, first + count) of the store, whose vectors are in
// place already; returns how many of them, from the first on, it linked.
using LinkRows = std::function<std::size_t(std::uint64_t first, std::size_t count)>;

class Store {
 public:
  Store(std::uint64_t dim, metrics::Metric metric, Dtype dtype = Dtype::Float64)
      : dim_(dim), metric_(metric), dtype_(dtype) {}

  std::uint64_t dim() const noexcept { return dim_; }
  metrics::Metric metric() const noexcept { return metric_; }
  Dtype dtype() const noexcept { return dtype_; }
  std::uint64_t rows() const noexcept { return ids_.size(); }  ///< live and deleted
  std::uint64_t live() const noexcept { return map_.size(); }
  // Float64 only: the vectors, row r at + r * dim.
  const double* vectors() const noexcept { return vectors_.data(); }
  const double* vector(std::uint64_t row) const noexcept { return vectors() + row * dim_; }
  // Float32 only: the vectors, row r at + r * dim.
  const float* vectors32() const noexcept { return vectors32_.data(); }
  VectorRows vector_rows() const noexcept {
    if (dtype_ == Dtype::Float32) return {nullptr, vectors32(), roots_.data()};
    return {vectors(), nullptr, roots_.data()};
  }
  // The vectors are read in place from a mapped file (io/store_file.hpp).
  bool mapped() const noexcept { return vectors_.borrowed() || vectors32_.borrowed(); }
  // Cosine only: the square root of each row's sum of squares.
  const double* roots() const noexcept { return roots_.data(); }
  const std::uint64_t* ids() const noexcept { return ids_.data(); }
  std::uint64_t id(std::uint64_t row) const noexcept { return ids_[row]; }
  // One bit per row, set for live rows: row r at bit r % 64 of word r / 64.
  std::span<const std::uint64_t> live_bits() const noexcept { return live_bits_; }
  bool has_deleted() const noexcept { return live() != rows(); }
  // The live row holding `id`. A map read in place from a file (unchecked
  // there, see io/store_file.hpp) can only fail to find an id: a row it
  // names is taken only when it holds the id and is live.
  std::optional<std::uint64_t> row_of(std::uint64_t id) const noexcept {
    const std::optional<std::uint64_t> row = map_.find(id);
    if (row && (*row >= rows() || ids_[*row] != id || (live_bits_[*row / 64] >> (*row % 64) & 1) == 0))
      return std::nullopt;
    return row;
  }
  // The metadata; the per-value counts of a store read from a file are
  // counted on the first call. Throws only std::bad_alloc.
  const meta::Columns& metadata() const {
    if (uncounted_ != nullptr) count_metadata();
    return columns_;
  }
  // The id the next row added without one gets.
  std::uint64_t next_id() const noexcept { return next_id_; }

  // Checks the whole batch, with `threads` threads, then stores its rows in
  // order: a row whose id is live replaces that row's vector and metadata in
  // place, any other is appended. A refused batch stores nothing. The stop
  // flag is read between blocks of rows: once raised, the rows stored so far
  // stay (each one whole, with its id and metadata) and the rest are not.
  // Throws only std::bad_alloc, before anything is stored.
  Result<Added, Refusal> add(AddBatch batch, std::size_t threads, StopFlag& stop);
  // add() for an index whose graph reads the store's rows: checks the batch,
  // makes room for all of it, puts every row's vector (and root) in place
  // at the end, and calls link(rows(), count); then stores the rows it
  // linked, each appended, and forgets the vectors of the others. The live
  // row an id had before is marked deleted, and its number written to
  // (*replaced)[i] for the batch's row i (kNoRow for a new id). Throws
  // only std::bad_alloc, before anything is stored, or what link throws.
  static constexpr std::uint64_t kNoRow = ~std::uint64_t{0};
  Result<Added, Refusal> add_linked(AddBatch batch, std::size_t threads, StopFlag& stop, const LinkRows& link,
                                    std::vector<std::uint64_t>& replaced);
  // Bytes of the arrays the store keeps, spare capacity included (a mapped
  // file's vectors are not counted: the page cache holds them).
  std::uint64_t memory_bytes() const noexcept;
  // Marks the rows of `ids` deleted, after checking that every id is live
  // (UnknownId, nothing removed). An id given twice is removed once.
  Result<std::size_t, Refusal> remove(std::span<const std::uint64_t> ids);
  // The checks add() makes before it stores anything (HNSWIndex makes them
  // before it links the batch's rows into its graph).
  Result<Ok, Refusal> check(const AddBatch& batch, std::size_t threads, StopFlag& stop) const;
  // A copy holding the live rows only, in their order, renumbered from 0:
  // the same ids, vectors and metadata, and the same next_id()
  // (store_compact.cpp). The stop flag is read between blocks of rows.
  Result<Store, CompactError> compacted(std::size_t threads, StopFlag& stop) const noexcept;

 private:
  friend struct io::StoreCodec;
  // Counts the metadata's values among the live rows, once, whichever
  // reader comes first (readers may share the store).
  void count_metadata() const;
  // Before a write: the metadata counted and the id map owned. An id map
  // read in place is copied and kept when it holds exactly the live rows,
  // else made again from the ids (see io/store_file.cpp).
  void prepare_write();
  // Every allocation the storing of `fresh` new rows of `batch` needs;
  // nothing when `stop` was raised first (see Columns::prepare).
  std::optional<meta::Columns::Plan> reserve_for(const AddBatch& batch, std::size_t fresh, const StopFlag* stop);
  // Appends the vectors of `count` rows (and their roots), converted to the
  // dtype; the capacity was reserved.
  void put_vectors(const double* v, std::size_t count);
  void store_rows(const AddBatch& batch, std::size_t first, std::size_t count,
                  const meta::Columns::Plan& plan, bool append);
  std::size_t fresh_rows(const AddBatch& batch, StopFlag& stop) const;
  void set_vector(std::uint64_t row, const double* v) noexcept;
  void drop_vectors_after(std::uint64_t row) noexcept;
  double sum_of_squares(std::uint64_t row) const noexcept;

  std::uint64_t dim_;
  metrics::Metric metric_;
  // The arrays below may be read in place from a mapped file (Slab): the
  // first write copies those it writes.
  Dtype dtype_;
  Slab<double, flat::PageAllocator<double>> vectors_;  ///< Float64: size rows * dim: row r at [r * dim, (r + 1) * dim)
  Slab<float, flat::PageAllocator<float>> vectors32_;  ///< Float32: the same, rounded to float
  Slab<double> roots_;                   ///< Cosine only, size rows: sqrt(sum of squares) of each row
  Slab<std::uint64_t> ids_;              ///< size rows: the id of each row
  Slab<std::uint64_t> live_bits_;        ///< size ceil(rows / 64): 1 for a live row
  IdMap map_;                            ///< id -> row, live rows only
  meta::Columns columns_;                ///< the metadata, one entry per row
  std::uint64_t next_id_ = 0;            ///< 1 + the largest id ever stored, or 0
  struct Uncounted {
    std::mutex mutex;
    std::atomic<bool> done{false};
  };
  /// set while the metadata's counts may be still to make (a store read from a file)
  std::unique_ptr<Uncounted> uncounted_;
};

}  // namespace kelpra::index
