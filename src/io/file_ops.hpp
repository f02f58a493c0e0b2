// The system calls an index file is written and read with, behind one
// overridable interface: tests fail any of them (a short write, a full disk,
// a failed fsync or rename) and check what the caller is left with.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelpra::io {

// Each method behaves as the POSIX call of its name: -1 with errno set on
// failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t bytes);
  virtual ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t offset);
  virtual ssize_t pread(int fd, void* data, std::size_t bytes, off_t offset);
  virtual int fsync(int fd);
  // Starts the writeback of the bytes [offset, offset + bytes) written, and
  // with `wait` waits until they are on the disk, as sync_file_range(2)
  // does (WRITE; WAIT_BEFORE | WRITE | WAIT_AFTER). It makes nothing
  // durable by itself (no metadata): a writer uses it to keep the dirty
  // bytes of a large file few, so that its final fsync is short. Where the
  // call does not exist it does nothing and returns 0.
  virtual int sync_range(int fd, off_t offset, off_t bytes, bool wait);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
};

// The plain system calls.
FileOps& system_ops() noexcept;

}  // namespace kelpra::io
