// Opening, locking, mapping and closing the database file, and beginning transactions.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "storage/kv/internal.hpp"

namespace vd::kv {

using namespace detail;

namespace detail {

// The pages reachable from the transaction's root bucket (in check.cpp).
std::vector<uint8_t> reachable_pages(TxImpl* tx, std::vector<std::string>* problems);

namespace {

// Returns the smallest s with 2^s ≥ v. For a power-of-two page size this is exact, for example
// 4096 gives 12.
unsigned log2_of(uint32_t v) {
  unsigned s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

bool valid_page_size(uint32_t ps) {
  // `ps & (ps - 1)` clears the lowest set bit, so the result is zero only for a power of two.
  return ps >= kMinPageSize && ps <= kMaxPageSize && (ps & (ps - 1)) == 0;
}

uint32_t os_page_size() {
  long ps = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf reports no size.
  return ps > 0 ? static_cast<uint32_t>(ps) : 4096;
}

// Mapping sizes: powers of two from 1 MiB to 1 GiB, then whole GiBs; far beyond the file while it
// is small, so remapping is rare.
size_t map_size_for(uint64_t size) {
  uint64_t m = 1ull << 20;
  while (m < size && m < (1ull << 30)) m <<= 1;
  // Past 1 GiB the size is rounded up to a whole GiB. For example, 3 MiB maps 4 MiB, and 1.5 GiB
  // maps 2 GiB.
  if (m < size) m = (size + (1ull << 30) - 1) & ~((1ull << 30) - 1);
  return static_cast<size_t>(m);
}

}  // namespace

Error DBImpl::map_file(uint64_t min_size, std::shared_ptr<Mapping>* out) {
  // The mapping is shared, so each transaction's copy keeps its own view mapped while it runs. The
  // mapped length may exceed the file.
  auto m = std::make_shared<Mapping>();
  m->io = io;
  size_t len = map_size_for(min_size);
  const void* addr = nullptr;
  if (int e = io->map(fd, len, &addr)) return os_error(e, "mmap", path);
  m->base = static_cast<const unsigned char*>(addr);
  m->size = len;
  *out = std::move(m);
  return {};
}

Error DBImpl::load_freelist() {
  // Ids are bounded by both the high-water mark and the pages that exist in the file, so the page
  // pointer stays inside the file.
  pgid_t max = std::min<uint64_t>(meta.high_water, file_size >> shift);
  pgid_t id = meta.freelist;
  auto bad = [&](const std::string& what) {
    return Error(make_error_code(Errc::corrupted),
                 "freelist page " + std::to_string(id) + ": " + what);
  };
  // Pages 0 and 1 are the meta pages.
  if (id < 2 || id >= max) return bad("out of bounds");
  const unsigned char* p = map->base + (id << shift);
  if (page_flags(p) != kFreelistPage) {
    return Error(make_error_code(Errc::internal), "invalid freelist page: " + std::to_string(id) +
                                                      ", page type is " +
                                                      page_kind(page_flags(p)));
  }
  uint64_t overflow = page_overflow(p);
  // Comparing against max - id, instead of id + overflow against max, avoids wrapping.
  if (overflow >= max - id) return bad("overflow out of bounds");
  uint64_t span = (overflow + 1) << shift;
  const unsigned char* data = p + kPageHeaderSize;
  uint64_t count = page_count(p);
  // A count of 0xFFFF means the real count is held in the first 8 bytes of the data.
  if (count == 0xFFFF) {
    count = ld64(data);
    data += 8;
  }
  // count is checked against span / 8 first, so count * 8 cannot overflow.
  if (count > span / 8 || static_cast<uint64_t>(data - p) + count * 8 > span) {
    return bad("count out of bounds");
  }
  std::vector<pgid_t> ids(count);
  if (count) std::memcpy(ids.data(), data, count * 8);
  // Once the ids are sorted, duplicates sit next to each other and are caught by the neighbour
  // comparison.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 2 || ids[i] >= meta.high_water || (i > 0 && ids[i] == ids[i - 1])) {
      return bad("invalid page id " + std::to_string(ids[i]));
    }
  }
  freelist.reset(std::move(ids));
  return {};
}

// `readers` pairs each snapshot txid with its number of open readers. An entry is removed by
// swapping it with the last one when its count reaches zero.
void DBImpl::reader_done(uint64_t txid) {
  std::lock_guard lock(mu);
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i].first == txid) {
      if (--readers[i].second == 0) {
        readers[i] = readers.back();
        readers.pop_back();
      }
      break;
    }
  }
  --reader_count;
  // This wakes close, which waits for every reader to end.
  if (reader_count == 0) cv.notify_all();
}

void DBImpl::writer_done() {
  std::lock_guard lock(mu);
  writer_busy = false;
  cv.notify_all();
}

