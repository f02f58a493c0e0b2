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
  std::size_t i = home(key);
  // At most every slot once: a table with no free slot (only a borrowed
  // one can be that) ends the probe too.
  for (std::size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.row == kEmpty) return std::nullopt;
    if (s.key == key) return s.row;
  }
  return std::nullopt;
}

void IdMap::borrow(const std::uint64_t* slots, std::size_t capacity, std::size_t size,
                   std::shared_ptr<const void> keep) noexcept {
  slots_.borrow(reinterpret_cast<const Slot*>(slots), capacity, std::move(keep));
  size_ = size;
}

IdMap IdMap::owned_copy() const {
  IdMap copy;
  copy.slots_ = Slab<Slot>(std::vector<Slot>(slots_.begin(), slots_.end()));
  copy.size_ = size_;
  return copy;
}

bool IdMap::holds_exactly(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> live_bits,
                          std::uint64_t live, const std::atomic<bool>* stop) const {
  const std::uint64_t cap = slots_.size(), n = ids.size();
  if (live == 0 || cap < 16 || !std::has_single_bit(cap) || live * 4 > cap * 3 || live_bits.size() < (n + 63) / 64)
    return false;
  auto is_live = [](std::span<const std::uint64_t> bits, std::uint64_t r) { return (bits[r / 64] >> (r % 64) & 1) != 0; };
  const std::uint64_t mask = cap - 1;
  std::uint64_t empty = 0;
  while (empty < cap && slots_[empty].row != kEmpty) ++empty;
  if (empty == cap) return false;
  std::vector<std::uint64_t> seen((n + 63) / 64, 0);
  std::uint64_t found = 0, run = empty + 1;
  // Slots in cyclic order from a free one: a lookup finds a slot when the
  // slot's home lies in the run of taken slots the slot belongs to.
  for (std::uint64_t u = empty + 1; u <= empty + cap; ++u) {
    if ((u & 0xffff) == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const Slot& slot = slots_[u & mask];
    if (slot.row == kEmpty) {
      run = u + 1;
      continue;
    }
    const std::uint64_t r = slot.row;
    if (r >= n || !is_live(live_bits, r) || ids[r] != slot.key || is_live(seen, r)) return false;
    seen[r / 64] |= std::uint64_t{1} << (r % 64);
    ++found;
    if (((u - home(slot.key)) & mask) > u - run) return false;
  }
  return found == live;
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
  Slab<Slot> old(capacity, Slot{0, kEmpty});
  std::swap(old, slots_);
  std::vector<Slot>& slots = slots_.owned();
  const std::size_t mask = slots.size() - 1;
  for (const Slot& s : old) {
    if (s.row == kEmpty) continue;
    std::size_t i = home(s.key);
    while (slots[i].row != kEmpty) i = (i + 1) & mask;
    slots[i] = s;
  }
}

void IdMap::put(std::uint64_t key, std::uint64_t row) {
  reserve_more(1);
  std::vector<Slot>& slots = slots_.owned();
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Slot& s = slots[i];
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
  std::vector<Slot>& slots = slots_.owned();
  const std::size_t mask = slots.size() - 1;
  std::size_t i = home(key);
  for (;; i = (i + 1) & mask) {
    if (slots[i].row == kEmpty) return false;
    if (slots[i].key == key) break;
  }
  // Backward-shift deletion: every later slot of the probe run whose home
  // does not lie cyclically in (i, j] moves into the hole, so no tombstone
  // is needed and lookups stop at the first free slot as before.
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (slots[j].row == kEmpty) break;
    const std::size_t h = home(slots[j].key);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i].row = kEmpty;
  --size_;
  return true;
}

}  // namespace kelpra
