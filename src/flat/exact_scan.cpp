#include "flat/exact_scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "flat/screen_bound.hpp"
#include "flat/top_k.hpp"
#include "hnsw/block_kernel.hpp"
#include "metrics/kernels.hpp"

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
// Queries scored per pass of the kernel over a block of rows: a batch
// (64 KB of float64) stays in the second-level cache while the kernel
// passes it over every tile of the block, where all the queries of a task
// would be read from further out for every tile.
constexpr std::size_t kQueryBatch = 64;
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
// place a faster query-block kernel goes. E: double, or float for float32
// rows (the float32 overloads of the kernels, the same sums over the
// widened values).
template <class E>
void score_block(metrics::Metric metric, const double* interleaved, const double* queries,
                 std::size_t lanes, const E* const* rows, std::size_t count, std::size_t dim,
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

// Tasks per thread: several, so that a thread that gets less of the CPU
// than the others (a busy machine) leaves its share to them rather than
// making every other thread wait for its last task.
constexpr std::size_t kTasksPerThread = 4;

// Tasks split the rows first: a task reads its rows once for all the queries
// of its group, so every row crosses the memory bus once per group. Queries
// are split only when the rows are too few to keep every thread busy, or
// when each (query, chunk) pair's kept hits would take too much memory.
Plan plan_for(std::size_t queries, std::uint64_t positions, std::size_t threads, std::size_t k) {
  Plan p{(queries + kLanes - 1) / kLanes, 1, 1, positions};
  if (threads <= 1 || p.query_blocks == 0) return p;
  const std::uint64_t by_rows = std::max<std::uint64_t>(1, positions / kMinChunkRows);
  p.chunks = static_cast<std::size_t>(std::min<std::uint64_t>(by_rows, threads * kTasksPerThread));
  constexpr double kPartsBytes = 256.0 * (1 << 20);
  while (p.chunks > 1 &&
         static_cast<double>(queries) * static_cast<double>(p.chunks) *
                 static_cast<double>(std::min<std::uint64_t>(k, positions / p.chunks + 1)) * sizeof(Candidate) >
             kPartsBytes)
    p.chunks /= 2;
  const std::size_t want = (threads * kTasksPerThread + p.chunks - 1) / p.chunks;
  p.groups = std::min(p.query_blocks, want);
  return p;
}

// Whether a sum may enter a kept set whose bound is `limit`: it may unless
// it is above the limit (kAbove) or below it; NaN may always. Tests one sum,
// or a group of G contiguous sums four at a time with the baseline's vectors
// (no branch per sum), true when any of them may.
template <std::size_t G, bool kAbove>
struct Enters {
  double limit;
  bool operator()(double s) const noexcept { return kAbove ? !(s > limit) : !(s < limit); }
  bool operator()(const double* s) const noexcept {
    using V = double __attribute__((vector_size(32)));
    using M = long long __attribute__((vector_size(32)));
    static_assert(G % 4 == 0);
    M out = {0, 0, 0, 0};
    for (std::size_t i = 0; i < G; i += 4) {
      V v;
      std::memcpy(&v, s + i, sizeof v);
      out |= kAbove ? ~(v > limit) : ~(v < limit);
    }
    return (out[0] | out[1] | out[2] | out[3]) != 0;
  }
};

// skip[r] for rows first + r, r < count: whether the choice's bit set leaves
// the row out; true when some row is left out (skip is then written).
inline bool skipped_rows(const RowChoice& choice, std::uint64_t first, std::size_t count, std::uint8_t* skip) {
  if (choice.bits.empty()) return false;
  bool any = false;
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t row = first + r;
    skip[r] = !((choice.bits[row >> 6] >> (row & 63)) & 1);
    any |= skip[r] != 0;
  }
  return any;
}

