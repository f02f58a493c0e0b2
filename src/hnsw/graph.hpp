// A bounded HNSW graph over float64 rows: the graph of kelpra_index.
//
// Unlike the graph of hnsw.hpp, whose neighbour lists grow without bound, a
// node here keeps at most m neighbours on each layer above 0 and 2m on layer
// 0, chosen by the neighbour-selection heuristic of the HNSW literature
// (Malkov & Yashunin, Algorithm 4): a candidate joins a list only when it is
// closer to the list's node than to every neighbour already chosen. A full
// list that gains a back-link is pruned by the same rule.
//
// Storage is a few contiguous arrays (vectors, levels, norms, layer-0 slots,
// upper-layer slots, tombstones), each described where it is declared, so
// that a file can hold them as they are.
//
// The vectors are the graph's own (add() copies them in) or another's that
// it reads in place (attach() and link(): kelpra_index's Store, which keeps
// each vector once for the store and the graph alike, as float64 or float32
// rows). Over float32 rows every distance is the float64 sum of the widened
// floats (the float32 overloads of metrics.hpp); a stored row compared as a probe is widened into
// the thread's scratch first. Rows are numbered in insertion
// order from 0; removal only marks a row, which searches then walk through
// and never return.
//
// Distances: "euclidean" compares squared sums (the square root is taken
// for the reported distance only, the same bits as the sequential sum's
// root), "cosine" 1 - cos with cos computed as metrics::cosine_similarity
// computes it, from norms stored per row, and "inner_product" -dot. Every
// sum is one of the batched kernels of metrics.hpp, each row's bits those
// of the sequential loop.
//
// Every operation returns its error as a value and never throws. add()
// reserves all it needs before it changes anything, so an allocation that
// fails leaves the graph as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/slab.hpp"
#include "hnsw/random.hpp"

namespace kelpra::io {
struct GraphCodec;  // io/graph_file.hpp: writes and reads these arrays
}

namespace kelpra::graph {

enum class GraphError : std::uint8_t {
  InvalidDimension,  ///< dim is 0, or dim * rows overflows
  InvalidM,          ///< m below 2 or above max_m
  InvalidEF,         ///< ef_construction or ef of 0
  InvalidK,          ///< k of 0
  TooManyRows,       ///< more than max_rows rows
  OutOfMemory,       ///< an allocation failed; nothing was changed
  InvalidRow,        ///< a row number not below size()
  Stopped,           ///< a search saw its stop flag raised and ended early
};

constexpr std::string_view name(GraphError e) noexcept {
  switch (e) {
    case GraphError::InvalidDimension: return "InvalidDimension";
    case GraphError::InvalidM: return "InvalidM";
    case GraphError::InvalidEF: return "InvalidEF";
    case GraphError::InvalidK: return "InvalidK";
    case GraphError::TooManyRows: return "TooManyRows";
    case GraphError::OutOfMemory: return "OutOfMemory";
    case GraphError::InvalidRow: return "InvalidRow";
    case GraphError::Stopped: return "Stopped";
  }
  return "Unknown";
}

enum class GraphMetric : std::uint8_t { Euclidean, Cosine, InnerProduct };

struct GraphParams {
  std::uint64_t dim = 0;
  std::uint64_t m = 16;                 ///< neighbours per node above layer 0; 2m on layer 0
  std::uint64_t ef_construction = 200;  ///< the result bound of an insertion's layer searches
  std::uint64_t seed = 0;               ///< seeds the generator the levels are drawn from
  GraphMetric metric = GraphMetric::Euclidean;
};

using Row = std::uint32_t;
inline constexpr Row kNoRow = 0xFFFFFFFFu;

struct GraphHit {
  double distance;  ///< the metric's distance (euclidean: the root of the sum)
  Row row;
};

// The rows a search may return: row r when bit r % 64 of words[r / 64] is
// set. Rows at or beyond `rows` are never in the set.
struct RowSet {
  const std::uint64_t* words = nullptr;
  std::uint64_t rows = 0;
  bool contains(Row r) const noexcept { return r < rows && ((words[r >> 6] >> (r & 63)) & 1); }
};

// The rows a graph reads: exactly one of f64 and f32 set once there are rows,
// row r at + r * dim; under cosine, roots[r] the sqrt of its sum of squares.
struct Rows {
  const double* f64 = nullptr;
  const float* f32 = nullptr;
  const double* roots = nullptr;
};

struct Scratch;  ///< a thread's working memory (graph_scratch.hpp)
class Graph;

// Working memory borrowed from a graph's pool and kept across the searches
// one thread makes (Graph::search given it): a thread answering many queries
// then takes and returns the pool's memory once, and keeps its visited marks
// and heaps in its own cache. Used by one thread at a time; returned to the
// pool when destroyed, which must happen before the graph is.
class SearchScratch {
 public:
  explicit SearchScratch(const Graph& g) noexcept;
  ~SearchScratch();
  SearchScratch(const SearchScratch&) = delete;
  SearchScratch& operator=(const SearchScratch&) = delete;

