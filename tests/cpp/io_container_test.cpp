// The index file container: checksums, round trips through a file, bytes and
// a mapping, writes failed at each system call (the old file survives), and
// corruptions of a small file (every one refused, none crashing).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/container.hpp"
#include "io/crc32c.hpp"

namespace kelpra::io {
namespace {

using Bytes = std::vector<std::byte>;

// A view, not a copy, so the characters must outlive it. It goes by the length, so a NUL inside
// does not end it.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads unformatted, so no byte is skipped or translated. A file that cannot be opened gives an
// empty result, which then fails the caller's comparison.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

void write_raw(const std::string& path, std::span<const std::byte> bytes) {
  // Truncates first, because the fuzz tests write to one path again and again and an old tail must
  // not remain. The write bypasses save_file so that corrupt bytes reach the file unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order, and callers compare the result with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A folder of its own for each test, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kelpra-io-XXXXXX");
    // mkdtemp writes the name it chose over the six X's, so it needs the string's own mutable
    // buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // rmdir accepts only an empty folder, so the files go first. unlink does not remove folders,
    // so a test should put only files in here.
    for (const auto& n : names_in(path_)) ::unlink((path_ + "/" + n).c_str());
    ::rmdir(path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------- CRC-32C

TEST(Crc32c, KnownValuesOnEveryPath) {
  // The check value of the Castagnoli CRC, and of 32 zero bytes (RFC 3720).
  const std::byte zeros[32]{};
  // Both functions are held to the published values, so an error shared by the two cannot pass as
  // agreement. The second argument is the checksum to continue from, 0 at the start.
  for (auto* f : {&crc32c, &crc32c_portable}) {
    EXPECT_EQ(f(bytes_of("123456789"), 0), 0xE3069283u);
    EXPECT_EQ(f(std::span(zeros), 0), 0x8A9136AAu);
    EXPECT_EQ(f({}, 0), 0u);
  }
}

TEST(Crc32c, InstructionPathEqualsTableAtEveryLengthAndOffset) {
  std::mt19937_64 rng(7);
  Bytes data(300);
  for (auto& b : data) b = std::byte(rng() & 0xFF);
  // Offsets 0 to 8 cover each position within an 8-byte word. The lengths go 0 to 8 one by one,
  // then 10, 12, 14, 16, 19 and on in growing steps.
  for (std::size_t off = 0; off < 9; ++off)
    for (std::size_t len = 0; off + len <= data.size(); len += 1 + len / 8) {
      const auto s = std::span(data).subspan(off, len);
      ASSERT_EQ(crc32c(s), crc32c_portable(s)) << crc32c_path() << " off " << off << " len " << len;
      // Continued over a split, the same as over the whole.
      const std::size_t cut = len / 3;
      // The checksum of the first third is the starting value for the rest. Lengths 0 to 2 give an
      // empty first piece, which must change nothing.
      ASSERT_EQ(crc32c(s.subspan(cut), crc32c(s.first(cut))), crc32c(s));
    }
}

// ---------------------------------------------------------------- fixtures

// A small file with every kind of key and array: an empty array, one in two
// pieces, a string holding a NUL, a NaN.
struct Sample {
  // Negative zero, infinity and a subnormal show whether the bits survive and not just the values.
  // The four doubles take 32 bytes, which the "padding byte set" case counts on when it writes at
  // byte 40.
  std::vector<double> f64{1.5, -0.0, std::numeric_limits<double>::infinity(), 3e-310};
  std::vector<float> f32{1.0f, 2.5f, -7.0f};
  std::vector<std::uint64_t> u64a{1, 2}, u64b{std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::uint32_t> u32{};
  std::vector<std::int64_t> i64{-5, 5, std::numeric_limits<std::int64_t>::min()};
  // The length is given because the constructor would otherwise stop at the NUL and keep only
  // "red".
  std::string text = std::string("red\0blue", 8);
  // This is the last array of the file, so tests that change the final byte expect "text" to be
  // named in the error.
  std::vector<std::uint8_t> u8{'a', 'b', 'c', 0, 'd'};

  Contents contents(std::uint32_t alignment = kDefaultAlignment) const {
    Contents c;
    c.alignment = alignment;
    c.entries = {{"kind", std::string("test")},
                 {"dim", std::uint64_t{128}},
                 {"offset", std::int64_t{-3}},
                 {"scale", std::numeric_limits<double>::quiet_NaN()},
                 {"label", text},
                 {"empty", std::string()}};
    c.arrays.push_back(ArraySource::of<double>("vectors", f64));
    c.arrays.push_back(ArraySource::of<float>("floats", f32));
    // Two pieces under one name make a single array of three elements in the file, in the order
    // given here. Readers see them joined, without a trace of the split.
    ArraySource ids{"ids", ElemType::U64, {std::as_bytes(std::span(u64a)), std::as_bytes(std::span(u64b))}};
    c.arrays.push_back(ids);
    c.arrays.push_back(ArraySource::of<std::uint32_t>("none", u32));
    c.arrays.push_back(ArraySource::of<std::int64_t>("signed", i64));
    c.arrays.push_back(ArraySource::of<std::uint8_t>("text", u8));
    return c;
  }
};

template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every key and array of the sample, read back exactly.
void expect_sample(const Header& h, const Sample& s) {
  EXPECT_EQ(h.version, kFormatVersion);
  EXPECT_EQ(h.string("kind").value(), "test");
  EXPECT_EQ(h.u64("dim").value(), 128u);
  EXPECT_EQ(h.i64("offset").value(), -3);
  // NaN is not equal to itself, so only isnan can confirm it.
  EXPECT_TRUE(std::isnan(h.f64("scale").value()));
  EXPECT_EQ(h.string("label").value(), s.text);
  EXPECT_EQ(h.string("empty").value(), "");
  // Holds for the empty array as well: it has no bytes but still gets an aligned offset.
  for (const ArrayInfo& a : h.arrays) EXPECT_EQ(a.offset % h.alignment, 0u) << a.name;
}

void expect_sample(const Reader& r, const Sample& s) {
  expect_sample(r.header(), s);
  // Compares doubles as bit patterns, because == would accept 0.0 where -0.0 was stored.
  auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
  };
  EXPECT_EQ(bits(r.read_vector<double>("vectors").value()), bits(s.f64));
  EXPECT_EQ(r.read_vector<float>("floats").value(), s.f32);
  EXPECT_EQ(r.read_vector<std::uint64_t>("ids").value(), concat(s.u64a, s.u64b));
  EXPECT_EQ(r.read_vector<std::uint32_t>("none").value(), s.u32);
  EXPECT_EQ(r.read_vector<std::int64_t>("signed").value(), s.i64);
  EXPECT_EQ(r.read_vector<std::uint8_t>("text").value(), s.u8);
}

Bytes encode(const Contents& c) {
  // The buffer is sized before encoding, as encode_into fills memory that the caller provides. The
  // check on the next line is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  Bytes out(encoded_size(c).value());
  EXPECT_TRUE(encode_into(c, out).ok());
  return out;
}

// ---------------------------------------------------------------- round trips

class RoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RoundTrip, FileBytesAndMappingHoldTheSameContents) {
  TempDir dir;
  Sample s;
  const Contents c = s.contents(GetParam());
  const std::string path = dir.file("index.klp");
  ASSERT_TRUE(save_file(path, c).ok());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.klp"});  // no temporary left

  const Bytes file = read_file(path);
  // Saving to a file and encoding to memory must give the same bytes, so either form can be read
  // by the other's reader.
  EXPECT_EQ(file, encode(c)) << "the pickled bytes are the file's";
  expect_sample(Reader::open(path).value(), s);
  expect_sample(Reader::from_bytes(file).value(), s);

  auto m = Mapping::open(path, Mapping::Verify::All);
  ASSERT_TRUE(m.ok()) << name(m.error().error);
  const Mapping& map = *m.value();
  expect_sample(map.header(), s);
  auto ids = map.array<std::uint64_t>("ids").value();
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.end()), concat(s.u64a, s.u64b));
  // A mapping starts on a page boundary, so an offset aligned in the file is aligned in memory
  // too. This works up to the page size, and 4096 is the largest alignment tried.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ids.data()) % GetParam(), 0u);
  EXPECT_EQ(map.array<std::uint8_t>("text").value().size(), s.u8.size());
  EXPECT_TRUE(map.verify("vectors").ok());
  // Asking for an array that the file does not have is an error of its own and not a successful
  // check of nothing.
  EXPECT_EQ(map.verify("nothing").error().error, FileError::MissingArray);
}

INSTANTIATE_TEST_SUITE_P(Alignments, RoundTrip, ::testing::Values(8u, 64u, 4096u));

TEST(Container, SavingOverAFileReplacesItAndAMappingOfTheOldOneStaysValid) {
  TempDir dir;
  const std::string path = dir.file("i");
  Sample s;
  ASSERT_TRUE(save_file(path, s.contents()).ok());
  // Stays open across the second save. That save renames a new file over the name, and the
  // replaced file lives on for as long as it is mapped.
  auto old = Mapping::open(path, Mapping::Verify::Header).value();
  Contents other;
  other.entries = {{"kind", std::string("other")}};
  ASSERT_TRUE(save_file(path, other).ok());
  EXPECT_EQ(Reader::open(path).value().header().string("kind").value(), "other");
  EXPECT_EQ(old->header().string("kind").value(), "test");
  // The mapping was opened with only its header checked, so the array bytes are checked here,
  // after the replacement.
  EXPECT_TRUE(old->verify().ok());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"i"});
}

