// Placeholder until the graph lands: stores nodes, links nothing.
#include "hnsw/hnsw.hpp"

#include <cmath>

namespace kelpra {

struct HNSW::State {
  HNSWParams params;
  DistanceFn metric;
  std::optional<std::vector<std::string>> schema;
  std::vector<double> level_weights;
  std::vector<double> vectors;
  std::vector<std::uint64_t> levels;
  MetadataStore metadata;
};

HNSW::DistanceFn HNSW::metric_from_name(std::string_view name) noexcept {
  if (name == "euclidean") return &metrics::euclidean_distance;
  if (name == "angular") return &metrics::cosine_similarity;
  if (name == "inner_product") return &metrics::dot_product;
  return nullptr;
}

HNSW::HNSW(HNSWParams params, DistanceFn metric, std::optional<std::vector<std::string>> schema)
    : s_(std::make_unique<State>()) {
  s_->params = params;
  s_->metric = metric;
  s_->schema = std::move(schema);
  for (std::uint64_t i = 0; i < params.layers; ++i)
    s_->level_weights.push_back(std::exp(-static_cast<double>(i)));
}
HNSW::~HNSW() = default;
HNSW::HNSW(HNSW&&) noexcept = default;
HNSW& HNSW::operator=(HNSW&&) noexcept = default;

const HNSWParams& HNSW::params() const noexcept { return s_->params; }
const std::optional<std::vector<std::string>>& HNSW::schema() const noexcept { return s_->schema; }
const std::vector<double>& HNSW::level_weights() const noexcept { return s_->level_weights; }
std::uint64_t HNSW::size() const noexcept { return s_->levels.size(); }
std::uint64_t HNSW::level(std::uint64_t node) const noexcept { return s_->levels[node]; }
HNSW::Slice HNSW::vector(std::uint64_t node) const noexcept {
  return Slice(s_->vectors.data() + node * s_->params.dim, s_->params.dim);
}
const MetadataStore& HNSW::metadata() const noexcept { return s_->metadata; }
std::uint64_t HNSW::distance_count() const noexcept { return 0; }

Result<Ok, HNSWError> HNSW::insert(Slice vector, std::optional<MetadataRow> row, Rng&) {
  if (vector.size() != s_->params.dim) return HNSWError::DimensionMismatch;
  s_->vectors.insert(s_->vectors.end(), vector.begin(), vector.end());
  s_->levels.push_back(0);
  if (row) s_->metadata.append_row(*row); else s_->metadata.append_none();
  return Ok{};
}

Result<Ok, HNSWError> HNSW::create(std::span<const Slice> vectors, std::span<const MetadataRow> rows,
                                   Rng& rng) {
  if (vectors.empty()) return HNSWError::EmptyVectors;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto r = insert(vectors[i], rows.empty() ? std::nullopt : std::optional(rows[i]), rng);
    if (!r) return r.error();
  }
  return Ok{};
}

Result<std::vector<HNSWHit>, HNSWError> HNSW::search(Slice, std::uint64_t, const Filter*) const {
  return std::vector<HNSWHit>{};
}

}  // namespace kelpra
