// Model test of the database engine: random operations — puts of 1 byte to 100 KB,
// deletes, nested buckets, bucket deletion, sequences, the limit errors — applied both to the
// engine and to an in-memory model, over many transactions (some rolled back) and reopenings, with
// the consistency check and a full comparison after every commit. Deep trees (several levels of
// branch pages), 32768-byte keys and overflow values are forced by dedicated cases, and the files
// the cases leave behind round-trip through `veldrun-kv dump` / `load` when the tool is built.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "storage/kv/db.hpp"
#include "tests/unit/kv_helpers/kv_support.hpp"

namespace {

using kvt::MBucket;
using vd::kv::DB;

// Durability is the crash and fault tests' subject; here flushes would only slow the run down.
std::unique_ptr<DB> open_db(const std::string& path, uint32_t page_size = 0) {
  vd::kv::Options o;
  o.page_size = page_size;
  o.no_sync = true;
  auto db = DB::open(path, o);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().text();
    return nullptr;
  }
  return std::move(*db);
}

// Checks the committed state against the model; true when equal and consistent.
bool verify(DB& db, const MBucket& model, const std::string& where) {
  MBucket got;
  std::string e = kvt::check_and_read(db, got);
  if (!e.empty()) {
    ADD_FAILURE() << where << ": " << e;
    return false;
  }
  std::string d = kvt::diff(model, got);
  if (!d.empty()) {
    ADD_FAILURE() << where << ": " << d;
    return false;
  }
  return true;
}

// ---- veldrun-kv dump -> load -> dump ------------------------------------------------------------

struct Kept {
  std::string path;
  MBucket model;
};

#ifdef KV_TOOL_PATH
std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

std::string unhex(std::string_view h, bool* ok) {
  std::string out;
  if (h == "-") return out;
  if (h.size() % 2) *ok = false;
  auto nib = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    *ok = false;
    return 0;
  };
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(nib(h[i]) * 16 + nib(h[i + 1]));
  return out;
}

// Parses the tool's dump format into a model (the root's sequence is not part of a dump).
std::string parse_dump(const std::string& text, MBucket& out) {
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return "last line without newline";
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.size() < 3 || (line[0] != 'b' && line[0] != 'k') || line[1] != ' ') {
      return "line " + std::to_string(line_no) + ": bad line";
    }
    size_t sp = line.find(' ', 2);
    if (sp == std::string_view::npos) return "line " + std::to_string(line_no) + ": no value";
    std::string_view path = line.substr(2, sp - 2);
    std::string_view rest = line.substr(sp + 1);
    std::vector<std::string> names;
    bool ok = true;
    size_t s = 0;
    while (true) {
      size_t dot = path.find('.', s);
      names.push_back(
          unhex(path.substr(s, dot == std::string_view::npos ? path.npos : dot - s), &ok));
      if (dot == std::string_view::npos) break;
      s = dot + 1;
    }
    if (!ok) return "line " + std::to_string(line_no) + ": bad hex";
    MBucket* b = &out;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      auto it = b->buckets.find(names[i]);
      if (it == b->buckets.end())
        return "line " + std::to_string(line_no) + ": parent bucket not dumped before";
      b = &it->second;
    }
    if (line[0] == 'b') {
      MBucket& nb = b->buckets[names.back()];
      nb.sequence = std::stoull(std::string(rest));
    } else {
      std::string v = unhex(rest, &ok);
      if (!ok) return "line " + std::to_string(line_no) + ": bad value hex";
      b->pairs[names.back()] = v;
    }
  }
  return {};
}

