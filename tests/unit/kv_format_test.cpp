// The database file format, checked byte by byte.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/unit/kv_test_util.hpp"

using namespace vd;
using namespace vd::kv;
using kvtest::u16;
using kvtest::u32;
using kvtest::u64;

namespace {

// Page size of a database created with default options; every offset below is a multiple of it
// plus a field position.
constexpr size_t kPs = 4096;

// The 80-byte meta record that follows the 16-byte page header of meta pages 0 and 1. Four 32-bit
// words come first, then six 64-bit words, and the checksum is the last of these.
struct MetaView {
  uint32_t magic, version, page_size, flags;
  uint64_t root, sequence, freelist, high_water, txid, checksum;
  bool checksum_ok;
};

// Reads the record at page * ps + 16, for example 4112 for page 1 at 4096 bytes. checksum_ok
// compares the stored checksum with FNV-1a over the 56 bytes from magic through txid, so a stored
// zero counts as a mismatch here.
MetaView meta_of(const std::vector<unsigned char>& f, size_t page, size_t ps = kPs) {
  size_t o = page * ps + 16;
  MetaView m{u32(f, o), u32(f, o + 4), u32(f, o + 8), u32(f, o + 12), u64(f, o + 16),
             u64(f, o + 24), u64(f, o + 32), u64(f, o + 40), u64(f, o + 48), u64(f, o + 56),
             false};
  m.checksum_ok = m.checksum == kvtest::fnv1a(f.data() + o, 56);
  return m;
}

// Finds the leaf element with `key` on page `page` of file bytes; returns its element offset.
long find_leaf_elem(const std::vector<unsigned char>& f, size_t page_off, std::string_view key) {
  // The page header holds the element count at +10, and 16-byte elements start at +16. Each
  // element stores its key's position relative to the element itself (+4) and the key size (+8).
  // The scan is linear and returns -1 when no key matches.
  uint16_t count = u16(f, page_off + 10);
  for (size_t i = 0; i < count; ++i) {
    size_t e = page_off + 16 + 16 * i;
    uint32_t pos = u32(f, e + 4), ksize = u32(f, e + 8);
    // The position is added to the element's own offset, not the page's offset.
    if (std::string_view(reinterpret_cast<const char*>(f.data() + e + pos), ksize) == key) {
      return static_cast<long>(e);
    }
  }
  return -1;
}

// dir is declared before path, so the directory exists when path is built from it. Each test gets
// its own empty directory.
class KvFormat : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  std::string path = dir.file("test.db");
};

// A new file has two meta pages (flags 0x04), a freelist at page 2 (0x10) and an empty leaf root
// at page 3 (0x02), and is created with mode 0600.
TEST_F(KvFormat, InitialFileIsFourPagesWithTwoMetas) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->page_size(), kPs);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto f = kvtest::read_file(path);
  ASSERT_EQ(f.size(), 16384u);
  // Both meta pages match except for the page id and txid: page 0 carries txid 0 and page 1
  // carries txid 1.
  for (size_t page = 0; page < 2; ++page) {
    size_t o = page * kPs;
    // Page header: u64 page id, u16 flags, u16 element count, u32 overflow page count.
    EXPECT_EQ(u64(f, o), page);
    EXPECT_EQ(u16(f, o + 8), 0x04);
    EXPECT_EQ(u16(f, o + 10), 0);
    EXPECT_EQ(u32(f, o + 12), 0u);
    MetaView m = meta_of(f, page);
    EXPECT_EQ(m.magic, 0xED0CDAEDu);
    EXPECT_EQ(m.version, 2u);
    EXPECT_EQ(m.page_size, kPs);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.root, 3u);
    EXPECT_EQ(m.sequence, 0u);
    EXPECT_EQ(m.freelist, 2u);
    // high_water 4 is the count of pages in use, pages 0 through 3.
    EXPECT_EQ(m.high_water, 4u);
    EXPECT_EQ(m.txid, page);
    EXPECT_TRUE(m.checksum_ok);
    // The rest of the meta page is zero.
    for (size_t i = o + 80; i < o + kPs; ++i) ASSERT_EQ(f[i], 0) << i;
  }
  EXPECT_EQ(u64(f, 2 * kPs), 2u);
  EXPECT_EQ(u16(f, 2 * kPs + 8), 0x10);
  EXPECT_EQ(u16(f, 2 * kPs + 10), 0);
  EXPECT_EQ(u32(f, 2 * kPs + 12), 0u);
  EXPECT_EQ(u64(f, 3 * kPs), 3u);
  EXPECT_EQ(u16(f, 3 * kPs + 8), 0x02);
  EXPECT_EQ(u16(f, 3 * kPs + 10), 0);
  EXPECT_EQ(u32(f, 3 * kPs + 12), 0u);
}

