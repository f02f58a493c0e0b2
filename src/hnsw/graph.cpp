// The bounded graph's construction, search and removal; insertion is in
// graph_build.cpp.
#include "hnsw/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "hnsw/graph_scratch.hpp"
#include "hnsw/graph_walk.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::graph {

namespace {
// Scratches kept for later searches; beyond this many, a returned one is freed.
constexpr std::size_t kPooledScratches = 64;
}  // namespace

Result<std::unique_ptr<Graph>, GraphError> Graph::create(const GraphParams& params) noexcept {
  // The upper bound keeps the byte size of one row within size_t: with 64 bits, a dim of 2^61
  // times 8 would wrap to 0, so it is refused.
  if (params.dim == 0 || params.dim > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return GraphError::InvalidDimension;
  if (params.m < 2 || params.m > max_m) return GraphError::InvalidM;
  if (params.ef_construction == 0) return GraphError::InvalidEF;
  try {
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<Graph>(new Graph(params));
  } catch (const std::bad_alloc&) {
    return GraphError::OutOfMemory;
  }
}

// Each list takes one slot more than its neighbours, for the count in front: m = 16 gives 33 slots
// on layer 0 and 17 on each layer above.
Graph::Graph(const GraphParams& params)
    : params_(params),
      slots0_(1 + 2 * params.m),
      slots_(1 + params.m),
      rng_(params.seed) {
  // This capacity is also the pool's limit: ~SearchScratch pushes only below it, so a push there
  // never reallocates and cannot throw.
  pool_.reserve(kPooledScratches);
}

Graph::~Graph() = default;

std::span<const Row> Graph::neighbors(Row r, std::uint32_t layer) const noexcept {
  if (r >= size() || layer > levels_[r]) return {};
  // Upper blocks start at layer 1, hence layer - 1: with m = 16, layer 3 of row r begins 34 slots
  // after upper_at_[r].
  const Row* slot = layer == 0 ? links0_.data() + std::size_t{r} * slots0_
                               : upper_.data() + upper_at_[r] + std::size_t{layer - 1} * slots_;
  return {slot + 1, slot[0]};
}

Result<Ok, GraphError> Graph::remove(Row r) noexcept {
  if (r >= size()) return GraphError::InvalidRow;
  try {
    tombstones_.own();  // read in place from a file until now
  } catch (const std::bad_alloc&) {
    return GraphError::OutOfMemory;
  }
  // Row 70 is bit 6 of word 1.
  std::uint64_t& word = tombstones_.owned()[r >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (r & 63);
  // Must read the bit before it is set below: a row removed twice is counted once, and search()
  // relies on removed_ being 0 only when no row is marked.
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
        metrics::batch_sq_diff(query, &x, 1, params_.dim, &s);
        return std::sqrt(s);
      case GraphMetric::Cosine:
        metrics::batch_dot(query, &x, 1, params_.dim, &s);
        // The query's norm is computed anew on each call, while the row's comes from the stored
        // roots.
        return 1.0 - metrics::cosine_from_parts(s, std::sqrt(metrics::sum_of_squares(q)), rows_.roots[r]);
      case GraphMetric::InnerProduct:
        metrics::batch_dot(query, &x, 1, params_.dim, &s);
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
  // Keeps own_rows() from pointing rows_ back at the graph's own arrays, emptied here.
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

SearchScratch::SearchScratch(const Graph& g) noexcept : g_(g) {}

SearchScratch::~SearchScratch() {
  // Nothing was borrowed, as for the local scratch of a search that was given one.
  if (!s_) return;
  g_.distances_.fetch_add(s_->scored, std::memory_order_relaxed);
  // Zeroed before pooling, so that the next borrower does not add the same distances again.
  // distance_count() therefore lags until a kept scratch is destroyed.
  s_->scored = 0;
  std::lock_guard<std::mutex> hold(g_.pool_mutex_);
  if (g_.pool_.size() < g_.pool_.capacity()) g_.pool_.push_back(std::move(s_));
}

Result<std::size_t, GraphError> Graph::search(const double* query, std::size_t k, std::size_t ef,
                                              const RowSet* allowed, GraphHit* out,
                                              SearchScratch* scratch,
                                              const std::atomic<bool>* stop) const noexcept {
  if (k == 0) return GraphError::InvalidK;
  if (entry_ == kNoRow) return std::size_t{0};
  // An ef below k, 0 included, is raised to k, as the layer-0 search must hold at least the k
  // results asked for.
  ef = std::max(ef, k);
  // Stays empty when the caller passes a scratch; otherwise its destructor gives the memory back
  // on every return path, failures included.
  SearchScratch own(*this);
  SearchScratch& held = scratch != nullptr ? *scratch : own;
  try {
    if (!held.s_) {
      {
        // The lock covers only the pop; allocating a new scratch and the search itself run outside
        // it.
        std::lock_guard<std::mutex> hold(pool_mutex_);
        if (!pool_.empty()) {
          held.s_ = std::move(pool_.back());
          pool_.pop_back();
        }
      }
      if (!held.s_) held.s_ = std::make_unique<Scratch>();
    }
    Scratch& s = *held.s_;
    s.prepare(size(), ef, 2 * params_.m, rows_.f32 != nullptr ? params_.dim : 0);
    const Walker w{*this, s, nullptr};
    const Probe p = w.probe(query);
    Keyed cur = w.keyed(p, entry_);
    // The row reached on one layer is the start on the next one down; with top_ at 0 the entry row
    // goes straight to layer 0.
    for (std::uint32_t layer = top_; layer > 0; --layer) cur = w.greedy(p, cur, layer);
    bool finished;
    // The admission test is chosen once per search, so a graph with no removed rows and no filter
    // takes the variant that checks neither.
    if (allowed != nullptr)
      finished = w.layer_search(p, cur, 0, ef, AdmitLiveIn{this, allowed}, stop);
    else if (removed_ != 0)
      finished = w.layer_search(p, cur, 0, ef, AdmitLive{this}, stop);
    else
      finished = w.layer_search(p, cur, 0, ef, AdmitAll{}, stop);
    // Leaves before anything is written to out, so partial results are dropped.
    if (!finished) return GraphError::Stopped;
    // There may be fewer than k results when few rows are admitted, or more when ef exceeds k.
    const std::size_t count = std::min(k, s.results.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Keyed& h = s.results[i];
      double d = h.key;
      // Euclidean keys are squared sums: 9.0 is reported as 3.0. A component difference of 1e200
      // squares past the range of a double, so its key is infinite and the root would be too; this
      // test must come before the root.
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
