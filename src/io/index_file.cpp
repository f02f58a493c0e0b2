#include "io/index_file.hpp"

#include <utility>

namespace kelpra::io {

FileResult<Ok> encode_flat(const index::FlatIndex& index, Encoded& out) noexcept {
  try {
    out.contents.entries.push_back({"kind", std::string("flat")});
    out.contents.entries.push_back({"dtype", std::string("float64")});
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
  return StoreCodec::encode(index.store(), out);
}

FileResult<OpenedIndex> OpenedIndex::checked(OpenedIndex opened, std::string_view kind) noexcept {
  const Header& h = opened.arrays().header();
  auto found = h.string("kind");
  if (!found) return found.error();
  if (found.value() != kind) return FileFailure(FileError::WrongKind, found.value());
  auto dtype = h.string("dtype");
  if (!dtype) return dtype.error();
  if (dtype.value() != "float64") return FileFailure(FileError::BadContents, "dtype");
  return opened;
}

FileResult<OpenedIndex> OpenedIndex::open(const std::string& path, bool map, std::string_view kind) noexcept {
  OpenedIndex o;
  if (map) {
    // The header only: the arrays an index copies are checked as they are
    // copied, and the ones it reads in place are not read at all.
    auto m = Mapping::open(path, Mapping::Verify::Header);
    if (!m) return m.error();
    o.mapping_ = std::move(m).value();
  } else {
    auto r = Reader::open(path);
    if (!r) return r.error();
    o.reader_.emplace(std::move(r).value());
  }
  return checked(std::move(o), kind);
}

FileResult<OpenedIndex> OpenedIndex::from_bytes(std::span<const std::byte> bytes, std::string_view kind) noexcept {
  auto r = Reader::from_bytes(bytes);
  if (!r) return r.error();
  OpenedIndex o;
  o.reader_.emplace(std::move(r).value());
  return checked(std::move(o), kind);
}

FileResult<Ok> decode_flat(const OpenedIndex& file, index::FlatIndex& out) noexcept {
  auto store = StoreCodec::decode(file.arrays());
  if (!store) return store.error();
  out.store() = std::move(store).value();
  return Ok{};
}

}  // namespace kelpra::io