// Commit txid n lands on meta page n % 2. Txid 2 goes to page 0, txid 3 to page 1, and txid 4 back
// to page 0, so the other page always keeps the previous state.
TEST_F(KvFormat, CommitsAlternateMetaPages) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("a")); }));
  auto f = kvtest::read_file(path);
  EXPECT_EQ(meta_of(f, 0).txid, 2u);
  EXPECT_EQ(meta_of(f, 1).txid, 1u);
  EXPECT_TRUE(meta_of(f, 0).checksum_ok);
  EXPECT_EQ(u64(f, 0), 0u);
  ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("b")); }));
  f = kvtest::read_file(path);
  EXPECT_EQ(meta_of(f, 0).txid, 2u);
  EXPECT_EQ(meta_of(f, 1).txid, 3u);
  EXPECT_EQ(u64(f, kPs), 1u);
  // An update that does nothing and returns no error still commits and consumes a txid.
  ASSERT_FALSE(db->update([](Tx&) { return Error(); }));
  f = kvtest::read_file(path);
  EXPECT_EQ(meta_of(f, 0).txid, 4u);
  auto tx = db->begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->id(), 4u);
}

// Byte 72 is meta page 0's checksum field. A stored zero skips verification, so txid 2 is still
// chosen over txid 1 and the bucket is found.
TEST_F(KvFormat, ChecksumZeroIsAccepted) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("zero")); }));
  }
  // Meta page 0 (txid 2) gets checksum 0.
  uint64_t zero = 0;
  kvtest::write_at(path, 16 + 56, &zero, 8);
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  auto tx = db->begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->id(), 2u);
  auto b = tx->bucket("zero");
  ASSERT_TRUE(b);
  EXPECT_TRUE(*b);
}

// After two commits, page 0 holds txid 2 and page 1 holds txid 3. Zeroing page 1 destroys its
// magic, so opening falls back to txid 2, where "y" was never created.
TEST_F(KvFormat, ZeroedMetaPageOneStillOpens) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("x")); }));
    ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("y")); }));
  }
  std::vector<unsigned char> zeros(kPs, 0);
  kvtest::write_at(path, kPs, zeros.data(), zeros.size());
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  auto tx = db->begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->id(), 2u);  // meta page 0
  EXPECT_TRUE(*tx->bucket("x"));
  EXPECT_FALSE(*tx->bucket("y"));
  EXPECT_TRUE(check(*tx).empty());
  tx->rollback();
  // The next commit (txid 3) writes meta page 1 again.
  ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("z")); }));
  auto f = kvtest::read_file(path);
  EXPECT_EQ(meta_of(f, 1).txid, 3u);
}

// Byte 20 of the record lies in the high half of the root field. The stored checksum no longer
// matches, so txid 1, which precedes the bucket, is used.
TEST_F(KvFormat, CorruptMetaFallsBackToTheOlderOne) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("x")); }));
  }
  unsigned char junk = 0x5a;
  kvtest::write_at(path, 16 + 20, &junk, 1);  // meta 0 (txid 2): checksum now wrong
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  auto tx = db->begin(false);
  EXPECT_EQ(tx->id(), 1u);
  EXPECT_FALSE(*tx->bucket("x"));
}