Error DBImpl::close() {
  std::unique_lock lock(mu);
  // Calling close again after it has finished does nothing.
  if (!open && fd < 0) return {};
  // Clearing `open` before waiting makes begin refuse new transactions. The notify wakes writers
  // that are waiting in begin, whose wait condition also checks `open`.
  open = false;
  cv.notify_all();
  cv.wait(lock, [&] { return !writer_busy && reader_count == 0; });
  map.reset();
  Error err;
  if (fd >= 0) {
    // The file lock is released before the descriptor is closed.
    if (locked) io->unlock(fd);
    locked = false;
    if (int e = io->close(fd)) err = os_error(e, "close", path);
    fd = -1;
  }
  return err;
}

}  // namespace detail

DB::DB() : impl_(std::make_unique<DBImpl>()) {}

// Any close error is dropped here.
DB::~DB() { impl_->close(); }

Error DB::close() { return impl_->close(); }

const std::string& DB::path() const { return impl_->path; }

uint32_t DB::page_size() const { return impl_->ps; }

Result<std::unique_ptr<DB>> DB::open(const std::string& path, const Options& options) {
  std::unique_ptr<DB> db(new DB());
  DBImpl* d = db->impl_.get();
  d->path = path;
  d->options = options;
  d->io = options.io ? options.io : default_file_io();
  FileIO& io = *d->io;
  // Closing releases the descriptor and the lock before the error is returned.
  auto fail_with = [&](Error e) {
    d->close();
    return fail(std::move(e));
  };

  // 1. Open, creating with the mode when missing.
  bool created = false;
  // Trying O_EXCL first tells whether this call created the file. Only a newly created file gets a
  // directory flush.
  int e = io.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, options.mode, &d->fd);
  if (e == 0) {
    created = true;
  } else if (e == EEXIST) {
    e = io.open(path.c_str(), O_RDWR, options.mode, &d->fd);
  }
  if (e) {
    // Resetting fd to -1 means close does not try to close a descriptor that was never opened.
    d->fd = -1;
    return fail(os_error(e, "open", path));
  }

  // 2. The exclusive lock, polled until the lock timeout.
  auto deadline = std::chrono::steady_clock::now() + options.lock_timeout;
  while (true) {
    e = io.try_lock(d->fd);
    if (e == 0) break;
    // Only lock contention is retried, and any other error fails at once.
    if (e != EWOULDBLOCK && e != EAGAIN) return fail_with(os_error(e, "flock", path));
    auto now = std::chrono::steady_clock::now();
    // A lock timeout of zero never expires.
    if (options.lock_timeout.count() > 0 && now >= deadline) {
      return fail_with(kv_error(Errc::timeout));
    }
    auto wait = std::chrono::milliseconds(50);
    if (options.lock_timeout.count() > 0) {
      // Each sleep lasts at most 50 ms and ends at most 1 ms past the deadline, so the check after
      // waking sees the deadline as reached.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(wait);
  }
  d->locked = true;

  // 3. An empty file gets the initial four pages; otherwise the page size comes from meta 0.
  uint64_t size = 0;
  if (int se = io.size(d->fd, &size)) return fail_with(os_error(se, "stat", path));
  uint32_t fallback_ps = options.page_size ? options.page_size : os_page_size();
  // A new file gets four pages: meta pages 0 and 1, an empty freelist at page 2 and an empty leaf
  // root at page 3, with a high-water mark of 4.
  if (size == 0) {
    uint32_t ps = fallback_ps;
    if (!valid_page_size(ps)) return fail_with(os_error(EINVAL, "page size", path));
    std::vector<unsigned char> buf(size_t{4} * ps, 0);
    Meta m;
    m.page_size = ps;
    m.root = 3;
    m.freelist = 2;
    m.high_water = 4;
    m.txid = 0;
    write_meta_page(m, buf.data(), ps);
    // The two metas get different txids, so meta 1, the newer one, is chosen when both are valid.
    m.txid = 1;
    write_meta_page(m, buf.data() + ps, ps);
    write_page_header(buf.data() + 2 * ps, 2, kFreelistPage, 0, 0);
    write_page_header(buf.data() + 3 * ps, 3, kLeafPage, 0, 0);
    ssize_t n = io.pwrite(d->fd, buf.data(), buf.size(), 0);
    // A negative result carries the errno. A short write is reported as EIO.
    if (n < 0) return fail_with(os_error(static_cast<int>(-n), "write", path));
    if (static_cast<size_t>(n) != buf.size()) return fail_with(os_error(EIO, "write", path));
    if (!options.no_sync) {
      if (int fe = io.flush(d->fd, true)) return fail_with(os_error(fe, "fsync", path));
      if (created) {
        if (int fe = io.flush_dir(path.c_str())) return fail_with(os_error(fe, "fsync dir", path));
      }
    }
    d->ps = ps;
    size = buf.size();
  } else {
    unsigned char first[kFirstRead];
    ssize_t n = io.pread(d->fd, first, sizeof first, 0);
    if (n != static_cast<ssize_t>(sizeof first)) return fail_with(kv_error(Errc::invalid_database));
    // validate_meta returns an error when it fails. In that case the fallback page size is used,
    // and the meta pages are checked again after mapping.
    d->ps = validate_meta(first + kPageHeaderSize) ? fallback_ps
                                                   : decode_meta(first + kPageHeaderSize).page_size;
    if (!valid_page_size(d->ps)) return fail_with(kv_error(Errc::invalid_database));
  }
  d->shift = log2_of(d->ps);

  // 4. Size, mapping and the choice of meta.
  if (size < uint64_t{2} * d->ps) return fail_with(kv_error(Errc::file_size_too_small));
  d->file_size = size;
  if (Error me = d->map_file(size, &d->map)) return fail_with(std::move(me));
  const unsigned char* r0 = d->map->base + kPageHeaderSize;
  const unsigned char* r1 = d->map->base + d->ps + kPageHeaderSize;
  // Beyond the format's own checks: a meta whose high-water mark lies beyond the end of the file cannot
  // be the last commit (the file is grown before its meta is written), so it is not used.
  auto usable = [&](const unsigned char* r) {
    Error e = validate_meta(r);
    // The high-water mark is compared with the file's length in pages, size / ps.
    if (!e && decode_meta(r).high_water > size / d->ps) e = kv_error(Errc::invalid_database);
    return e;
  };
  Error e0 = usable(r0);
  Error e1 = usable(r1);
  // When both metas are unusable, the error from meta 0 is returned.
  if (e0 && e1) return fail_with(std::move(e0));
  if (e0) {
    d->meta = decode_meta(r1);
  } else if (e1) {
    d->meta = decode_meta(r0);
  } else {
    Meta m0 = decode_meta(r0), m1 = decode_meta(r1);
    // On equal txids, meta 0 wins.
    d->meta = m1.txid > m0.txid ? m1 : m0;
  }
  // `open` is set here so that the freelist rebuild below can begin transactions.
  d->open = true;

  // 5. The free page list; a file written without one gets it rebuilt and committed.
  if (d->meta.freelist != kNoFreelist) {
    if (Error fe = d->load_freelist()) return fail_with(std::move(fe));
    return db;
  }
  std::vector<uint8_t> reachable;
  {
    // A read transaction finds every reachable page, and the problem list is ignored. It is rolled
    // back before the writer begins.
    auto tx = db->begin(false);
    if (!tx) return fail_with(tx.error());
    std::vector<std::string> problems;
    reachable = reachable_pages(tx->impl_.get(), &problems);
    tx->rollback();
  }
  std::vector<pgid_t> ids;
  // Every page from 2 up to the high-water mark that is not reachable is free. The reachable
  // vector may be shorter than the high-water mark.
  for (pgid_t id = 2; id < d->meta.high_water; ++id) {
    if (id >= reachable.size() || !reachable[id]) ids.push_back(id);
  }
  d->freelist.reset(std::move(ids));
  auto tx = db->begin(true);
  if (!tx) return fail_with(tx.error());
  // The commit writes the rebuilt freelist to the file.
  if (Error ce = tx->commit()) return fail_with(std::move(ce));
  return db;
}

