#include "io/container.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/old_symbols.hpp"
#include "io/crc32c.hpp"

// fstat is a symbol of its own only since glibc 2.33; before, the headers
// turned it into __fxstat with the kernel's stat layout version, which every
// glibc still exports. open_regular calls that one, so that kelpra_index
// loads on older systems too.
#if defined(__GLIBC__) && defined(__x86_64__)
#define KELPRA_OLD_FXSTAT 1  // _STAT_VER_LINUX
#elif defined(__GLIBC__) && defined(__aarch64__)
#define KELPRA_OLD_FXSTAT 0  // _STAT_VER
#endif
#if defined(KELPRA_OLD_FXSTAT)
extern "C" int __fxstat(int version, int fd, struct stat* st) noexcept;
KELPRA_OLD_GLIBC_SYMBOL(__fxstat, __fxstat);
#endif

namespace kelpra::io {

// The bytes of a file, all little-endian on the machines that write them
// (the byte order mark tells a reader of the other order):
//
//   prefix, 64 bytes:
//     0  magic "\x89KLPRA\r\n" (the high byte and the line ends reveal a
//        transfer that altered them)
//     8  u32 byte order mark 0x0A0B0C0D
//    12  u32 format version
//    16  u64 file bytes
//    24  u64 header bytes (prefix and body, a multiple of 8)
//    32  u32 alignment of the arrays
//    36  u32 number of key/values
//    40  u32 number of arrays
//    44  u32 CRC-32C of the body and the padding after it: [64, data start)
//    48  12 zero bytes
//    60  u32 CRC-32C of the prefix's first 60 bytes
//   body: the key/values, then the array table, each record padded to 8:
//     key/value: u8 type (1 u64, 2 i64, 3 f64, 4 string), u8 key length,
//       u16 0, u32 string length (0 for numbers), u64 number (0 for strings),
//       the key, the string
//     array: u8 element type, u8 name length, u16 0, u32 CRC-32C, u64
//       offset, u64 bytes, the name
//   the arrays, in the table's order, each at the first multiple of the
//   alignment after the previous one (the first after the header); the file
//   ends where the last one does. An array's checksum covers its length and
//   element type (array_seed), its bytes and the zero padding after it, so
//   that every byte of the file is checked.
namespace {

constexpr std::array<unsigned char, 8> kMagic{0x89, 'K', 'L', 'P', 'R', 'A', '\r', '\n'};
constexpr std::uint32_t kByteOrderMark = 0x0A0B0C0Du;
constexpr std::size_t kPrefixBytes = 64;
constexpr std::size_t kEntryRecord = 16;
constexpr std::size_t kArrayRecord = 24;
constexpr std::size_t kMaxName = 255;
// Arrays are read, checked and written in pieces of this size, so that each
// piece is checksummed while it is in the cache.
constexpr std::size_t kChunk = std::size_t{4} << 20;

constexpr std::uint8_t type_code(const Value& v) noexcept { return static_cast<std::uint8_t>(v.index() + 1); }

constexpr std::uint64_t align_up(std::uint64_t x, std::uint64_t a) noexcept { return (x + a - 1) & ~(a - 1); }

// Overflow-checked a + b.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return __builtin_add_overflow(a, b, &out);
}

template <class T>
void put(std::byte* at, T v) noexcept {
  std::memcpy(at, &v, sizeof v);
}
template <class T>
T get(const std::byte* at) noexcept {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// memcpy, for lengths that may be 0 with null pointers (an empty array's
// data), which memcpy itself may not be given.
void copy_bytes(void* to, const void* from, std::size_t n) noexcept {
  if (n != 0) std::memcpy(to, from, n);
}

const std::byte* zeros() noexcept {
  alignas(64) static const std::byte z[kMaxAlignment]{};
  return z;
}

bool valid_alignment(std::uint64_t a) noexcept { return a >= 8 && a <= kMaxAlignment && std::has_single_bit(a); }
bool valid_type(std::uint8_t t) noexcept { return t >= 1 && t <= 6; }
// The padding after an array: zero, so that the checksum, which covers it,
// also pins where the array ends.
bool all_zero(std::span<const std::byte> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}
// Where an array's checksum starts: the CRC of its length and element type
// (8 bytes each), so that a header whose sizes or types were changed and its
// own checksums made right again still fails the arrays' checksums.
std::uint32_t array_seed(std::uint64_t bytes, ElemType type) noexcept {
  std::array<std::byte, 16> s{};
  std::memcpy(s.data(), &bytes, 8);
  s[8] = std::byte{static_cast<std::uint8_t>(type)};
  return crc32c(s);
}
// Keys and array names: 1 to 255 bytes, none of them NUL.
bool valid_name(std::string_view n) noexcept {
  return !n.empty() && n.size() <= kMaxName && n.find('\0') == std::string_view::npos;
}

// A name that two of `items` share, if any: sorted, so that a header of many
// entries costs n log n and not n squared.
template <class T>
std::optional<std::string_view> repeated(const std::vector<T>& items, std::string T::*name) {
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const T& item : items) names.push_back(item.*name);
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice == names.end()) return std::nullopt;
  return *twice;
}

