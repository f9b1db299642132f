// The database engine's behaviour: buckets, pairs, cursors, sequences, errors, transactions,
// snapshots beside a writer, page reuse and growth.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "tests/unit/kv_test_util.hpp"

using namespace vd;
using namespace vd::kv;

namespace {

// Tests the engine's buckets, pairs, cursors, sequences, error texts, transactions, snapshots,
// page reuse and file growth against a fresh database file for each test. The fixture opens the
// file in SetUp. `reopen` makes later reads come from disk rather than the previous handle, and
// `problems` runs the consistency check inside a read transaction. Tests drive writes through
// `update` (committed when the function returns no error, rolled back otherwise), reads through
// `view` or `begin(false)`, and check contents, exact error texts, `high_water` page counts and
// `check` results.
class KvEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    db = kvtest::open_db(path);
    ASSERT_TRUE(db);
  }
  // The old handle is destroyed before the new open, so two handles never hold the same file at
  // once; `o` lets a test reopen with different options.
  void reopen(Options o = {}) {
    db.reset();
    db = kvtest::open_db(path, o);
    ASSERT_TRUE(db);
  }
  // A failed begin becomes a one-element list holding its error text, so callers testing `empty()`
  // fail in that case too and print the reason.
  std::vector<std::string> problems() {
    auto tx = db->begin(false);
    if (!tx) return {tx.error().text()};
    return check(*tx);
  }

  // Declared before `path`, and members are initialised in declaration order, so the directory
  // exists when `path` is built from it.
  kvtest::TempDir dir;
  std::string path = dir.file("engine.db");
  std::unique_ptr<DB> db;
};

// Zero-padding to eight digits makes byte order match numeric order: key_of(101) = "key00000101"
// sorts between key00000100 and key00000102, which the cursor and shrink tests depend on.
std::string key_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%08d", i);
  return buf;
}

TEST_F(KvEngine, PutGetDeleteAndErrorTexts) {
  Error e = db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("widgets");
    if (!b) return b.error();
    EXPECT_TRUE(b->writable());
    EXPECT_FALSE(b->put("a", "1"));
    EXPECT_FALSE(b->put("a", "2"));  // replace
    EXPECT_FALSE(b->put("empty", ""));
    EXPECT_EQ(**b->get("a"), "2");
    EXPECT_EQ(**b->get("empty"), "");
    EXPECT_FALSE(b->get("missing")->has_value());
    EXPECT_FALSE(b->del("missing"));

    // Name rules: duplicates, empty names and missing buckets each give their own error text.
    EXPECT_EQ(tx.create_bucket("widgets").error().text(), "bucket already exists");
    EXPECT_EQ(tx.create_bucket("").error().text(), "bucket name required");
    EXPECT_EQ(tx.delete_bucket("nope").text(), "bucket not found");
    EXPECT_FALSE(*tx.bucket("nope"));
    // Nested buckets and plain pairs share one key space per bucket; every operation aimed at the
    // other kind fails with "incompatible value" rather than overwriting it.
    auto nested = b->create_bucket("sub");
    EXPECT_TRUE(nested);
    EXPECT_EQ(b->put("sub", "x").text(), "incompatible value");
    EXPECT_EQ(b->del("sub").text(), "incompatible value");
    EXPECT_EQ(b->create_bucket("a").error().text(), "incompatible value");
    EXPECT_EQ(b->create_bucket_if_not_exists("a").error().text(), "incompatible value");
    EXPECT_EQ(b->delete_bucket("a").text(), "incompatible value");
    EXPECT_FALSE(b->get("sub")->has_value());  // a nested bucket is no value
    EXPECT_FALSE(*b->bucket("a"));             // nor a plain pair a bucket
    EXPECT_TRUE(*b->create_bucket_if_not_exists("sub"));
    // The root holds only buckets, so a plain pair put directly on it is refused.
    EXPECT_EQ(tx.root().put("top", "level").text(), "incompatible value");
    return {};
  });
  ASSERT_FALSE(e) << e.text();

  // A read transaction rejects every write with "tx not writable" yet still reads; after rollback
  // every call, cursors included, reports "tx closed", and a cursor returns an empty item and
  // keeps the error.
  auto tx = db->begin(false);
  ASSERT_TRUE(tx);
  auto b = *tx->bucket("widgets");
  EXPECT_EQ(b.put("x", "y").text(), "tx not writable");
  EXPECT_EQ(tx->create_bucket("new").error().text(), "tx not writable");
  EXPECT_EQ(b.del("a").text(), "tx not writable");
  EXPECT_EQ(tx->commit().text(), "tx not writable");
  EXPECT_TRUE(tx->open());
  EXPECT_EQ(**b.get("a"), "2");
  EXPECT_FALSE(tx->rollback());
  EXPECT_EQ(b.get("a").error().text(), "tx closed");
  EXPECT_EQ(tx->rollback().text(), "tx closed");
  EXPECT_EQ(tx->commit().text(), "tx closed");
  Cursor c = b.cursor();
  EXPECT_FALSE(c.first());
  EXPECT_EQ(c.error().text(), "tx closed");

  // After close, both kinds of begin fail, and the error carries a code that `is` can match
  // besides its text.
  ASSERT_FALSE(db->close());
  EXPECT_EQ(db->begin(false).error().text(), "database not open");
  EXPECT_EQ(db->begin(true).error().text(), "database not open");
  EXPECT_TRUE(db->begin(true).error().is(Errc::database_not_open));
}

