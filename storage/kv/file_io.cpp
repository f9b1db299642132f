/*
 * Implements FileIO with plain POSIX calls, turning each failure into a positive errno value (or a
 * negative one for pread/pwrite). open, flock, pread, pwrite and the flush calls retry on EINTR,
 * so a signal never surfaces as a failure. grow reserves disk blocks ahead of the mapping,
 * flush_dir makes a new file's directory entry durable, and map gives the read-only shared view
 * the engine reads pages through.
 */
#include "storage/kv/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vd::kv {

namespace {
// Falls back to EIO when errno is zero, so a failed call never reports 0, which callers read as
// success.
int err() { return errno ? errno : EIO; }
}  // namespace

int FileIO::open(const char* path, int flags, mode_t mode, int* fd) {
  int f;
  do {
    f = ::open(path, flags | O_CLOEXEC, mode);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return err();
  *fd = f;
  return 0;
}

int FileIO::close(int fd) { return ::close(fd) == 0 ? 0 : err(); }

int FileIO::try_lock(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : err();
}

int FileIO::unlock(int fd) { return ::flock(fd, LOCK_UN) == 0 ? 0 : err(); }

int FileIO::size(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err();
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Loops until `len` bytes are read or end of file is reached. An error after partial progress
// returns the negative errno, not the count so far.
ssize_t FileIO::pread(int fd, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -err();
    }
    // End of file: the short count is returned, and callers compare it against `len`.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t FileIO::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + done, len - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -err();
    }
    // A zero-byte write would loop forever, so the short count is returned instead.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int FileIO::flush(int fd, bool full) {
  int r;
  do {
    r = full ? ::fsync(fd) : ::fdatasync(fd);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : err();
}

int FileIO::grow(int fd, uint64_t size) {
  uint64_t current = 0;
  if (int e = this->size(fd, &current)) return e;
  // Growing to a size the file already has, or exceeds, is a no-op; the file is never truncated
  // here.
  if (current >= size) return 0;
  // Reserve the blocks so that a full disk shows here rather than as SIGBUS later; file systems
  // without fallocate fall back to ftruncate.
  int r = ::posix_fallocate(fd, static_cast<off_t>(current), static_cast<off_t>(size - current));
  if (r == 0) return 0;
  // posix_fallocate returns the error number instead of setting errno. Only "not supported" cases
  // fall through to ftruncate; ENOSPC and others go back to the caller.
  if (r != EOPNOTSUPP && r != EINVAL) return r;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : err();
}

int FileIO::flush_dir(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    // "a/b/c" gives "a/b", "/c" gives "/" (slash at 0 keeps one character), and a bare "c" gave
    // "." above.
    dir.resize(slash == 0 ? 1 : slash);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err();
  int r = ::fsync(fd) == 0 ? 0 : err();
  ::close(fd);
  return r;
}

int FileIO::map(int fd, size_t len, const void** addr) {
  // MAP_SHARED from offset 0, so pages written through the descriptor show up in the mapping
  // without remapping.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return err();
  *addr = p;
  return 0;
}

int FileIO::unmap(const void* addr, size_t len) {
  return ::munmap(const_cast<void*>(addr), len) == 0 ? 0 : err();
}

// Built on the first call; every later call returns the same instance.
std::shared_ptr<FileIO> default_file_io() {
  static const std::shared_ptr<FileIO> io = std::make_shared<FileIO>();
  return io;
}

}  // namespace vd::kv
