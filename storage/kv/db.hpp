// The embedded key/value database engine: one file of fixed-size pages holding a
// copy-on-write B+tree of named, nestable buckets; one read-write transaction at a time beside any
// number of read-only ones, each seeing the snapshot of the last commit before it began.
//
//   auto db = kv::DB::open("veldrun.db", {});           // Result<std::unique_ptr<DB>>
//   Error e = (*db)->update([&](kv::Tx& tx) -> Error {
//     auto b = tx.create_bucket_if_not_exists("config");
//     if (!b) return b.error();
//     return b->put("key", "value");
//   });
//
// Lifetimes: a Tx must end (commit, rollback or destruction) before its DB is closed; Buckets and
// Cursors are handles into their Tx and must not outlive the Tx object; byte views returned by get
// and by cursors stay valid until the transaction ends (in a read-write transaction, until the key
// is next changed). Errors are values of kv_category() with the format's exact texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/kv/file_io.hpp"
#include "util/error.hpp"

namespace vd::kv {

// ---- errors -------------------------------------------------------------------------------------

enum class Errc {
  key_required = 1,      // "key required"
  key_too_large,         // "key too large"
  value_too_large,       // "value too large"
  incompatible_value,    // "incompatible value"
  bucket_exists,         // "bucket already exists"
  bucket_name_required,  // "bucket name required"
  bucket_not_found,      // "bucket not found"
  tx_not_writable,       // "tx not writable"
  tx_closed,             // "tx closed"
  database_not_open,     // "database not open"
  timeout,               // "timeout"
  invalid_database,      // "invalid database"
  version_mismatch,      // "version mismatch"
  checksum_error,        // "checksum error"
  file_size_too_small,   // "file size too small"
  // Internal errors; the Error's text is the specific message, e.g. "page 7 already freed",
  // "cannot free page 0 or 1: 1", "inode overflow: 65535 (pgid=9)",
  // "invalid freelist page: 2, page type is leaf".
  internal,  // "internal error"
  // A damaged page met while reading (bounds, flags, depth); text e.g. "page 12: invalid page".
  corrupted,  // "database corrupted"
};

const std::error_category& kv_category();
std::error_code make_error_code(Errc e);
// An Error with the code's exact text.
Error kv_error(Errc e);

// ---- limits -------------------------------------------------------------------------------------

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;  // 2147483647 bytes are refused

// ---- options ------------------------------------------------------------------------------------

struct Options {
  uint32_t mode = 0600;  // permission bits of a newly created file
  // How long to poll for the exclusive file lock before failing with "timeout"; zero waits forever.
  std::chrono::milliseconds lock_timeout{1000};
  // Page size of a newly created file; 0 = the operating system's page size. Existing files keep
  // the page size recorded in their meta page 0.
  uint32_t page_size = 0;
  // Alternative file I/O (tests); null = default_file_io().
  std::shared_ptr<FileIO> io;
  // Skip every flush (benchmarks/tests that do not care about durability). Never in production.
  bool no_sync = false;
};

namespace detail {
struct DBImpl;
struct TxImpl;
struct BucketImpl;
struct Node;
// One level of a cursor's path: a page in the mapping or an in-memory node of the writer.
// (No member initializers: a cursor's path is written before it is read, and a lookup should not
// pay for clearing the whole array.)
struct ElemRef {
  const unsigned char* page;  // page header (also the page image of an inline bucket)
  Node* node;
  uint32_t index;
  uint32_t count;
  uint32_t span;  // bytes of the page image: the bounds of its elements
  bool leaf;
};
inline constexpr int kMaxDepth = 48;
}  // namespace detail

class Tx;
class Cursor;

// ---- bucket -------------------------------------------------------------------------------------

// A handle to a bucket inside one transaction. A default-constructed (or "not found") Bucket is
// false; using it gives "bucket not found".
class Bucket {
 public:
  Bucket() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // The nested bucket `name`; a false Bucket when there is none (or the key holds a plain pair).
  Result<Bucket> bucket(std::string_view name) const;
  Result<Bucket> create_bucket(std::string_view name) const;
  Result<Bucket> create_bucket_if_not_exists(std::string_view name) const;
  // Deletes the nested bucket with everything in it (nested buckets first) and frees its pages.
  Error delete_bucket(std::string_view name) const;

  // The value of a plain pair; nothing for a missing key and for a key naming a nested bucket.
  // The view points into the file's mapping (or the writer's memory) and is valid for the
  // transaction (in a read-write transaction until the key is changed).
  Result<std::optional<std::string_view>> get(std::string_view key) const;
  Error put(std::string_view key, std::string_view value) const;
  // Deleting a missing key is not an error.
  Error del(std::string_view key) const;

  Cursor cursor() const;

  Result<uint64_t> sequence() const;
  Error set_sequence(uint64_t value) const;
  // Increments the sequence and returns the new value.
  Result<uint64_t> next_sequence() const;

