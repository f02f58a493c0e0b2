/*
 * Takes batches of rows into the store, overwrites or appends them, and marks rows deleted. Both
 * ways of adding run the same sequence: check the batch, make the arrays writable, widen the
 * metadata columns, reserve room, then store block by block. Storing keeps the vectors, roots,
 * ids, live bits, id map and metadata columns in step, one entry per row, with the id map naming
 * live rows. Plain adding lets a raised stop flag end the call between blocks; linked adding puts
 * the vectors in place first, lets the callback decide how many rows stay, and then stores exactly
 * those.
 */
#include "flat/store.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/reserve.hpp"

namespace kelpra::index {
namespace {

// Rows checked, or stored, between two readings of the stop flag: about a
// millisecond of work for vectors of a few hundred values.
constexpr std::size_t kBlockRows = 2048;
// Ids looked up between two readings of the stop flag.
constexpr std::size_t kStopCheckIds = std::size_t{1} << 16;

// fresh_rows(): the stop flag was raised.
constexpr std::size_t kStopped = std::numeric_limits<std::size_t>::max();

// Rounds up by testing the remainder rather than adding to rows first, so a count near the top of
// the range cannot wrap: 2048 rows make 1 block, 2049 make 2.
std::size_t blocks_of(std::size_t rows) noexcept { return rows / kBlockRows + (rows % kBlockRows != 0); }

}  // namespace

// Cheap tests on lengths, types and ids come before the parallel pass over the values, so a batch
// with several defects is refused for the first one met in that order. Nothing in the store
// changes here.
Result<Ok, Refusal> Store::check(const AddBatch& batch, std::size_t threads, StopFlag& stop) const {
  const std::size_t n = batch.count;
  for (std::size_t b = 0; b < batch.metadata.size(); ++b)
    if (batch.metadata[b].rows() != n) return Refusal{StoreError::MetadataLength, b};
  if (auto b = columns_.type_conflict(batch.metadata)) return Refusal{StoreError::MetadataType, *b};

  if (batch.ids == nullptr) {
    // The last id would be next_id_ + n - 1, compared by subtraction so that nothing wraps. With
    // next_id_ equal to kMaxId one row passes (0 > 0 is false) and two are refused. Once kMaxId
    // itself is stored next_id_ is kMaxId + 1, and the first test keeps the subtraction from going
    // below zero.
    if (n > 0 && (next_id_ > kMaxId || n - 1 > kMaxId - next_id_)) return Refusal{StoreError::IdsExhausted};
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (batch.ids[i] > kMaxId) return Refusal{StoreError::IdTooLarge, i};
    IdMap seen;
    seen.reserve_more(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kStopCheckIds == 0 && stop.load(std::memory_order_relaxed)) return Refusal{StoreError::Stopped};
      if (seen.contains(batch.ids[i])) return Refusal{StoreError::RepeatedId, i};
      seen.put(batch.ids[i], i);
    }
  }