TEST(Container, AFileNameWithoutFolderIsWrittenInTheWorkingFolder) {
  TempDir dir;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The result is kept and checked only after the change back, because the working folder belongs
  // to the whole process and a failed ASSERT in between would leave later tests in the wrong
  // place.
  const bool saved = save_file("plain", Sample().contents()).ok();
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_TRUE(saved);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

TEST(Container, KeysAndArraysOfAnotherTypeOrSizeAreRefused) {
  const Sample s;
  const Bytes file = encode(s.contents());
  const Reader r = Reader::from_bytes(file).value();
  const Header& h = r.header();
  EXPECT_EQ(h.u64("missing").error().error, FileError::MissingKey);
  EXPECT_EQ(h.u64("missing").error().subject_view(), "missing");
  EXPECT_EQ(h.u64("kind").error().error, FileError::WrongType);
  EXPECT_EQ(h.string("dim").error().error, FileError::WrongType);
  // The key holds an integer, and asking for it as a double is refused rather than converted. The
  // same goes for reading a double array as float below.
  EXPECT_EQ(h.f64("offset").error().error, FileError::WrongType);
  EXPECT_EQ(r.read_vector<float>("vectors").error().error, FileError::WrongType);
  EXPECT_EQ(r.read_vector<double>("absent").error().error, FileError::MissingArray);
  std::vector<double> short_of_one(s.f64.size() - 1);
  // The span has room for three of the four doubles. A size that does not fit is reported as
  // WrongType, and no partial read counts as success.
  EXPECT_EQ(r.read("vectors", std::span(short_of_one)).error().error, FileError::WrongType);
}

TEST(Container, ContentsTheFormatCannotHoldAreRefusedBeforeAnyFileIsMade) {
  TempDir dir;
  const Sample s;
  // Five copies of valid contents, each then spoilt in one way, so a refusal can have only that
  // cause.
  std::vector<Contents> bad(5, s.contents());
  // 48 is not a power of two. The next one, 4, is, but lies below the 8 that the round trips
  // accept.
  bad[0].alignment = 48;
  bad[1].alignment = 4;
  // The sample already has a key "dim" and, for the next case, an array "vectors", so both
  // additions are duplicates.
  bad[2].entries.push_back({"dim", std::uint64_t{1}});
  bad[3].arrays.push_back(ArraySource::of<double>("vectors", s.f64));
  // The table record keeps the name's length in one byte, so 255 characters is the most it can
  // express.
  bad[4].arrays.push_back(ArraySource::of<double>(std::string(256, 'x'), s.f64));
  for (const Contents& c : bad) {
    auto r = save_file(dir.file("x"), c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error, FileError::BadHeader);
    // Working out the size makes the same checks, so a caller learns of bad contents before it
    // allocates a buffer.
    EXPECT_FALSE(encoded_size(c).ok());
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Container, PathsThatAreNoFileAreRefusedWithTheirErrno) {
  TempDir dir;
  // The unary plus turns each lambda into a function pointer, which gives both the same type for
  // the braced list. OutOfMemory stands for "it opened after all", an answer that none of the
  // checks below accepts.
  for (auto open : {+[](const std::string& p) { return Reader::open(p).ok() ? FileFailure(FileError::OutOfMemory)
                                                                           : Reader::open(p).error(); },
                    +[](const std::string& p) {
                      auto m = Mapping::open(p, Mapping::Verify::All);
                      return m.ok() ? FileFailure(FileError::OutOfMemory) : m.error();
                    }}) {
    const FileFailure missing = open(dir.file("absent"));
    EXPECT_EQ(missing.error, FileError::OpenFailed);
    EXPECT_EQ(missing.sys_errno, ENOENT);
    const FileFailure folder = open(dir.path());
    EXPECT_EQ(folder.error, FileError::OpenFailed);
    // A folder can usually be opened for reading at the level of the system call, yet it must be
    // reported as a failed open with the errno of a folder.
    EXPECT_EQ(folder.sys_errno, EISDIR);
  }
  // The parent folder is missing, so creating the file fails and the save never gets as far as a
  // rename.
  auto r = save_file(dir.file("absent/x"), Sample().contents());
  EXPECT_EQ(r.error().error, FileError::CreateFailed);
  EXPECT_EQ(r.error().sys_errno, ENOENT);
  r = save_file(dir.path(), Sample().contents());  // over a folder: the rename fails
  EXPECT_EQ(r.error().error, FileError::RenameFailed);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// ---------------------------------------------------------------- failed writes

// Fails one system call of a save, as a full disk, a failing device or a
// file system refusing a rename would.
enum class Fault { ShortThenNoSpace, NoSpace, HeaderWrite, Fsync, Close, Rename, Create, DirSync };

struct FaultCase {
  Fault fault;
  int nth;  ///< for the writes: which call fails (0 is the first)
  FileError expected;
  int err;
};

// Passes each call on to the real FileOps except the one that its FaultCase selects. The save thus
// works on a real folder, whose state can be examined afterwards.
class FailingOps : public FileOps {
 public:
  explicit FailingOps(FaultCase c) : c_(c) {}
  int open(const char* path, int flags, mode_t mode) override {
    // The save opens both a file and its folder, and this flag tells them apart. Create must
    // refuse only the file.
    const bool dir = (flags & O_DIRECTORY) != 0;
    if ((c_.fault == Fault::Create && !dir)) return fail(EACCES);
    const int fd = FileOps::open(path, flags, mode);
    if (dir) dir_fd_ = fd;
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t bytes) override {
    // Counts each call, failed ones included, so nth = 0 selects the first write of the save.
    const int call = writes_++;
    if (c_.fault == Fault::NoSpace && call == c_.nth) return fail(ENOSPC);
    // Half of the bytes really are written and reported as such. The writer has to come back for
    // the rest, and that next call, nth + 1, is the one that finds the disk full.
    if (c_.fault == Fault::ShortThenNoSpace && call == c_.nth) return FileOps::write(fd, data, bytes / 2);
    if (c_.fault == Fault::ShortThenNoSpace && call == c_.nth + 1) return fail(ENOSPC);
    return FileOps::write(fd, data, bytes);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t offset) override {
    // The header's room goes out first through write, and the header itself is placed there by
    // offset, so failing pwrite hits the header alone.
    if (c_.fault == Fault::HeaderWrite) return fail(EIO);
    return FileOps::pwrite(fd, data, bytes, offset);
  }
  int fsync(int fd) override {
    // A save syncs the file and later the folder. Comparing with the remembered descriptor lets
    // one fail without the other, and the two lead to different errors.
    if (c_.fault == Fault::Fsync && fd != dir_fd_) return fail(EIO);
    if (c_.fault == Fault::DirSync && fd == dir_fd_) return fail(EIO);
    return FileOps::fsync(fd);
  }
  int close(int fd) override {
    // Closes the descriptor for real before reporting a failure, so the simulated error leaks
    // nothing.
    const int r = FileOps::close(fd);
    if (c_.fault == Fault::Close && fd != dir_fd_) return fail(EIO);
    return r;
  }
  int rename(const char* from, const char* to) override {
    if (c_.fault == Fault::Rename) return fail(EXDEV);
    return FileOps::rename(from, to);
  }

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }
  FaultCase c_;
  int writes_ = 0;
  // Neither a valid descriptor nor the -1 of a failed open, so before the folder is opened no
  // descriptor is taken for it.
  int dir_fd_ = -2;
};

class FailedWrite : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FailedWrite, LeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("index");
  Contents old;
  old.entries = {{"kind", std::string("old")}};
  // Saved with the real operations, so the fault can strike only the second save.
  ASSERT_TRUE(save_file(path, old).ok());
  const Bytes before = read_file(path);

  FailingOps ops(GetParam());
  auto r = save_file(path, Sample().contents(), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, GetParam().expected) << name(r.error().error);
  EXPECT_EQ(r.error().sys_errno, GetParam().err);
  // Holds for all the faults: wherever the save broke off, its temporary file is gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index"});
  if (GetParam().fault == Fault::DirSync) {
    // The rename happened: the new file is whole, only its lasting through a
    // crash is unsure, and the error says so.
    expect_sample(Reader::open(path).value(), Sample());
  } else {
    EXPECT_EQ(read_file(path), before);
  }
}

// The sample's writes: the header's room, then each array and its padding.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWrite,
    ::testing::Values(FaultCase{Fault::NoSpace, 0, FileError::WriteFailed, ENOSPC},
                      FaultCase{Fault::NoSpace, 1, FileError::WriteFailed, ENOSPC},
                      FaultCase{Fault::NoSpace, 6, FileError::WriteFailed, ENOSPC},
                      FaultCase{Fault::ShortThenNoSpace, 0, FileError::WriteFailed, ENOSPC},
                      FaultCase{Fault::ShortThenNoSpace, 3, FileError::WriteFailed, ENOSPC},
                      FaultCase{Fault::HeaderWrite, 0, FileError::WriteFailed, EIO},
                      FaultCase{Fault::Fsync, 0, FileError::SyncFailed, EIO},
                      FaultCase{Fault::Close, 0, FileError::WriteFailed, EIO},
                      FaultCase{Fault::Rename, 0, FileError::RenameFailed, EXDEV},
                      FaultCase{Fault::Create, 0, FileError::CreateFailed, EACCES},
                      FaultCase{Fault::DirSync, 0, FileError::DirSyncFailed, EIO}));

