// An index's rows (index::Store: vectors, ids, deletions, metadata) as the
// key/values and arrays of an index file, and back. The indexes add their
// own (the graph's levels and links) beside these.
//
// Reading checks every size and every value that could send a later read
// out of bounds (a string code past its table, a live bit past the last
// row, an id twice among the live rows), so that a file whose checksums pass
// but whose contents disagree is refused as BadContents, never loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/slab.hpp"
#include "flat/store.hpp"
#include "io/container.hpp"

namespace kelpra::io {

// Contents to write, with the buffers the arrays that are not the store's
// own (the metadata's string tables) are built in; the spans point into the
// store, which must not change until the contents are written.
struct Encoded {
  Contents contents;
  std::deque<std::vector<std::byte>> owned;

  // Adds an array of bytes built here.
  void add_owned(std::string name, ElemType type, std::vector<std::byte> bytes);
};

// Where an index's arrays come from: a reader (each one copied into memory
// and checked), or a mapping (the bulk ones served in place, the rest copied
// and checked).
class ArraysIn {
 public:
  // The checks of what is read end as Stopped once `stop` is raised (read
  // between blocks of rows).
  explicit ArraysIn(const Reader& reader, const std::atomic<bool>* stop = nullptr) noexcept
      : reader_(&reader), stop_(stop) {}
  explicit ArraysIn(std::shared_ptr<const Mapping> mapping, const std::atomic<bool>* stop = nullptr) noexcept
      : mapping_(std::move(mapping)), stop_(stop) {}

  const Header& header() const noexcept { return reader_ ? reader_->header() : mapping_->header(); }
  const std::shared_ptr<const Mapping>& mapping() const noexcept { return mapping_; }
  const Reader* reader() const noexcept { return reader_; }
  const std::atomic<bool>* stop() const noexcept { return stop_; }
  bool stopped() const noexcept { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // The array `name`, which must hold `count` elements of T (BadContents
  // otherwise), copied into `out` after its checksum is checked.
  template <class T, class A>
  FileResult<Ok> copy(std::string_view name, std::uint64_t count, std::vector<T, A>& out) const noexcept {
    auto info = header().array(name, elem_type_of<T>());
    if (!info) return info.error();
    if (info.value()->count() != count) return FileFailure(FileError::BadContents, name);
    try {
      out.resize(count);
    } catch (...) {
      return FileFailure(FileError::OutOfMemory);
    }
    if (reader_) return reader_->read(name, std::span<T>(out));
    if (auto r = mapping_->verify(name); !r) return r;
    auto in = mapping_->array<T>(name);
    std::copy(in.value().begin(), in.value().end(), out.begin());
    return Ok{};
  }
  // The array `name` (of `count` elements of T) into `out`: read in place
  // from a mapping, unchecked (the callers check what a walk or a lookup
  // follows), else copied and checked as copy() does.
  template <class T, class A>
  FileResult<Ok> place(std::string_view name, std::uint64_t count, Slab<T, A>& out) const noexcept {
    if (!mapping_) return copy(name, count, out.owned());
    auto info = header().array(name, elem_type_of<T>());
    if (!info) return info.error();
    if (info.value()->count() != count) return FileFailure(FileError::BadContents, name);
    out.borrow(mapping_->array<T>(name).value().data(), count, mapping_);
    return Ok{};
  }

 private:
  const Reader* reader_ = nullptr;
  std::shared_ptr<const Mapping> mapping_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Rows a check goes through between two readings of the stop flag.
inline constexpr std::uint64_t kStopRows = 65536;

inline FileFailure stopped_failure() noexcept { return FileFailure(FileError::Stopped); }

struct StoreCodec {
  // The store's keys and arrays, added to `out`.
  static FileResult<Ok> encode(const index::Store& store, Encoded& out) noexcept;
  // The store a file holds, checked. From a mapping, the vectors stay in it
  // (unchecked: see docs/format.md) and the store keeps the mapping alive.
  static FileResult<index::Store> decode(const ArraysIn& in) noexcept;

 private:
  static FileResult<index::Store> decode_store(const ArraysIn& in);
  static FileResult<bool> adopt_id_map(const ArraysIn& in, index::Store& s, std::uint64_t live);
  static FileResult<meta::Column> decode_column(const ArraysIn& in, std::size_t j, std::uint64_t rows);
};

}  // namespace kelpra::io
