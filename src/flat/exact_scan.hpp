// Exact k-nearest search of a batch of queries over stored rows: the whole
// index (live rows), or a given list of rows (the rows a filter matches).
//
// Distances, smallest first under every metric:
//   euclidean      sqrt(sum of squared differences)
//   cosine         1 - dot / (sqrt(|q|^2) * sqrt(|x|^2))
//   inner_product  -dot
// Each sum is the sequential one of metrics.hpp, computed by the batched
// kernels (cross, rows, block), so every distance has the bits of the plain
// function's value after the transform. Under euclidean and inner product,
// a scan of all rows first tests each (query, row) pair of a block with a
// float32 screen (flat/screen_bound.hpp) and computes the exact sum only for
// the pairs that may enter the query's kept set; a skipped pair's exact sum
// is provably one the kept set would reject, so the hits are the same. Over float32 rows each float
// is widened exactly to double and the sum is the same float64 one (the
// float32 overloads of metrics.hpp). Hits are ordered by the pair
// order (distance ascending, -0.0 equal to 0.0, NaN last) and then by
// ascending id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/parallel.hpp"
#include "metrics/metrics.hpp"

namespace kelpra::index {

// The stored rows as the scan reads them: rows of float64 at `vectors`, or
// of float32 at `vectors32` (then vectors is nullptr). A float32 row is scored
// as its values widened exactly to float64 (metrics.hpp).
struct RowsView {
  const double* vectors;        ///< float64 rows: row r at vectors + r * dim (else null)
  std::size_t dim;
  metrics::Metric metric;
  const double* roots;          ///< Cosine: sqrt of each row's sum of squares
  const std::uint64_t* ids;     ///< the id reported for each row
  std::uint64_t rows;           ///< rows in the arrays
  const float* vectors32 = nullptr;  ///< float32 rows (vectors null): row r at vectors32 + r * dim
};

// Which rows are scanned: every row whose bit is set in `bits` (one bit per
// row; empty: every row), or exactly the rows of `list` (ascending or not).
struct RowChoice {
  std::span<const std::uint64_t> bits;
  std::span<const std::uint64_t> list;
  bool use_list = false;
};

struct Queries {
  const double* data;  ///< query i at data + i * dim
  std::size_t count;
};

// k hits per query: ids[i * k + j] and distances[i * k + j], padded with
// id -1 and distance +inf when fewer than k rows are scanned.
struct HitsOut {
  std::int64_t* ids;
  double* distances;
  std::size_t k;
};

// Fills `out` for every query, on up to `threads` threads; Stopped (out then
// partly written) when the stop flag is raised first. Throws only
// std::bad_alloc, from the scratch memory of the scan.
ParallelEnd exact_search(const RowsView& rows, RowChoice choice, Queries queries, HitsOut out,
                         std::size_t threads, StopFlag& stop);

// Distances per call below which a search is not worth a thread of its own:
// the caller runs it where it is.
inline constexpr double kQuickWork = 1 << 21;
// The number of multiply-adds a search does: a measure of its cost.
double search_work(std::size_t queries, std::uint64_t rows, std::size_t dim) noexcept;

}  // namespace kelpra::index
