#include "flat/flat.hpp"

#include <algorithm>
#include <cmath>

#include "common/reserve.hpp"
#include "flat/top_k.hpp"

namespace kelpra {

namespace {
// Vectors whose keys are computed together: enough that the kernel's
// requests for the rows ahead rarely stop at the end of a call, few enough
// that the keys stay in the first-level cache.
constexpr std::size_t kBlockRows = 1024;
}  // namespace

metrics::Metric Flat::metric_from_name(std::optional<std::string_view> name) noexcept {
  if (name == "cosine") return metrics::Metric::Cosine;
  if (name == "inner_product") return metrics::Metric::Dot;
  return metrics::Metric::Euclidean;
}

std::uint64_t Flat::size() const noexcept { return dim_ == 0 ? 0 : vectors_.size() / dim_; }

Result<Ok, FlatError> Flat::insert(Slice v) {
  if (v.size() != dim_) return FlatError::DimensionMismatch;
  append_rows(v.data(), 1);
  return Ok{};
}

void Flat::reserve_rows(std::uint64_t nrows) {
  if (dim_ == 0 || nrows == 0) return;
  // Doubling, or exactly the room needed when twice the capacity does not
  // fit. Either array may grow without the other: capacity changes nothing
  // that a search reads.
  reserve_at_least(vectors_, size_after(vectors_, element_count(nrows, dim_)), 2 * vectors_.capacity());
  if (metric_ == metrics::Metric::Cosine) reserve_at_least(roots_, roots_.size() + nrows, 2 * roots_.capacity());
}

void Flat::append_rows(const double* data, std::uint64_t nrows) {
  if (dim_ == 0 || nrows == 0) return;
  reserve_rows(nrows);
  const std::size_t values = nrows * dim_;
  if (metric_ != metrics::Metric::Cosine) {
    vectors_.insert(vectors_.end(), data, data + values);
    return;
  }
  // Cosine: each block's norms are taken from the copy while it is in cache.
  double sums[kBlockRows];
  for (std::uint64_t r0 = 0; r0 < nrows; r0 += kBlockRows) {
    const std::size_t count = std::min<std::uint64_t>(kBlockRows, nrows - r0);
    const double* copy = vectors_.data() + vectors_.size();
    vectors_.insert(vectors_.end(), data + r0 * dim_, data + (r0 + count) * dim_);
    metrics::batch_sum_of_squares_strided(copy, dim_, count, dim_, sums);
    for (std::size_t c = 0; c < count; ++c) roots_.push_back(std::sqrt(sums[c]));
  }
}

Result<Ok, FlatError> Flat::create(std::span<const Slice> vectors) {
  if (vectors.empty()) return FlatError::EmptyVectors;
  for (const Slice v : vectors)
    if (v.size() != dim_) return FlatError::DimensionMismatch;
  // Room for the whole batch first, so that a failure to allocate stores
  // none of it; then each run of vectors that follow one another in memory
  // is copied as one block.
  reserve_rows(vectors.size());
  std::size_t first = 0;
  for (std::size_t i = 1; i <= vectors.size(); ++i) {
    if (i < vectors.size() && vectors[i].data() == vectors[i - 1].data() + dim_) continue;
    append_rows(vectors[first].data(), i - first);
    first = i;
  }
  return Ok{};
}

Result<Ok, FlatError> Flat::create(const double* values, std::uint64_t rows, std::uint64_t length) {
  if (rows == 0) return FlatError::EmptyVectors;
  if (length != dim_) return FlatError::DimensionMismatch;
  append_rows(values, rows);
  return Ok{};
}

void Flat::block_keys(Slice query, double query_root, std::uint64_t first, std::size_t count,
                      double* keys) const noexcept {
  const double* base = vectors_.data() + first * dim_;
  const std::size_t n = std::min<std::size_t>(query.size(), dim_);
  switch (metric_) {
    case metrics::Metric::Euclidean:
      // The sums of squares; search takes the roots of those that may enter.
      metrics::batch_sq_diff_strided(query.data(), base, dim_, count, n, keys);
      return;
    case metrics::Metric::Dot:
      metrics::batch_dot_strided(query.data(), base, dim_, count, n, keys);
      return;
    case metrics::Metric::Cosine:
      metrics::batch_dot_strided(query.data(), base, dim_, count, n, keys);
      for (std::size_t c = 0; c < count; ++c)
        keys[c] = metrics::cosine_from_parts(keys[c], query_root, roots_[first + c]);
      return;
  }
}

Result<std::vector<FlatHit>, FlatError> Flat::search(Slice query, std::uint64_t k) const {
  if (query.size() != dim_) return FlatError::DimensionMismatch;
  if (vectors_.empty()) return FlatError::EmptyIndex;
  const std::uint64_t n = size();
  const std::uint64_t take = std::min(k, n);
  std::vector<FlatHit> hits;
  if (take == 0) return hits;

  const double query_root = metric_ == metrics::Metric::Cosine ? std::sqrt(metrics::sum_of_squares(query)) : 0.0;
  flat::TopK best(take);
  double keys[kBlockRows];
  for (std::uint64_t first = 0; first < n; first += kBlockRows) {
    const std::size_t count = std::min<std::uint64_t>(kBlockRows, n - first);
    block_keys(query, query_root, first, count, keys);
    if (metric_ == metrics::Metric::Euclidean) {
      for (std::size_t c = 0; c < count; ++c) best.offer_root(keys[c], first + c);
    } else {
      for (std::size_t c = 0; c < count; ++c) best.offer(keys[c], first + c);
    }
  }

  const std::vector<flat::Candidate> kept = std::move(best).take_sorted();
  hits.reserve(kept.size());
  for (const flat::Candidate& c : kept) hits.push_back({c.id, c.key});
  return hits;
}

}  // namespace kelpra
