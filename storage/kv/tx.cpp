// Transactions: the public handle and the commit in its fixed order (rebalance,
// spill, freelist, growth, pages in ascending order, flush, meta, flush).
#include <algorithm>
#include <cstring>

#include "storage/kv/internal.hpp"

namespace vd::kv {

using namespace detail;

namespace detail {

namespace {

Error internal(std::string text) { return Error(make_error_code(Errc::internal), std::move(text)); }

Error write_all(DBImpl* db, const unsigned char* data, size_t len, uint64_t offset) {
  ssize_t n = db->io->pwrite(db->fd, data, len, offset);
  if (n < 0) return os_error(static_cast<int>(-n), "write", db->path);
  if (static_cast<size_t>(n) != len) return os_error(EIO, "write", db->path);
  return {};
}

Error flush(DBImpl* db, bool full) {
  if (db->options.no_sync) return {};
  if (int e = db->io->flush(db->fd, full)) return os_error(e, full ? "fsync" : "fdatasync", db->path);
  return {};
}

// How far the file is enlarged when it must grow: doubling while small, 64 MiB steps later,
// so that growth (and its full fsync) is rare.
uint64_t grown_size(uint64_t current, uint64_t needed, uint32_t ps) {
  constexpr uint64_t kStep = 64ull << 20;
  uint64_t size = std::max(needed, current + std::min(current, kStep));
  return (size + ps - 1) / ps * ps;
}

}  // namespace

void TxImpl::end() {
  if (closed) return;
  closed = true;
  if (writable) {
    db->writer_done();
  } else {
    db->reader_done(meta.txid);
  }
  map.reset();
  base = nullptr;
  // Release the writer's memory; bucket objects stay for handles that report "tx closed".
  nodes.clear();
  pages.clear();
  unbalanced.clear();
  arena = Arena();
  root.root_node = nullptr;
  for (BucketImpl& b : buckets) b.root_node = nullptr;
}

void TxImpl::rollback() {
  if (closed) return;
  if (writable) db->freelist.rollback_tx(meta.txid);
  end();
}

Error TxImpl::commit() {
  if (closed) return kv_error(Errc::tx_closed);
  if (!writable) return kv_error(Errc::tx_not_writable);
  const pgid_t old_freelist = meta.freelist;

  // 1. Rebalance nodes that shrank (the list grows while it is processed).
  for (size_t i = 0; i < unbalanced.size(); ++i) {
    if (Error e = rebalance(unbalanced[i])) return e;
  }
  // 2. Spill changed nodes into new pages, nested buckets first.
  if (Error e = root.spill()) return e;
  meta.root = root.root;
  meta.sequence = root.sequence;

  // 3. The new freelist.
  if (old_freelist != kNoFreelist) {
    if (Error e = free_page(old_freelist)) return e;
  }
  size_t n = db->freelist.count();
  size_t list_size = kPageHeaderSize + 8 * (n + (n >= 0xFFFF ? 1 : 0));
  unsigned char* data = nullptr;
  pgid_t freelist_id = allocate(static_cast<uint32_t>(list_size / ps + 1), &data);
  uint32_t freelist_pages = static_cast<uint32_t>(list_size / ps + 1);
  std::memset(data, 0, size_t{freelist_pages} << shift);
  {
    std::vector<pgid_t> ids = db->freelist.all();
    unsigned char* out = data + kPageHeaderSize;
    uint16_t count = ids.size() < 0xFFFF ? static_cast<uint16_t>(ids.size()) : 0xFFFF;
    write_page_header(data, freelist_id, kFreelistPage, count, freelist_pages - 1);
    if (count == 0xFFFF) {
      st64(out, ids.size());
      out += 8;
    }
    if (!ids.empty()) std::memcpy(out, ids.data(), ids.size() * 8);
  }
  meta.freelist = freelist_id;

  // Grow the file (and the mapping) to hold every page below the high-water mark.
  uint64_t needed = meta.high_water << shift;
  bool grew = false;
  std::shared_ptr<Mapping> new_map;
  if (needed > file_size) {
    uint64_t size = grown_size(file_size, needed, ps);
    if (int e = db->io->grow(db->fd, size)) return os_error(e, "grow", db->path);
    grew = true;
    file_size = size;
    if (size > map->size) {
      if (Error e = db->map_file(size, &new_map)) return e;
    }
  }

  // 4. Every new page in ascending id order, each with its overflow pages in one write; flush
  // (a full fsync when the file grew, so its new size is durable too).
  std::sort(pages.begin(), pages.end(),
            [](const NewPage& a, const NewPage& b) { return a.id < b.id; });
  // Pages that follow each other in the file and in memory (as pages taken from the end of the
  // file mostly do) go out in one write.
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    size_t bytes = size_t{pages[i].count} << shift;
    while (j < pages.size() && pages[j].id == pages[j - 1].id + pages[j - 1].count &&
           pages[j].data == pages[j - 1].data + (size_t{pages[j - 1].count} << shift) &&
           bytes < (size_t{8} << 20)) {
      bytes += size_t{pages[j].count} << shift;
      ++j;
    }
    if (Error e = write_all(db, pages[i].data, bytes, pages[i].id << shift)) return e;
    i = j;
  }
  if (Error e = flush(db, grew)) return e;

