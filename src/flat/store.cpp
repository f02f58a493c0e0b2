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

std::size_t blocks_of(std::size_t rows) noexcept { return rows / kBlockRows + (rows % kBlockRows != 0); }

}  // namespace

Result<Ok, Refusal> Store::check(const AddBatch& batch, std::size_t threads, StopFlag& stop) const {
  const std::size_t n = batch.count;
  for (std::size_t b = 0; b < batch.metadata.size(); ++b)
    if (batch.metadata[b].rows() != n) return Refusal{StoreError::MetadataLength, b};
  if (auto b = columns_.type_conflict(batch.metadata)) return Refusal{StoreError::MetadataType, *b};

  if (batch.ids == nullptr) {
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
  const ParallelEnd end = parallel_for(blocks_of(n), threads, stop, [&](std::size_t block) {
    const std::size_t begin = block * kBlockRows;
    if (begin > first_bad.load(std::memory_order_relaxed)) return;
    const std::size_t end_row = std::min(n, begin + kBlockRows);
    for (std::size_t r = begin; r < end_row; ++r) {
      const double* v = batch.vectors + r * d;
      bool finite = true;
      for (std::size_t j = 0; j < d; ++j) finite &= std::isfinite(v[j]);
      if (finite) continue;
      std::size_t seen = first_bad.load(std::memory_order_relaxed);
      while (r < seen && !first_bad.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  if (end == ParallelEnd::Stopped) return Refusal{StoreError::Stopped};
  if (first_bad.load() != kNone) return Refusal{StoreError::NonFinite, first_bad.load()};
  return Ok{};
}

Result<Added, Refusal> Store::add(AddBatch batch, std::size_t threads, StopFlag& stop) {
  if (auto r = check(batch, threads, stop); !r) return r.error();
  if (mapped_ != nullptr) own_vectors();
  const std::size_t n = batch.count;
  columns_.widen(batch.metadata);

  // Where each row goes: the live row of its id, or a new one.
  std::size_t fresh = 0;
  if (batch.ids == nullptr) {
    fresh = n;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kStopCheckIds == 0 && stop.load(std::memory_order_relaxed)) return Added{};
      fresh += !map_.contains(batch.ids[i]);
    }
  }
  // Every allocation before the first row is stored.
  if (fresh > (std::numeric_limits<std::size_t>::max() / sizeof(double) - vectors_.size()) / std::max<std::uint64_t>(dim_, 1))
    throw std::bad_alloc();
  kelpra::reserve_more(vectors_, fresh * dim_);
  if (metric_ == metrics::Metric::Cosine) kelpra::reserve_more(roots_, fresh);
  kelpra::reserve_more(ids_, fresh);
  const std::size_t words = (rows() + fresh + 63) / 64;
  if (words > live_bits_.size()) kelpra::reserve_more(live_bits_, words - live_bits_.size());
  map_.reserve_more(fresh);
  const std::optional<meta::Columns::Plan> prepared = columns_.prepare(batch.metadata, rows(), fresh, &stop);
  if (!prepared) return Added{};
  const meta::Columns::Plan& plan = *prepared;

  Added added;
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    if (stop.load(std::memory_order_relaxed)) return added;
    const std::size_t count = std::min(kBlockRows, n - first);
    store_rows(batch, first, count, plan);
    added.done = first + count;
  }
  added.complete = true;
  return added;
}

void Store::store_rows(const AddBatch& batch, std::size_t first, std::size_t count,
                       const meta::Columns::Plan& plan) {
  double sums[kBlockRows];
  if (metric_ == metrics::Metric::Cosine)
    metrics::batch_sum_of_squares_strided(batch.vectors + first * dim_, dim_, count, dim_, sums);
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t i = first + c;
    const double* v = batch.vectors + i * dim_;
    const std::uint64_t id = batch.ids != nullptr ? batch.ids[i] : next_id_;
    const std::optional<std::uint64_t> existing = map_.find(id);
    if (existing) {
      const std::uint64_t row = *existing;
      std::copy(v, v + dim_, vectors_.begin() + static_cast<std::ptrdiff_t>(row * dim_));
      if (metric_ == metrics::Metric::Cosine) roots_[row] = std::sqrt(sums[c]);
      columns_.set(row, plan, i);
    } else {
      const std::uint64_t row = rows();
      vectors_.insert(vectors_.end(), v, v + dim_);
      if (metric_ == metrics::Metric::Cosine) roots_.push_back(std::sqrt(sums[c]));
      ids_.push_back(id);
      if (row / 64 >= live_bits_.size()) live_bits_.push_back(0);
      live_bits_[row / 64] |= std::uint64_t{1} << (row % 64);
      map_.put(id, row);
      columns_.append(plan, i);
    }
    next_id_ = std::max(next_id_, id + 1);
  }
}

void Store::own_vectors() {
  std::vector<double, flat::PageAllocator<double>> owned(mapped_, mapped_ + rows() * dim_);
  vectors_ = std::move(owned);
  mapped_ = nullptr;
  mapping_.reset();
}

Result<std::size_t, Refusal> Store::remove(std::span<const std::uint64_t> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!map_.contains(ids[i])) return Refusal{StoreError::UnknownId, i};
  std::size_t removed = 0;
  for (const std::uint64_t id : ids) {
    const std::optional<std::uint64_t> row = map_.find(id);
    if (!row) continue;
    map_.erase(id);
    live_bits_[*row / 64] &= ~(std::uint64_t{1} << (*row % 64));
    columns_.forget(*row);
    ++removed;
  }
  return removed;
}

}  // namespace kelpra::index
