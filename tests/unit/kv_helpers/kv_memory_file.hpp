// A database file in memory, behind the engine's I/O seam, for the tests that feed the engine
// damaged files (the corruption tests and the fuzz target). A mapping holds exactly the file's
// bytes and nothing beyond them is readable: under AddressSanitizer the rest is poisoned, without
// it the pages past the file are inaccessible, so any read beyond the file is caught at once.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/kv/db.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#ifdef KV_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kvt {

// Mapping regions, reused from one file to the next (fresh mappings for every one of 100,000
// files cost more in page faults than the engine's own work). A free region is entirely
// unreadable: poisoned under AddressSanitizer, PROT_NONE otherwise.
class RegionPool {
 public:
  static RegionPool& get() {
    static RegionPool p;
    return p;
  }
  unsigned char* take(size_t span) {
    for (auto& r : regions_) {
      if (!r.used && r.span == span) {
        r.used = true;
        return r.addr;
      }
    }
    void* p = ::mmap(nullptr, span, kAsan ? PROT_READ | PROT_WRITE : PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* a = static_cast<unsigned char*>(p);
#ifdef KV_ASAN
    ASAN_POISON_MEMORY_REGION(a, span);
#endif
    regions_.push_back({a, span, true});
    return a;
  }
  void give_back(unsigned char* a, size_t readable) {
    for (auto& r : regions_) {
      if (r.addr == a) {
#ifdef KV_ASAN
        ASAN_POISON_MEMORY_REGION(a, readable);
#else
        ::mprotect(a, readable, PROT_NONE);
#endif
        r.used = false;
      }
    }
  }

#ifdef KV_ASAN
  static constexpr bool kAsan = true;
#else
  static constexpr bool kAsan = false;
#endif

 private:
  struct Region {
    unsigned char* addr;
    size_t span;
    bool used;
  };
  std::vector<Region> regions_;
};

// The file is a string owned by the caller; a mapping mirrors exactly the file's bytes and
// nothing beyond them is readable.
class MemIO : public vd::kv::FileIO {
 public:
  // The simulated disk holds `disk_size` bytes: a damaged meta page may ask for far more.
  static constexpr uint64_t kDefaultDiskSize = 64ull << 20;
  explicit MemIO(std::string& data, uint64_t disk_size = kDefaultDiskSize)
      : data_(data), disk_size_(disk_size), exists_(!data.empty()) {}
  ~MemIO() override {
    for (auto& m : maps_) RegionPool::get().give_back(m.addr, m.readable);
  }

  int open(const char*, int flags, mode_t, int* fd) override {
    if (exists_ && (flags & O_EXCL)) return EEXIST;
    if (!exists_ && !(flags & O_CREAT)) return ENOENT;
    exists_ = true;
    *fd = 1000;
    return 0;
  }
  int close(int) override { return 0; }
  int try_lock(int) override { return 0; }
  int unlock(int) override { return 0; }
  int size(int, uint64_t* size) override {
    *size = data_.size();
    return 0;
  }
  ssize_t pread(int, void* buf, size_t len, uint64_t off) override {
    if (off >= data_.size()) return 0;
    size_t n = std::min<size_t>(len, data_.size() - off);
    std::memcpy(buf, data_.data() + off, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t pwrite(int, const void* buf, size_t len, uint64_t off) override {
    if (off > disk_size_ || len > disk_size_ - off) return -ENOSPC;
    if (off + len > data_.size()) set_size(off + len);
    std::memcpy(data_.data() + off, buf, len);
    for (auto& m : maps_) {  // a shared mapping sees the write
      if (off < m.visible) std::memcpy(m.addr + off, buf, std::min<size_t>(len, m.visible - off));
    }
    return static_cast<ssize_t>(len);
  }
  int flush(int, bool) override { return 0; }
  int grow(int, uint64_t size) override {
    if (size > disk_size_) return ENOSPC;
    if (size > data_.size()) set_size(size);
    return 0;
  }
  int flush_dir(const char*) override { return 0; }

  int map(int, size_t len, const void** addr) override {
    size_t os_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t span = (len + os_page - 1) / os_page * os_page;
    unsigned char* a = RegionPool::get().take(span);
    if (!a) return ENOMEM;
    maps_.push_back({a, span, 0, 0});
    expose(maps_.back(), std::min<size_t>(data_.size(), span));
    *addr = a;
    return 0;
  }
  int unmap(const void* addr, size_t) override {
    for (size_t i = 0; i < maps_.size(); ++i) {
      if (maps_[i].addr == addr) {
        RegionPool::get().give_back(maps_[i].addr, maps_[i].readable);
        maps_.erase(maps_.begin() + static_cast<long>(i));
        return 0;
      }
    }
    return EINVAL;
  }

 private:
  struct Map {
    unsigned char* addr;
    size_t span;
    size_t visible;   // bytes that mirror the file
    size_t readable;  // bytes made readable (the file's bytes; whole OS pages without ASan)
  };

  // Makes the first `n` bytes of the mapping mirror the file; the rest stays unreadable.
  void expose(Map& m, size_t n) {
    if (n <= m.visible) return;
#ifdef KV_ASAN
    ASAN_UNPOISON_MEMORY_REGION(m.addr + m.visible, n - m.visible);
    m.readable = n;
#else
    size_t os_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t want = std::min(m.span, (n + os_page - 1) / os_page * os_page);
    if (want > m.readable) {
      ::mprotect(m.addr + m.readable, want - m.readable, PROT_READ | PROT_WRITE);
      m.readable = want;
    }
#endif
    std::memcpy(m.addr + m.visible, data_.data() + m.visible, n - m.visible);
    m.visible = n;
  }

  void set_size(size_t n) {
    data_.resize(n, '\0');
    for (auto& m : maps_) expose(m, std::min(n, m.span));
  }

  std::string& data_;
  uint64_t disk_size_;
  bool exists_ = false;
  std::vector<Map> maps_;
};

}  // namespace kvt
