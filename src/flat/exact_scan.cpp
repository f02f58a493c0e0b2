#include "flat/exact_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "flat/top_k.hpp"
#include "hnsw/block_kernel.hpp"

namespace kelpra::index {
namespace {

using flat::Candidate;
// Rows of kelpra_index come in any id order.
using IdTopK = flat::BasicTopK<false>;

constexpr std::size_t kLanes = block::kLanes;
// Rows scored per pass of the kernel over a block of queries: their values
// stay in the first two cache levels while every query block of a task
// reads them.
constexpr std::size_t kRowBlock = 128;
// A task of one query block reads at least this many rows, so that a thread
// is worth its start.
constexpr std::size_t kMinChunkRows = 8192;

// A block of rows from a list holding fewer queries than this is scored one
// query at a time by the rows kernel, which keeps several rows in flight per
// query, instead of by the block kernel, whose empty lanes would cost as much
// as full ones.
constexpr std::size_t kBlockKernelFrom = 3;

// Scores the `lanes` queries of a block against `count` rows: out[r * kLanes
// + l] is the sum of query l against row r (squared differences under
// euclidean, products otherwise), with the bits of the plain loop. The one
// place a faster query-block kernel goes.
// T: double, or float for float32 rows (the float32 overloads of the
// kernels, the same sums over the widened values).
template <class T>
void score_block(metrics::Metric metric, const double* interleaved, const double* queries,
                 std::size_t lanes, const T* const* rows, std::size_t count, std::size_t dim,
                 double* out, double* scratch) noexcept {
  const bool euclidean = metric == metrics::Metric::Euclidean;
  if (lanes >= kBlockKernelFrom) {
    if (euclidean)
      block::sq_diff(interleaved, rows, count, dim, out);
    else
      block::dot(interleaved, rows, count, dim, out);
    return;
  }
  for (std::size_t l = 0; l < lanes; ++l) {
    const double* q = queries + l * dim;
    if (euclidean)
      metrics::batch_sq_diff(q, rows, count, dim, scratch);
    else
      metrics::batch_dot(q, rows, count, dim, scratch);
    for (std::size_t r = 0; r < count; ++r) out[r * kLanes + l] = scratch[r];
  }
}

struct Plan {
  std::size_t query_blocks;
  std::size_t groups;      ///< query blocks are split into this many groups
  std::size_t chunks;      ///< rows are split into this many chunks
  std::uint64_t positions; ///< rows of the choice's range or list
};

// Tasks split the rows first: a task reads its rows once for all the queries
// of its group, so every row crosses the memory bus once per group. Queries
// are split only when the rows are too few to keep every thread busy, or
// when each (query, chunk) pair's kept hits would take too much memory.
Plan plan_for(std::size_t queries, std::uint64_t positions, std::size_t threads, std::size_t k) {
  Plan p{(queries + kLanes - 1) / kLanes, 1, 1, positions};
  if (threads <= 1 || p.query_blocks == 0) return p;
  const std::uint64_t by_rows = std::max<std::uint64_t>(1, positions / kMinChunkRows);
  p.chunks = static_cast<std::size_t>(std::min<std::uint64_t>(by_rows, threads * 2));
  constexpr double kPartsBytes = 256.0 * (1 << 20);
  while (p.chunks > 1 &&
         static_cast<double>(queries) * static_cast<double>(p.chunks) *
                 static_cast<double>(std::min<std::uint64_t>(k, positions / p.chunks + 1)) * sizeof(Candidate) >
             kPartsBytes)
    p.chunks /= 2;
  const std::size_t want = (threads * 2 + p.chunks - 1) / p.chunks;
  p.groups = std::min(p.query_blocks, want);
  return p;
}

// What one task scans: the query blocks of one group against the rows of
// one chunk, into one kept set per query.
class Task {
 public:
  Task(const RowsView& rows, const RowChoice& choice, const std::vector<double>& interleaved,
       const std::vector<double>& query_roots, Queries queries, std::size_t k)
      : rows_(rows), choice_(choice), interleaved_(interleaved), query_roots_(query_roots),
        queries_data_(queries.data), queries_(queries.count), k_(k) {}

  // Scans positions [p0, p1) for query blocks [b0, b1); returns each query's
  // kept pairs, least first, or nothing when stopped.
  std::vector<std::vector<Candidate>> run(std::size_t b0, std::size_t b1, std::uint64_t p0,
                                          std::uint64_t p1, StopFlag& stop) const {
    const std::size_t q0 = b0 * kLanes;
    const std::size_t q1 = std::min(queries_, b1 * kLanes);
    std::vector<IdTopK> best;
    best.reserve(q1 - q0);
    for (std::size_t q = q0; q < q1; ++q) best.emplace_back(k_, static_cast<std::size_t>(p1 - p0));
    const bool done = choice_.use_list ? run_list(b0, b1, p0, p1, best, stop) : run_range(q0, q1, p0, p1, best, stop);
    if (!done) return {};
    std::vector<std::vector<Candidate>> kept;
    kept.reserve(best.size());
    for (IdTopK& keep : best) kept.push_back(std::move(keep).take_sorted());
    return kept;
  }