// Where everything of a file to write goes.
struct Plan {
  std::vector<std::byte> header;         ///< [0, data start), the checksums still 0
  std::vector<std::uint64_t> offsets;    ///< of each array
  std::vector<std::size_t> crc_at;       ///< where each array's checksum goes in the header
  std::vector<std::uint64_t> sizes;      ///< of each array, in bytes
  std::uint64_t file_bytes = 0;
};

FileResult<Plan> plan(const Contents& c) {
  if (!valid_alignment(c.alignment)) return FileFailure(FileError::BadHeader, "alignment");
  std::uint64_t body = 0;
  for (const Entry& e : c.entries) {
    if (!valid_name(e.key)) return FileFailure(FileError::BadHeader, e.key);
    const std::uint64_t s = std::holds_alternative<std::string>(e.value) ? std::get<std::string>(e.value).size() : 0;
    body += align_up(kEntryRecord + e.key.size() + s, 8);
    if (s > kMaxHeaderBytes || body > kMaxHeaderBytes) return FileFailure(FileError::BadHeader, e.key);
  }
  for (const ArraySource& a : c.arrays) {
    if (!valid_name(a.name) || !valid_type(static_cast<std::uint8_t>(a.type)))
      return FileFailure(FileError::BadHeader, a.name);
    body += align_up(kArrayRecord + a.name.size(), 8);
  }
  if (auto twice = repeated(c.entries, &Entry::key)) return FileFailure(FileError::BadHeader, *twice);
  if (auto twice = repeated(c.arrays, &ArraySource::name)) return FileFailure(FileError::BadHeader, *twice);
  if (body > kMaxHeaderBytes - kPrefixBytes) return FileFailure(FileError::BadHeader, "header");
  const std::uint64_t header_bytes = kPrefixBytes + body;

  Plan p;
  const std::uint64_t data_start = c.arrays.empty() ? header_bytes : align_up(header_bytes, c.alignment);
  p.header.assign(data_start, std::byte{0});
  std::byte* h = p.header.data();
  std::memcpy(h, kMagic.data(), kMagic.size());
  put<std::uint32_t>(h + 8, kByteOrderMark);
  put<std::uint32_t>(h + 12, kFormatVersion);
  put<std::uint64_t>(h + 24, header_bytes);
  put<std::uint32_t>(h + 32, c.alignment);
  put<std::uint32_t>(h + 36, static_cast<std::uint32_t>(c.entries.size()));
  put<std::uint32_t>(h + 40, static_cast<std::uint32_t>(c.arrays.size()));

  std::size_t at = kPrefixBytes;
  for (const Entry& e : c.entries) {
    h[at] = std::byte{type_code(e.value)};
    h[at + 1] = std::byte(e.key.size());
    std::uint64_t number = 0;
    std::string_view text;
    if (const auto* u = std::get_if<std::uint64_t>(&e.value)) number = *u;
    else if (const auto* i = std::get_if<std::int64_t>(&e.value)) number = static_cast<std::uint64_t>(*i);
    else if (const auto* d = std::get_if<double>(&e.value)) number = std::bit_cast<std::uint64_t>(*d);
    else text = std::get<std::string>(e.value);
    put<std::uint32_t>(h + at + 4, static_cast<std::uint32_t>(text.size()));
    put<std::uint64_t>(h + at + 8, number);
    std::memcpy(h + at + kEntryRecord, e.key.data(), e.key.size());
    copy_bytes(h + at + kEntryRecord + e.key.size(), text.data(), text.size());
    at += align_up(kEntryRecord + e.key.size() + text.size(), 8);
  }
  std::uint64_t end = data_start;
  for (const ArraySource& a : c.arrays) {
    std::uint64_t bytes = 0;
    for (auto piece : a.pieces)
      if (add_overflows(bytes, piece.size(), bytes)) return FileFailure(FileError::BadHeader, a.name);
    if (bytes % elem_size(a.type) != 0) return FileFailure(FileError::BadHeader, a.name);
    const std::uint64_t offset = align_up(end, c.alignment);
    if (offset < end || add_overflows(offset, bytes, end)) return FileFailure(FileError::BadHeader, a.name);
    h[at] = std::byte{static_cast<std::uint8_t>(a.type)};
    h[at + 1] = std::byte(a.name.size());
    put<std::uint64_t>(h + at + 8, offset);
    put<std::uint64_t>(h + at + 16, bytes);
    std::memcpy(h + at + kArrayRecord, a.name.data(), a.name.size());
    p.offsets.push_back(offset);
    p.sizes.push_back(bytes);
    p.crc_at.push_back(at + 4);
    at += align_up(kArrayRecord + a.name.size(), 8);
  }
  p.file_bytes = end;
  put<std::uint64_t>(h + 16, end);
  return p;
}

