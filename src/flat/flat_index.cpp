#include "flat/flat_index.hpp"

#include <vector>

namespace kelpra::index {

RowsView rows_view(const Store& store) noexcept {
  return {store.vectors(), store.dim(), store.metric(), store.roots(), store.ids(), store.rows()};
}

ParallelEnd FlatIndex::search(Queries queries, HitsOut out, const filter::RowSet* matching,
                              std::size_t threads, StopFlag& stop) const {
  const RowsView view = rows_view(store_);
  RowChoice choice;
  std::vector<std::uint64_t> list;
  if (matching == nullptr) {
    // Without deletions every row is live, and no bit need be read.
    if (store_.has_deleted()) choice.bits = store_.live_bits();
  } else if (matching->count * 16 < store_.rows()) {
    // Few rows: their list, so that the scan skips no one row at a time.
    list = matching->rows();
    choice.list = list;
    choice.use_list = true;
  } else {
    choice.bits = matching->bits;
  }
  return exact_search(view, choice, queries, out, threads, stop);
}

}  // namespace kelpra::index
