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
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
};

// The plain system calls.
FileOps& system_ops() noexcept;

}  // namespace kelpra::io