// What one task scans: the query blocks of one group against the rows of
// one chunk, into one kept set per query. E: the stored rows' type.
template <class E>
class Task {
 public:
  Task(const RowsView& rows, const E* vectors, const RowChoice& choice,
       const std::vector<double>& interleaved, const std::vector<double>& query_roots,
       Queries queries, std::size_t k)
      : rows_(rows), vectors_(vectors), choice_(choice), interleaved_(interleaved),
        query_roots_(query_roots), queries_data_(queries.data), queries_(queries.count), k_(k) {}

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
    std::vector<double> out(std::min(queries, kQueryBatch) * kRowBlock);
    std::uint8_t skip[kRowBlock];
    for (std::uint64_t first = p0; first < p1; first += kRowBlock) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRowBlock, p1 - first));
      const bool any_skipped = skipped_rows(choice_, first, count, skip);
      const E* base = vectors_ + first * rows_.dim;
      // The queries a batch at a time, so that a batch stays in the cache
      // while the kernel passes it over every tile of the block.
      for (std::size_t b = 0; b < queries; b += kQueryBatch) {
        const std::size_t batch = std::min(kQueryBatch, queries - b);
        score_rows(queries_data_ + (q0 + b) * rows_.dim, batch, base, count, out.data());
        for (std::size_t q = 0; q < batch; ++q)
          offer(best[b + q], out.data() + q * count, 1, count, first, nullptr, any_skipped ? skip : nullptr,
                q0 + b + q);
      }
    }
    return true;
  }

  // Rows from a list: their addresses gathered, and scored by the block
  // kernels eight queries at a time.
  bool run_list(std::size_t b0, std::size_t b1, std::uint64_t p0, std::uint64_t p1, std::vector<IdTopK>& best,
                StopFlag& stop) const {
    const E* ptrs[kRowBlock];
    std::uint64_t row_of[kRowBlock];
    double out[kRowBlock * kLanes];
    double scratch[kRowBlock];
    for (std::uint64_t first = p0; first < p1; first += kRowBlock) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRowBlock, p1 - first));
      for (std::size_t r = 0; r < count; ++r) {
        row_of[r] = choice_.list[first + r];
        ptrs[r] = vectors_ + row_of[r] * rows_.dim;
      }
      for (std::size_t b = b0; b < b1; ++b) {
        const std::size_t lanes = std::min(kLanes, queries_ - b * kLanes);
        score_block(rows_.metric, interleaved_.data() + b * rows_.dim * kLanes,
                    queries_data_ + b * kLanes * rows_.dim, lanes, ptrs, count, rows_.dim, out, scratch);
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
  void score_rows(const double* queries, std::size_t query_count, const E* base, std::size_t count,
                  double* out) const noexcept {
    const std::size_t dim = rows_.dim;
    if (rows_.metric == metrics::Metric::Euclidean)
      metrics::cross_sq_diff(queries, dim, query_count, base, dim, count, dim, out);
    else
      metrics::cross_dot(queries, dim, query_count, base, dim, count, dim, out);
  }

  // Offers the sums sums[r * step] of one query against `count` rows: row
  // first + r, or row_of[r] when given; rows with skip[r] set are left out.
  // Most sums cannot enter once k are kept: they are tested a group at a
  // time against the kept set's bound, with the test the kept set itself
  // makes first, and only a group with a sum that may enter is offered.
  void offer(IdTopK& keep, const double* sums, std::size_t step, std::size_t count, std::uint64_t first,
             const std::uint64_t* row_of, const std::uint8_t* skip, std::size_t query) const {
    constexpr std::size_t kGroup = 16;
    auto each = [&](auto&& enters_now, auto&& take) {
      for (std::size_t r0 = 0; r0 < count; r0 += kGroup) {
        const std::size_t r1 = std::min(count, r0 + kGroup);
        // Written without a branch per sum, so that a full group of
        // contiguous sums is tested a vector at a time.
        bool any = false;
        if (step == 1 && r1 - r0 == kGroup) {
          any = enters_now()(sums + r0);
        } else {
          for (std::size_t r = r0; r < r1 && !any; ++r) any = enters_now()(sums[r * step]);
        }
        if (!any) continue;
        // Each sum against the bound as it is after the sums before it.
        for (std::size_t r = r0; r < r1; ++r) {
          const double v = sums[r * step];
          if (!enters_now()(v) || (skip != nullptr && skip[r])) continue;
          const std::uint64_t row = row_of != nullptr ? row_of[r] : first + r;
          take(v, row, rows_.ids[row]);
        }
      }
    };
    switch (rows_.metric) {
      case metrics::Metric::Euclidean:
        each([&] { return Enters<kGroup, true>{keep.sum_limit()}; },
             [&](double s, std::uint64_t, std::uint64_t id) { keep.offer_root(s, id); });
        return;
      case metrics::Metric::Dot:
        // -s above the key limit is s below its negation.
        each([&] { return Enters<kGroup, false>{-keep.key_limit()}; },
             [&](double s, std::uint64_t, std::uint64_t id) { keep.offer(-s, id); });
        return;
      case metrics::Metric::Cosine: {
        const double qr = query_roots_[query];
        each([] { return [](auto) { return true; }; }, [&](double s, std::uint64_t row, std::uint64_t id) {
          keep.offer(1.0 - metrics::cosine_from_parts(s, qr, rows_.roots[row]), id);
        });
        return;
      }
    }
  }

  const RowsView& rows_;
  const E* vectors_;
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

namespace {

// Kept pairs per (query, chunk) merged into each query's k best, written at
// the query's slot.
void merge_parts(std::vector<std::vector<Candidate>>& parts, std::size_t queries, std::size_t chunks,
                 HitsOut out, const std::size_t* slots) {
  std::vector<Candidate> all;
  for (std::size_t q = 0; q < queries; ++q) {
    all.clear();
    for (std::size_t c = 0; c < chunks; ++c) {
      const auto& part = parts[q * chunks + c];
      all.insert(all.end(), part.begin(), part.end());
    }
    const std::size_t keep = std::min(all.size(), out.k);
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
    all.resize(keep);
    write_hits(all, out, slots != nullptr ? slots[q] : q);
  }
}

// Query i's hits go to row slots[i] of out (i itself when slots is null).
template <class E>
ParallelEnd search_rows(const RowsView& rows, const E* vectors, RowChoice choice, Queries queries,
                        HitsOut out, const std::size_t* slots, std::size_t threads, StopFlag& stop) {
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

  const Task<E> task(rows, vectors, choice, interleaved, query_roots, queries, out.k);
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
        write_hits(kept[i], out, slots != nullptr ? slots[query] : query);
      else
        parts[query * plan.chunks + c] = std::move(kept[i]);
    }
  });
  if (end == ParallelEnd::Stopped || stop.load(std::memory_order_relaxed)) return ParallelEnd::Stopped;
  if (plan.chunks > 1) merge_parts(parts, queries.count, plan.chunks, out, slots);
  return ParallelEnd::Done;
}