// Short writes and interrupted calls are not failures: the writer goes on.
class Stuttering : public FileOps {
 public:
  ssize_t write(int fd, const void* data, std::size_t bytes) override {
    // Every third call is interrupted before it moves any data. The counter is shared with pread,
    // while pwrite is only cut short and never interrupted.
    if (++calls_ % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    // At most 5 bytes a call, so a piece of 32 bytes needs seven successful writes, and the writer
    // must advance by the count returned and not by the count asked for.
    return FileOps::write(fd, data, std::min<std::size_t>(bytes, 5));
  }
  ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t offset) override {
    return FileOps::pwrite(fd, data, std::min<std::size_t>(bytes, 7), offset);
  }
  ssize_t pread(int fd, void* data, std::size_t bytes, off_t offset) override {
    if (++calls_ % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return FileOps::pread(fd, data, std::min<std::size_t>(bytes, 3), offset);
  }

 private:
  int calls_ = 0;
};

TEST(Container, ShortAndInterruptedCallsAreContinued) {
  TempDir dir;
  Stuttering ops;
  const Sample s;
  ASSERT_TRUE(save_file(dir.file("x"), s.contents(), ops).ok());
  // Comparing with the bytes encoded in memory would show a piece that was lost, written twice or
  // put at the wrong place.
  EXPECT_EQ(read_file(dir.file("x")), encode(s.contents()));
  expect_sample(Reader::open(dir.file("x"), ops).value(), s);
}

// ---------------------------------------------------------------- refused files

// Reads the header and every array of a file's bytes, checking everything.
FileResult<Ok> load(std::span<const std::byte> file) {
  // A refusal can come from either step: the header is checked here and the arrays in verify().
  // Callers see one result for both.
  auto r = Reader::from_bytes(file);
  if (!r) return r.error();
  return r.value().verify();
}

// The sample's bytes, with fields changed and the header's checksums made
// right again, so that the checks behind them are reached.
struct Patched {
  Bytes b = encode(Sample().contents());
  // Read from the bytes above, so it must be declared after them, since members are initialised in
  // order. It marks where the header ends and the array data begins.
  std::uint64_t data_start = Reader::from_bytes(b).value().header().arrays.front().offset;