// The function's own error is what `update` returns, and the bucket it created must be gone with
// the file still consistent.
TEST_F(KvEngine, UpdateRollsBackWhenTheFunctionFails) {
  Error e = db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("gone");
    if (!b) return b.error();
    return kv_error(Errc::incompatible_value);
  });
  EXPECT_EQ(e.text(), "incompatible value");
  auto tx = db->begin(false);
  EXPECT_FALSE(*tx->bucket("gone"));
  EXPECT_TRUE(check(*tx).empty());
}

// 500 even keys 0..998 plus one nested bucket named like an odd key give 501 entries, walked both
// ways in strictly rising key order.
TEST_F(KvEngine, CursorWalksBothWaysAndSeeks) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("c");
    for (int i = 0; i < 1000; i += 2) {
      if (Error e = b->put(key_of(i), std::to_string(i))) return e;
    }
    return kvtest::err(b->create_bucket("key00000101"));
  }));
  auto tx = db->begin(false);
  auto b = *tx->bucket("c");
  Cursor c = b.cursor();
  int n = 0;
  std::string prev;
  for (Item it = c.first(); it; it = c.next()) {
    EXPECT_GT(std::string(it.key), prev);
    prev = it.key;
    if (it.key == "key00000101") {
      EXPECT_TRUE(it.is_bucket);
      EXPECT_TRUE(it.value.empty());
    } else {
      EXPECT_FALSE(it.is_bucket);
    }
    ++n;
  }
  EXPECT_EQ(n, 501);
  EXPECT_FALSE(c.error());
  n = 0;
  for (Item it = c.last(); it; it = c.prev()) ++n;
  EXPECT_EQ(n, 501);
  EXPECT_EQ(c.last().key, "key00000998");
  // Seek lands on the first key at or after the target: "key00000103" is absent, so it lands on
  // key00000104; past the end it returns empty, and prev from there yields the last key.
  EXPECT_EQ(c.seek("key00000101").key, "key00000101");
  EXPECT_EQ(c.seek("key00000102").key, "key00000102");
  EXPECT_EQ(c.seek("key00000103").key, "key00000104");
  EXPECT_EQ(c.seek("a").key, "key00000000");
  EXPECT_FALSE(c.seek("z"));
  EXPECT_EQ(c.prev().key, "key00000998");
  EXPECT_EQ(c.seek("key00000500").key, "key00000500");
  EXPECT_EQ(c.prev().key, "key00000498");
  EXPECT_EQ(c.next().key, "key00000500");
  // Top-level cursor shows buckets.
  Cursor top = tx->cursor();
  Item first = top.first();
  EXPECT_EQ(first.key, "c");
  EXPECT_TRUE(first.is_bucket);
  EXPECT_FALSE(top.next());
}

// An empty bucket gives empty items from every positioning call without setting an error.
TEST_F(KvEngine, EmptyBucketCursor) {
  ASSERT_FALSE(db->update([](Tx& tx) { return kvtest::err(tx.create_bucket("e")); }));
  auto tx = db->begin(false);
  Cursor c = tx->bucket("e")->cursor();
  EXPECT_FALSE(c.first());
  EXPECT_FALSE(c.last());
  EXPECT_FALSE(c.seek("x"));
  EXPECT_FALSE(c.error());
}

