// Compaction of the metadata columns: the entries of the live rows only, and
// only the values those rows hold, so that the values of removed rows (a
// string table, the counts of values no row holds any more) do not pile up.
#include <limits>

#include "metadata/columns.hpp"

namespace kelpra::meta {

Column Column::compacted(std::span<const std::uint64_t> kept) const {
  Column out(type_, 0);
  out.present_.reserve(kept.size());
  out.keys_.reserve(kept.size());
  if (type_ != Type::Str) {
    for (const auto& [key, live] : live_of_)
      if (live != 0) out.live_of_.emplace(key, live);
    for (const std::uint64_t row : kept) {
      out.present_.push_back(present_[row]);
      out.keys_.push_back(keys_[row]);
    }
    return out;
  }
  // Strings are renumbered in the order of their old codes, those no live
  // row holds left out.
  constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> code(strs_.size(), kGone);
  std::size_t used = 0;
  for (std::uint64_t c = 0; c < strs_.size(); ++c) {
    const auto it = live_of_.find(c);
    if (it != live_of_.end() && it->second != 0) code[c] = used++;
  }
  out.strs_.reserve(used);
  out.code_of_.reserve(used);
  for (std::uint64_t c = 0; c < strs_.size(); ++c) {
    if (code[c] == kGone) continue;
    out.strs_.push_back(strs_[c]);
    out.code_of_.emplace(strs_[c], code[c]);
    out.live_of_.emplace(code[c], live_of_.find(c)->second);
  }
  for (const std::uint64_t row : kept) {
    const bool has = present_[row] != 0;
    out.present_.push_back(has);
    out.keys_.push_back(has ? code[keys_[row]] : 0);
  }
  return out;
}

Columns Columns::compacted(std::span<const std::uint64_t> kept) const {
  Columns out;
  out.names_ = names_;
  out.columns_.reserve(columns_.size());
  for (const Column& c : columns_) out.columns_.push_back(c.compacted(kept));
  return out;
}

}  // namespace kelpra::meta