 private:
  // Rows one after another: each block of them scored against every query
  // of the task at once by the cross kernel, which reads each row once. A
  // deleted row (clear in the bit set) is scored with the others and skipped.
  bool run_range(std::size_t q0, std::size_t q1, std::uint64_t p0, std::uint64_t p1,
                 std::vector<IdTopK>& best, StopFlag& stop) const {
    const std::size_t queries = q1 - q0;
    std::vector<double> out(queries * kRowBlock);
    std::uint8_t skip[kRowBlock];
    for (std::uint64_t first = p0; first < p1; first += kRowBlock) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRowBlock, p1 - first));
      bool any_skipped = false;
      if (!choice_.bits.empty()) {
        for (std::size_t r = 0; r < count; ++r) {
          const std::uint64_t row = first + r;
          skip[r] = !((choice_.bits[row >> 6] >> (row & 63)) & 1);
          any_skipped |= skip[r] != 0;
        }
      }
      const double* qs = queries_data_ + q0 * rows_.dim;
      if (rows_.vectors32 != nullptr)
        score_rows(qs, queries, rows_.vectors32 + first * rows_.dim, count, out.data());
      else
        score_rows(qs, queries, rows_.vectors + first * rows_.dim, count, out.data());
      for (std::size_t q = 0; q < queries; ++q)
        offer(best[q], out.data() + q * count, 1, count, first, nullptr, any_skipped ? skip : nullptr, q0 + q);
    }
    return true;
  }

  // Rows from a list: their addresses gathered, and scored by the block
  // kernels eight queries at a time.
  bool run_list(std::size_t b0, std::size_t b1, std::uint64_t p0, std::uint64_t p1, std::vector<IdTopK>& best,
                StopFlag& stop) const {
    const double* ptrs[kRowBlock];
    const float* ptrs32[kRowBlock];
    std::uint64_t row_of[kRowBlock];
    double out[kRowBlock * kLanes];
    double scratch[kRowBlock];
    for (std::uint64_t first = p0; first < p1; first += kRowBlock) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRowBlock, p1 - first));
      for (std::size_t r = 0; r < count; ++r) {
        row_of[r] = choice_.list[first + r];
        if (rows_.vectors32 != nullptr)
          ptrs32[r] = rows_.vectors32 + row_of[r] * rows_.dim;
        else
          ptrs[r] = rows_.vectors + row_of[r] * rows_.dim;
      }
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t lanes = std::min(kLanes, queries_ - b * kLanes);
        const double* block = interleaved_.data() + b * rows_.dim * kLanes;
        const double* qs = queries_data_ + b * kLanes * rows_.dim;
        if (rows_.vectors32 != nullptr)
          score_block(rows_.metric, block, qs, lanes, ptrs32, count, rows_.dim, out, scratch);
        else
          score_block(rows_.metric, block, qs, lanes, ptrs, count, rows_.dim, out, scratch);
        for (std::size_t l = 0; l < lanes; ++l)
          offer(best[b * kLanes + l - q0_of(b0)], out + l, kLanes, count, 0, row_of, nullptr, b * kLanes + l);
      }
    }
    return true;
  }

  static std::size_t q0_of(std::size_t b0) noexcept { return b0 * kLanes; }

  // out[q * count + r]: the sum of query q against row r of `count` rows
  // one after another from `base`, by the cross kernel (which scores fewer
  // than three queries one at a time itself).
  template <class T>
  void score_rows(const double* queries, std::size_t query_count, const T* base, std::size_t count,
                  double* out) const noexcept {
    const std::size_t dim = rows_.dim;
    if (rows_.metric == metrics::Metric::Euclidean)
      metrics::cross_sq_diff(queries, dim, query_count, base, dim, count, dim, out);
    else
      metrics::cross_dot(queries, dim, query_count, base, dim, count, dim, out);
  }

  // Offers the sums sums[r * step] of one query against `count` rows: row
  // first + r, or row_of[r] when given; rows with skip[r] set are left out.
  void offer(IdTopK& keep, const double* sums, std::size_t step, std::size_t count, std::uint64_t first,
             const std::uint64_t* row_of, const std::uint8_t* skip, std::size_t query) const {
    auto each = [&](auto&& take) {
      for (std::size_t r = 0; r < count; ++r) {
        if (skip != nullptr && skip[r]) continue;
        const std::uint64_t row = row_of != nullptr ? row_of[r] : first + r;
        take(sums[r * step], row, rows_.ids[row]);
      }
    };
    switch (rows_.metric) {
      case metrics::Metric::Euclidean:
        each([&](double s, std::uint64_t, std::uint64_t id) { keep.offer_root(s, id); });
        return;
      case metrics::Metric::Dot:
        each([&](double s, std::uint64_t, std::uint64_t id) { keep.offer(-s, id); });
        return;
      case metrics::Metric::Cosine: {
        const double qr = query_roots_[query];
        each([&](double s, std::uint64_t row, std::uint64_t id) {
          keep.offer(1.0 - metrics::cosine_from_parts(s, qr, rows_.roots[row]), id);
        });
        return;
      }
    }
  }

  const RowsView& rows_;
  const RowChoice& choice_;
  const std::vector<double>& interleaved_;
  const std::vector<double>& query_roots_;
  const double* queries_data_;
  std::size_t queries_;
  std::size_t k_;
};

