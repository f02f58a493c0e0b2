#include "flat/flat.hpp"

#include <algorithm>
#include <cmath>

namespace kelpra {

namespace {
// The pair order: ascending key, NaN above every number and equal to NaN,
// then ascending id.
bool pair_less(const FlatHit& a, const FlatHit& b) noexcept {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.id < b.id;
}
}  // namespace

Flat::DistanceFn Flat::metric_from_name(std::optional<std::string_view> name) noexcept {
  if (name == "cosine") return &metrics::cosine_similarity;
  if (name == "inner_product") return &metrics::dot_product;
  return &metrics::euclidean_distance;
}

std::uint64_t Flat::size() const noexcept { return dim_ == 0 ? 0 : vectors_.size() / dim_; }

void Flat::insert(Slice v) { vectors_.insert(vectors_.end(), v.begin(), v.end()); }

void Flat::append_rows(const double* data, std::uint64_t nrows) {
  vectors_.insert(vectors_.end(), data, data + nrows * dim_);
}

Result<Ok, FlatError> Flat::create(std::span<const Slice> vectors) {
  if (vectors.empty()) return FlatError::EmptyVectors;
  for (Slice v : vectors) insert(v);
  return Ok{};
}

Result<std::vector<FlatHit>, FlatError> Flat::search(Slice query, std::uint64_t k) const {
  if (vectors_.empty()) return FlatError::EmptyIndex;
  const std::uint64_t n = size();
  std::vector<FlatHit> all;
  all.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    all.push_back({i, metric_(query, Slice(vectors_.data() + i * dim_, dim_))});
  const std::uint64_t take = std::min<std::uint64_t>(k, n);
  std::partial_sort(all.begin(), all.begin() + take, all.end(), pair_less);
  all.resize(take);
  return all;
}

}  // namespace kelpra
