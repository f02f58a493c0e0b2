// The file of one index: a header of key/values (the index's kind, parameters
// and sizes) and a table of named arrays, then the arrays themselves, each at
// an aligned offset so that a mapping of the file hands them out in place.
// docs/format.md describes the bytes.
//
// Writing goes to a temporary file in the target's folder, which is synced
// and renamed over the target, and the folder synced: whatever fails, the old
// file stays as it was. Reading checks every size against the file's and
// every checksum, and refuses a file that fails any check with an error
// naming it; no byte read from a file is trusted before it is checked.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "io/file_ops.hpp"

namespace kelpra::io {

// 2: an HNSWIndex's graph reads the store's vectors (no graph.vectors,
// graph.roots, graph_rows or store_rows), and "dtype" may be "float32".
// FlatIndex files of version 1 are read as they are; HNSWIndex files of
// version 1 are refused (OlderVersion).
inline constexpr std::uint32_t kFormatVersion = 2;
// Arrays start at multiples of this many bytes unless the writer asks for
// more (a power of two up to kMaxAlignment).
inline constexpr std::uint32_t kDefaultAlignment = 64;
inline constexpr std::uint32_t kMaxAlignment = 1u << 16;
// The largest header a reader accepts: key/values and the array table only,
// never bulk data.
inline constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{16} << 20;

enum class FileError : std::uint8_t {
  // Writing
  CreateFailed,   ///< the temporary file could not be created (errno)
  WriteFailed,    ///< a write or the close after it failed (errno; ENOSPC: the disk is full)
  SyncFailed,     ///< fsync of the temporary file failed (errno)
  RenameFailed,   ///< the temporary file could not replace the target (errno)
  DirSyncFailed,  ///< the new file is in place but fsync of its folder failed (errno)
  // Reading
  OpenFailed,     ///< the file could not be opened or its size read (errno)
  ReadFailed,     ///< a read failed (errno)
  MapFailed,      ///< mmap failed (errno)
  Truncated,      ///< the file is shorter than its header says it is
  SizeMismatch,   ///< the file is longer than its header says it is
  BadMagic,       ///< not an index file: its first bytes are not the magic
  WrongByteOrder, ///< written on a machine of the other byte order
  NewerVersion,   ///< written by a newer format version (detail: that version)
  OlderVersion,   ///< an older format version whose layout of this kind is no longer read (detail: that version)
  HeaderCorrupt,  ///< the header fails its checksum
  BadHeader,      ///< the header passes its checksum but holds impossible sizes or offsets
  ArrayCorrupt,   ///< an array fails its checksum (subject: its name)
  MissingKey,     ///< a key the index needs is not in the header (subject: the key)
  MissingArray,   ///< an array the index needs is not in the file (subject: its name)
  WrongType,      ///< a key or array of another type or size than the index needs (subject)
  BadContents,    ///< the key/values and arrays pass their checksums but disagree (subject)
  WrongKind,      ///< the file holds another kind of index (subject: that kind)
  OutOfMemory,    ///< an allocation failed; nothing was changed
  Stopped,        ///< the caller's stop flag was raised while the arrays were checked; nothing was made
};

constexpr std::string_view name(FileError e) noexcept {
  switch (e) {
    case FileError::CreateFailed: return "CreateFailed";
    case FileError::WriteFailed: return "WriteFailed";
    case FileError::SyncFailed: return "SyncFailed";
    case FileError::RenameFailed: return "RenameFailed";
    case FileError::DirSyncFailed: return "DirSyncFailed";
    case FileError::OpenFailed: return "OpenFailed";
    case FileError::ReadFailed: return "ReadFailed";
    case FileError::MapFailed: return "MapFailed";
    case FileError::Truncated: return "Truncated";
    case FileError::SizeMismatch: return "SizeMismatch";
    case FileError::BadMagic: return "BadMagic";
    case FileError::WrongByteOrder: return "WrongByteOrder";
    case FileError::NewerVersion: return "NewerVersion";
    case FileError::OlderVersion: return "OlderVersion";
    case FileError::HeaderCorrupt: return "HeaderCorrupt";
    case FileError::BadHeader: return "BadHeader";
    case FileError::ArrayCorrupt: return "ArrayCorrupt";
    case FileError::MissingKey: return "MissingKey";
    case FileError::MissingArray: return "MissingArray";
    case FileError::WrongType: return "WrongType";
    case FileError::BadContents: return "BadContents";
    case FileError::WrongKind: return "WrongKind";
    case FileError::OutOfMemory: return "OutOfMemory";
    case FileError::Stopped: return "Stopped";
  }
  return "Unknown";
}

// An error, with what the binding needs to word it.
struct FileFailure {
  FileError error;
  int sys_errno = 0;                 ///< errno of the failed call, for the errors that come from one
  std::uint64_t detail = 0;          ///< NewerVersion: the file's version; BadHeader: the offending offset
  std::array<char, 48> subject{};    ///< the key or array concerned, NUL-terminated (cut if longer)