// The first case is a 100-byte file, shorter than any meta page. The remaining cases mutate a copy
// of a valid file.
TEST_F(KvFormat, OpeningErrors) {
  // Short first read.
  {
    std::vector<unsigned char> small(100, 1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(small.data()), 100);
    auto db = DB::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "invalid database");
    EXPECT_TRUE(db.error().is(Errc::invalid_database));
    std::filesystem::remove(path);
  }
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
  }
  auto good = kvtest::read_file(path);
  // Rewrites the whole file from a mutated copy of the good bytes and returns "ok" or the open
  // error's text.
  auto with = [&](auto change) {
    auto f = good;
    change(f);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size()));
    auto db = DB::open(path);
    return db ? std::string("ok") : db.error().text();
  };
  // Puts the same value at the same record offset in both metas, so neither can serve as a
  // fallback. Offset 0 is the magic, 4 is the version, and 20 falls inside the root field and so
  // breaks the checksum.
  auto both = [&](size_t offset, uint32_t value) {
    return [=](std::vector<unsigned char>& f) {
      std::memcpy(f.data() + 16 + offset, &value, 4);
      std::memcpy(f.data() + kPs + 16 + offset, &value, 4);
    };
  };
  EXPECT_EQ(with(both(0, 0x12345678)), "invalid database");
  EXPECT_EQ(with(both(4, 3)), "version mismatch");
  EXPECT_EQ(with(both(20, 77)), "checksum error");
  // Meta 0's error wins when both are invalid.
  EXPECT_EQ(with([](std::vector<unsigned char>& f) {
              uint32_t v = 1;
              std::memcpy(f.data() + 16 + 4, &v, 4);
              uint32_t m = 0;
              std::memcpy(f.data() + kPs + 16, &m, 4);
            }),
            "version mismatch");
  // The meta pages are intact, but a file of one page or of one and a fraction pages is rejected.
  EXPECT_EQ(with([](std::vector<unsigned char>& f) { f.resize(kPs); }), "file size too small");
  EXPECT_EQ(with([](std::vector<unsigned char>& f) { f.resize(kPs + 100); }),
            "file size too small");
  // A freelist page id naming a leaf page.
  EXPECT_EQ(with([](std::vector<unsigned char>& f) {
              // Points the freelist field (+32) of both metas at the leaf root, page 3. The
              // checksums are recomputed so that validation gets past them to the page-type check.
              for (size_t page = 0; page < 2; ++page) {
                size_t o = page * kPs + 16;
                uint64_t id = 3;
                std::memcpy(f.data() + o + 32, &id, 8);
                uint64_t sum = kvtest::fnv1a(f.data() + o, 56);
                std::memcpy(f.data() + o + 56, &sum, 8);
              }
            }),
            "invalid freelist page: 3, page type is leaf");
  // Writing the unmodified bytes back must open, which shows that `with` itself does not break the
  // file.
  EXPECT_EQ(with([](std::vector<unsigned char>&) {}), "ok");
}

