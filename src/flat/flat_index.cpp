#include "flat/flat_index.hpp"

#include <vector>

namespace kelpra::index {

RowsView rows_view(const Store& store) noexcept {
  const VectorRows v = store.vector_rows();
  return {v.f64, store.dim(), store.metric(), store.roots(), store.ids(), store.rows(), v.f32};
}

ParallelEnd FlatIndex::search(Queries queries, HitsOut out, const filter::RowSet* matching,
                              std::size_t threads, StopFlag& stop) const {
  const RowsView view = rows_view(store_);
  RowChoice choice;
  std::vector<std::uint64_t> list;
  // The rows one after another, those left out scored and skipped, while at
  // least half of them are scanned; else the list of those that are.
  const std::uint64_t scanned = matching != nullptr ? matching->count : store_.live();
  const std::span<const std::uint64_t> bits = matching != nullptr ? std::span<const std::uint64_t>(matching->bits)
                                                                  : store_.live_bits();
  if (scanned * 2 < store_.rows()) {
    list = filter::rows_of(bits, scanned);
    choice.list = list;
    choice.use_list = true;
  } else if (scanned != store_.rows()) {
    choice.bits = bits;
  }
  return exact_search(view, choice, queries, out, threads, stop);
}

}  // namespace kelpra::index