constexpr std::size_t kScreenLanes = metrics::kernels::kScreenLanes;
// Screened queries per call below which the screen is not worth its groups
// of sixteen lanes: the plain scan takes them all.
constexpr std::size_t kScreenFrom = 16;
// Rows per pass of the screening kernel over a task's query groups.
constexpr std::size_t kScreenBlock = 128;

// The bits set in a 16-bit mask (without the population-count instruction,
// which the baseline lacks).
inline std::size_t bits_set(std::uint32_t m) noexcept {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return (m + (m >> 8)) & 0x1Fu;
}


// The screened queries of a call, as the screening tasks read them.
struct ScreenQueries {
  const double* data;               ///< query i (of the screened ones) at data + i * dim
  std::size_t count;
  std::vector<float> transposed;    ///< groups of kScreenLanes in the kernel's layout
  std::vector<double> squares;      ///< each query's sum of squares
};

// The exact scan of rows one after another for queries that may be screened
// (euclidean and inner product, finite queries of moderate size): each block
// of rows is first tested in float32 against every query of the task
// (flat/screen_bound.hpp), and only the pairs that may enter a kept set get
// their exact sum, from the same kernels as the plain scan (so the same
// bits); a block where many pairs pass is scored whole by the cross kernel.
// A skipped pair's exact sum is provably one the kept set would reject, so
// the kept sets, and the hits, are those of the plain scan.
template <class E>
class ScreenTask {
 public:
  ScreenTask(const RowsView& rows, const E* vectors, const RowChoice& choice, const ScreenQueries& queries,
             std::size_t k)
      : rows_(rows), vectors_(vectors), choice_(choice), queries_(queries), k_(k),
        screen_(metrics::kernels::active().screen) {}