// Where a file's bytes go: the file itself, or memory.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual FileResult<Ok> write(std::span<const std::byte> bytes) = 0;
  virtual FileResult<Ok> write_at(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
};

// Bytes written but not yet known to be on the disk, at most: the writer
// starts the writeback of each piece as it is written and waits for the
// older ones, so that the fsync at the end has at most this much to write
// (tens of milliseconds), and a save stopped between two pieces ends soon
// rather than after an fsync of the whole file.
constexpr std::uint64_t kMaxDirty = 4 * kChunk;

class FileSink final : public Sink {
 public:
  FileSink(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  FileResult<Ok> write(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ops_.write(fd_, bytes.data(), std::min(bytes.size(), kChunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return FileFailure(FileError::WriteFailed, n == 0 ? EIO : errno);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
      write_behind();
    }
    return Ok{};
  }
  FileResult<Ok> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ops_.pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return FileFailure(FileError::WriteFailed, n == 0 ? EIO : errno);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return Ok{};
  }

 private:
  // A failed writeback call (a file system without it) only ends the
  // write-behind: the fsync reports what failed to reach the disk.
  void write_behind() {
    if (!behind_) return;
    if (written_ - started_ >= kChunk) {
      behind_ = ops_.sync_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_), false) == 0;
      started_ = written_;
    }
    if (behind_ && written_ - waited_ > kMaxDirty) {
      const std::uint64_t to = written_ - kMaxDirty / 2;
      behind_ = ops_.sync_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(to - waited_), true) == 0;
      waited_ = to;
    }
  }

  FileOps& ops_;
  int fd_;
  bool behind_ = true;
  std::uint64_t written_ = 0;  ///< bytes written in order from the start
  std::uint64_t started_ = 0;  ///< bytes whose writeback was started
  std::uint64_t waited_ = 0;   ///< bytes waited for
};

// Memory in pieces (one, or several of any sizes), addressed as one run of
// bytes: where a file's bytes are written to or read from in memory.
class Pieces {
 public:
  template <class Span>
  explicit Pieces(std::span<const Span> pieces) {
    std::uint64_t at = 0;
    for (const Span& p : pieces) {
      pieces_.push_back({reinterpret_cast<std::uintptr_t>(p.data()), p.size()});
      starts_.push_back(at);
      at += p.size();
    }
    size_ = at;
  }
  std::uint64_t size() const noexcept { return size_; }
  // Calls f(address, offset into the run, length) for each piece the bytes
  // [offset, offset + n) lie in, in order.
  template <class F>
  void each(std::uint64_t offset, std::uint64_t n, F&& f) const noexcept {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    for (std::uint64_t done = 0; done < n; ++i) {
      const std::uint64_t into = offset + done - starts_[i - 1];
      const std::uint64_t len = std::min<std::uint64_t>(pieces_[i - 1].second - into, n - done);
      f(pieces_[i - 1].first + into, done, static_cast<std::size_t>(len));
      done += len;
    }
  }

 private:
  std::vector<std::pair<std::uintptr_t, std::size_t>> pieces_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
};

class MemorySink final : public Sink {
 public:
  MemorySink(std::span<const std::span<std::byte>> out, const std::atomic<bool>* stop) : out_(out), stop_(stop) {}
  FileResult<Ok> write(std::span<const std::byte> bytes) override {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return FileFailure(FileError::WriteFailed, ECANCELED);
    copy_at(at_, bytes);
    at_ += bytes.size();
    return Ok{};
  }
  FileResult<Ok> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    copy_at(offset, bytes);
    return Ok{};
  }

 private:
  void copy_at(std::uint64_t offset, std::span<const std::byte> bytes) noexcept {
    out_.each(offset, bytes.size(), [&](std::uintptr_t to, std::uint64_t from, std::size_t n) {
      copy_bytes(reinterpret_cast<std::byte*>(to), bytes.data() + from, n);
    });
  }
  Pieces out_;
  const std::atomic<bool>* stop_;
  std::uint64_t at_ = 0;
};

// The header's room first (its checksums are known only after the arrays),
// then each array with its padding, then the header over its room.
FileResult<Ok> write_contents(const Contents& c, Plan& p, Sink& sink) {
  if (auto r = sink.write(p.header); !r) return r;
  std::uint64_t at = p.header.size();
  for (std::size_t i = 0; i < c.arrays.size(); ++i) {
    std::uint32_t crc = array_seed(p.sizes[i], c.arrays[i].type);
    for (auto piece : c.arrays[i].pieces) {
      while (!piece.empty()) {
        const auto chunk = piece.first(std::min(piece.size(), kChunk));
        crc = crc32c(chunk, crc);
        if (auto r = sink.write(chunk); !r) return r;
        piece = piece.subspan(chunk.size());
        at += chunk.size();
      }
    }
    const std::uint64_t next = i + 1 < c.arrays.size() ? p.offsets[i + 1] : at;
    const std::span<const std::byte> pad(zeros(), next - at);
    crc = crc32c(pad, crc);
    if (auto r = sink.write(pad); !r) return r;
    at = next;
    put<std::uint32_t>(p.header.data() + p.crc_at[i], crc);
  }
  std::byte* h = p.header.data();
  put<std::uint32_t>(h + 44, crc32c(std::span<const std::byte>(p.header).subspan(kPrefixBytes)));
  put<std::uint32_t>(h + 60, crc32c(std::span<const std::byte>(h, 60)));
  return sink.write_at(0, p.header);
}

