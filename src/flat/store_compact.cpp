// Store compaction: a new store of the live rows only. The store read is
// never changed, so a compaction that fails or is stopped leaves it whole;
// the caller swaps the copy in.
#include <algorithm>
#include <new>

#include "filter/row_set.hpp"
#include "flat/store.hpp"

namespace kelpra::index {
namespace {

// Rows copied between two readings of the stop flag.
constexpr std::size_t kCopyRows = 4096;

}  // namespace

Result<Store, CompactError> Store::compacted(std::size_t threads, StopFlag& stop) const noexcept {
  try {
    Store out(dim_, metric_, dtype_);
    const std::uint64_t n = live();
    const std::vector<std::uint64_t> kept = filter::rows_of(live_bits_, n);
    if (dtype_ == Dtype::Float32)
      out.vectors32_.owned().resize(n * dim_);
    else
      out.vectors_.owned().resize(n * dim_);
    if (metric_ == metrics::Metric::Cosine) out.roots_.owned().resize(n);
    out.ids_.owned().resize(n);
    out.live_bits_.owned().assign((n + 63) / 64, ~std::uint64_t{0});
    if (n % 64 != 0) out.live_bits_.owned().back() = (std::uint64_t{1} << (n % 64)) - 1;
    out.map_.reserve_more(n);
    out.columns_ = metadata().compacted(kept);  // counted first when read from a file
    out.next_id_ = next_id_;

    const double* from = vectors();
    const float* from32 = vectors32();
    const std::size_t d = dim_;
    const ParallelEnd end = parallel_for((n + kCopyRows - 1) / kCopyRows, threads, stop, [&](std::size_t b) {
      const std::size_t last = std::min<std::size_t>(n, (b + 1) * kCopyRows);
      for (std::size_t r = b * kCopyRows; r < last; ++r) {
        if (dtype_ == Dtype::Float32)
          std::copy(from32 + kept[r] * d, from32 + (kept[r] + 1) * d,
                    out.vectors32_.owned().begin() + static_cast<std::ptrdiff_t>(r * d));
        else
          std::copy(from + kept[r] * d, from + (kept[r] + 1) * d, out.vectors_.owned().begin() + static_cast<std::ptrdiff_t>(r * d));
        if (metric_ == metrics::Metric::Cosine) out.roots_.owned()[r] = roots_[kept[r]];
        out.ids_.owned()[r] = ids_[kept[r]];
      }
    });
    if (end == ParallelEnd::Stopped) return CompactError::Stopped;
    for (std::uint64_t r = 0; r < n; ++r) out.map_.put(out.ids_.owned()[r], r);
    return out;
  } catch (const std::bad_alloc&) {
    return CompactError::OutOfMemory;
  }
}

}  // namespace kelpra::index