  // Scans positions [p0, p1) for query groups [g0, g1); each query's kept
  // pairs, least first, or nothing when stopped.
  std::vector<std::vector<Candidate>> run(std::size_t g0, std::size_t g1, std::uint64_t p0, std::uint64_t p1,
                                          StopFlag& stop) const {
    const std::size_t dim = rows_.dim;
    const std::size_t q0 = g0 * kScreenLanes;
    const std::size_t q1 = std::min(queries_.count, g1 * kScreenLanes);
    const std::size_t groups = g1 - g0;
    const bool euclidean = rows_.metric == metrics::Metric::Euclidean;
    std::vector<IdTopK> best;
    best.reserve(q1 - q0);
    for (std::size_t q = q0; q < q1; ++q) best.emplace_back(k_, static_cast<std::size_t>(p1 - p0));
    std::vector<float> limits(groups * kScreenLanes, std::numeric_limits<float>::infinity());
    double max_squares = 0.0;  // at least every screened row's sum of squares so far
    auto bound_of = [&](const IdTopK& keep) { return euclidean ? keep.sum_limit() : keep.key_limit(); };
    auto set_limit = [&](std::size_t q) {
      limits[q - q0] = screen::query_limit(rows_.metric, bound_of(best[q - q0]), queries_.squares[q], max_squares, dim);
    };

    std::vector<float> narrow(std::is_same_v<E, float> ? 0 : kScreenBlock * dim);
    std::vector<std::uint16_t> masks(kScreenBlock * groups);
    std::vector<double> out(kScreenLanes * kScreenBlock);
    double squares[kScreenBlock], sums[kScreenBlock];
    float half[kScreenBlock];
    std::uint8_t skip[kScreenBlock];
    const E* picked[kScreenBlock];
    std::uint16_t picked_row[kScreenBlock];

    for (std::uint64_t first = p0; first < p1; first += kScreenBlock) {
      if (stop.load(std::memory_order_relaxed)) return {};
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kScreenBlock, p1 - first));
      const bool any_skipped = skipped_rows(choice_, first, count, skip);
      const E* base = vectors_ + first * dim;
      metrics::batch_sum_of_squares_strided(base, dim, count, dim, squares);
      double block_max = 0.0;
      for (std::size_t r = 0; r < count; ++r) {
        half[r] = screen::row_half(rows_.metric, squares[r]);
        if (screen::usable(squares[r])) block_max = std::max(block_max, squares[r]);
      }
      if (block_max > max_squares) {
        // Grown with room, so that the limits are seldom computed again.
        max_squares = std::min(block_max * 1.25, std::max(block_max, screen::kMaxSquares));
        for (std::size_t q = q0; q < q1; ++q) set_limit(q);
      }
      const float* rows32;
      if constexpr (std::is_same_v<E, float>) {
        rows32 = base;
      } else {
        for (std::size_t i = 0; i < count * dim; ++i) narrow[i] = static_cast<float>(base[i]);
        rows32 = narrow.data();
      }
      screen_(queries_.transposed.data() + g0 * dim * kScreenLanes, groups, rows32, dim, count, dim, half,
              limits.data(), masks.data());

      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t qg = q0 + g * kScreenLanes;
        const std::size_t live = std::min(kScreenLanes, q1 - qg);
        const std::uint32_t valid = (std::uint32_t{1} << live) - 1;
        std::uint16_t* mask = masks.data() + g * count;
        std::uint32_t any = 0;
        for (std::size_t r = 0; r < count; ++r) any |= mask[r];
        if ((any & valid) == 0) continue;
        // Some pair passed: the lanes past the last query and the rows left
        // out are cleared, and the passes counted.
        any = 0;
        std::size_t passed = 0;
        for (std::size_t r = 0; r < count; ++r) {
          std::uint32_t m = mask[r] & valid;
          if (any_skipped && skip[r]) m = 0;
          mask[r] = static_cast<std::uint16_t>(m);
          any |= m;
          passed += bits_set(m);
        }
        if (any == 0) continue;
        const double* qdata = queries_.data + qg * dim;
        if (4 * passed >= live * count) {
          // Many pass (the first rows, a large k): the whole block by the
          // cross kernel, every sum offered.
          if (euclidean)
            metrics::cross_sq_diff(qdata, dim, live, base, dim, count, dim, out.data());
          else
            metrics::cross_dot(qdata, dim, live, base, dim, count, dim, out.data());
          for (std::size_t l = 0; l < live; ++l) {
            IdTopK& keep = best[qg - q0 + l];
            const double* s = out.data() + l * count;
            for (std::size_t r = 0; r < count; ++r)
              if (!(any_skipped && skip[r])) take(keep, s[r], first + r);
            set_limit(qg + l);
          }
          continue;
        }
        for (std::uint32_t lanes = any; lanes != 0; lanes &= lanes - 1) {
          const std::size_t l = static_cast<std::size_t>(std::countr_zero(lanes));
          std::size_t m = 0;
          for (std::size_t r = 0; r < count; ++r)
            if ((mask[r] >> l) & 1) {
              picked[m] = base + r * dim;
              picked_row[m++] = static_cast<std::uint16_t>(r);
            }
          const double* q = qdata + l * dim;
          if (euclidean)
            metrics::batch_sq_diff(q, picked, m, dim, sums);
          else
            metrics::batch_dot(q, picked, m, dim, sums);
          IdTopK& keep = best[qg - q0 + l];
          for (std::size_t i = 0; i < m; ++i) take(keep, sums[i], first + picked_row[i]);
          set_limit(qg + l);
        }
      }
    }
    std::vector<std::vector<Candidate>> kept;
    kept.reserve(best.size());
    for (IdTopK& keep : best) kept.push_back(std::move(keep).take_sorted());
    return kept;
  }

 private:
  // Offers one exact sum of the row at `row`, as the plain scan does.
  void take(IdTopK& keep, double s, std::uint64_t row) const {
    if (rows_.metric == metrics::Metric::Euclidean)
      keep.offer_root(s, rows_.ids[row]);
    else
      keep.offer(-s, rows_.ids[row]);
  }

  const RowsView& rows_;
  const E* vectors_;
  const RowChoice& choice_;
  const ScreenQueries& queries_;
  std::size_t k_;
  metrics::kernels::ScreenFn screen_;
};