  // 5. The meta page, then flush again.
  if (meta.root >= meta.high_water) {
    return internal("root page id " + std::to_string(meta.root) + " not below high water " +
                    std::to_string(meta.high_water));
  }
  if (meta.freelist >= meta.high_water) {
    return internal("freelist page id " + std::to_string(meta.freelist) +
                    " not below high water " + std::to_string(meta.high_water));
  }
  const pgid_t slot = meta.txid % 2;
  std::vector<unsigned char> previous(page(slot), page(slot) + ps);
  unsigned char* meta_page = arena.alloc(ps);
  write_meta_page(meta, meta_page, ps);
  Error e = write_all(db, meta_page, ps, slot << shift);
  if (!e) e = flush(db, false);
  if (e) {
    // The meta page may hold the new meta: put the previous one back so that the failed commit
    // can never become visible; if even that fails, refuse further writes.
    Error undo = write_all(db, previous.data(), ps, slot << shift);
    if (!undo) undo = flush(db, false);
    if (undo) {
      std::lock_guard lock(db->mu);
      db->poisoned = undo.wrap("database left unwritable after a failed commit");
    }
    return e;
  }

  db->freelist.commit_tx();
  {
    std::lock_guard lock(db->mu);
    db->meta = meta;
    db->file_size = std::max(db->file_size, file_size);
    if (new_map) db->map = std::move(new_map);
  }
  end();
  return {};
}

}  // namespace detail

// ---- public handle ------------------------------------------------------------------------------

namespace {
Error closed_error() { return kv_error(Errc::tx_closed); }
}  // namespace

Tx::Tx(std::unique_ptr<TxImpl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&& other) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->rollback();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Tx::~Tx() {
  if (impl_) impl_->rollback();
}

bool Tx::writable() const { return impl_ && impl_->writable; }
bool Tx::open() const { return impl_ && !impl_->closed; }
uint64_t Tx::id() const { return impl_ ? impl_->meta.txid : 0; }
uint32_t Tx::page_size() const { return impl_ ? impl_->ps : 0; }
uint64_t Tx::high_water() const { return impl_ ? impl_->meta.high_water : 0; }

Result<Bucket> Tx::bucket(std::string_view name) {
  if (!impl_) return fail(closed_error());
  return root().bucket(name);
}

Result<Bucket> Tx::create_bucket(std::string_view name) {
  if (!impl_) return fail(closed_error());
  return root().create_bucket(name);
}

Result<Bucket> Tx::create_bucket_if_not_exists(std::string_view name) {
  if (!impl_) return fail(closed_error());
  return root().create_bucket_if_not_exists(name);
}

Error Tx::delete_bucket(std::string_view name) {
  if (!impl_) return closed_error();
  return root().delete_bucket(name);
}

Cursor Tx::cursor() { return Cursor(impl_ ? &impl_->root : nullptr); }

Bucket Tx::root() { return Bucket(impl_ ? &impl_->root : nullptr); }

Error Tx::commit() {
  if (!impl_) return closed_error();
  if (impl_->closed) return closed_error();
  if (!impl_->writable) return kv_error(Errc::tx_not_writable);
  Error e = impl_->commit();
  if (e) impl_->rollback();
  return e;
}

Error Tx::rollback() {
  if (!impl_ || impl_->closed) return closed_error();
  impl_->rollback();
  return {};
}

}  // namespace vd::kv