  bool writable() const;
  // The root page id of the bucket's tree (0 for an inline bucket).
  uint64_t root_page() const;

 private:
  friend class Tx;
  friend class Cursor;
  friend struct detail::BucketImpl;
  explicit Bucket(detail::BucketImpl* impl) : impl_(impl) {}
  detail::BucketImpl* impl_ = nullptr;
};

// ---- cursor -------------------------------------------------------------------------------------

// One position of a cursor. False at the end (keys are never empty). Nested buckets appear with
// an empty value and is_bucket set.
struct Item {
  std::string_view key;
  std::string_view value;
  bool is_bucket = false;
  explicit operator bool() const { return !key.empty(); }
};

// Walks one bucket's keys in ascending byte-wise order. Changing the bucket (put, del, nested
// bucket creation/deletion) invalidates the cursor's position: seek again afterwards.
// When a move fails (closed transaction, damaged page) the cursor returns a false Item and
// error() tells why.
class Cursor {
 public:
  Cursor() = default;
  Item first();
  Item last();
  Item next();
  Item prev();
  // The first key not smaller than `key`.
  Item seek(std::string_view key);
  const Error& error() const { return err_; }
  Bucket bucket() const { return Bucket(bucket_); }

 private:
  friend class Bucket;
  friend class Tx;
  friend struct detail::BucketImpl;
  friend struct detail::TxImpl;
  explicit Cursor(detail::BucketImpl* b) : bucket_(b) {}
  bool start();
  bool push_child(uint32_t index);
  bool descend_first();
  bool descend_last();
  bool seek_path(std::string_view key);
  Item current();
  Item step_next();
  Item step_prev();
  Item finish(Item item);

  detail::BucketImpl* bucket_ = nullptr;
  int depth_ = 0;
  bool bad_ = false;  // a damaged element was met
  detail::ElemRef stack_[detail::kMaxDepth];
  Error err_;
};

// ---- transaction --------------------------------------------------------------------------------

class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();  // rolls back when still open

  bool writable() const;
  bool open() const;
  // The transaction id: of the commit it reads (read-only) or of the commit it will make.
  uint64_t id() const;
  uint32_t page_size() const;
  // The high-water page id of the transaction's view.
  uint64_t high_water() const;

  // Top-level buckets (the top level holds no plain pairs).
  Result<Bucket> bucket(std::string_view name);
  Result<Bucket> create_bucket(std::string_view name);
  Result<Bucket> create_bucket_if_not_exists(std::string_view name);
  Error delete_bucket(std::string_view name);
  // Walks the top-level buckets.
  Cursor cursor();
  // The root bucket itself (its sequence is the meta record's root sequence). Plain pairs can't
  // be put into it.
  Bucket root();

  Error commit();
  Error rollback();

 private:
  friend class DB;
  friend std::vector<std::string> check(Tx& tx);
  explicit Tx(std::unique_ptr<detail::TxImpl> impl);
  std::unique_ptr<detail::TxImpl> impl_;
};

// ---- database -----------------------------------------------------------------------------------

class DB {
 public:
  // Opens or creates the file. Errors: "timeout", "invalid database",
  // "version mismatch", "checksum error", "file size too small", operating-system errors.
  static Result<std::unique_ptr<DB>> open(const std::string& path, const Options& options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for running transactions to end, unmaps and releases the lock. Later begins give
  // "database not open".
  Error close();

  // A read-only or read-write transaction; a second writer waits for the first to end.
  Result<Tx> begin(bool writable);

  // Run `fn(Tx&) -> Error` in a read-only transaction.
  template <class F>
  Error view(F&& fn) {
    auto tx = begin(false);
    if (!tx) return tx.error();
    Error e = fn(*tx);
    tx->rollback();
    return e;
  }
  // Run `fn(Tx&) -> Error` in a read-write transaction, committed when fn succeeds and rolled
  // back when it fails (its error is returned).
  template <class F>
  Error update(F&& fn) {
    auto tx = begin(true);
    if (!tx) return tx.error();
    Error e = fn(*tx);
    if (e) {
      tx->rollback();
      return e;
    }
    return tx->commit();
  }

  const std::string& path() const;
  uint32_t page_size() const;

 private:
  DB();
  std::unique_ptr<detail::DBImpl> impl_;
};

// ---- consistency check --------------------------------------------------------------------------

// Checks the snapshot the transaction reads (the committed state it began from): every reachable
// page reached exactly once and below the high-water mark, none of them in the freelist, every
// other page in the freelist, page ids and flags as expected, keys strictly ascending, every
// branch key equal to its child's first key, inline buckets a single leaf without nested buckets,
// bucket values well formed. Returns one line per problem; empty when the file is consistent.
std::vector<std::string> check(Tx& tx);

}  // namespace vd::kv

template <>
struct std::is_error_code_enum<vd::kv::Errc> : std::true_type {};
