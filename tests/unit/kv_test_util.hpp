// Helpers shared by the database engine's unit tests: a temporary directory, raw file access.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/kv/db.hpp"

namespace kvtest {

// Owns a fresh directory under the system temp path for one test and deletes it, with everything
// inside, when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, which is why the template is a
    // writable std::string; if it fails, path_ stays empty.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the whole file, or an empty vector if it cannot be opened; pread is looped because one
// call may return fewer bytes than asked.
inline std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // If a read stops early on error or end of file, the vector is trimmed to the bytes actually
    // read.
    out.resize(done);
  }
  ::close(fd);
  return out;
}

// Overwrites len bytes at offset in an existing file; without O_CREAT or O_TRUNC it neither
// creates the file nor shortens it.
inline void write_at(const std::string& path, uint64_t offset, const void* data, size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
  (void)n;
  ::close(fd);
}

// These readers use host byte order and memcpy, so unaligned offsets are fine; the caller must
// keep off plus the width inside b.
inline uint16_t u16(const std::vector<unsigned char>& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}
inline uint32_t u32(const std::vector<unsigned char>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline uint64_t u64(const std::vector<unsigned char>& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

inline uint64_t fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    // Each byte is XORed in before the multiply, which is the FNV-1a order.
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The error of a result, or no error.
template <class T>
vd::Error err(const vd::Result<T>& r) {
  return r ? vd::Error() : r.error();
}

// Returns null on failure and drops the error; call DB::open directly when a test needs the error
// itself.
inline std::unique_ptr<vd::kv::DB> open_db(const std::string& path, vd::kv::Options o = {}) {
  auto db = vd::kv::DB::open(path, o);
  if (!db) return nullptr;
  return std::move(*db);
}

}  // namespace kvtest
