// Writes the seed files of fuzz_kv: small database files of a few shapes (empty, one bucket,
// nested and inline buckets, overflow values, a non-empty freelist), 1 KiB pages to keep them
// short. Run by hand when the file format changes: make_kv_seeds tests/fuzz/corpus/kv
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "storage/kv/db.hpp"

namespace kv = vd::kv;

namespace {

// Builds one seed database at path. Any old file is removed first, so the seed starts empty. The
// database is opened with 1 KiB pages and no syncing, and fill then runs in commits separate write
// transactions. On any failure it prints the path and the error and returns false.
bool make(const std::string& path, const std::function<vd::Error(kv::Tx&)>& fill, int commits) {
  std::remove(path.c_str());
  kv::Options o;
  o.page_size = 1024;
  o.no_sync = true;
  auto db = kv::DB::open(path, o);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), db.error().text().c_str());
    return false;
  }
  // Each commit is its own update, so fill runs once per transaction; a fill that keeps state
  // between calls can write different things each round.
  for (int i = 0; i < commits; ++i) {
    if (vd::Error e = (*db)->update(fill)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.text().c_str());
      return false;
    }
  }
  // close() yields an error value, and a non-empty one makes this seed a failure.
  return !(*db)->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  // One commit that changes nothing.
  ok &= make(dir + "/empty", [](kv::Tx&) { return vd::Error(); }, 1);
  ok &= make(dir + "/config", [](kv::Tx& tx) -> vd::Error {
    auto b = tx.create_bucket_if_not_exists("config");
    if (!b) return b.error();
    if (vd::Error e = b->put("css", "\"\"")) return e;
    return b->put("key", "\"c2lnbmluZyBrZXk=\"");
  }, 1);
  ok &= make(dir + "/nested", [](kv::Tx& tx) -> vd::Error {
    auto users = tx.create_bucket_if_not_exists("users");
    if (!users) return users.error();
    for (int i = 0; i < 30; ++i) {
      std::string k = "user-" + std::to_string(i);
      if (vd::Error e = users->put(k, std::string(40 + i, 'u'))) return e;
    }
    auto index = users->create_bucket_if_not_exists("by-name");
    if (!index) return index.error();
    if (vd::Error e = index->put("admin", "1")) return e;
    auto small = tx.create_bucket_if_not_exists("share");
    if (!small) return small.error();
    return small->put("x", "y");
  }, 1);
  // 2600 bytes cannot fit on one 1 KiB page, so the value has to spill onto overflow pages.
  ok &= make(dir + "/overflow", [](kv::Tx& tx) -> vd::Error {
    auto b = tx.create_bucket_if_not_exists("big");
    if (!b) return b.error();
    return b->put("value", std::string(2600, 'b'));
  }, 1);
  int round = 0;
  // Even rounds put 20 values of 60 bytes, and odd rounds delete the keys shifted by one. For i =
  // 3, round 0 writes "k39" and round 1 deletes "k0", since (39 + 1) % 40 = 0. Pages freed by the
  // deletes and rewrites feed the freelist.
  ok &= make(dir + "/freelist", [&round](kv::Tx& tx) -> vd::Error {
    auto b = tx.create_bucket_if_not_exists("churn");
    if (!b) return b.error();
    for (int i = 0; i < 20; ++i) {
      std::string k = "k" + std::to_string((i * 13 + round) % 40);
      if (vd::Error e = (round % 2) ? b->del(k) : b->put(k, std::string(60, 'c'))) return e;
    }
    ++round;
    return {};
  }, 4);
  // ok &= still calls make each time, so every seed is attempted before the exit status reports
  // any failure.
  return ok ? 0 : 1;
}