  // The first row holding a value that is not finite, block by block.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_bad{kNone};
  const std::size_t d = dim_;
  const bool f32 = dtype_ == Dtype::Float32;
  const ParallelEnd end = parallel_for(blocks_of(n), threads, stop, [&](std::size_t block) {
    const std::size_t begin = block * kBlockRows;
    // Blocks run in any order, so a block may be skipped only when it starts after a bad row
    // already found. Earlier blocks are still read, which makes the reported row the first bad one
    // whatever the thread count.
    if (begin > first_bad.load(std::memory_order_relaxed)) return;
    const std::size_t end_row = std::min(n, begin + kBlockRows);
    for (std::size_t r = begin; r < end_row; ++r) {
      const double* v = batch.vectors + r * d;
      bool finite = true;
      if (f32) {
        // A finite value beyond float's range rounds to an infinity.
        for (std::size_t j = 0; j < d; ++j) finite &= std::isfinite(static_cast<float>(v[j]));
      } else {
        for (std::size_t j = 0; j < d; ++j) finite &= std::isfinite(v[j]);
      }
      if (finite) continue;
      std::size_t seen = first_bad.load(std::memory_order_relaxed);
      // An atomic minimum: a failed exchange reloads seen, and the loop ends once r is stored or
      // another thread has recorded a row no later than r.
      while (r < seen && !first_bad.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  if (end == ParallelEnd::Stopped) return Refusal{StoreError::Stopped};
  if (first_bad.load() != kNone) return Refusal{StoreError::NonFinite, first_bad.load()};
  return Ok{};
}

// Counts the rows that will be appended rather than overwritten. check() has already refused
// repeated ids, so two rows of a batch cannot both count for one new id.
std::size_t Store::fresh_rows(const AddBatch& batch, StopFlag& stop) const {
  if (batch.ids == nullptr) return batch.count;
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (i % kStopCheckIds == 0 && stop.load(std::memory_order_relaxed)) return kStopped;
    fresh += !map_.contains(batch.ids[i]);
  }
  return fresh;
}

std::optional<meta::Columns::Plan> Store::reserve_for(const AddBatch& batch, std::size_t fresh, const StopFlag* stop) {
  const std::size_t held = dtype_ == Dtype::Float32 ? vectors32_.size() : vectors_.size();
  // Keeps held + fresh * dim within what a size in bytes can express, before the products below
  // are formed. The max with 1 avoids dividing by zero when dim is 0.
  if (fresh > (std::numeric_limits<std::size_t>::max() / sizeof(double) - held) / std::max<std::uint64_t>(dim_, 1))
    throw std::bad_alloc();
  if (dtype_ == Dtype::Float32)
    kelpra::reserve_more(vectors32_, fresh * dim_);
  else
    kelpra::reserve_more(vectors_, fresh * dim_);
  if (metric_ == metrics::Metric::Cosine) kelpra::reserve_more(roots_, fresh);
  kelpra::reserve_more(ids_, fresh);
  // Live words needed after the call, rounded up: 60 rows held and 10 fresh need (70 + 63) / 64 =
  // 2 words.
  const std::size_t words = (rows() + fresh + 63) / 64;
  if (words > live_bits_.size()) kelpra::reserve_more(live_bits_, words - live_bits_.size());
  map_.reserve_more(fresh);
  return columns_.prepare(batch.metadata, rows(), fresh, stop);
}

Result<Added, Refusal> Store::add(AddBatch batch, std::size_t threads, StopFlag& stop) {
  if (auto r = check(batch, threads, stop); !r) return r.error();
  prepare_write();
  const std::size_t n = batch.count;
  columns_.widen(batch.metadata);

  // Where each row goes: the live row of its id, or a new one.
  const std::size_t fresh = fresh_rows(batch, stop);
  if (fresh == kStopped) return Added{};
  // Every allocation before the first row is stored.
  const std::optional<meta::Columns::Plan> prepared = reserve_for(batch, fresh, &stop);
  if (!prepared) return Added{};
  const meta::Columns::Plan& plan = *prepared;

  Added added;
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    if (stop.load(std::memory_order_relaxed)) return added;
    const std::size_t count = std::min(kBlockRows, n - first);
    store_rows(batch, first, count, plan, false);
    // Moved on after the whole block is stored, so a stop seen at the next block reports rows that
    // are complete.
    added.done = first + count;
  }
  added.complete = true;
  return added;
}

Result<Added, Refusal> Store::add_linked(AddBatch batch, std::size_t threads, StopFlag& stop, const LinkRows& link,
                                         std::vector<std::uint64_t>& replaced) {
  if (auto r = check(batch, threads, stop); !r) return r.error();
  prepare_write();
  const std::size_t n = batch.count;
  columns_.widen(batch.metadata);
  // Every row is a new one; the old rows of ids added again are marked deleted.
  const meta::Columns::Plan plan = *reserve_for(batch, n, nullptr);
  live_bits_.own();
  replaced.assign(n, kNoRow);
  // rows() counts ids, which put_vectors leaves alone, so the numbers handed to link are the ones
  // store_rows gives the same rows later.
  const std::uint64_t first_row = rows();
  put_vectors(batch.vectors, n);
  std::size_t done = 0;
  try {
    done = std::min(n, link(first_row, n));
  } catch (...) {
    // Ids, live bits and map are still untouched at this point, so cutting the vectors back
    // restores one vector per row.
    drop_vectors_after(first_row);
    throw;
  }
  drop_vectors_after(first_row + done);
  // Must run before store_rows, which points the map at the new rows and would lose the old
  // numbers.
  for (std::size_t i = 0; i < done; ++i) {
    const std::uint64_t id = batch.ids != nullptr ? batch.ids[i] : next_id_ + i;
    if (auto old = map_.find(id)) replaced[i] = *old;
  }
  // The stop flag is not read here: rows already linked must all get their ids and metadata.
  for (std::size_t first = 0; first < done; first += kBlockRows)
    store_rows(batch, first, std::min(kBlockRows, done - first), plan, true);
  return Added{done, done == n};
}

void Store::drop_vectors_after(std::uint64_t row) noexcept {
  if (dtype_ == Dtype::Float32)
    vectors32_.resize(row * dim_);
  else
    vectors_.resize(row * dim_);
  if (metric_ == metrics::Metric::Cosine) roots_.resize(row);
}

void Store::put_vectors(const double* v, std::size_t count) {
  const std::size_t values = count * dim_;
  if (dtype_ == Dtype::Float32) {
    const std::size_t at = vectors32_.size();
    std::vector<float, flat::PageAllocator<float>>& out = vectors32_.owned();
    out.resize(at + values);  // within the capacity reserved
    for (std::size_t i = 0; i < values; ++i) out[at + i] = static_cast<float>(v[i]);
  } else {
    vectors_.owned().insert(vectors_.owned().end(), v, v + values);
  }
  if (metric_ != metrics::Metric::Cosine) return;
  // The roots still lack the new rows, so their size is the first new row's number. Each root is
  // taken from the stored values, after any rounding to float.
  const std::size_t first = roots_.size();
  for (std::size_t r = 0; r < count; ++r) roots_.push_back(std::sqrt(sum_of_squares(first + r)));
}

double Store::sum_of_squares(std::uint64_t row) const noexcept {
  if (dtype_ == Dtype::Float64) return metrics::sum_of_squares({vectors() + row * dim_, dim_});
  return metrics::sum_of_squares(std::span<const float>{vectors32() + row * dim_, dim_});
}

void Store::store_rows(const AddBatch& batch, std::size_t first, std::size_t count,
                       const meta::Columns::Plan& plan, bool append) {
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t i = first + c;
    const std::uint64_t id = batch.ids != nullptr ? batch.ids[i] : next_id_;
    const std::optional<std::uint64_t> existing = map_.find(id);
    if (existing && !append) {
      const std::uint64_t row = *existing;
      set_vector(row, batch.vectors + i * dim_);
      columns_.set(row, plan, i);
    } else {
      const std::uint64_t row = rows();
      if (!append) put_vectors(batch.vectors + i * dim_, 1);
      if (existing) {
        // Row 70 is bit 6 of word 1. The old row keeps its place and its id; clearing the bit and
        // erasing the map entry is what retires it.
        live_bits_.owned()[*existing / 64] &= ~(std::uint64_t{1} << (*existing % 64));
        columns_.forget(*existing);
        map_.erase(id);
      }
      ids_.push_back(id);
      // A new word is needed when the row number reaches a multiple of 64: row 64 opens word 1.
      if (row / 64 >= live_bits_.size()) live_bits_.push_back(0);
      live_bits_.owned()[row / 64] |= std::uint64_t{1} << (row % 64);
      map_.put(id, row);
      columns_.append(plan, i);
    }
    // With next_id_ at 3, storing id 10 moves it to 11, while storing id 2 leaves it. Within a
    // batch without ids this step also gives each row its successor's id.
    next_id_ = std::max(next_id_, id + 1);
  }
}

void Store::set_vector(std::uint64_t row, const double* v) noexcept {
  if (dtype_ == Dtype::Float32) {
    for (std::size_t j = 0; j < dim_; ++j) vectors32_.owned()[row * dim_ + j] = static_cast<float>(v[j]);
  } else {
    std::copy(v, v + dim_, vectors_.owned().begin() + static_cast<std::ptrdiff_t>(row * dim_));
  }
  if (metric_ == metrics::Metric::Cosine) roots_.owned()[row] = std::sqrt(sum_of_squares(row));
}

void Store::count_metadata() const {
  Uncounted& u = *uncounted_;
  // The acquire pairs with the release below, so a reader that sees done also sees the finished
  // counts without locking. The second test, under the mutex, stops a reader that waited from
  // counting again.
  if (u.done.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(u.mutex);
  if (u.done.load(std::memory_order_relaxed)) return;
  // const_cast: the counts are derived data every reader would make alike;
  // the mutex lets one of them make them.
  const_cast<meta::Columns&>(columns_).recount(live_bits_);
  u.done.store(true, std::memory_order_release);
}

void Store::prepare_write() {
  if (uncounted_ != nullptr) {
    count_metadata();
    uncounted_.reset();
  }
  if (!map_.borrowed()) return;
  // The new map is built aside and moved in last, so a failed allocation leaves the old one in
  // place.
  IdMap copy = map_.owned_copy();
  if (!copy.holds_exactly(ids_, live_bits_, live())) {
    copy = IdMap();
    copy.reserve_more(live());
    for (std::uint64_t r = 0; r < rows(); ++r)
      if (live_bits_[r / 64] >> (r % 64) & 1) copy.put(ids_[r], r);
  }
  map_ = std::move(copy);
}

std::uint64_t Store::memory_bytes() const noexcept {
  return vectors_.capacity() * sizeof(double) + vectors32_.capacity() * sizeof(float) +
         roots_.capacity() * sizeof(double) + ids_.capacity() * sizeof(std::uint64_t) +
         live_bits_.capacity() * sizeof(std::uint64_t) + map_.memory_bytes();
}

Result<std::size_t, Refusal> Store::remove(std::span<const std::uint64_t> ids) {
  // All ids are looked up before anything changes, so one unknown id leaves the store as it was.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!row_of(ids[i])) return Refusal{StoreError::UnknownId, i};
  prepare_write();
  live_bits_.own();
  std::size_t removed = 0;
  for (const std::uint64_t id : ids) {
    const std::optional<std::uint64_t> row = map_.find(id);
    // An id repeated in the call was erased on its first turn: removing 5 and 5 returns 1.
    if (!row) continue;
    map_.erase(id);
    live_bits_.owned()[*row / 64] &= ~(std::uint64_t{1} << (*row % 64));
    columns_.forget(*row);
    ++removed;
  }
  return removed;
}

}  // namespace kelpra::index