  template <class T>
  T at(std::size_t pos) const {
    T v;
    // Copied with memcpy because a position need not be aligned for T.
    std::memcpy(&v, b.data() + pos, sizeof v);
    return v;
  }
  template <class T>
  Patched& set(std::size_t pos, T v) {
    std::memcpy(b.data() + pos, &v, sizeof v);
    return *this;
  }
  Patched& reseal() {
    // The order matters: this checksum of the header's body is stored at 44, within the 60 bytes
    // that the next line covers. The other way round, the prefix checksum would be out of date at
    // once. Array data is not resealed.
    set<std::uint32_t>(44, crc32c(std::span<const std::byte>(b).subspan(64, data_start - 64)));
    return set<std::uint32_t>(60, crc32c(std::span<const std::byte>(b).first(60)));
  }
  // Where the table record of the array `name` starts.
  std::size_t record_of(std::string_view name) const {
    // Only the header is searched, and the first hit counts, so no key or string value ahead of
    // the table may contain the name. The name follows 24 bytes of fixed fields: type at 0, name
    // length at 1, offset at 8 and size in bytes at 16.
    const std::string_view all(reinterpret_cast<const char*>(b.data()), data_start);
    return all.find(name) - 24;
  }
};

struct Refused {
  const char* what;
  // A plain function pointer, so the bytes are built when the test runs and not while the cases
  // are being registered.
  Bytes (*make)();
  FileError expected;
  const char* subject = "";
};

class RefusedFile : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedFile, IsRefusedNamingWhatIsWrong) {
  const Bytes file = GetParam().make();
  auto r = load(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, GetParam().expected) << name(r.error().error);
  EXPECT_EQ(r.error().subject_view(), GetParam().subject);
  // The same through a file and a verified mapping.
  TempDir dir;
  write_raw(dir.file("f"), file);
  auto f = Reader::open(dir.file("f"));
  // A file refused on opening already has its error; otherwise verify() must supply it. Both ways
  // have to end in the same error as the bytes in memory did.
  auto checked = f.ok() ? f.value().verify() : FileResult<Ok>(f.error());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().error, GetParam().expected);
  auto m = Mapping::open(dir.file("f"), Mapping::Verify::All);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().error, GetParam().expected);
}