// The 2000-byte value is more than a quarter page, so the bucket gets its own root page. The keys
// are inserted out of order to check the stored order.
TEST_F(KvFormat, KeysSortedBytewise) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("bucket");
    if (!b) return b.error();
    // Enough to need its own page (not inline).
    std::string filler(2000, 'f');
    if (Error e = b->put("b", filler)) return e;
    if (Error e = b->put("ab", "2")) return e;
    return b->put("a", "1");
  }));
  auto tx = db->begin(false);
  auto b = *tx->bucket("bucket");
  ASSERT_NE(b.root_page(), 0u);
  auto f = kvtest::read_file(path);
  size_t o = b.root_page() * kPs;
  ASSERT_EQ(u16(f, o + 8), 0x02);
  ASSERT_EQ(u16(f, o + 10), 3);
  std::vector<std::string> keys;
  // Key and value bytes begin after the 3 × 16 element bytes. Element 0 at o+16 has pos 48. Key
  // "a" and value "1" take 2 bytes, so element 1 at o+32 has pos 34 and points at o+66.
  size_t data = o + 16 + 3 * 16;
  for (size_t i = 0; i < 3; ++i) {
    size_t e = o + 16 + 16 * i;
    // Element flags 0 mark a plain pair; bit 1 marks a bucket.
    EXPECT_EQ(u32(f, e), 0u);
    // Keys and values packed one after another right after the elements.
    EXPECT_EQ(e + u32(f, e + 4), data);
    keys.emplace_back(reinterpret_cast<const char*>(f.data() + e + u32(f, e + 4)), u32(f, e + 8));
    data += u32(f, e + 8) + u32(f, e + 12);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  // The cursor visits keys in the same order the leaf stores them.
  Cursor c = b.cursor();
  std::vector<std::string> walked;
  for (Item it = c.first(); it; it = c.next()) walked.emplace_back(it.key);
  EXPECT_EQ(walked, keys);
}

// A bucket value is a 16-byte header (root page id, sequence) followed by the inline page image.
// When empty, only the leaf page header with flags 0x02 at byte 24 is nonzero.
TEST_F(KvFormat, EmptyBucketValueIs32Bytes) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("empty")); }));
  auto tx = db->begin(false);
  auto f = kvtest::read_file(path);
  size_t root = tx->root().root_page() * kPs;
  long e = find_leaf_elem(f, root, "empty");
  ASSERT_GE(e, 0);
  EXPECT_EQ(u32(f, e), 1u);  // bucket flag
  ASSERT_EQ(u32(f, e + 12), 32u);
  const unsigned char* v = f.data() + e + u32(f, e + 4) + u32(f, e + 8);
  unsigned char expected[32] = {0};
  expected[16 + 8] = 0x02;  // page header: id 0, flags 0x02, count 0, overflow 0
  EXPECT_EQ(std::memcmp(v, expected, 32), 0);
}

