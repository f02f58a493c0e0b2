#include "common/id_map.hpp"

#include <bit>
#include <limits>
#include <new>

namespace kelpra {

std::size_t IdMap::home(std::uint64_t key) const noexcept {
  // Fibonacci hashing: consecutive keys, the usual case, spread evenly.
  const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> (64 - std::countr_zero(slots_.size())));
}

std::optional<std::uint64_t> IdMap::find(std::uint64_t key) const noexcept {
  if (size_ == 0) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.row == kEmpty) return std::nullopt;
    if (s.key == key) return s.row;
  }
}

void IdMap::reserve_more(std::size_t extra) {
  if (extra > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + extra;
  if (needed * 4 <= slots_.size() * 3) return;
  std::size_t capacity = slots_.empty() ? 16 : slots_.size();
  while (needed * 4 > capacity * 3) {
    if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(Slot)) throw std::bad_alloc();
    capacity *= 2;
  }
  rehash(capacity);
}

void IdMap::rehash(std::size_t capacity) {
  std::vector<Slot> old(capacity, Slot{0, kEmpty});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.row == kEmpty) continue;
    std::size_t i = home(s.key);
    while (slots_[i].row != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void IdMap::put(std::uint64_t key, std::uint64_t row) {
  reserve_more(1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.row == kEmpty) {
      s = {key, row};
      ++size_;
      return;
    }
    if (s.key == key) {
      s.row = row;
      return;
    }
  }
}

bool IdMap::erase(std::uint64_t key) noexcept {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].row == kEmpty) return false;
    if (slots_[i].key == key) break;
  }
  // Backward-shift deletion: every later slot of the probe run whose home
  // does not lie cyclically in (i, j] moves into the hole, so no tombstone
  // is needed and lookups stop at the first free slot as before.
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (slots_[j].row == kEmpty) break;
    const std::size_t h = home(slots_[j].key);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i].row = kEmpty;
  --size_;
  return true;
}

}  // namespace kelpra