Bytes cut(std::size_t n) {
  Bytes b = Patched().b;
  // A length beyond the end keeps the whole file, where a plain resize would append zero bytes.
  b.resize(std::min(n, b.size()));
  return b;
}

// Cases that call reseal() have valid header checksums, so a later check has to refuse them. Those
// without it rely on the checksums themselves.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFile,
    ::testing::Values(
        Refused{"empty", [] { return cut(0); }, FileError::Truncated},
        Refused{"cut in the magic", [] { return cut(5); }, FileError::Truncated},
        Refused{"cut in the header", [] { return cut(100); }, FileError::Truncated},
        Refused{"cut in the arrays", [] { return cut(Patched().b.size() - 1); }, FileError::Truncated},
        Refused{"one byte more",
                [] {
                  Bytes b = Patched().b;
                  b.push_back(std::byte{0});
                  return b;
                },
                FileError::SizeMismatch},
        Refused{"foreign",
                [] {
                  // At 33 bytes this is shorter than the 64-byte prefix, yet it must be called
                  // foreign and not truncated. The case cut after 5 bytes is the opposite: what is
                  // left still agrees with the magic.
                  const std::string_view text = "name,color\nfirst,red\nsecond,blue\n";
                  return Bytes(bytes_of(text).begin(), bytes_of(text).end());
                },
                FileError::BadMagic},
        Refused{"foreign and short", [] { return Bytes{std::byte{'P'}, std::byte{'K'}}; }, FileError::BadMagic},
        Refused{"other byte order", [] { return Patched().set<std::uint32_t>(8, 0x0D0C0B0Au).reseal().b; },
                FileError::WrongByteOrder},
        Refused{"newer version", [] { return Patched().set<std::uint32_t>(12, kFormatVersion + 1).reseal().b; },
                FileError::NewerVersion},
        Refused{"version 0", [] { return Patched().set<std::uint32_t>(12, 0).reseal().b; }, FileError::BadHeader},
        Refused{"prefix byte flipped",
                [] {
                  Patched p;
                  // Byte 33 lies in the 60 bytes under the prefix checksum, which is left as it
                  // was. The xor makes sure that the value changes.
                  return p.set<std::uint8_t>(33, p.at<std::uint8_t>(33) ^ 1).b;
                },
                FileError::HeaderCorrupt},
        Refused{"body byte flipped",
                [] {
                  Patched p;
                  // Byte 70 lies past the 64-byte prefix, so the checksum of the body has to catch
                  // it.
                  return p.set<std::uint8_t>(70, p.at<std::uint8_t>(70) ^ 1).b;
                },
                FileError::HeaderCorrupt},
        Refused{"array byte flipped",
                [] {
                  Patched p;
                  return p.set<std::uint8_t>(p.b.size() - 1, 'z').b;
                },
                FileError::ArrayCorrupt, "text"},
        Refused{"padding byte set",
                [] {
                  Patched p;
                  // Padding is covered by the checksum of the array before it, so the error names
                  // that array.
                  return p.set<std::uint8_t>(p.data_start + 40, 1).b;  // after the 32 bytes of "vectors"
                },
                FileError::ArrayCorrupt, "vectors"},
        Refused{"huge header size", [] { return Patched().set<std::uint64_t>(24, std::uint64_t{1} << 63).reseal().b; },
                FileError::BadHeader},
        Refused{"huge file size", [] { return Patched().set<std::uint64_t>(16, ~std::uint64_t{0}).reseal().b; },
                FileError::Truncated},
        Refused{"huge entry count", [] { return Patched().set<std::uint32_t>(36, ~0u).reseal().b; },
                FileError::BadHeader},
        Refused{"huge array size",
                [] {
                  Patched p;
                  // This is 2^64 - 8, a whole number of doubles, so a check of the element size
                  // lets it pass. Added to the array's offset it wraps round to a small number,
                  // which a careless range check would accept.
                  return p.set<std::uint64_t>(p.record_of("vectors") + 16, ~std::uint64_t{7}).reseal().b;
                },
                FileError::BadHeader},
        Refused{"array offset past the end",
                [] {
                  Patched p;
                  // This is 2^64 - 64, a multiple of 64, so the offset lies far past the end
                  // without being an odd number that an alignment check would catch first.
                  return p.set<std::uint64_t>(p.record_of("text") + 8, ~std::uint64_t{63}).reseal().b;
                },
                FileError::BadHeader},
        Refused{"unknown element type",
                [] {
                  Patched p;
                  return p.set<std::uint8_t>(p.record_of("text"), 9).reseal().b;
                },
                FileError::BadHeader}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names and requires them to
      // be distinct, so a new description should use just words, digits and spaces.
      std::string n = info.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(Mapping, OpenedWithTheHeaderOnlyItFindsACorruptArrayWhenAskedToVerify) {
  TempDir dir;
  Patched p;
  // No reseal is needed: the last byte belongs to array data, which the header's checksums do not
  // cover, so opening with Verify::Header still succeeds.
  p.set<std::uint8_t>(p.b.size() - 1, 'z');
  write_raw(dir.file("f"), p.b);
  auto m = Mapping::open(dir.file("f"), Mapping::Verify::Header);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m.value()->verify("vectors").ok());
  EXPECT_EQ(m.value()->verify("text").error().error, FileError::ArrayCorrupt);
  // Without a name, verify() goes through the arrays and names the corrupt one.
  EXPECT_EQ(m.value()->verify().error().subject_view(), "text");
}