// A new bucket's sequence starts at 0, so the first next_sequence returns 1; after
// set_sequence(41) the next one returns 42. Both values must survive a reopen.
TEST_F(KvEngine, Sequences) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("s");
    EXPECT_EQ(*b->next_sequence(), 1u);
    EXPECT_EQ(*b->next_sequence(), 2u);
    auto n = b->create_bucket("nested");
    EXPECT_FALSE(n->set_sequence(41));
    EXPECT_EQ(*n->next_sequence(), 42u);
    return {};
  }));
  reopen();
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.bucket("s");
    EXPECT_EQ(*b->sequence(), 2u);
    EXPECT_EQ(*b->bucket("nested")->sequence(), 42u);
    EXPECT_EQ(*b->next_sequence(), 3u);
    return {};
  }));
  auto tx = db->begin(false);
  EXPECT_EQ(*tx->bucket("s")->sequence(), 3u);
  // Reading a sequence works in a read transaction, but advancing it is a write and is refused.
  EXPECT_EQ(tx->bucket("s")->next_sequence().error().text(), "tx not writable");
}

// Three levels of nesting with 3000 pairs each at the inner two levels, then deletion of the top
// bucket with everything under it.
TEST_F(KvEngine, NestedBucketsAndDeletionFreePages) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto a = tx.create_bucket("a");
    auto b = a->create_bucket("b");
    auto c = b->create_bucket("c");
    for (int i = 0; i < 3000; ++i) {
      if (Error e = c->put(key_of(i), std::string(50, 'c'))) return e;
      if (Error e = b->put(key_of(i), std::string(20, 'b'))) return e;
    }
    auto small = b->create_bucket("small");
    return small->put("k", "v");
  }));
  auto p = problems();
  ASSERT_TRUE(p.empty()) << p.front();
  {
    auto tx = db->begin(false);
    auto c = *tx->bucket("a")->bucket("b")->bucket("c");
    EXPECT_EQ(**c.get(key_of(2999)), std::string(50, 'c'));
    auto small = *tx->bucket("a")->bucket("b")->bucket("small");
    EXPECT_EQ(small.root_page(), 0u);
  }
  uint64_t hw_before = 0;
  {
    auto tx = db->begin(false);
    hw_before = tx->high_water();
  }
  ASSERT_FALSE(db->update([](Tx& tx) { return tx.delete_bucket("a"); }));
  p = problems();
  ASSERT_TRUE(p.empty()) << p.front();
  // The freed pages are reused: rebuilding the same content does not grow the file much.
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto a = tx.create_bucket("a");
    for (int i = 0; i < 3000; ++i) {
      if (Error e = a->put(key_of(i), std::string(70, 'c'))) return e;
    }
    return {};
  }));
  auto tx = db->begin(false);
  EXPECT_LE(tx->high_water(), hw_before + 8);
  EXPECT_TRUE(check(*tx).empty());
}

// Two handles to one bucket inside a writer see each other's changes at once.
TEST_F(KvEngine, HandlesSeeTheSameBucketInOneWriter) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b1 = tx.create_bucket("same");
    auto b2 = tx.bucket("same");
    EXPECT_FALSE(b1->put("k", "v"));
    EXPECT_EQ(**b2->get("k"), "v");
    return {};
  }));
  auto tx = db->begin(false);
  EXPECT_EQ(**tx->bucket("same")->get("k"), "v");
}