  FileFailure(FileError e, int err = 0) : error(e), sys_errno(err) {}
  FileFailure(FileError e, std::string_view what);
  std::string_view subject_view() const noexcept;
};

template <class T>
using FileResult = Result<T, FileFailure>;

// The value of a header key.
using Value = std::variant<std::uint64_t, std::int64_t, double, std::string>;

struct Entry {
  std::string key;  ///< at most 255 bytes
  Value value;
};

// The element types of arrays, each with its size; a reader asks for the
// type it expects and is refused another.
enum class ElemType : std::uint8_t { U8 = 1, U32 = 2, U64 = 3, I64 = 4, F32 = 5, F64 = 6 };

constexpr std::uint32_t elem_size(ElemType t) noexcept {
  switch (t) {
    case ElemType::U8: return 1;
    case ElemType::U32: case ElemType::F32: return 4;
    case ElemType::U64: case ElemType::I64: case ElemType::F64: return 8;
  }
  return 0;
}

template <class T>
constexpr ElemType elem_type_of() noexcept {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::byte>) return ElemType::U8;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ElemType::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ElemType::U64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ElemType::I64;
  else if constexpr (std::is_same_v<T, float>) return ElemType::F32;
  else {
    static_assert(std::is_same_v<T, double>, "no array element type for T");
    return ElemType::F64;
  }
}

// An array to write: its bytes may lie in several pieces, written one after
// another (for instance a vector array kept in blocks).
struct ArraySource {
  std::string name;  ///< at most 255 bytes, unique in the file
  ElemType type;
  std::vector<std::span<const std::byte>> pieces;

  template <class T>
  static ArraySource of(std::string name, std::span<const T> values) {
    return {std::move(name), elem_type_of<T>(), {std::as_bytes(values)}};
  }
};

struct Contents {
  std::vector<Entry> entries;
  std::vector<ArraySource> arrays;
  std::uint32_t alignment = kDefaultAlignment;
};

// Writes `contents` as the file `path`, safely (see the top of this file).
// InvalidArgument-like mistakes of the caller (names too long or repeated, a
// bad alignment) are refused as BadHeader before any file is created.
FileResult<Ok> save_file(const std::string& path, const Contents& contents, FileOps& ops = system_ops()) noexcept;

// The size of the file `contents` makes, and the same bytes written into
// `out` (whose size must be that): the pickled form of an index. A raised
// `stop`, read between pieces, ends the writing as WriteFailed (ECANCELED).
FileResult<std::uint64_t> encoded_size(const Contents& contents) noexcept;
FileResult<Ok> encode_into(const Contents& contents, std::span<std::byte> out,
                           const std::atomic<bool>* stop = nullptr) noexcept;
// The same bytes written into the pieces `out` one after another (whose
// sizes must add up to the file's): the pickled form in pieces.
FileResult<Ok> encode_into(const Contents& contents, std::span<const std::span<std::byte>> out,
                           const std::atomic<bool>* stop = nullptr) noexcept;

struct ArrayInfo {
  std::string name;
  ElemType type;
  std::uint64_t offset;  ///< from the start of the file, a multiple of the alignment
  std::uint64_t bytes;   ///< a multiple of the element size
  std::uint64_t checked_end;  ///< the end of the bytes its checksum covers: its own and the padding after them
  std::uint32_t crc;     ///< CRC-32C of [offset, checked_end)

  std::uint64_t count() const noexcept { return bytes / elem_size(type); }
};

// A header that passed every check: its checksums, every offset and size
// against the file's size, no two arrays overlapping, no key or name twice.
class Header {
 public:
  std::uint32_t version = 0;
  std::uint64_t file_bytes = 0;
  std::uint32_t alignment = 0;
  std::vector<Entry> entries;
  std::vector<ArrayInfo> arrays;