// ---------------------------------------------------------------- fuzzing

// Every byte of the file is under a checksum, so any one byte changed is
// refused, wherever it is and whatever it becomes.
TEST(Fuzz, EveryChangedByteIsRefused) {
  const Bytes good = Patched().b;
  // Without this check, a load that refused all files would pass the loop below.
  ASSERT_TRUE(load(good).ok());
  for (std::size_t pos = 0; pos < good.size(); ++pos)
    for (unsigned flip : {0x01u, 0x80u, 0xFFu, 0x5Au}) {
      Bytes b = good;
      // None of the four masks is zero, so the byte changes each time, and it changes in a fresh
      // copy, so nothing else differs.
      b[pos] ^= std::byte(flip);
      ASSERT_FALSE(load(b).ok()) << "byte " << pos << " ^ " << flip;
    }
}

TEST(Fuzz, EveryChangedByteIsRefusedByAVerifiedMapping) {
  TempDir dir;
  const Bytes good = Patched().b;
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    Bytes b = good;
    b[pos] ^= std::byte{0x10};
    // Rewrites the same file in place. That is possible because the mapping made on the next line
    // is a temporary, gone before the following round truncates the file.
    write_raw(dir.file("f"), b);
    ASSERT_FALSE(Mapping::open(dir.file("f"), Mapping::Verify::All).ok()) << "byte " << pos;
  }
}