// The file's type and size through the stat call every glibc exports
// (see the top of this file).
int stat_of(int fd, struct stat* st) noexcept {
#if defined(KELPRA_OLD_FXSTAT)
  return __fxstat(KELPRA_OLD_FXSTAT, fd, st);
#else
  return ::fstat(fd, st);
#endif
}

// The file `path` names, held open across the rename that replaces it (-1
// when there is none or it is not a regular file). Freeing a large file's
// blocks is slow (about 0.1 s per 100 MB on a disk mounted with discard),
// and the rename over the file's last name would do all of it, at once and
// uninterruptibly; held open, the blocks are freed by the close instead,
// which release_replaced does on a thread of its own. (The file is never
// shrunk or written: a reader may still have it mapped or open.)
int open_replaced(const std::string& path, FileOps& ops) noexcept {
  const int fd = ops.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (stat_of(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ops.close(fd);
    return -1;
  }
  return fd;
}

// Closes a file whose last name is gone (the replaced file, an abandoned
// temporary) on a detached thread, so that the save ends without waiting
// for its blocks to be freed (here if no thread can be had). If the process
// exits first, the exit closes it.
void release_replaced(int fd, FileOps& ops) noexcept {
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ops.close(fd);
  }
}

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

FileFailure::FileFailure(FileError e, std::string_view what) : error(e) {
  copy_bytes(subject.data(), what.data(), std::min(what.size(), subject.size() - 1));
}

std::string_view FileFailure::subject_view() const noexcept { return std::string_view(subject.data()); }