  const Value* find(std::string_view key) const noexcept;
  const ArrayInfo* array(std::string_view name) const noexcept;
  // The value of `key`, MissingKey if absent, WrongType if of another type.
  FileResult<std::uint64_t> u64(std::string_view key) const noexcept;
  FileResult<std::int64_t> i64(std::string_view key) const noexcept;
  FileResult<double> f64(std::string_view key) const noexcept;
  FileResult<std::string_view> string(std::string_view key) const noexcept;
  // The array `name`, MissingArray if absent, WrongType unless of `type`.
  FileResult<const ArrayInfo*> array(std::string_view name, ElemType type) const noexcept;
};

// Where a reader's bytes come from: a file read with pread, or bytes in memory.
class Source;

// Reads an index file (or its bytes) into memory the caller owns: the header
// on open, then each array on request, checked against its checksum as it is
// read.
class Reader {
 public:
  static FileResult<Reader> open(const std::string& path, FileOps& ops = system_ops()) noexcept;
  // The bytes must outlive the reader. A raised `stop`, read between
  // pieces, ends any read as ReadFailed (ECANCELED).
  static FileResult<Reader> from_bytes(std::span<const std::byte> bytes,
                                       const std::atomic<bool>* stop = nullptr) noexcept;
  // The bytes of a file in pieces, one after another (each must outlive
  // the reader).
  static FileResult<Reader> from_pieces(std::span<const std::span<const std::byte>> pieces,
                                        const std::atomic<bool>* stop = nullptr) noexcept;

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const Header& header() const noexcept { return header_; }
  // Reads the array `name` of element type T into `out`, whose length must
  // be the array's (WrongType otherwise), and checks its checksum.
  template <class T>
  FileResult<Ok> read(std::string_view name, std::span<T> out) const noexcept {
    return read_bytes(name, elem_type_of<T>(), std::as_writable_bytes(out));
  }
  // The same into the bytes `out` of objects of any layout, for an array of
  // element type `type`.
  FileResult<Ok> read_bytes(std::string_view name, ElemType type, std::span<std::byte> out) const noexcept;
  // Reads every array and checks its checksum, keeping none.
  FileResult<Ok> verify() const noexcept;
  // The array `name` as a new vector.
  template <class T>
  FileResult<std::vector<T>> read_vector(std::string_view name) const noexcept {
    auto info = header_.array(name, elem_type_of<T>());
    if (!info) return info.error();
    std::vector<T> out;
    try {
      out.resize(info.value()->count());
    } catch (...) {
      return FileFailure(FileError::OutOfMemory);
    }
    auto r = read(name, std::span<T>(out));
    if (!r) return r.error();
    return out;
  }

 private:
  Reader(std::unique_ptr<Source> source, Header header) noexcept;

  std::unique_ptr<Source> source_;
  Header header_;
};

// A file mapped read-only (shared: every process mapping it reads the same
// pages of the page cache). Opening checks the header always; the arrays'
// checksums on open (Verify::All: every byte of the file is read once), or
// only when verify() is called (Verify::Header: nothing but the header is
// read, so opening costs the same for any size of file). The mapping stays
// valid after the file is renamed over or removed; truncating the file in
// place while it is mapped makes a read of the lost pages fail (SIGBUS), as
// for any mapping, and the writer of this file never does that.
class Mapping {
 public:
  enum class Verify { All, Header };

  static FileResult<std::shared_ptr<const Mapping>> open(const std::string& path, Verify verify) noexcept;
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const Header& header() const noexcept { return header_; }
  std::span<const std::byte> bytes() const noexcept { return {base_, header_.file_bytes}; }
  // The array `name` in place, without checking its checksum.
  template <class T>
  FileResult<std::span<const T>> array(std::string_view name) const noexcept {
    auto info = header_.array(name, elem_type_of<T>());
    if (!info) return info.error();
    const ArrayInfo& a = *info.value();
    return std::span<const T>(reinterpret_cast<const T*>(base_ + a.offset), a.count());
  }
  // Checks the checksum of the array `name` (ArrayCorrupt, MissingArray),
  // or of every array when `name` is empty.
  FileResult<Ok> verify(std::string_view name = {}) const noexcept;

 private:
  Mapping(const std::byte* base, Header header) noexcept : base_(base), header_(std::move(header)) {}
  const std::byte* base_;
  Header header_;
};

}  // namespace kelpra::io
