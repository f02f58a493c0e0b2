#include "flat/exact_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "flat/id_top_k.hpp"
#include "hnsw/block_kernel.hpp"

namespace kelpra::index {
namespace {

constexpr std::size_t kLanes = block::kLanes;
// Rows scored per pass of the kernel over a block of queries: their values
// stay in the first two cache levels while every query block of a task
// reads them.
constexpr std::size_t kRowBlock = 128;
// A task of one query block reads at least this many rows, so that a thread
// is worth its start.
constexpr std::size_t kMinChunkRows = 8192;

// The kernel scoring a block of kLanes queries against `count` rows:
// out[r * kLanes + l] is the sum of query l against row r (squared
// differences under euclidean, products otherwise). The one place a faster
// query-block kernel goes.
void score_block(metrics::Metric metric, const double* interleaved, const double* const* rows,
                 std::size_t count, std::size_t dim, double* out) noexcept {
  if (metric == metrics::Metric::Euclidean)
    block::sq_diff(interleaved, rows, count, dim, out);
  else
    block::dot(interleaved, rows, count, dim, out);
}

struct Plan {
  std::size_t query_blocks;
  std::size_t groups;      ///< query blocks are split into this many groups
  std::size_t chunks;      ///< rows are split into this many chunks
  std::uint64_t positions; ///< rows of the choice's range or list
};

Plan plan_for(std::size_t queries, std::uint64_t positions, std::size_t threads) {
  Plan p{(queries + kLanes - 1) / kLanes, 1, 1, positions};
  if (threads <= 1 || p.query_blocks == 0) return p;
  if (p.query_blocks >= threads) {
    // Groups outnumber threads so that threads that finish early take more.
    p.groups = std::min(p.query_blocks, threads * 4);
    return p;
  }
  p.groups = p.query_blocks;
  const std::size_t want = (threads * 2 + p.query_blocks - 1) / p.query_blocks;
  const std::uint64_t most = std::max<std::uint64_t>(1, positions / kMinChunkRows);
  p.chunks = static_cast<std::size_t>(std::min<std::uint64_t>(want, most));
  return p;
}

// What one task scans: the query blocks of one group against the rows of
// one chunk, into one kept set per query.
class Task {
 public:
  Task(const RowsView& rows, const RowChoice& choice, const std::vector<double>& interleaved,
       const std::vector<double>& query_roots, std::size_t queries, std::size_t k)
      : rows_(rows), choice_(choice), interleaved_(interleaved), query_roots_(query_roots),
        queries_(queries), k_(k) {}

  // Scans positions [p0, p1) for query blocks [b0, b1); returns each query's
  // kept pairs, least first, or nothing when stopped.
  std::vector<std::vector<Candidate>> run(std::size_t b0, std::size_t b1, std::uint64_t p0,
                                          std::uint64_t p1, StopFlag& stop) const {
    const std::size_t q0 = b0 * kLanes;
    const std::size_t q1 = std::min(queries_, b1 * kLanes);
    std::vector<IdTopK> best;
    best.reserve(q1 - q0);
    for (std::size_t q = q0; q < q1; ++q) best.emplace_back(k_, static_cast<std::size_t>(p1 - p0));

    const double* ptrs[kRowBlock];
    std::uint64_t row_of[kRowBlock];
    double out[kRowBlock * kLanes];
    std::uint64_t p = p0;
    while (p < p1) {
      if (stop.load(std::memory_order_relaxed)) return {};
      std::size_t count = 0;
      for (; p < p1 && count < kRowBlock; ++p) {
        std::uint64_t row;
        if (choice_.use_list) {
          row = choice_.list[p];
        } else {
          row = p;
          if (!choice_.bits.empty() && !((choice_.bits[row >> 6] >> (row & 63)) & 1)) continue;
        }
        ptrs[count] = rows_.vectors + row * rows_.dim;
        row_of[count] = row;
        ++count;
      }
      if (count == 0) continue;
      for (std::size_t b = b0; b < b1; ++b) {
        score_block(rows_.metric, interleaved_.data() + b * rows_.dim * kLanes, ptrs, count, rows_.dim, out);
        const std::size_t lanes = std::min(kLanes, queries_ - b * kLanes);
        for (std::size_t l = 0; l < lanes; ++l) {
          IdTopK& keep = best[b * kLanes + l - q0];
          offer_lane(keep, out, l, count, row_of, b * kLanes + l);
        }
      }
    }
    std::vector<std::vector<Candidate>> kept;
    kept.reserve(best.size());
    for (IdTopK& keep : best) kept.push_back(std::move(keep).take_sorted());
    return kept;
  }

 private:
  void offer_lane(IdTopK& keep, const double* out, std::size_t l, std::size_t count,
                  const std::uint64_t* row_of, std::size_t query) const {
    switch (rows_.metric) {
      case metrics::Metric::Euclidean:
        for (std::size_t r = 0; r < count; ++r) keep.offer_root(out[r * kLanes + l], rows_.ids[row_of[r]]);
        return;
      case metrics::Metric::Dot:
        for (std::size_t r = 0; r < count; ++r) keep.offer(-out[r * kLanes + l], rows_.ids[row_of[r]]);
        return;
      case metrics::Metric::Cosine: {
        const double qr = query_roots_[query];
        for (std::size_t r = 0; r < count; ++r) {
          const double cosine = metrics::cosine_from_parts(out[r * kLanes + l], qr, rows_.roots[row_of[r]]);
          keep.offer(1.0 - cosine, rows_.ids[row_of[r]]);
        }
        return;
      }
    }
  }

  const RowsView& rows_;
  const RowChoice& choice_;
  const std::vector<double>& interleaved_;
  const std::vector<double>& query_roots_;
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
  const Plan plan = plan_for(queries.count, positions, threads);

  // The queries eight by eight, interleaved as the block kernels read them;
  // the lanes past the last query hold zeros and are never reported.
  std::vector<double> interleaved(plan.query_blocks * dim * kLanes, 0.0);
  for (std::size_t q = 0; q < queries.count; ++q) {
    double* block = interleaved.data() + (q / kLanes) * dim * kLanes;
    for (std::size_t j = 0; j < dim; ++j) block[j * kLanes + q % kLanes] = queries.data[q * dim + j];
  }
  std::vector<double> query_roots;
  if (rows.metric == metrics::Metric::Cosine) {
    query_roots.resize(queries.count);
    for (std::size_t q = 0; q < queries.count; ++q)
      query_roots[q] = std::sqrt(metrics::sum_of_squares({queries.data + q * dim, dim}));
  }

  const Task task(rows, choice, interleaved, query_roots, queries.count, out.k);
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