// Two pairs with 2-byte keys and 2-byte values give a 72-byte value with root 0, meaning inline,
// and sequence 7 in the bucket header.
TEST_F(KvFormat, SmallBucketInlineThenMovesOut) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("small");
    if (!b) return b.error();
    if (Error e = b->set_sequence(7)) return e;
    if (Error e = b->put("k1", "v1")) return e;
    return b->put("k2", "v2");
  }));
  {
    auto f = kvtest::read_file(path);
    auto tx = db->begin(false);
    size_t root = tx->root().root_page() * kPs;
    long e = find_leaf_elem(f, root, "small");
    ASSERT_GE(e, 0);
    const unsigned char* v = f.data() + e + u32(f, e + 4) + u32(f, e + 8);
    uint32_t vsize = u32(f, e + 12);
    // header + page header + 2 × (16 + 2 + 2)
    EXPECT_EQ(vsize, 16u + 16u + 2 * 20u);
    uint64_t r, seq;
    std::memcpy(&r, v, 8);
    std::memcpy(&seq, v + 8, 8);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(seq, 7u);
    uint16_t flags, count;
    std::memcpy(&flags, v + 16 + 8, 2);
    std::memcpy(&count, v + 16 + 10, 2);
    EXPECT_EQ(flags, 0x02);
    EXPECT_EQ(count, 2);
    auto b = *tx->bucket("small");
    EXPECT_EQ(**b.get("k2"), "v2");
    EXPECT_EQ(*b.sequence(), 7u);
  }
  // Grow it beyond a quarter page: it moves to its own page.
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.bucket("small");
    return b->put("k3", std::string(kPs / 4, 'x'));
  }));
  {
    auto tx = db->begin(false);
    auto b = *tx->bucket("small");
    EXPECT_NE(b.root_page(), 0u);
    EXPECT_EQ(**b.get("k1"), "v1");
    EXPECT_EQ((*b.get("k3"))->size(), kPs / 4);
    EXPECT_EQ(*b.sequence(), 7u);
    EXPECT_TRUE(check(*tx).empty());
  }
  // And back inline when it shrinks again; its page is freed.
  ASSERT_FALSE(db->update([](Tx& tx) { return tx.bucket("small")->del("k3"); }));
  {
    auto tx = db->begin(false);
    auto b = *tx->bucket("small");
    EXPECT_EQ(b.root_page(), 0u);
    EXPECT_EQ(**b.get("k1"), "v1");
    auto problems = check(*tx);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

// 1024-byte pages keep the file near 70 MB, and no_sync skips flushing. The value size is chosen
// so that page header (16), element (16) and key (1) plus the value fill exactly 70000 pages.
TEST_F(KvFormat, FreelistOf70000IdsUsesTheCountWord) {
  Options o;
  o.page_size = 1024;
  o.no_sync = true;
  auto db = kvtest::open_db(path, o);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("big");
    if (!b) return b.error();
    // One value spanning 70000 pages: 16 + 16 + 1 + size = 70000 × 1024.
    return b->put("v", std::string(70000 * 1024 - 33, 'v'));
  }));
  // Dropping the bucket frees all 70000 pages plus a few others, so the count exceeds the 16-bit
  // field. The field holds 0xFFFF and the real count is a u64 at +16.
  ASSERT_FALSE(db->update([](Tx& tx) { return tx.delete_bucket("big"); }));
  auto tx = db->begin(false);
  auto f = kvtest::read_file(path);
  // The current meta is the one with txid % 2.
  auto m = meta_of(f, tx->id() % 2, 1024);
  size_t o2 = m.freelist * 1024;
  EXPECT_EQ(u16(f, o2 + 8), 0x10);
  EXPECT_EQ(u16(f, o2 + 10), 0xFFFF);
  uint64_t n = u64(f, o2 + 16);
  EXPECT_GE(n, 70000u);
  EXPECT_LT(n, 70010u);
  // Ids ascending after the count word, and the overflow covers them.
  EXPECT_GE((u32(f, o2 + 12) + 1) * 1024u, 24u + 8 * n);
  // Starting from prev 0 also requires that no listed id is 0.
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = u64(f, o2 + 24 + 8 * i);
    ASSERT_GT(id, prev);
    prev = id;
  }
  auto problems = check(*tx);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // The read transaction and the handle are released first; a second open of a locked file times
  // out, as SecondOpenerTimesOut shows.
  tx->rollback();
  db.reset();
  // Reopened, the list reads back.
  db = kvtest::open_db(path, o);
  ASSERT_TRUE(db);
  auto tx2 = db->begin(false);
  EXPECT_TRUE(check(*tx2).empty());
}

// 32768 bytes is the largest accepted key. The rejected puts do not fail the transaction, because
// the lambda returns no error and the 32768-byte key commits.
TEST_F(KvFormat, KeyLimits) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("k");
    if (!b) return b.error();
    if (Error e = b->put(std::string(32768, 'k'), "ok")) return e;
    Error e = b->put(std::string(32769, 'k'), "no");
    EXPECT_EQ(e.text(), "key too large");
    EXPECT_TRUE(e.is(Errc::key_too_large));
    EXPECT_EQ(b->put("", "x").text(), "key required");
    char c = 0;
    EXPECT_EQ(b->put("x", std::string_view(&c, 2147483647)).text(), "value too large");
    return {};
  }));
  auto tx = db->begin(false);
  EXPECT_EQ(**tx->bucket("k")->get(std::string(32768, 'k')), "ok");
  EXPECT_TRUE(check(*tx).empty());
}

// Opening the same file from a second handle waits about a second for the lock before giving
// "timeout".
TEST_F(KvFormat, SecondOpenerTimesOut) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  auto start = std::chrono::steady_clock::now();
  auto second = DB::open(path);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  // After the first closes, the lock is free again.
  db.reset();
  EXPECT_TRUE(DB::open(path));
}