 private:
  friend class Graph;
  const Graph& g_;
  std::unique_ptr<Scratch> s_;
};

class Graph {
 public:
  static constexpr std::uint64_t max_m = 2048;
  static constexpr std::uint64_t max_rows = 0xFFFFFFFEull;  ///< kNoRow stays free
  static constexpr std::uint32_t max_level = 30;           ///< levels drawn above it are cut to it

  // The checks create() makes, in order: InvalidDimension, InvalidM, InvalidEF.
  static Result<std::unique_ptr<Graph>, GraphError> create(const GraphParams& params) noexcept;
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const GraphParams& params() const noexcept { return params_; }
  std::uint64_t size() const noexcept { return levels_.size(); }  ///< rows stored, removed ones included
  std::uint64_t removed_count() const noexcept { return removed_; }
  // Row r's vector, of float64 rows.
  std::span<const double> vector(Row r) const noexcept {
    return {rows_.f64 + std::size_t{r} * params_.dim, params_.dim};
  }
  const Rows& rows() const noexcept { return rows_; }
  // The rows are another's (attach()), not the graph's own.
  bool attached() const noexcept { return attached_; }
  std::uint32_t level(Row r) const noexcept { return levels_[r]; }
  bool removed(Row r) const noexcept { return (tombstones_[r >> 6] >> (r & 63)) & 1; }
  Row entry() const noexcept { return entry_; }            ///< kNoRow while empty
  std::uint32_t top_level() const noexcept { return top_; }  ///< the entry's level
  // Row r's neighbours on `layer` (at most level(r)). Not to be read while
  // an add() runs.
  std::span<const Row> neighbors(Row r, std::uint32_t layer) const noexcept;
  // The most neighbours a node keeps on `layer`.
  std::uint64_t capacity(std::uint32_t layer) const noexcept {
    return layer == 0 ? 2 * params_.m : params_.m;
  }

  // Appends `count` rows (row-major, dim values each) and links them,
  // `threads` at a time (0 is taken as 1). Rows are taken in order; a
  // thread that sees `stop` set takes no further row, so the rows linked are
  // always the first ones of the batch: their number is returned, and the
  // rest are not stored. With one thread the graph depends only on the
  // seed and the rows in their order.
  Result<std::uint64_t, GraphError> add(const double* vectors, std::uint64_t count,
                                        unsigned threads = 1,
                                        const std::atomic<bool>* stop = nullptr) noexcept;

  // Reads the rows from `rows` from now on, in place of its own (which it
  // then has none of): the first size() rows there must be the ones it
  // holds. Called again whenever they move.
  void attach(const Rows& rows) noexcept;
  // add() for attached rows: links rows size() .. size() + count - 1 of the
  // attached rows, which must be there already.
  Result<std::uint64_t, GraphError> link(std::uint64_t count, unsigned threads = 1,
                                         const std::atomic<bool>* stop = nullptr) noexcept;