Result<Tx> DB::begin(bool writable) {
  DBImpl* d = impl_.get();
  auto tx = std::make_unique<TxImpl>();
  tx->db = d;
  tx->writable = writable;
  {
    std::unique_lock lock(d->mu);
    if (!d->open) return fail(kv_error(Errc::database_not_open));
    if (writable) {
      // A stored poisoned error refuses every new writer.
      if (d->poisoned) return fail(d->poisoned);
      // Only one writer runs at a time. The wait also ends when the database closes.
      d->cv.wait(lock, [&] { return !d->writer_busy || !d->open; });
      if (!d->open) return fail(kv_error(Errc::database_not_open));
      d->writer_busy = true;
    } else {
      bool found = false;
      // Readers are counted under the txid of the snapshot they read. That lets the freelist tell
      // which freed pages some reader may still see.
      for (auto& r : d->readers) {
        if (r.first == d->meta.txid) {
          ++r.second;
          found = true;
          break;
        }
      }
      if (!found) d->readers.push_back({d->meta.txid, 1});
      ++d->reader_count;
    }
    // meta, map and file_size are copied together under the lock, so the transaction gets one
    // consistent snapshot.
    tx->meta = d->meta;
    tx->map = d->map;
    tx->file_size = d->file_size;
    if (writable) {
      // Pages freed by commits that no open reader can still see become reusable.
      uint64_t oldest = ~uint64_t{0};
      for (auto& r : d->readers) oldest = std::min(oldest, r.first);
      lock.unlock();
      d->freelist.release(oldest);
    }
  }
  tx->ps = d->ps;
  tx->shift = d->shift;
  tx->base = tx->map->base;
  // Page ids at or beyond the high-water mark, the file's end or the mapping's end are not
  // addressable by this transaction.
  tx->max_pgid = std::min<uint64_t>(tx->meta.high_water,
                                    std::min<uint64_t>(tx->file_size, tx->map->size) >> d->shift);
  // A writer's txid is the id of the commit it will make.
  if (writable) tx->meta.txid += 1;
  tx->root.tx = tx.get();
  tx->root.is_root = true;
  tx->root.root = tx->meta.root;
  tx->root.sequence = tx->meta.sequence;
  return Tx(std::move(tx));
}

}  // namespace vd::kv