// Keys of 1 to 24 letters from a to f collide often, so puts replace and deletes hit present keys.
// Values are under 100 bytes 80% of the time, under 3000 for 17% and up to 20000 for 3%, mixing
// small pairs with large ones.
TEST_F(KvEngine, RandomOperationsMatchAModel) {
  std::mt19937_64 rng(12345);
  std::map<std::string, std::string> model;
  auto random_key = [&] {
    std::string k(1 + rng() % 24, 'x');
    for (char& c : k) c = static_cast<char>('a' + rng() % 6);
    return k;
  };
  auto random_value = [&] {
    size_t kind = rng() % 100;
    size_t size = kind < 80 ? rng() % 100 : kind < 97 ? rng() % 3000 : rng() % 20000;
    return std::string(size, static_cast<char>('A' + rng() % 26));
  };
  for (int round = 0; round < 40; ++round) {
    // The transaction edits a copy, and the model adopts it only after `update` succeeds.
    auto pending = model;
    Error e = db->update([&](Tx& tx) -> Error {
      auto b = tx.create_bucket_if_not_exists("m");
      if (!b) return b.error();
      int ops = 1 + static_cast<int>(rng() % 800);
      for (int i = 0; i < ops; ++i) {
        std::string k = random_key();
        if (rng() % 3 == 0) {
          if (Error e = b->del(k)) return e;
          pending.erase(k);
        } else {
          std::string v = random_value();
          if (Error e = b->put(k, v)) return e;
          pending[k] = v;
        }
      }
      return {};
    });
    ASSERT_FALSE(e) << e.text();
    model = pending;
    // Every tenth round reopens, so the comparison also runs on state read back from the file.
    if (round % 10 == 9) reopen();
    auto tx = db->begin(false);
    auto p = check(*tx);
    ASSERT_TRUE(p.empty()) << "round " << round << ": " << p.front();
    auto b = *tx->bucket("m");
    Cursor c = b.cursor();
    auto it = model.begin();
    // The cursor must yield exactly the std::map's entries in the same order, and `get` must agree
    // for each key.
    for (Item item = c.first(); item; item = c.next(), ++it) {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(item.key, it->first);
      ASSERT_EQ(item.value, it->second);
    }
    ASSERT_EQ(it, model.end());
    ASSERT_FALSE(c.error());
    for (auto& [k, v] : model) ASSERT_EQ(**b.get(k), v);
  }
}

// 60000 shuffled inserts build a deep tree; deleting every key not divisible by 100 leaves 600, so
// key 500 stays and 501 is gone, and the check must still pass after the tree shrinks.
TEST_F(KvEngine, ManyKeysMakeSeveralLevelsAndShrinkBack) {
  const int n = 60000;
  ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
    auto b = tx.create_bucket("many");
    std::mt19937 rng(7);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      if (Error e = b->put(key_of(i), std::string(60, 'v'))) return e;
    }
    return {};
  }));
  auto p = problems();
  ASSERT_TRUE(p.empty()) << p.front();
  ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
    auto b = tx.bucket("many");
    for (int i = 0; i < n; ++i) {
      if (i % 100 == 0) continue;
      if (Error e = b->del(key_of(i))) return e;
    }
    return {};
  }));
  p = problems();
  ASSERT_TRUE(p.empty()) << p.front();
  auto tx = db->begin(false);
  auto b = *tx->bucket("many");
  int count = 0;
  Cursor c = b.cursor();
  for (Item it = c.first(); it; it = c.next()) ++count;
  EXPECT_EQ(count, n / 100);
  EXPECT_EQ(**b.get(key_of(500)), std::string(60, 'v'));
  EXPECT_FALSE(b.get(key_of(501))->has_value());
}

TEST_F(KvEngine, SequentialInsertsFillPages) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("seq");
    for (int i = 0; i < 20000; ++i) {
      if (Error e = b->put(key_of(i), std::string(100, 'v'))) return e;
    }
    return {};
  }));
  auto tx = db->begin(false);
  // 20000 × 127 bytes in pages of 4096: nearly full pages when appending.
  EXPECT_LT(tx->high_water(), 20000u * 127 / 4096 * 11 / 10 + 20);
}

// A reader opened before five writer commits must keep seeing the old values.
TEST_F(KvEngine, ReaderKeepsItsSnapshotWhileTheWriterCommits) {
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("snap");
    for (int i = 0; i < 2000; ++i) {
      if (Error e = b->put(key_of(i), "old" + std::to_string(i))) return e;
    }
    return {};
  }));
  auto reader = db->begin(false);
  ASSERT_TRUE(reader);
  auto rb = *reader->bucket("snap");
  // The view points into data the reader's snapshot owns; it must still read "old10" after the
  // writers rewrite every pair with values of over 400 bytes and grow the file.
  std::string_view held = **rb.get(key_of(10));
  // Many commits that rewrite every page, and grow the file past the first mapping.
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
      auto b = tx.bucket("snap");
      for (int i = 0; i < 2000; ++i) {
        if (Error e = b->put(key_of(i), "new" + std::to_string(round) + std::string(400, 'n'))) {
          return e;
        }
      }
      return {};
    }));
  }
  EXPECT_EQ(held, "old10");
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(**rb.get(key_of(i)), "old" + std::to_string(i));
  EXPECT_TRUE(check(*reader).empty());
  reader->rollback();
  auto now = db->begin(false);
  // Once the old reader is gone, a new one sees the last round's value, prefixed "new4".
  EXPECT_EQ((**now->bucket("snap")->get(key_of(10))).substr(0, 4), "new4");
  EXPECT_TRUE(check(*now).empty());
}