  // Marks row r removed: still walked through, never returned.
  Result<Ok, GraphError> remove(Row r) noexcept;

  // The up to k nearest rows to `query` (dim values) that are not removed
  // and, with `allowed`, in that set, nearest first (ties by row); returns
  // how many were written to out (which holds k). The layer-0 search keeps
  // max(ef, k) results. Safe to call from many threads at once, not beside
  // add() or remove(). With `scratch` (this graph's, this thread's), its
  // memory is used; without, memory is borrowed for this search alone. With
  // `stop`, the layer-0 search reads the flag every few dozen expansions and
  // answers Stopped soon after it is raised, so that one search at a huge ef
  // never keeps a caller's Ctrl-C waiting.
  Result<std::size_t, GraphError> search(const double* query, std::size_t k, std::size_t ef,
                                         const RowSet* allowed, GraphHit* out,
                                         SearchScratch* scratch = nullptr,
                                         const std::atomic<bool>* stop = nullptr) const noexcept;

  // The metric's distance between `query` and row r, computed exactly.
  double distance(const double* query, Row r) const noexcept;

  // Distances computed by insertions and searches so far, for benchmarks.
  std::uint64_t distance_count() const noexcept { return distances_.load(std::memory_order_relaxed); }

  // Bytes of the arrays the graph keeps (their contents, not spare capacity).
  std::uint64_t storage_bytes() const noexcept;

 private:
  explicit Graph(const GraphParams& params);
  // add() and link(): `vectors` null for attached rows.
  Result<std::uint64_t, GraphError> grow(const double* vectors, std::uint64_t count, unsigned threads,
                                         const std::atomic<bool>* stop) noexcept;
  void own_rows() noexcept {
    if (!attached_) rows_ = {vectors_.data(), nullptr, roots_.data()};
  }

  friend struct Builder;
  friend struct Compactor;  // graph_compact.cpp
  friend struct io::GraphCodec;
  friend struct Walker;
  friend class SearchScratch;

  GraphParams params_;
  std::size_t slots0_;  ///< per row on layer 0: 1 count + 2m neighbours
  std::size_t slots_;   ///< per row and upper layer: 1 count + m neighbours

  // The arrays may be read in place from a mapped file (Slab): add() and
  // remove() copy those they write first (their reserve() does). A graph
  // read from a file has attached rows, never vectors of its own.
  std::vector<double> vectors_;          ///< own rows only: size n * dim, row r at [r * dim, (r + 1) * dim)
  Slab<std::uint8_t> levels_;            ///< size n: each row's top layer
  std::vector<double> roots_;            ///< own rows only: size n under cosine (else empty), sqrt of the row's sum of squares
  Rows rows_;                            ///< what walks read: the arrays above, or the attached rows
  bool attached_ = false;
  Slab<Row> links0_;                     ///< size n * slots0_: row r's count, then its layer-0 neighbours
  Slab<std::uint64_t> upper_at_;         ///< size n: where row r's layers 1 .. level(r) start in upper_
  Slab<Row> upper_;                      ///< per row of level L > 0, L blocks of slots_ (count, then neighbours)
  Slab<std::uint64_t> tombstones_;       ///< size ceil(n / 64): bit r set when row r is removed
  std::uint64_t removed_ = 0;            ///< rows marked removed
  Row entry_ = kNoRow;                   ///< the row every search starts from, of level top_
  std::uint32_t top_ = 0;
  Rng rng_;                              ///< draws the level of each new row

  // Working memory for searches, handed to one caller at a time.
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Scratch>> pool_;
  mutable std::atomic<std::uint64_t> distances_{0};  ///< distance_count()
};

}  // namespace kelpra::graph
