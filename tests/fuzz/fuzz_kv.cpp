// Damaged database files: the input is the whole file. The engine opens it, checks it, reads every
// bucket forwards and backwards, looks a few keys up, and tries a write transaction; it must fail
// with an error or work, never crash, hang or read outside the file. When the check finds the
// file sound, reading must work without errors and the file must still be sound after the write.
//
// The file lives in memory behind the engine's I/O seam (kvt::MemIO). Its mapping holds exactly the
// file's bytes and AddressSanitizer poisons everything after them, so a read past the end of the
// file is reported even where a real mapping would have shown zeros.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/kv/db.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/unit/kv_helpers/kv_memory_file.hpp"

namespace {

namespace kv = vd::kv;

constexpr int kMaxDepth = 16;
constexpr size_t kMaxItems = 200000;

struct Walk {
  size_t items = 0;
  bool failed = false;  // a cursor or a lookup gave an error
};

void read_bucket(const kv::Bucket& bucket, int depth, Walk& walk) {
  if (depth > kMaxDepth) return;
  kv::Cursor forward = bucket.cursor();
  std::vector<std::string> keys;
  for (kv::Item item = forward.first(); item && walk.items < kMaxItems; item = forward.next()) {
    ++walk.items;
    keys.emplace_back(item.key);
    if (item.is_bucket) {
      auto nested = bucket.bucket(item.key);
      if (!nested) {
        walk.failed = true;
      } else if (*nested) {
        read_bucket(*nested, depth + 1, walk);
      }
    } else {
      auto value = bucket.get(item.key);
      if (!value) walk.failed = true;
    }
  }
  if (forward.error()) walk.failed = true;
  kv::Cursor backward = bucket.cursor();
  size_t back = 0;
  for (kv::Item item = backward.last(); item && back < kMaxItems; item = backward.prev()) ++back;
  if (backward.error()) walk.failed = true;
  if (!walk.failed && walk.items < kMaxItems && back != keys.size()) walk.failed = true;
  for (const std::string& key : keys) {
    kv::Cursor c = bucket.cursor();
    kv::Item found = c.seek(key);
    if (c.error() || !found || found.key != key) walk.failed = true;
    if (walk.failed) break;
  }
}

struct Reading {
  std::vector<std::string> problems;
  Walk walk;
  bool began = false;
};

Reading read_all(kv::DB& db) {
  Reading r;
  auto tx = db.begin(false);
  if (!tx) return r;
  r.began = true;
  r.problems = kv::check(*tx);
  kv::Cursor top = tx->cursor();
  for (kv::Item item = top.first(); item && r.walk.items < kMaxItems; item = top.next()) {
    ++r.walk.items;
    auto b = tx->bucket(item.key);
    if (!b) {
      r.walk.failed = true;
    } else if (*b) {
      read_bucket(*b, 1, r.walk);
    }
  }
  if (top.error()) r.walk.failed = true;
  for (std::string_view name : {"users", "config", "fuzz", "missing"}) {
    auto b = tx->bucket(name);
    if (b && *b) (void)b->get("key");
  }
  tx->rollback();
  return r;
}

vd::Error write_some(kv::DB& db) {
  return db.update([](kv::Tx& tx) -> vd::Error {
    auto b = tx.create_bucket_if_not_exists("fuzz");
    if (!b) return b.error();
    for (int i = 0; i < 40; ++i) {
      std::string key = "key-" + std::to_string(i * 7919 % 1000);
      if (vd::Error e = b->put(key, std::string(static_cast<size_t>(i * 37 % 300), 'v'))) return e;
    }
    if (vd::Error e = b->del("key-0")) return e;
    auto nested = b->create_bucket_if_not_exists("nested");
    if (!nested) return nested.error();
    if (vd::Error e = nested->put("n", "1")) return e;
    auto seq = b->next_sequence();
    if (!seq) return seq.error();
    if (auto users = tx.bucket("users"); users && *users) {
      kv::Cursor c = users->cursor();
      if (kv::Item first = c.first(); first && !first.is_bucket) {
        std::string key(first.key);
        if (vd::Error e = users->del(key)) return e;
      }
    }
    return {};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared before the database, which must be gone before the file is.
  std::string file(reinterpret_cast<const char*>(data), size);
  kv::Options options;
  // A small disk: a damaged meta page may ask for far more.
  options.io = std::make_shared<kvt::MemIO>(file, 16ull << 20);
  options.no_sync = true;
  options.lock_timeout = std::chrono::milliseconds(10);
  auto opened = kv::DB::open("fuzz.db", options);
  if (!opened) return 0;
  kv::DB& db = **opened;

  Reading before = read_all(db);
  bool sound = before.began && before.problems.empty();
  if (sound) {
    FUZZ_CHECK(!before.walk.failed, "a file that checks sound does not read back");
  }
  vd::Error written = write_some(db);
  (void)written;
  if (sound) {
    // The write may fail on its own terms (a key it puts names a nested bucket of the file);
    // either way the file stays sound.
    Reading after = read_all(db);
    std::string problems;
    for (const auto& p : after.problems) problems += p + "; ";
    FUZZ_CHECK(after.began && after.problems.empty(), problems);
    FUZZ_CHECK(!after.walk.failed, "the file does not read back after a write");
  }
  (void)db.close();
  return 0;
}