// Three reader threads loop over `view` while the writer commits 200 times. The "count" pair
// itself sits in the bucket, so a whole commit shows count + 1 entries; seeing a key without its
// matching count, or the reverse, counts as a failure.
TEST_F(KvEngine, ConcurrentReadersSeeWholeCommits) {
  // Invariant: the bucket holds keys 0..n-1 and "count" = n.
  ASSERT_FALSE(db->update([](Tx& tx) -> Error {
    auto b = tx.create_bucket("inv");
    return b->put("count", "0");
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        Error e = db->view([&](Tx& tx) -> Error {
          auto b = tx.bucket("inv");
          int count = std::stoi(std::string(**b->get("count")));
          int seen = 0;
          Cursor c = b->cursor();
          for (Item it = c.first(); it; it = c.next()) ++seen;
          if (seen != count + 1) ++failures;
          return {};
        });
        if (e) ++failures;
        ++reads;
      }
    });
  }
  for (int n = 1; n <= 200; ++n) {
    ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
      auto b = tx.bucket("inv");
      if (Error e = b->put(key_of(n), std::string(static_cast<size_t>(n) * 10, 'x'))) return e;
      return b->put("count", std::to_string(n));
    }));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(problems().empty());
}

// The second writer must still be blocked in begin(true) 50 ms after starting, and must see the
// first writer's bucket once that one commits.
TEST_F(KvEngine, SecondWriterWaitsForTheFirst) {
  auto w1 = db->begin(true);
  ASSERT_TRUE(w1);
  std::atomic<bool> started{false}, done{false};
  std::thread t([&] {
    started = true;
    auto w2 = db->begin(true);
    done = true;
    EXPECT_TRUE(w2);
    EXPECT_TRUE(*w2->bucket("first"));
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  ASSERT_TRUE(w1->create_bucket("first"));
  ASSERT_FALSE(w1->commit());
  t.join();
  EXPECT_TRUE(done);
}

// Destroying an uncommitted writer discards its bucket, and the later begin(true) succeeding shows
// the writer lock was released.
TEST_F(KvEngine, DroppedTransactionRollsBack) {
  {
    auto w = db->begin(true);
    ASSERT_TRUE(w->create_bucket("never"));
  }
  auto tx = db->begin(false);
  EXPECT_FALSE(*tx->bucket("never"));
  auto w = db->begin(true);  // the writer lock was released
  EXPECT_TRUE(w);
}

// A 100000-byte value, a 5000-byte one and a 32768-byte key with a 9000-byte value must read back
// whole after a reopen.
TEST_F(KvEngine, LargeValuesUseOverflowPages) {
  std::string big(100000, 'B');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
    auto b = tx.create_bucket("big");
    if (Error e = b->put("one", big)) return e;
    if (Error e = b->put("two", big.substr(0, 5000))) return e;
    return b->put(std::string(32768, 'K'), big.substr(0, 9000));
  }));
  reopen();
  auto tx = db->begin(false);
  auto b = *tx->bucket("big");
  EXPECT_EQ(**b.get("one"), big);
  EXPECT_EQ(**b.get("two"), big.substr(0, 5000));
  EXPECT_EQ(**b.get(std::string(32768, 'K')), big.substr(0, 9000));
  auto p = check(*tx);
  EXPECT_TRUE(p.empty()) << p.front();
}

// A sequence set on the root survives a reopen.
TEST_F(KvEngine, RootSequenceIsTheMetaSequence) {
  ASSERT_FALSE(db->update([](Tx& tx) { return tx.root().set_sequence(99); }));
  reopen();
  auto tx = db->begin(false);
  EXPECT_EQ(*tx->root().sequence(), 99u);
}

}  // namespace
