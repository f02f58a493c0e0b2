// The exhaustive index with ids, metadata and deletion: a Store whose every
// search scans exactly the live rows, or the rows a filter matches.
#pragma once

#include <cstddef>

#include "common/parallel.hpp"
#include "filter/row_set.hpp"
#include "flat/exact_scan.hpp"
#include "flat/store.hpp"

namespace kelpra::index {

class FlatIndex {
 public:
  FlatIndex(std::uint64_t dim, metrics::Metric metric, Dtype dtype = Dtype::Float64) : store_(dim, metric, dtype) {}

  Store& store() noexcept { return store_; }
  const Store& store() const noexcept { return store_; }

  // The k nearest live rows of each query (or, with `matching`, of the rows
  // it holds), exactly: see exact_scan.hpp.
  ParallelEnd search(Queries queries, HitsOut out, const filter::RowSet* matching,
                     std::size_t threads, StopFlag& stop) const;

 private:
  Store store_;
};

// The view of a store that the exact scan reads.
RowsView rows_view(const Store& store) noexcept;

}  // namespace kelpra::index