void roundtrip_one(const std::string& tool, const Kept& k) {
  {
    SCOPED_TRACE(k.path);
    int st = -1;
    std::string check = run_capture(tool + " check " + k.path + " 2>&1", &st);
    EXPECT_EQ(st, 0) << check;
    EXPECT_EQ(check, "ok\n");
    std::string dump1 = run_capture(tool + " dump " + k.path, &st);
    ASSERT_EQ(st, 0);
    MBucket parsed;
    std::string pe = parse_dump(dump1, parsed);
    ASSERT_EQ(pe, "");
    MBucket want = k.model;
    want.sequence = 0;  // the root's own sequence is not in a dump
    EXPECT_EQ(kvt::diff(want, parsed), "") << "the dump differs from the model";
    std::string dump_file = k.path + ".dump";
    kvt::write_file(dump_file, dump1);
    std::string copy = k.path + ".loaded";
    std::string load = run_capture(tool + " load " + copy + " < " + dump_file + " 2>&1", &st);
    ASSERT_EQ(st, 0) << load;
    std::string dump2 = run_capture(tool + " dump " + copy, &st);
    ASSERT_EQ(st, 0);
    EXPECT_TRUE(dump1 == dump2) << "dump -> load -> dump changed the text (" << dump1.size()
                                << " vs " << dump2.size() << " bytes)";
    // load refuses an existing file.
    run_capture(tool + " load " + copy + " < " + dump_file + " 2>/dev/null", &st);
    EXPECT_NE(st, 0) << "load overwrote an existing file";
    // The loaded file is a consistent database with the same content.
    auto db = open_db(copy);
    ASSERT_TRUE(db);
    MBucket got;
    ASSERT_EQ(kvt::check_and_read(*db, got), "");
    got.sequence = 0;
    EXPECT_EQ(kvt::diff(want, got), "");
  }
}
#endif

// Checks `veldrun-kv dump` -> `load` -> `dump` on a file the case leaves, when the tool is built.
void roundtrip(const std::string& path, const MBucket& model) {
#ifdef KV_TOOL_PATH
  const std::string tool = KV_TOOL_PATH;
  if (!kvt::fs::exists(tool)) {
    std::fprintf(stderr, "note: %s is not built; dump/load round trip skipped\n", tool.c_str());
    return;
  }
  roundtrip_one(tool, Kept{path, model});
#else
  (void)path;
  (void)model;
#endif
}

struct RunStats {
  int commits = 0, rollbacks = 0, reopens = 0;
  int max_depth = 0;
  size_t max_overflow = 0, max_inline = 0;
};

// Runs `txns` random transactions on the file at `path`, verifying after each commit.
void run_random(const std::string& path, uint32_t page_size, const kvt::Workload& w, uint64_t seed,
                int txns, MBucket& model, RunStats& st) {
  auto db = open_db(path, page_size);
  ASSERT_TRUE(db);
  kvt::Runner runner(w);
  kvt::Gen g(seed);
  for (int t = 0; t < txns; ++t) {
    std::string where = "seed " + std::to_string(seed) + " txn " + std::to_string(t);
    if (g.chance(40)) {  // reopen
      db.reset();
      db = open_db(path);
      ASSERT_TRUE(db);
      ++st.reopens;
      ASSERT_TRUE(verify(*db, model, where + " after reopen"));
    }
    bool roll_back = g.chance(100);
    MBucket next = model;
    auto tx = db->begin(true);
    ASSERT_TRUE(tx) << where << ": " << tx.error().text();
    std::string e = runner.run(&*tx, next, g);
    ASSERT_EQ(e, "") << where;
    if (roll_back) {
      ASSERT_FALSE(tx->rollback()) << where;
      ++st.rollbacks;
    } else {
      vd::Error ce = tx->commit();
      ASSERT_FALSE(ce) << where << ": commit: " << ce.text();
      model = std::move(next);
      ++st.commits;
    }
    ASSERT_TRUE(verify(*db, model, where)) << "after " << (roll_back ? "rollback" : "commit");
    if (t % 10 == 0) {
      kvt::RawLayout L = kvt::raw_layout(kvt::read_file(path));
      st.max_depth = std::max(st.max_depth, kvt::max_depth(L));
      st.max_overflow = std::max(st.max_overflow, L.overflow_pages);
      st.max_inline = std::max(st.max_inline, L.inline_buckets);
    }
  }
}

kvt::TempDir& keep_dir() {
  static kvt::TempDir d;
  return d;
}

TEST(kv_model, RandomTransactionsDefaultPageSize) {
  std::string path = keep_dir().file("random4k.db");
  kvt::Workload w;
  w.key_space = 160;
  MBucket model;
  RunStats st;
  run_random(path, 0, w, 1001, 220, model, st);
  if (HasFatalFailure()) return;
  EXPECT_GT(st.commits, 150);
  EXPECT_GT(st.reopens, 2);
  EXPECT_GT(st.max_overflow, 0u) << "no overflow page was ever written";
  EXPECT_GT(st.max_inline, 0u) << "no inline bucket was ever written";
  roundtrip(path, model);
}

