/*
 * Forwards each FileOps method to the system call it wraps, and hands out one shared instance for
 * callers that need no override.
 */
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
int FileOps::sync_range(int fd, off_t offset, off_t bytes, bool wait) {
#if defined(__linux__)
  // With `wait`, the call returns only once the range's writeback has ended, including any already
  // under way; without it, writeback is just started. To Linux, a `bytes` of 0 means through the
  // end of the file, not an empty range.
  return ::sync_file_range(fd, offset, bytes,
                           wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
                                : SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)bytes, (void)wait;
  return 0;
#endif
}
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return std::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

// Built on the first call, which C++ makes once even when threads race; it holds no data of its
// own.
FileOps& system_ops() noexcept {
  static FileOps ops;
  return ops;
}

}  // namespace kelpra::io
