#include "io/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kelpra::io {

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, std::size_t bytes) { return ::write(fd, data, bytes); }
ssize_t FileOps::pwrite(int fd, const void* data, std::size_t bytes, off_t offset) {
  return ::pwrite(fd, data, bytes, offset);
}
ssize_t FileOps::pread(int fd, void* data, std::size_t bytes, off_t offset) {
  return ::pread(fd, data, bytes, offset);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return std::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& system_ops() noexcept {
  static FileOps ops;
  return ops;
}

}  // namespace kelpra::io