TEST(kv_model, RandomTransactionsSmallPages) {
  // 1024-byte pages: the same workload reaches deeper trees, more overflow and more splits.
  std::string path = keep_dir().file("random1k.db");
  kvt::Workload w;
  w.key_space = 200;
  w.min_ops = 5;
  w.max_ops = 40;
  MBucket model;
  RunStats st;
  run_random(path, 1024, w, 2002, 160, model, st);
  if (HasFatalFailure()) return;
  EXPECT_GE(st.max_depth, 3) << "the trees stayed shallow";
  roundtrip(path, model);
}

TEST(kv_model, RandomTransactionsSmallValues) {
  // Many small pairs and frequent bucket operations: inline buckets, migrations in and out of the
  // inline form, rebalancing after deletes.
  std::string path = keep_dir().file("small.db");
  kvt::Workload w;
  w.big = false;
  w.key_space = 60;
  w.min_ops = 1;
  w.max_ops = 60;
  w.w_create = 120;
  w.w_drop = 40;
  w.max_nest = 4;
  MBucket model;
  RunStats st;
  run_random(path, 0, w, 3003, 250, model, st);
  if (HasFatalFailure()) return;
  EXPECT_GT(st.max_inline, 0u);
  roundtrip(path, model);
}

// Fills one bucket until its tree has several levels of branch pages, then deletes most of it
// again in random order (merges, shrinking roots), checking after every commit.
void deep_tree(uint32_t page_size, size_t key_len, size_t keys, int want_depth, const char* name) {
  std::string path = keep_dir().file(name);
  auto db = open_db(path, page_size);
  ASSERT_TRUE(db);
  MBucket model;
  MBucket& b = model.buckets["deep"];
  kvt::Gen g(key_len * 7 + keys);
  std::vector<std::string> all;
  std::set<std::string> seen;
  while (all.size() < keys) {
    std::string k = g.bytes(g.range(key_len / 2, key_len));
    if (seen.insert(k).second) all.push_back(k);
  }
  const size_t per_txn = keys / 6 + 1;
  int max_depth = 0;
  for (size_t start = 0; start < all.size(); start += per_txn) {
    auto tx = db->begin(true);
    ASSERT_TRUE(tx);
    auto bk = tx->create_bucket_if_not_exists("deep");
    ASSERT_TRUE(bk && *bk);
    for (size_t i = start; i < std::min(all.size(), start + per_txn); ++i) {
      std::string v = g.bytes(g.range(0, 40));
      ASSERT_FALSE(bk->put(all[i], v));
      b.pairs[all[i]] = v;
    }
    ASSERT_FALSE(tx->commit());
    ASSERT_TRUE(verify(*db, model, std::string(name) + " fill"));
    max_depth = std::max(max_depth, kvt::max_depth(kvt::raw_layout(kvt::read_file(path))));
  }
  EXPECT_GE(max_depth, want_depth)
      << name << ": the tree did not reach " << want_depth << " levels";

  // Delete 99% in random order over several transactions, with a reopen in between.
  std::shuffle(all.begin(), all.end(), g.engine());
  size_t to_delete = all.size() * 99 / 100;
  for (size_t start = 0; start < to_delete; start += per_txn) {
    if (start == per_txn * 2) {
      db.reset();
      db = open_db(path);
      ASSERT_TRUE(db);
    }
    auto tx = db->begin(true);
    ASSERT_TRUE(tx);
    auto bk = tx->bucket("deep");
    ASSERT_TRUE(bk && *bk);
    for (size_t i = start; i < std::min(to_delete, start + per_txn); ++i) {
      ASSERT_FALSE(bk->del(all[i]));
      b.pairs.erase(all[i]);
    }
    ASSERT_FALSE(tx->commit());
    ASSERT_TRUE(verify(*db, model, std::string(name) + " delete"));
  }
  int after = kvt::max_depth(kvt::raw_layout(kvt::read_file(path)));
  EXPECT_LT(after, max_depth) << name << ": the tree did not shrink after deleting 99%";
  db.reset();
  roundtrip(path, model);
}

TEST(kv_model, DeepTreeSmallPages) {
  deep_tree(1024, 200, 3000, 5, "deep1k.db");
}

TEST(kv_model, DeepTreeDefaultPages) {
  deep_tree(0, 300, 16000, 4, "deep4k.db");
}