void write_hits(const std::vector<Candidate>& kept, HitsOut out, std::size_t query) {
  std::int64_t* ids = out.ids + query * out.k;
  double* distances = out.distances + query * out.k;
  const std::size_t n = std::min(kept.size(), out.k);
  for (std::size_t j = 0; j < n; ++j) {
    ids[j] = static_cast<std::int64_t>(kept[j].id);
    distances[j] = kept[j].key;
  }
  for (std::size_t j = n; j < out.k; ++j) {
    ids[j] = -1;
    distances[j] = std::numeric_limits<double>::infinity();
  }
}

}  // namespace

double search_work(std::size_t queries, std::uint64_t rows, std::size_t dim) noexcept {
  return static_cast<double>(queries) * static_cast<double>(rows) * static_cast<double>(dim);
}

ParallelEnd exact_search(const RowsView& rows, RowChoice choice, Queries queries, HitsOut out,
                         std::size_t threads, StopFlag& stop) {
  const std::size_t dim = rows.dim;
  const std::uint64_t positions = choice.use_list ? choice.list.size() : rows.rows;
  const Plan plan = plan_for(queries.count, positions, threads, out.k);

  // For a list of rows, the queries eight by eight, interleaved as the block
  // kernels read them; the lanes past the last query hold zeros and are
  // never reported.
  std::vector<double> interleaved(choice.use_list ? plan.query_blocks * dim * kLanes : 0, 0.0);
  for (std::size_t q = 0; choice.use_list && q < queries.count; ++q) {
    double* block = interleaved.data() + (q / kLanes) * dim * kLanes;
    for (std::size_t j = 0; j < dim; ++j) block[j * kLanes + q % kLanes] = queries.data[q * dim + j];
  }
  std::vector<double> query_roots;
  if (rows.metric == metrics::Metric::Cosine) {
    query_roots.resize(queries.count);
    for (std::size_t q = 0; q < queries.count; ++q)
      query_roots[q] = std::sqrt(metrics::sum_of_squares({queries.data + q * dim, dim}));
  }

  const Task task(rows, choice, interleaved, query_roots, queries, out.k);
  // With several chunks, each (query, chunk) keeps its own pairs, merged below.
  std::vector<std::vector<Candidate>> parts(plan.chunks > 1 ? queries.count * plan.chunks : 0);
  const ParallelEnd end = parallel_for(plan.groups * plan.chunks, threads, stop, [&](std::size_t t) {
    const std::size_t g = t / plan.chunks;
    const std::size_t c = t % plan.chunks;
    const std::size_t b0 = plan.query_blocks * g / plan.groups;
    const std::size_t b1 = plan.query_blocks * (g + 1) / plan.groups;
    const std::uint64_t p0 = positions * c / plan.chunks;
    const std::uint64_t p1 = positions * (c + 1) / plan.chunks;
    std::vector<std::vector<Candidate>> kept = task.run(b0, b1, p0, p1, stop);
    if (kept.empty()) return;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::size_t query = b0 * kLanes + i;
      if (plan.chunks == 1)
        write_hits(kept[i], out, query);
      else
        parts[query * plan.chunks + c] = std::move(kept[i]);
    }
  });
  if (end == ParallelEnd::Stopped || stop.load(std::memory_order_relaxed)) return ParallelEnd::Stopped;
  if (plan.chunks > 1) {
    std::vector<Candidate> all;
    for (std::size_t q = 0; q < queries.count; ++q) {
      all.clear();
      for (std::size_t c = 0; c < plan.chunks; ++c) {
        const auto& part = parts[q * plan.chunks + c];
        all.insert(all.end(), part.begin(), part.end());
      }
      const std::size_t keep = std::min(all.size(), out.k);
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
      all.resize(keep);
      write_hits(all, out, q);
    }
  }
  return ParallelEnd::Done;
}

}  // namespace kelpra::index
