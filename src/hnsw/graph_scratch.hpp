// The working memory of one thread's insertions or searches in a bounded
// graph (graph.hpp), sized before the work starts and reused from row to row
// and query to query, so that the loops allocate nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "hnsw/graph.hpp"

namespace kelpra::graph {

// A row with its key: the metric's comparison value (euclidean: the squared
// sum; a NaN key is stored as +inf, so that keys are totally ordered). They
// compare in the pair order (common/pair_order.hpp), key then row, which
// without NaNs is the plain comparison written here.
struct Keyed {
  double key;
  Row row;
  friend bool operator<(const Keyed& a, const Keyed& b) noexcept {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
  }
  friend bool operator>(const Keyed& a, const Keyed& b) noexcept { return b < a; }
};

// Bytes of a cache line: the unit two threads' writes must not share.
inline constexpr std::size_t kCacheLine = 64;

// Gives every buffer whole cache lines of its own. The scratches of one add()
// are all made by one thread, so their small buffers would otherwise lie side
// by side in the heap, and the threads writing them would take the shared
// lines from each other at every write (false sharing).
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > (std::size_t(-1) - kCacheLine) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = (n * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kCacheLine}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kCacheLine}); }
  friend bool operator==(const LineAllocator&, const LineAllocator&) noexcept { return true; }
};
template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

// Candidates of the neighbour selection scored per kernel call. A sum is a
// chain of dim dependent additions, so a call costs about as long for one row
// as for the sixteen of a block (two vectors of eight lanes on AVX-512, four
// of four on AVX2, their chains interleaved).
inline constexpr std::size_t kSelectStep = 16;
// Rows of a full list's pool that are not a choice of the heuristic already
// up to which a prune compares only those with the rest (graph_build.cpp).
inline constexpr std::size_t kPruneNew = 4;

// Aligned to a cache line, for the same reason as its buffers.
struct alignas(kCacheLine) Scratch {
  // One byte per row, so that the marks of a million rows fit in a core's
  // own cache; cleared once every 255 searches.
  LineVector<std::uint8_t> visited;    ///< per row: the epoch of the search that last visited it
  std::uint8_t epoch = 0;              ///< the running search's epoch
  LineVector<Keyed> candidates;        ///< min-heap: the rows still to expand
  LineVector<Keyed> results;           ///< max-heap: the best admissible rows found
  // Written by index up to the count their user keeps (sized by prepare()):
  LineVector<Row> ids;                 ///< the neighbours being scored
  LineVector<const double*> rows;      ///< their vectors (float64 rows)
  LineVector<const float*> rows32;     ///< their vectors (float32 rows)
  LineVector<double> widened[2];       ///< float32 rows widened to be compared as probes (dim each)
  LineVector<double> keys;             ///< their keys
  LineVector<float> rough32;           ///< their rough sums over float32 rows (float64 ones: in keys)
  LineVector<float> query32;           ///< a query's float32 copy (dim)
  LineVector<Row> copy;                ///< a neighbour list copied out under its lock
  LineVector<Keyed> pool;              ///< the candidates of a neighbour selection
  LineVector<Keyed> chosen;            ///< the neighbours it chose
  LineVector<double> cross;            ///< a prune's keys of its pool against its fresh rows
  LineVector<std::int8_t> fresh_at;    ///< per row of that pool: which fresh row it is, or -1
  LineVector<std::size_t> kept_at;     ///< where in that pool the rows it chose are
  LineVector<Keyed> linked;            ///< an inserted row's chosen neighbours, layer after layer, top first
  LineVector<std::size_t> linked_at;   ///< where each layer's part of `linked` ends
  std::size_t candidate_limit = 0;     ///< the candidates' capacity, kept by compacting
  std::uint64_t scored = 0;            ///< distances computed since the graph last counted them

  // Makes room for searches over n rows with result bound ef and neighbour
  // lists of up to `degree` entries; over float32 rows, dim is their width
  // (0 otherwise). May throw std::bad_alloc; a Scratch that has been
  // prepared once for larger values allocates nothing.
  void prepare(std::size_t n, std::size_t ef, std::size_t degree, std::size_t dim = 0) {
    for (auto& w : widened)
      if (w.size() < dim) w.resize(dim);
    if (query32.size() < dim) query32.resize(dim);
    if (visited.size() < n) visited.resize(n, 0);
    const std::size_t list = degree + 1;
    candidate_limit = std::max(candidate_limit, 2 * ef + 2 * list);
    candidates.reserve(candidate_limit);
    results.reserve(ef + 1);
    // A neighbour list, or a block of the selection's candidates.
    const std::size_t scored = std::max<std::size_t>(list, kSelectStep);
    if (ids.size() < scored) {
      ids.resize(scored);
      rows.resize(scored);
      rows32.resize(scored);
      keys.resize(scored);
      rough32.resize(scored);
    }
    copy.reserve(list);
    pool.reserve(std::max(ef, list));
    chosen.reserve(list);
    if (cross.size() < kPruneNew * list) cross.resize(kPruneNew * list);
    if (fresh_at.size() < list) fresh_at.resize(list);
    if (kept_at.size() < list) kept_at.resize(list);
    linked.reserve((Graph::max_level + 1) * list);
    linked_at.reserve(Graph::max_level + 1);
  }

  // Starts a search: no row is visited.
  void new_search() noexcept {
    if (++epoch == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      epoch = 1;
    }
  }
  // Marks r visited; whether it was not before.
  bool visit(Row r) noexcept {
    if (visited[r] == epoch) return false;
    visited[r] = epoch;
    return true;
  }
};

}  // namespace kelpra::graph