// The screened queries of `queries` (given by their positions), on up to
// `threads` threads.
template <class E>
ParallelEnd search_screened(const RowsView& rows, const E* vectors, RowChoice choice, const ScreenQueries& sq,
                            HitsOut out, const std::size_t* slots, std::size_t threads, StopFlag& stop) {
  const std::uint64_t positions = rows.rows;
  const Plan plan = plan_for(sq.count, positions, threads, out.k);
  const std::size_t query_groups = (sq.count + kScreenLanes - 1) / kScreenLanes;
  const std::size_t groups = std::min(plan.groups, query_groups);
  const ScreenTask<E> task(rows, vectors, choice, sq, out.k);
  std::vector<std::vector<Candidate>> parts(plan.chunks > 1 ? sq.count * plan.chunks : 0);
  const ParallelEnd end = parallel_for(groups * plan.chunks, threads, stop, [&](std::size_t t) {
    const std::size_t g = t / plan.chunks;
    const std::size_t c = t % plan.chunks;
    const std::size_t g0 = query_groups * g / groups;
    const std::size_t g1 = query_groups * (g + 1) / groups;
    const std::uint64_t p0 = positions * c / plan.chunks;
    const std::uint64_t p1 = positions * (c + 1) / plan.chunks;
    std::vector<std::vector<Candidate>> kept = task.run(g0, g1, p0, p1, stop);
    if (kept.empty() && g1 > g0) return;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::size_t query = g0 * kScreenLanes + i;
      if (plan.chunks == 1)
        write_hits(kept[i], out, slots[query]);
      else
        parts[query * plan.chunks + c] = std::move(kept[i]);
    }
  });
  if (end == ParallelEnd::Stopped || stop.load(std::memory_order_relaxed)) return ParallelEnd::Stopped;
  if (plan.chunks > 1) merge_parts(parts, sq.count, plan.chunks, out, slots);
  return ParallelEnd::Done;
}