// Deleting every other of 2000 keys with 100-byte values frees some pages, so a rebuilt freelist
// has content to recover.
TEST_F(KvFormat, MissingFreelistIsRebuiltAndCommitted) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) -> Error {
      auto b = tx.create_bucket("data");
      for (int i = 0; i < 2000; ++i) {
        if (Error e = b->put("key" + std::to_string(i), std::string(100, 'v'))) return e;
      }
      return {};
    }));
    ASSERT_FALSE(db->update([](Tx& tx) -> Error {
      auto b = tx.bucket("data");
      for (int i = 0; i < 2000; i += 2) {
        if (Error e = b->del("key" + std::to_string(i))) return e;
      }
      return {};
    }));
  }
  auto f = kvtest::read_file(path);
  // Picks the meta with the larger txid, which is the current one.
  uint64_t current = meta_of(f, 0).txid > meta_of(f, 1).txid ? 0 : 1;
  uint64_t txid = meta_of(f, current).txid;
  {
    // Sets the current meta's freelist id to all ones and re-signs it. Only this 64-byte record is
    // written back.
    size_t o = current * kPs + 16;
    uint64_t none = ~uint64_t{0};
    std::memcpy(f.data() + o + 32, &none, 8);
    uint64_t sum = kvtest::fnv1a(f.data() + o, 56);
    std::memcpy(f.data() + o + 56, &sum, 8);
    kvtest::write_at(path, o, f.data() + o, 64);
  }
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  auto tx = db->begin(false);
  // Opening rebuilds the freelist and commits it at once, taking txid + 1 and writing meta page
  // (txid + 1) % 2.
  EXPECT_EQ(tx->id(), txid + 1);
  auto problems = check(*tx);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(**tx->bucket("data")->get("key1"), std::string(100, 'v'));
  auto f2 = kvtest::read_file(path);
  EXPECT_NE(meta_of(f2, (txid + 1) % 2).freelist, ~uint64_t{0});
}

// The "fits" value of 991 bytes gives a 1024-byte image, exactly a quarter page, and stays inline.
// The "over" value of 992 bytes gives 1025 bytes and moves out, so the limit includes the quarter
// page itself.
TEST_F(KvFormat, InlineThresholdIsAQuarterPage) {
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  // Page image of one pair: 16 + 16 + 1 + value size.
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    if (Error e = tx.create_bucket("fits")->put("k", std::string(kPs / 4 - 33, 'v'))) return e;
    return tx.create_bucket("over")->put("k", std::string(kPs / 4 - 32, 'v'));
  }));
  auto tx = db->begin(false);
  EXPECT_EQ(tx->bucket("fits")->root_page(), 0u);
  EXPECT_NE(tx->bucket("over")->root_page(), 0u);
  EXPECT_TRUE(check(*tx).empty());
}

// The file is created with 1024-byte pages and reopened without that option; the page size read
// from meta page 0 takes effect.
TEST_F(KvFormat, PageSizeComesFromMetaPageZero) {
  {
    Options o;
    o.page_size = 1024;
    auto db = kvtest::open_db(path, o);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) { return tx.create_bucket("p")->put("k", "v"); }));
  }
  EXPECT_EQ(kvtest::read_file(path).size() % 1024, 0u);
  auto db = kvtest::open_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->page_size(), 1024u);
  auto tx = db->begin(false);
  EXPECT_EQ(**tx->bucket("p")->get("k"), "v");
  EXPECT_TRUE(check(*tx).empty());
}

// The flags sit at +8 of page 2. The message prints unknown flags in hex inside unknown<...>.
TEST_F(KvFormat, PageKindNamesInMessages) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
  }
  // The freelist page (2) gets the unknown flags 0x21.
  uint16_t flags = 0x21;
  kvtest::write_at(path, 2 * kPs + 8, &flags, 2);
  auto db = DB::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "invalid freelist page: 2, page type is unknown<21>");
}

}  // namespace