FileResult<std::uint64_t> encoded_size(const Contents& contents) noexcept {
  try {
    auto p = plan(contents);
    if (!p) return p.error();
    return p.value().file_bytes;
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

FileResult<Ok> encode_into(const Contents& contents, std::span<const std::span<std::byte>> out,
                           const std::atomic<bool>* stop) noexcept {
  try {
    auto p = plan(contents);
    if (!p) return p.error();
    MemorySink sink(out, stop);
    std::uint64_t size = 0;
    for (auto piece : out) size += piece.size();
    if (p.value().file_bytes != size) return FileFailure(FileError::WriteFailed, ENOSPC);
    return write_contents(contents, p.value(), sink);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

FileResult<Ok> encode_into(const Contents& contents, std::span<std::byte> out, const std::atomic<bool>* stop) noexcept {
  return encode_into(contents, std::span<const std::span<std::byte>>(&out, 1), stop);
}

FileResult<Ok> save_file(const std::string& path, const Contents& contents, FileOps& ops) noexcept {
  std::string dir, temp;
  FileResult<Plan> p = FileFailure(FileError::OutOfMemory);
  try {
    p = plan(contents);
    if (!p) return p.error();
    const std::size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".tmp-" +
           std::to_string(::getpid()) + "-";
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
  // A name no other writer uses: this process's id and a counter, and
  // O_EXCL against a stale file of a process that had the same id.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string name = temp + std::to_string(temp_counter.fetch_add(1));
    fd = ops.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return FileFailure(FileError::CreateFailed, errno);
    if (fd >= 0) temp = name;
  }
  if (fd < 0) return FileFailure(FileError::CreateFailed, EEXIST);

  // The name first, the file still open: its blocks are then freed by the
  // close, on a thread of its own (release_replaced), so that a stopped save
  // of a large file ends without waiting for that.
  auto abandon = [&](FileFailure f, bool close_fd) {
    ops.unlink(temp.c_str());
    if (close_fd) release_replaced(fd, ops);
    return f;
  };
  FileSink sink(ops, fd);
  if (auto r = write_contents(contents, p.value(), sink); !r) return abandon(r.error(), true);
  if (ops.fsync(fd) != 0) return abandon(FileFailure(FileError::SyncFailed, errno), true);
  // A network file system may report a failed write only here.
  if (ops.close(fd) != 0) return abandon(FileFailure(FileError::WriteFailed, errno), false);
  const int replaced = open_replaced(path, ops);
  if (ops.rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (replaced >= 0) ops.close(replaced);
    return abandon(FileFailure(FileError::RenameFailed, err), false);
  }
  // The rename itself lasts through a crash only once the folder is synced.
  const int dfd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  int err = errno;
  const bool synced = dfd >= 0 && ops.fsync(dfd) == 0;
  if (dfd >= 0) {
    err = errno;
    ops.close(dfd);
  }
  release_replaced(replaced, ops);
  if (!synced) return FileFailure(FileError::DirSyncFailed, err);
  return Ok{};
}

// ---------------------------------------------------------------- reading

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const noexcept = 0;
  // Exactly out.size() bytes from `offset`, which the caller has checked
  // against size(). Safe to call from several threads at once.
  virtual FileResult<Ok> read_at(std::uint64_t offset, std::span<std::byte> out) const noexcept = 0;
  // Whether reading large arrays ahead on other threads pays (a file, not
  // bytes in memory).
  virtual bool reads_ahead() const noexcept { return false; }
};

namespace {

class FileSource final : public Source {
 public:
  FileSource(FileOps& ops, int fd, std::uint64_t size) : ops_(ops), fd_(fd), size_(size) {}
  ~FileSource() override { ops_.close(fd_); }
  std::uint64_t size() const noexcept override { return size_; }
  bool reads_ahead() const noexcept override { return true; }
  FileResult<Ok> read_at(std::uint64_t offset, std::span<std::byte> out) const noexcept override {
    while (!out.empty()) {
      const ssize_t n = ops_.pread(fd_, out.data(), std::min(out.size(), kChunk), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FileFailure(FileError::ReadFailed, errno);
      if (n == 0) return FileFailure(FileError::Truncated);  // shortened since it was opened
      out = out.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return Ok{};
  }

 private:
  FileOps& ops_;
  int fd_;
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::span<const std::byte>> bytes, const std::atomic<bool>* stop = nullptr)
      : bytes_(bytes), stop_(stop) {}
  explicit MemorySource(std::span<const std::byte> bytes) : MemorySource(std::span(&bytes, 1)) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  FileResult<Ok> read_at(std::uint64_t offset, std::span<std::byte> out) const noexcept override {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return FileFailure(FileError::ReadFailed, ECANCELED);
    bytes_.each(offset, out.size(), [&](std::uintptr_t from, std::uint64_t to, std::size_t n) {
      copy_bytes(out.data() + to, reinterpret_cast<const std::byte*>(from), n);
    });
    return Ok{};
  }

 private:
  Pieces bytes_;
  const std::atomic<bool>* stop_;
};

struct OpenFile {
  int fd;
  std::uint64_t size;
};

// Opens a regular file for reading, with its size.
FileResult<OpenFile> open_regular(const std::string& path, FileOps& ops) noexcept {
  const int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return FileFailure(FileError::OpenFailed, errno);
  struct stat st {};
  int err = 0;
  if (stat_of(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    ops.close(fd);
    return FileFailure(FileError::OpenFailed, err);
  }
  return OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

FileFailure bad_header(std::uint64_t at) {
  FileFailure f(FileError::BadHeader);
  f.detail = at;
  return f;
}

// Checks and decodes the header; reads nothing beyond it.
FileResult<Header> parse_header(const Source& src) {
  const std::uint64_t size = src.size();
  std::array<std::byte, kPrefixBytes> pre{};
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPrefixBytes));
  if (auto r = src.read_at(0, std::span(pre).first(first)); !r) return r.error();
  if (std::memcmp(pre.data(), kMagic.data(), std::min(first, kMagic.size())) != 0)
    return FileFailure(FileError::BadMagic);
  if (first < kPrefixBytes) return FileFailure(FileError::Truncated);
  const std::byte* h = pre.data();
  const auto bom = get<std::uint32_t>(h + 8);
  if (bom == __builtin_bswap32(kByteOrderMark)) return FileFailure(FileError::WrongByteOrder);
  if (bom != kByteOrderMark) return FileFailure(FileError::HeaderCorrupt);
  if (get<std::uint32_t>(h + 60) != crc32c(std::span<const std::byte>(h, 60))) return FileFailure(FileError::HeaderCorrupt);

  Header out;
  out.version = get<std::uint32_t>(h + 12);
  if (out.version > kFormatVersion) {
    FileFailure f(FileError::NewerVersion);
    f.detail = out.version;
    return f;
  }
  if (out.version == 0) return bad_header(12);
  for (std::size_t i = 48; i < 60; ++i)
    if (h[i] != std::byte{0}) return bad_header(i);
  out.file_bytes = get<std::uint64_t>(h + 16);
  if (size < out.file_bytes) return FileFailure(FileError::Truncated);
  if (size > out.file_bytes) return FileFailure(FileError::SizeMismatch);
  const auto header_bytes = get<std::uint64_t>(h + 24);
  out.alignment = get<std::uint32_t>(h + 32);
  const auto n_entries = get<std::uint32_t>(h + 36);
  const auto n_arrays = get<std::uint32_t>(h + 40);
  if (header_bytes < kPrefixBytes || header_bytes > kMaxHeaderBytes || header_bytes % 8 != 0 ||
      header_bytes > out.file_bytes)
    return bad_header(24);
  if (!valid_alignment(out.alignment)) return bad_header(32);
  const std::uint64_t body = header_bytes - kPrefixBytes;
  if (std::uint64_t{n_entries} * kEntryRecord > body) return bad_header(36);
  if (std::uint64_t{n_arrays} * kArrayRecord > body) return bad_header(40);
  const std::uint64_t data_start = n_arrays == 0 ? header_bytes : align_up(header_bytes, out.alignment);
  if (data_start > out.file_bytes) return bad_header(24);

  // The body and its padding: at most kMaxHeaderBytes + kMaxAlignment bytes,
  // and never more than the file holds.
  std::vector<std::byte> rest(static_cast<std::size_t>(data_start - kPrefixBytes));
  if (auto r = src.read_at(kPrefixBytes, rest); !r) return r.error();
  if (get<std::uint32_t>(h + 44) != crc32c(rest)) return FileFailure(FileError::HeaderCorrupt);

  const std::byte* b = rest.data();
  std::uint64_t at = 0;
  auto zero = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i)
      if (b[i] != std::byte{0}) return false;
    return true;
  };
  out.entries.reserve(n_entries);
  for (std::uint32_t i = 0; i < n_entries; ++i) {
    if (body - at < kEntryRecord) return bad_header(kPrefixBytes + at);
    const auto type = static_cast<std::uint8_t>(b[at]);
    const auto key_len = static_cast<std::uint8_t>(b[at + 1]);
    const auto text_len = get<std::uint32_t>(b + at + 4);
    const auto number = get<std::uint64_t>(b + at + 8);
    if (type < 1 || type > 4 || key_len == 0 || !zero(at + 2, at + 4) || (type != 4 && text_len != 0) ||
        (type == 4 && number != 0))
      return bad_header(kPrefixBytes + at);
    const std::uint64_t record = align_up(kEntryRecord + std::uint64_t{key_len} + text_len, 8);
    if (record > body - at) return bad_header(kPrefixBytes + at);
    const std::uint64_t used = at + kEntryRecord + key_len + text_len;
    if (!zero(used, at + record)) return bad_header(kPrefixBytes + used);
    Entry e;
    e.key.assign(reinterpret_cast<const char*>(b + at + kEntryRecord), key_len);
    if (!valid_name(e.key)) return bad_header(kPrefixBytes + at);
    switch (type) {
      case 1: e.value = number; break;
      case 2: e.value = static_cast<std::int64_t>(number); break;
      case 3: e.value = std::bit_cast<double>(number); break;
      default: e.value = std::string(reinterpret_cast<const char*>(b + at + kEntryRecord + key_len), text_len);
    }
    out.entries.push_back(std::move(e));
    at += record;
  }
  out.arrays.reserve(n_arrays);
  std::uint64_t end = data_start;
  for (std::uint32_t i = 0; i < n_arrays; ++i) {
    if (body - at < kArrayRecord) return bad_header(kPrefixBytes + at);
    const auto type = static_cast<std::uint8_t>(b[at]);
    const auto name_len = static_cast<std::uint8_t>(b[at + 1]);
    ArrayInfo a;
    a.crc = get<std::uint32_t>(b + at + 4);
    a.offset = get<std::uint64_t>(b + at + 8);
    a.bytes = get<std::uint64_t>(b + at + 16);
    if (!valid_type(type) || name_len == 0 || !zero(at + 2, at + 4)) return bad_header(kPrefixBytes + at);
    a.type = static_cast<ElemType>(type);
    const std::uint64_t record = align_up(kArrayRecord + std::uint64_t{name_len}, 8);
    if (record > body - at) return bad_header(kPrefixBytes + at);
    if (!zero(at + kArrayRecord + name_len, at + record)) return bad_header(kPrefixBytes + at);
    // Each array exactly where the writer puts it: after the previous one,
    // aligned, and inside the file.
    std::uint64_t array_end = 0;
    if (a.offset != align_up(end, out.alignment) || a.offset < end || a.bytes % elem_size(a.type) != 0 ||
        add_overflows(a.offset, a.bytes, array_end) || array_end > out.file_bytes)
      return bad_header(kPrefixBytes + at + 8);
    a.name.assign(reinterpret_cast<const char*>(b + at + kArrayRecord), name_len);
    if (!valid_name(a.name)) return bad_header(kPrefixBytes + at);
    if (!out.arrays.empty()) out.arrays.back().checked_end = a.offset;
    a.checked_end = array_end;
    end = array_end;
    out.arrays.push_back(std::move(a));
    at += record;
  }
  if (at != body) return bad_header(kPrefixBytes + at);
  if (repeated(out.entries, &Entry::key) || repeated(out.arrays, &ArrayInfo::name)) return bad_header(kPrefixBytes);
  if (end != out.file_bytes) return bad_header(16);
  return out;
}

FileResult<Header> parse_checked(const Source& src) noexcept {
  try {
    return parse_header(src);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
}

}  // namespace

// ---------------------------------------------------------------- Header

const Value* Header::find(std::string_view key) const noexcept {
  for (const Entry& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

const ArrayInfo* Header::array(std::string_view name) const noexcept {
  for (const ArrayInfo& a : arrays)
    if (a.name == name) return &a;
  return nullptr;
}

namespace {
template <class T>
FileResult<T> typed(const Header& h, std::string_view key) noexcept {
  const Value* v = h.find(key);
  if (v == nullptr) return FileFailure(FileError::MissingKey, key);
  if constexpr (std::is_same_v<T, std::string_view>) {
    if (const auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
  } else {
    if (const auto* x = std::get_if<T>(v)) return *x;
  }
  return FileFailure(FileError::WrongType, key);
}
}  // namespace

FileResult<std::uint64_t> Header::u64(std::string_view key) const noexcept { return typed<std::uint64_t>(*this, key); }
FileResult<std::int64_t> Header::i64(std::string_view key) const noexcept { return typed<std::int64_t>(*this, key); }
FileResult<double> Header::f64(std::string_view key) const noexcept { return typed<double>(*this, key); }
FileResult<std::string_view> Header::string(std::string_view key) const noexcept {
  return typed<std::string_view>(*this, key);
}

FileResult<const ArrayInfo*> Header::array(std::string_view name, ElemType type) const noexcept {
  const ArrayInfo* a = array(name);
  if (a == nullptr) return FileFailure(FileError::MissingArray, name);
  if (a->type != type) return FileFailure(FileError::WrongType, name);
  return a;
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::unique_ptr<Source> source, Header header) noexcept
    : source_(std::move(source)), header_(std::move(header)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

FileResult<Reader> Reader::open(const std::string& path, FileOps& ops) noexcept {
  auto file = open_regular(path, ops);
  if (!file) return file.error();
  // The arrays are read front to back: a larger read-ahead lets the disk
  // fetch the next pieces while this thread checks the last one.
  ::posix_fadvise(file.value().fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<Source> src;
  try {
    src = std::make_unique<FileSource>(ops, file.value().fd, file.value().size);
  } catch (const std::bad_alloc&) {
    ops.close(file.value().fd);
    return FileFailure(FileError::OutOfMemory);
  }
  auto header = parse_checked(*src);
  if (!header) return header.error();
  return Reader(std::move(src), std::move(header).value());
}

FileResult<Reader> Reader::from_bytes(std::span<const std::byte> bytes, const std::atomic<bool>* stop) noexcept {
  return from_pieces(std::span(&bytes, 1), stop);
}

FileResult<Reader> Reader::from_pieces(std::span<const std::span<const std::byte>> pieces,
                                       const std::atomic<bool>* stop) noexcept {
  std::unique_ptr<Source> src;
  try {
    src = std::make_unique<MemorySource>(pieces, stop);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
  auto header = parse_checked(*src);
  if (!header) return header.error();
  return Reader(std::move(src), std::move(header).value());
}

namespace {

// Arrays from this size up are read ahead: kReaders threads read pieces of
// kChunk bytes into place, several at once (a disk serves a queue of reads
// faster than one read at a time), while the calling thread checksums the
// pieces in order behind them. Each byte is read once, into where it stays.
constexpr std::uint64_t kAheadFrom = 4 * kChunk;
constexpr unsigned kReaders = 3;

// Reads the array into `out` (its size) piece by piece ahead of the
// checksum; returns the CRC of its bytes (without the padding), or the
// first failure.
FileResult<std::uint32_t> read_ahead(const Source& src, const ArrayInfo& a, std::span<std::byte> out,
                                     std::uint32_t crc) noexcept {
  const std::size_t pieces = static_cast<std::size_t>((a.bytes + kChunk - 1) / kChunk);
  enum : std::uint8_t { kPending, kRead, kFailed };
  std::unique_ptr<std::atomic<std::uint8_t>[]> state(new (std::nothrow) std::atomic<std::uint8_t>[pieces]);
  std::vector<std::thread> readers;
  try {
    readers.reserve(kReaders);
  } catch (const std::bad_alloc&) {
    state.reset();
  }
  if (!state) return FileFailure(FileError::OutOfMemory);
  for (std::size_t i = 0; i < pieces; ++i) state[i].store(kPending, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::optional<FileFailure> failure;
  std::mutex failure_lock;
  auto piece = [&](std::size_t i) { return out.subspan(i * kChunk, std::min<std::size_t>(kChunk, out.size() - i * kChunk)); };
  auto read = [&]() noexcept {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= pieces) return;
      auto r = src.read_at(a.offset + std::uint64_t{i} * kChunk, piece(i));
      if (!r) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure.emplace(r.error());
      }
      state[i].store(r ? kRead : kFailed, std::memory_order_release);
      state[i].notify_one();
      if (!r) return;
    }
  };
  for (unsigned t = 0; t < kReaders; ++t) {
    try {
      readers.emplace_back(read);
    } catch (const std::system_error&) {
      break;  // fewer readers
    }
  }
  if (readers.empty()) read();  // no thread at all: this one reads everything first
  bool failed = false;
  for (std::size_t i = 0; i < pieces && !failed; ++i) {
    std::uint8_t s;
    while ((s = state[i].load(std::memory_order_acquire)) == kPending) state[i].wait(kPending, std::memory_order_acquire);
    failed = s == kFailed;
    if (!failed) crc = crc32c(piece(i), crc);
  }
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : readers) t.join();
  if (failed) return *failure;
  return crc;
}

// Reads the bytes an array's checksum covers and checks them: the array into
// `out` (its size), or, with `scratch` set, through `out` reused as a buffer
// of any size.
FileResult<Ok> read_checked(const Source& src, const ArrayInfo& a, std::span<std::byte> out, bool scratch) noexcept {
  std::uint32_t crc = array_seed(a.bytes, a.type);
  std::uint64_t at = a.offset;
  if (!scratch && a.bytes >= kAheadFrom && src.reads_ahead()) {
    auto r = read_ahead(src, a, out, crc);
    if (!r) return r.error();
    crc = r.value();
    at += a.bytes;
  }
  for (std::uint64_t left = a.offset + a.bytes - at; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, kChunk, out.size()}));
    const auto chunk = out.first(n);
    if (auto r = src.read_at(at, chunk); !r) return r;
    crc = crc32c(chunk, crc);
    if (!scratch) out = out.subspan(n);
    left -= n;
    at += n;
  }
  std::array<std::byte, kMaxAlignment> pad;
  const auto gap = std::span(pad).first(static_cast<std::size_t>(a.checked_end - at));
  if (auto r = src.read_at(at, gap); !r) return r;
  if (crc32c(gap, crc) != a.crc || !all_zero(gap)) return FileFailure(FileError::ArrayCorrupt, a.name);
  return Ok{};
}
}  // namespace

FileResult<Ok> Reader::read_bytes(std::string_view name, ElemType type, std::span<std::byte> out) const noexcept {
  auto info = header_.array(name, type);
  if (!info) return info.error();
  if (out.size() != info.value()->bytes) return FileFailure(FileError::WrongType, name);
  return read_checked(*source_, *info.value(), out, false);
}

FileResult<Ok> Reader::verify() const noexcept {
  std::vector<std::byte> buffer;
  try {
    buffer.resize(kChunk);
  } catch (const std::bad_alloc&) {
    return FileFailure(FileError::OutOfMemory);
  }
  for (const ArrayInfo& a : header_.arrays)
    if (auto r = read_checked(*source_, a, buffer, true); !r) return r;
  return Ok{};
}

// ---------------------------------------------------------------- Mapping

Mapping::~Mapping() {
  if (header_.file_bytes > 0) ::munmap(const_cast<std::byte*>(base_), header_.file_bytes);
}

FileResult<std::shared_ptr<const Mapping>> Mapping::open(const std::string& path, Verify verify) noexcept {
  auto file = open_regular(path, system_ops());
  if (!file) return file.error();
  const auto [fd, size] = file.value();
  if (size < kPrefixBytes) {
    // Too short to map usefully: the reader names what is wrong with it.
    FileSource src(system_ops(), fd, size);
    auto h = parse_checked(src);
    return h ? FileFailure(FileError::Truncated) : h.error();
  }
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (base == MAP_FAILED) return FileFailure(FileError::MapFailed, err);
  auto* bytes = static_cast<const std::byte*>(base);
  auto header = parse_checked(MemorySource(std::span<const std::byte>(bytes, size)));
  if (!header) {
    ::munmap(base, size);
    return header.error();
  }
  std::shared_ptr<const Mapping> m;
  try {
    m.reset(new Mapping(bytes, std::move(header).value()));
  } catch (const std::bad_alloc&) {
    ::munmap(base, size);
    return FileFailure(FileError::OutOfMemory);
  }
  if (verify == Verify::All)
    if (auto r = m->verify(); !r) return r.error();
  return m;
}

FileResult<Ok> Mapping::verify(std::string_view name) const noexcept {
  bool found = name.empty();
  for (const ArrayInfo& a : header_.arrays) {
    if (!name.empty() && a.name != name) continue;
    found = true;
    const std::span<const std::byte> checked(base_ + a.offset, a.checked_end - a.offset);
    if (crc32c(checked, array_seed(a.bytes, a.type)) != a.crc || !all_zero(checked.subspan(a.bytes)))
      return FileFailure(FileError::ArrayCorrupt, a.name);
  }
  if (!found) return FileFailure(FileError::MissingArray, name);
  return Ok{};
}

}  // namespace kelpra::io
