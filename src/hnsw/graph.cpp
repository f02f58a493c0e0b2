// The bounded graph's construction, search and removal; insertion is in
// graph_build.cpp.
#include "hnsw/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "hnsw/graph_scratch.hpp"
#include "hnsw/graph_walk.hpp"
#include "flat/rows32.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::graph {

namespace {
// Scratches kept for later searches; beyond this many, a returned one is freed.
constexpr std::size_t kPooledScratches = 64;
}  // namespace

Result<std::unique_ptr<Graph>, GraphError> Graph::create(const GraphParams& params) noexcept {
  if (params.dim == 0 || params.dim > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return GraphError::InvalidDimension;
  if (params.m < 2 || params.m > max_m) return GraphError::InvalidM;
  if (params.ef_construction == 0) return GraphError::InvalidEF;
  try {
    return std::unique_ptr<Graph>(new Graph(params));
  } catch (const std::bad_alloc&) {
    return GraphError::OutOfMemory;
  }
}

Graph::Graph(const GraphParams& params)
    : params_(params),
      slots0_(1 + 2 * params.m),
      slots_(1 + params.m),
      rng_(params.seed) {
  pool_.reserve(kPooledScratches);
}

Graph::~Graph() = default;

std::span<const Row> Graph::neighbors(Row r, std::uint32_t layer) const noexcept {
  if (r >= size() || layer > levels_[r]) return {};
  const Row* slot = layer == 0 ? links0_.data() + std::size_t{r} * slots0_
                               : upper_.data() + upper_at_[r] + std::size_t{layer - 1} * slots_;
  return {slot + 1, slot[0]};
}

Result<Ok, GraphError> Graph::remove(Row r) noexcept {
  if (r >= size()) return GraphError::InvalidRow;
  std::uint64_t& word = tombstones_[r >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (r & 63);
  removed_ += (word & bit) == 0;
  word |= bit;
  return Ok{};
}

double Graph::distance(const double* query, Row r) const noexcept {
  const std::span<const double> q{query, params_.dim};
  if (rows_.f32 != nullptr) {
    const float* x = rows_.f32 + std::size_t{r} * params_.dim;
    double s = 0.0;
    switch (params_.metric) {
      case GraphMetric::Euclidean:
        rows32::batch_sq_diff(query, &x, 1, params_.dim, &s);
        return std::sqrt(s);
      case GraphMetric::Cosine:
        rows32::batch_dot(query, &x, 1, params_.dim, &s);
        return 1.0 - metrics::cosine_from_parts(s, std::sqrt(metrics::sum_of_squares(q)), rows_.roots[r]);
      case GraphMetric::InnerProduct:
        rows32::batch_dot(query, &x, 1, params_.dim, &s);
        return -s;
    }
    return 0.0;
  }
  const std::span<const double> x = vector(r);
  switch (params_.metric) {
    case GraphMetric::Euclidean: return metrics::euclidean_distance(q, x);
    case GraphMetric::Cosine: return 1.0 - metrics::cosine_similarity(q, x);
    case GraphMetric::InnerProduct: return -metrics::dot_product(q, x);
  }
  return 0.0;
}

void Graph::attach(const Rows& rows) noexcept {
  attached_ = true;
  vectors_ = {};
  roots_ = {};
  rows_ = rows;
}

std::uint64_t Graph::storage_bytes() const noexcept {
  return vectors_.size() * sizeof(double) + levels_.size() + roots_.size() * sizeof(double) +
         links0_.size() * sizeof(Row) + upper_at_.size() * sizeof(std::uint64_t) +
         upper_.size() * sizeof(Row) + tombstones_.size() * sizeof(std::uint64_t);
}

namespace {

// A scratch borrowed from the graph's pool for one search.
class Lease {
 public:
  Lease(std::mutex& mutex, std::vector<std::unique_ptr<Scratch>>& pool, std::atomic<std::uint64_t>& count)
      : mutex_(mutex), pool_(pool), count_(count) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!pool_.empty()) {
        s_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    if (!s_) s_ = std::make_unique<Scratch>();
  }
  ~Lease() {
    count_.fetch_add(s_->scored, std::memory_order_relaxed);
    s_->scored = 0;
    std::lock_guard<std::mutex> hold(mutex_);
    if (pool_.size() < pool_.capacity()) pool_.push_back(std::move(s_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Scratch& operator*() noexcept { return *s_; }

 private:
  std::mutex& mutex_;
  std::vector<std::unique_ptr<Scratch>>& pool_;
  std::atomic<std::uint64_t>& count_;
  std::unique_ptr<Scratch> s_;
};

}  // namespace

Result<std::size_t, GraphError> Graph::search(const double* query, std::size_t k, std::size_t ef,
                                              const RowSet* allowed, GraphHit* out) const noexcept {
  if (k == 0) return GraphError::InvalidK;
  if (entry_ == kNoRow) return std::size_t{0};
  ef = std::max(ef, k);
  try {
    Lease lease(pool_mutex_, pool_, distances_);
    Scratch& s = *lease;
    s.prepare(size(), ef, 2 * params_.m);
    const Walker w{*this, s, nullptr};
    const Probe p = w.probe(query);
    Keyed cur = w.keyed(p, entry_);
    for (std::uint32_t layer = top_; layer > 0; --layer) cur = w.greedy(p, cur, layer);
    if (allowed != nullptr)
      w.layer_search(p, cur, 0, ef, AdmitLiveIn{this, allowed});
    else if (removed_ != 0)
      w.layer_search(p, cur, 0, ef, AdmitLive{this});
    else
      w.layer_search(p, cur, 0, ef, AdmitAll{});
    const std::size_t count = std::min(k, s.results.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Keyed& h = s.results[i];
      double d = h.key;
      if (d == std::numeric_limits<double>::infinity())
        d = distance(query, h.row);  // an infinite or NaN key: the exact value
      else if (params_.metric == GraphMetric::Euclidean)
        d = std::sqrt(d);
      out[i] = {d, h.row};
    }
    return count;
  } catch (const std::bad_alloc&) {
    return GraphError::OutOfMemory;
  }
}

}  // namespace kelpra::graph