TEST(kv_model, LimitKeysAndOverflowValues) {
  std::string path = keep_dir().file("limits.db");
  auto db = open_db(path);
  ASSERT_TRUE(db);
  MBucket model;
  kvt::Gen g(77);
  // Several keys of exactly 32768 bytes side by side (they become branch keys too), values from
  // one byte to 100 KB, in a top-level bucket and in a nested one; then overwrite with other
  // sizes, and delete half.
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    std::string k = g.bytes(vd::kv::kMaxKeySize);
    k[0] = static_cast<char>('a' + i);
    keys.push_back(k);
  }
  const size_t sizes[] = {1, 100, 4000, 4097, 8192, 50000, 100 * 1024};
  for (int round = 0; round < 4; ++round) {
    auto tx = db->begin(true);
    ASSERT_TRUE(tx);
    auto top = tx->create_bucket_if_not_exists("limits");
    ASSERT_TRUE(top && *top);
    auto nested = top->create_bucket_if_not_exists("nested");
    ASSERT_TRUE(nested && *nested);
    MBucket& mt = model.buckets["limits"];
    MBucket& mn = mt.buckets["nested"];
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t vs = sizes[(i + round) % std::size(sizes)];
      std::string v = g.bytes(vs);
      if (round == 3 && i % 2) {
        ASSERT_FALSE(top->del(keys[i]));
        ASSERT_FALSE(nested->del(keys[i]));
        mt.pairs.erase(keys[i]);
        mn.pairs.erase(keys[i]);
        continue;
      }
      ASSERT_FALSE(top->put(keys[i], v));
      ASSERT_FALSE(nested->put(keys[i], v.substr(0, v.size() / 2 + 1)));
      mt.pairs[keys[i]] = v;
      mn.pairs[keys[i]] = v.substr(0, v.size() / 2 + 1);
    }
    vd::Error e = top->put(std::string(vd::kv::kMaxKeySize + 1, 'x'), "v");
    EXPECT_TRUE(e.is(vd::kv::Errc::key_too_large)) << e.text();
    ASSERT_FALSE(tx->commit());
    ASSERT_TRUE(verify(*db, model, "limits round " + std::to_string(round)));
    db.reset();
    db = open_db(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(verify(*db, model, "limits reopened round " + std::to_string(round)));
  }
  kvt::RawLayout L = kvt::raw_layout(kvt::read_file(path));
  EXPECT_GT(L.overflow_pages, 0u);
  EXPECT_GE(kvt::max_depth(L), 2);
  db.reset();
  roundtrip(path, model);
}

TEST(kv_model, InlineBucketMigrates) {
  // A nested bucket grows past a quarter page (leaves the inline form), shrinks back (may return
  // to it), is emptied and deleted — verified against the model at each step.
  std::string path = keep_dir().file("inline.db");
  auto db = open_db(path);
  ASSERT_TRUE(db);
  MBucket model;
  std::vector<std::pair<int, bool>> steps = {{3, true},   {40, true}, {200, true},
                                             {40, false}, {3, false}, {0, false}};
  int have = 0;
  for (auto [target, grow] : steps) {
    auto tx = db->begin(true);
    ASSERT_TRUE(tx);
    auto top = tx->create_bucket_if_not_exists("top");
    ASSERT_TRUE(top && *top);
    auto in = top->create_bucket_if_not_exists("in");
    ASSERT_TRUE(in && *in);
    MBucket& mi = model.buckets["top"].buckets["in"];
    while (have < target) {
      std::string k = "k" + std::to_string(1000 + have);
      ASSERT_FALSE(in->put(k, "value"));
      mi.pairs[k] = "value";
      ++have;
    }
    while (have > target) {
      --have;
      std::string k = "k" + std::to_string(1000 + have);
      ASSERT_FALSE(in->del(k));
      mi.pairs.erase(k);
    }
    (void)grow;
    ASSERT_FALSE(tx->commit());
    ASSERT_TRUE(verify(*db, model, "inline step " + std::to_string(target)));
    kvt::RawLayout L = kvt::raw_layout(kvt::read_file(path));
    if (target <= 3) {
      EXPECT_EQ(L.inline_buckets, 1u) << "a bucket of " << target << " short pairs is not inline";
    } else if (target >= 200) {
      EXPECT_EQ(L.inline_buckets, 0u) << "a bucket of " << target << " pairs is still inline";
    }
  }
  ASSERT_FALSE(db->update([](vd::kv::Tx& tx) -> vd::Error {
    auto top = tx.bucket("top");
    if (!top) return top.error();
    return top->delete_bucket("in");
  }));
  model.buckets["top"].buckets.erase("in");
  ASSERT_TRUE(verify(*db, model, "inline deleted"));
}

}  // namespace
