// The I/O seam of the database engine: every access the engine makes to the database file and its
// directory goes through one FileIO object, so tests can substitute an implementation that fails
// a write, shortens it, fails a flush, refuses growth with ENOSPC, refuses a mapping, or forgets
// every write not yet flushed (power loss).
//
// Conventions: functions returning int give 0 on success and a positive errno value on failure;
// pread/pwrite give the number of bytes transferred (possibly short) or a negative errno value.
// The engine treats a short write as a failure (EIO) and does not retry it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vd::kv {

class FileIO {
 public:
  virtual ~FileIO() = default;

  // open(2) with O_CLOEXEC added; the descriptor in *fd on success.
  virtual int open(const char* path, int flags, mode_t mode, int* fd);
  virtual int close(int fd);
  // Exclusive advisory whole-file lock (flock LOCK_EX | LOCK_NB): EWOULDBLOCK when held elsewhere.
  // The engine polls this until its lock timeout runs out.
  virtual int try_lock(int fd);
  virtual int unlock(int fd);
  // The file's current size in bytes (fstat).
  virtual int size(int fd, uint64_t* size);

  virtual ssize_t pread(int fd, void* buf, size_t len, uint64_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset);
  // Flushes the file to disk: full = fsync (data and size/metadata), else fdatasync.
  virtual int flush(int fd, bool full);
  // Enlarges the file to `size` bytes (never shrinks it); ENOSPC when the disk is full.
  virtual int grow(int fd, uint64_t size);
  // Flushes the directory that holds `path` (after the file was created in it).
  virtual int flush_dir(const char* path);

  // A read-only shared mapping of the first `len` bytes of the file (len may exceed the file's
  // size; the engine never touches bytes beyond the end of the file). *addr on success.
  virtual int map(int fd, size_t len, const void** addr);
  virtual int unmap(const void* addr, size_t len);
};

// The real implementation (plain POSIX calls); one shared instance.
std::shared_ptr<FileIO> default_file_io();

}  // namespace vd::kv