// Every query: the screened scan for the queries it may take, the plain
// scan for the rest (and for everything it does not cover).
template <class E>
ParallelEnd search_all(const RowsView& rows, const E* vectors, RowChoice choice, Queries queries, HitsOut out,
                       std::size_t threads, StopFlag& stop) {
  const std::size_t dim = rows.dim;
  if (choice.use_list || !screen::screened(rows.metric, dim) || queries.count < kScreenFrom)
    return search_rows(rows, vectors, choice, queries, out, nullptr, threads, stop);
  std::vector<double> squares(queries.count);
  std::vector<std::size_t> screened, plain;
  for (std::size_t q = 0; q < queries.count; ++q) {
    squares[q] = metrics::sum_of_squares({queries.data + q * dim, dim});
    (screen::usable(squares[q]) ? screened : plain).push_back(q);
  }
  if (screened.size() < kScreenFrom) return search_rows(rows, vectors, choice, queries, out, nullptr, threads, stop);
  // Each side's queries one after another, as the kernels read them.
  auto gather = [&](const std::vector<std::size_t>& which, std::vector<double>& into) -> const double* {
    if (which.size() == queries.count) return queries.data;
    into.resize(which.size() * dim);
    for (std::size_t i = 0; i < which.size(); ++i)
      std::copy_n(queries.data + which[i] * dim, dim, into.data() + i * dim);
    return into.data();
  };
  std::vector<double> plain_data, screened_data;
  if (!plain.empty()) {
    const ParallelEnd end = search_rows(rows, vectors, choice, {gather(plain, plain_data), plain.size()}, out,
                                        plain.data(), threads, stop);
    if (end == ParallelEnd::Stopped) return end;
  }
  ScreenQueries sq{gather(screened, screened_data), screened.size(), {}, {}};
  const std::size_t query_groups = (sq.count + kScreenLanes - 1) / kScreenLanes;
  sq.transposed.assign(query_groups * dim * kScreenLanes, 0.0f);
  sq.squares.resize(sq.count);
  for (std::size_t i = 0; i < sq.count; ++i) {
    sq.squares[i] = squares[screened[i]];
    float* group = sq.transposed.data() + (i / kScreenLanes) * dim * kScreenLanes;
    for (std::size_t j = 0; j < dim; ++j)
      group[j * kScreenLanes + i % kScreenLanes] = static_cast<float>(sq.data[i * dim + j]);
  }
  return search_screened(rows, vectors, choice, sq, out, screened.data(), threads, stop);
}

}  // namespace

ParallelEnd exact_search(const RowsView& rows, RowChoice choice, Queries queries, HitsOut out,
                         std::size_t threads, StopFlag& stop) {
  if (rows.vectors == nullptr && rows.vectors32 != nullptr)
    return search_all(rows, rows.vectors32, choice, queries, out, threads, stop);
  return search_all(rows, rows.vectors, choice, queries, out, threads, stop);
}

}  // namespace kelpra::index
