// The map from a user's 64-bit keys to the rows that hold them: open
// addressing with linear probing in one contiguous array of (key, row)
// slots, so that it can be written out and mapped back as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/slab.hpp"

namespace kelpra::io {
struct StoreCodec;  // io/store_file.hpp: writes and reads these arrays
}

namespace kelpra {

class IdMap {
 public:
  // The row of `key`, or nothing.
  std::optional<std::uint64_t> find(std::uint64_t key) const noexcept;
  bool contains(std::uint64_t key) const noexcept { return find(key).has_value(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

  // Reads the slots of a saved map in place (`keep` keeps them alive), for
  // find() only: `capacity` slots, a power of two of at least 16, as
  // (key, row) pairs, `size` keys mapped. Unchecked: find() stops after
  // `capacity` probes whatever they hold, and a row it returns is the
  // caller's to check.
  void borrow(const std::uint64_t* slots, std::size_t capacity, std::size_t size,
              std::shared_ptr<const void> keep) noexcept;
  bool borrowed() const noexcept { return slots_.borrowed(); }
  // The same slots, owned.
  IdMap owned_copy() const;
  // Whether the map holds exactly the live rows of `ids` (`live` of them,
  // live where their bit is set in `live_bits`), each under its id and
  // where a lookup finds it: one pass in slot order. A raised `stop`, read
  // every 65,536 slots, ends the pass early with false (the caller tells
  // that from a map that fails by reading its flag).
  bool holds_exactly(std::span<const std::uint64_t> ids, std::span<const std::uint64_t> live_bits,
                     std::uint64_t live, const std::atomic<bool>* stop = nullptr) const;

  // Makes room for `extra` more keys, so that as many inserts that follow
  // allocate nothing and cannot fail. May throw std::bad_alloc, leaving the
  // map as it was.
  void reserve_more(std::size_t extra);
  // The writes below are for owned maps (not borrowed ones).
  // Maps key to row, replacing its row if it is already mapped. Allocates
  // only when no room was reserved.
  void put(std::uint64_t key, std::uint64_t row);
  // Removes key; false when it was not mapped. Never allocates.
  bool erase(std::uint64_t key) noexcept;

 private:
  friend struct io::StoreCodec;
  struct Slot {
    std::uint64_t key;
    std::uint64_t row;  ///< kEmpty for a free slot
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t home(std::uint64_t key) const noexcept;
  void rehash(std::size_t capacity);

  Slab<Slot> slots_;         ///< a power of two in size, at most 3/4 full; empty until the first put
  std::size_t size_ = 0;     ///< keys mapped
};

}  // namespace kelpra