TEST(Fuzz, EveryCutLengthIsRefusedAsTruncated) {
  const Bytes good = Patched().b;
  // Covers each proper prefix, from the empty file to one byte short. Even a cut inside the magic
  // must be reported as Truncated and not as a foreign file.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = load(std::span(good).first(n));
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().error, FileError::Truncated) << n;
  }
}

TEST(Fuzz, RandomCorruptionsAreRefused) {
  const Bytes good = Patched().b;
  std::mt19937_64 rng(16);
  for (int round = 0; round < 20000; ++round) {
    Bytes b = good;
    const int changes = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < changes; ++i) b[rng() % b.size()] = std::byte(rng() & 0xFF);
    // One round in four is also cut, to a length from 0 to one less than the full size.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // A random byte can equal the one it replaces, so a round may end up with the valid file,
    // which must not be expected to fail.
    if (b == good) continue;
    ASSERT_FALSE(load(b).ok()) << "round " << round;
  }
}

// The sizes and offsets of the header set to extreme values, with the
// checksums made right again: the structural checks refuse each one.
TEST(Fuzz, ExtremeSizesUnderValidChecksumsAreRefused) {
  const Patched good;
  // Pairs of position and width in bytes within the header's prefix. The fields of each array's
  // table record are added below.
  std::vector<std::pair<std::size_t, int>> fields{{12, 4}, {16, 8}, {24, 8}, {32, 4}, {36, 4}, {40, 4}};
  for (const char* array : {"vectors", "floats", "ids", "none", "signed", "text"}) {
    const std::size_t at = good.record_of(array);
    fields.push_back({at, 1});       // element type
    fields.push_back({at + 1, 1});   // name length
    fields.push_back({at + 8, 8});   // offset
    fields.push_back({at + 16, 8});  // bytes
  }
  const std::uint64_t size = good.b.size();
  // Zero, small sizes, the neighbours of the real file size, the edges of 32 bits, and values near
  // 2^64 that wrap when something is added to them.
  const std::vector<std::uint64_t> values{0, 1, 7, 8, 63, 64, size - 1, size, size + 1, 1ull << 31, 1ull << 32,
                                          (1ull << 32) - 1, 1ull << 62, 1ull << 63, ~0ull, ~0ull - 7, ~0ull - 63};
  int refused = 0;
  for (auto [pos, width] : fields)
    for (std::uint64_t v : values) {
      Patched p = good;
      // Narrow fields take only the first bytes of v, its low ones on a little-endian machine.
      // There 1 << 32 writes a 0 into a 4-byte field, so several values can produce the same file.
      std::memcpy(p.b.data() + pos, &v, static_cast<std::size_t>(width));
      // The field already held this value, so the file is still the valid one.
      if (p.b == good.b) continue;
      if (pos == 12 && v >= 1 && v <= kFormatVersion) continue;  // an older version the container still reads
      auto r = load(p.reseal().b);
      ASSERT_FALSE(r.ok()) << "field at " << pos << " = " << v;
      ++refused;
    }
  // Thirty fields with 17 values each make 510 combinations. The floor shows that the two skips
  // above have not emptied the test.
  EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace kelpra::io
