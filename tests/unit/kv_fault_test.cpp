// Fault injection through the database engine's I/O seam (storage/kv/file_io.hpp): a write that
// fails or comes back short, a failing flush, growth refused with ENOSPC, a refused mapping, and
// power loss (every write not yet flushed is dropped; optionally a random part of them survives,
// torn at sector boundaries). After each fault the file reopens, passes the consistency check and
// holds the last committed state (or, when the fault came after the new meta page reached the file,
// possibly the new one: both are whole states).
//
// The simulated disk is strict about what a flush makes durable: fdatasync persists the data
// within the size that was already durable, only a full fsync persists a grown size, and a newly
// created file survives a power loss only once its directory was flushed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "storage/kv/db.hpp"
#include "tests/unit/kv_helpers/kv_support.hpp"

namespace {

using kvt::MBucket;
using vd::kv::DB;

enum class Fault {
  none,
  write_fail,
  write_enospc,
  write_short,
  flush_fail,
  grow_enospc,
  map_fail,
  power_loss
};

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::none:
      return "none";
    case Fault::write_fail:
      return "write EIO";
    case Fault::write_enospc:
      return "write ENOSPC";
    case Fault::write_short:
      return "short write";
    case Fault::flush_fail:
      return "flush EIO";
    case Fault::grow_enospc:
      return "grow ENOSPC";
    case Fault::map_fail:
      return "map ENOMEM";
    case Fault::power_loss:
      return "power loss";
  }
  return "?";
}

enum class Op { write, flush, grow, map };

// The simulated disk. Counts the write/flush/grow/map calls after arm(), injects one fault at a
// chosen call, and remembers what is durable.
class SimDisk : public vd::kv::FileIO {
 public:
  // The file's state when the simulation starts is taken as durable.
  explicit SimDisk(std::string path) : path_(std::move(path)) {
    exists_ = kvt::fs::exists(path_);
    if (exists_) durable_ = kvt::read_file(path_);
    dir_durable_ = exists_;
  }

  // The fault fires at call number `at` (counting write/flush/grow/map calls together, or with
  // by_kind only the calls the fault applies to).
  void arm(Fault f, long at, bool random_survivors = false, uint64_t seed = 0, bool by_kind = false,
           bool short_half = true) {
    fault_ = f;
    at_ = at;
    n_ = 0;
    by_kind_ = by_kind;
    short_half_ = short_half;
    random_survivors_ = random_survivors;
    gen_ = kvt::Gen(seed);
    fired_ = false;
    meta_touched_ = false;
    ops_.clear();
  }
  void disarm() { fault_ = Fault::none; }

  bool fired() const { return fired_; }
  bool dead() const { return dead_; }
  // Some bytes of a meta page were written (by the armed commit) before or at the fault.
  bool meta_touched() const { return meta_touched_; }
  const std::vector<Op>& ops() const { return ops_; }
  uint32_t page_size = 4096;

  int open(const char* path, int flags, mode_t mode, int* fd) override {
    if (dead_) return EIO;
    bool is_db = path_ == path;
    bool existed = kvt::fs::exists(path);
    int r = FileIO::open(path, flags, mode, fd);
    if (r == 0 && is_db) {
      db_fd_ = *fd;
      if (!existed) {  // created now: not durable until the directory is flushed
        exists_ = true;
        dir_durable_ = false;
        durable_.clear();
      }
    }
    return r;
  }

  ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
    if (dead_) return -EIO;
    ops_.push_back(Op::write);
    bool is_meta = fd == db_fd_ && off < 2ull * page_size;
    if (hit(Op::write)) {
      switch (fault_) {
        case Fault::write_fail:
          return -EIO;
        case Fault::write_enospc:
          return -ENOSPC;
        case Fault::write_short: {
          size_t part = len > 1 ? (short_half_ ? len / 2 : len - 1) : 0;
          if (part) {
            FileIO::pwrite(fd, buf, part, off);
            pending_.push_back({off, std::string(static_cast<const char*>(buf), part)});
            if (is_meta) meta_touched_ = true;
          }
          return static_cast<ssize_t>(part);
        }
        case Fault::power_loss:
          return -EIO;
        default:
          break;
      }
    }
    ssize_t r = FileIO::pwrite(fd, buf, len, off);
    if (r > 0 && fd == db_fd_) {
      pending_.push_back({off, std::string(static_cast<const char*>(buf), static_cast<size_t>(r))});
      if (is_meta && fault_ != Fault::none) meta_touched_ = true;
    }
    return r;
  }

  int flush(int fd, bool full) override {
    if (dead_) return EIO;
    ops_.push_back(Op::flush);
    if (hit(Op::flush)) {
      if (fault_ == Fault::flush_fail || fault_ == Fault::power_loss) return EIO;
    }
    // The simulation decides what is durable; the real disk need not be flushed.
    if (fd == db_fd_) persist(full);
    return 0;
  }

  int grow(int fd, uint64_t size) override {
    if (dead_) return EIO;
    ops_.push_back(Op::grow);
    if (hit(Op::grow)) {
      if (fault_ == Fault::grow_enospc) return ENOSPC;
      if (fault_ == Fault::power_loss) return EIO;
    }
    return FileIO::grow(fd, size);
  }

  int flush_dir(const char* path) override {
    if (dead_) return EIO;
    if (kvt::fs::path(path_).parent_path() == kvt::fs::path(path).parent_path())
      dir_durable_ = true;
    return 0;
  }

  int map(int fd, size_t len, const void** addr) override {
    if (dead_) return ENOMEM;
    ops_.push_back(Op::map);
    if (hit(Op::map)) {
      if (fault_ == Fault::map_fail) return ENOMEM;
      if (fault_ == Fault::power_loss) return EIO;
    }
    return FileIO::map(fd, len, addr);
  }

  // Pulls the plug now: every later call fails.
  void cut() { dead_ = true; }

  // After a power loss (and after the engine let go of the file): the file as the disk kept it.
  void reboot() {
    if (!exists_ || !dir_durable_) {
      std::error_code ec;
      kvt::fs::remove(path_, ec);
      return;
    }
    std::string image = durable_;
    if (random_survivors_) {
      // Each unflushed write survives whole, not at all, or torn at 512-byte sectors.
      for (auto& [off, data] : pending_) {
        uint64_t r = gen_.range(0, 2);
        if (r == 0) continue;
        for (size_t s = 0; s < data.size(); s += 512) {
          if (r == 2 && gen_.chance(500)) continue;
          size_t n = std::min<size_t>(512, data.size() - s);
          if (off + s >= image.size()) continue;  // the size was not durable
          std::memcpy(image.data() + off + s, data.data() + s,
                      std::min<size_t>(n, image.size() - off - s));
        }
      }
    }
    kvt::write_file(path_, image);
  }

 private:
  static bool applies(Fault f, Op o) {
    switch (f) {
      case Fault::write_fail:
      case Fault::write_enospc:
      case Fault::write_short:
        return o == Op::write;
      case Fault::flush_fail:
        return o == Op::flush;
      case Fault::grow_enospc:
        return o == Op::grow;
      case Fault::map_fail:
        return o == Op::map;
      case Fault::power_loss:
        return true;
      case Fault::none:
        return false;
    }
    return false;
  }

  bool hit(Op o) {
    if (fault_ == Fault::none) return false;
    if (dead_) return true;
    bool fits = applies(fault_, o);
    if (by_kind_ && !fits) return false;
    if (n_++ != at_ || !fits) return false;
    fired_ = true;
    if (fault_ == Fault::power_loss) dead_ = true;
    return true;
  }

  void persist(bool full) {
    std::string now = kvt::read_file(path_);
    if (full) {
      durable_ = now;
    } else {
      // fdatasync: the data within the durable size; a grown size is not persisted.
      size_t n = std::min(durable_.size(), now.size());
      std::memcpy(durable_.data(), now.data(), n);
    }
    pending_.clear();
  }

  std::string path_;
  int db_fd_ = -1;
  bool exists_ = false;
  bool dir_durable_ = false;
  std::string durable_;
  std::vector<std::pair<uint64_t, std::string>> pending_;
  Fault fault_ = Fault::none;
  long at_ = -1;
  long n_ = 0;
  bool fired_ = false;
  bool dead_ = false;
  bool meta_touched_ = false;
  bool random_survivors_ = false;
  bool by_kind_ = false;
  bool short_half_ = true;
  kvt::Gen gen_{0};
  std::vector<Op> ops_;
};

std::unique_ptr<DB> open_db(const std::string& path, std::shared_ptr<vd::kv::FileIO> io = nullptr,
                            uint32_t page_size = 0) {
  vd::kv::Options o;
  o.io = std::move(io);
  o.page_size = page_size;
  auto db = DB::open(path, o);
  if (!db) {
    ADD_FAILURE() << "open: " << db.error().text();
    return nullptr;
  }
  return std::move(*db);
}

// The committed state of the file at `path`, opened with the real I/O; "" or the problem.
std::string read_state(const std::string& path, MBucket& out) {
  auto db = DB::open(path, {});
  if (!db) return "reopen: " + db.error().text();
  return kvt::check_and_read(**db, out);
}

// A transaction that grows the file, writes several page runs, overflow pages, a nested bucket and
// deletes: `scale` makes it larger.
std::string big_txn(vd::kv::Tx& tx, MBucket& m, uint64_t seed, int scale) {
  kvt::Gen g(seed);
  auto top = tx.create_bucket_if_not_exists("data");
  if (!top) return top.error().text();
  MBucket& mt = m.buckets["data"];
  auto nested = top->create_bucket_if_not_exists("nested");
  if (!nested) return nested.error().text();
  MBucket& mn = mt.buckets["nested"];
  for (int i = 0; i < 40 * scale; ++i) {
    std::string k = "k" + std::to_string(g.range(0, 400));
    std::string v = g.bytes(g.chance(50) ? g.range(5000, 20000) : g.range(1, 200));
    if (vd::Error e = top->put(k, v)) return e.text();
    mt.pairs[k] = v;
    if (g.chance(200)) {
      if (vd::Error e = nested->put(k, v.substr(0, 50))) return e.text();
      mn.pairs[k] = v.substr(0, 50);
    }
    if (g.chance(150) && !mt.pairs.empty()) {
      std::string d = "k" + std::to_string(g.range(0, 400));
      if (vd::Error e = top->del(d)) return e.text();
      mt.pairs.erase(d);
    }
  }
  auto s = top->next_sequence();
  if (!s) return s.error().text();
  mt.sequence = *s;
  return {};
}

class kv_fault : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("fault.db");
    // The base state S0: a few commits.
    auto db = open_db(path_);
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(db->update([&](vd::kv::Tx& tx) -> vd::Error {
        std::string e = big_txn(tx, base_, 100 + i, 1);
        return e.empty() ? vd::Error()
                         : vd::Error(vd::kv::make_error_code(vd::kv::Errc::internal), e);
      }));
    }
    page_size_ = db->page_size();
    db.reset();
    base_file_ = kvt::read_file(path_);
    MBucket got;
    ASSERT_EQ(read_state(path_, got), "");
    ASSERT_EQ(kvt::diff(base_, got), "");
  }

  void restore() { kvt::write_file(path_, base_file_); }

  // The write/flush/grow/map calls of committing the big transaction, without faults.
  std::vector<Op> dry_run(int scale) {
    restore();
    auto disk = std::make_shared<SimDisk>(path_);
    disk->page_size = page_size_;
    auto db = open_db(path_, disk);
    if (!db) return {};
    auto tx = db->begin(true);
    MBucket m = base_;
    EXPECT_EQ(big_txn(*tx, m, 999, scale), "");
    disk->arm(Fault::none, -1);
    EXPECT_FALSE(tx->commit());
    return disk->ops();
  }

  // One fault at call `at` while committing; then checks the handle and the reopened file.
  void one_fault(Fault f, long at, int scale, bool continue_on_handle, bool random_survivors,
                 const std::string& where, bool short_half = true) {
    restore();
    auto disk = std::make_shared<SimDisk>(path_);
    disk->page_size = page_size_;
    auto db = open_db(path_, disk);
    ASSERT_TRUE(db) << where;
    MBucket next = base_;
    {
      auto tx = db->begin(true);
      ASSERT_TRUE(tx) << where;
      ASSERT_EQ(big_txn(*tx, next, 999, scale), "") << where;
      disk->arm(f, at, random_survivors, static_cast<uint64_t>(at) * 31 + 7, false, short_half);
      vd::Error ce = tx->commit();
      ASSERT_TRUE(disk->fired()) << where << ": the fault was not reached";
      ASSERT_TRUE(ce) << where << ": commit succeeded despite the fault";
    }
    bool ambiguous = disk->meta_touched();
    disk->disarm();

    if (f == Fault::power_loss) {
      db.reset();  // the process is gone
      disk->reboot();
      MBucket got;
      std::string e = read_state(path_, got);
      ASSERT_EQ(e, "") << where;
      std::string d_old = kvt::diff(base_, got);
      if (!d_old.empty()) {
        ASSERT_TRUE(random_survivors && ambiguous)
            << where << ": after power loss the state is not the last committed one: " << d_old;
        ASSERT_EQ(kvt::diff(next, got), "") << where << ": neither the old nor the new state";
      }
      return;
    }

    if (continue_on_handle) {
      // The same handle goes on: readers see S0, the next commit works and lands on S0.
      MBucket seen;
      ASSERT_EQ(kvt::check_and_read(*db, seen), "") << where << " (same handle)";
      ASSERT_EQ(kvt::diff(base_, seen), "") << where << " (same handle, after the failed commit)";
      MBucket after = base_;
      vd::Error e2 = db->update([&](vd::kv::Tx& tx) -> vd::Error {
        std::string e = big_txn(tx, after, 555, 1);
        return e.empty() ? vd::Error()
                         : vd::Error(vd::kv::make_error_code(vd::kv::Errc::internal), e);
      });
      ASSERT_FALSE(e2) << where << ": the commit after the fault failed: " << e2.text();
      ASSERT_EQ(kvt::check_and_read(*db, seen), "") << where;
      ASSERT_EQ(kvt::diff(after, seen), "") << where;
      db.reset();
      MBucket got;
      ASSERT_EQ(read_state(path_, got), "") << where << " (reopened)";
      ASSERT_EQ(kvt::diff(after, got), "") << where << " (reopened)";
      return;
    }

    db.reset();
    MBucket got;
    ASSERT_EQ(read_state(path_, got), "") << where << " (reopened)";
    std::string d_old = kvt::diff(base_, got);
    if (!d_old.empty()) {
      ASSERT_TRUE(ambiguous) << where
                             << ": reopened state is not the last committed one: " << d_old;
      ASSERT_EQ(kvt::diff(next, got), "") << where << ": neither the old nor the new state";
    }
  }

  // Every applicable fault at every I/O call of the commit.
  void every_step(int scale, bool continue_on_handle, bool power, bool random_survivors) {
    std::vector<Op> ops = dry_run(scale);
    ASSERT_FALSE(ops.empty());
    int n_write = 0, n_flush = 0, n_grow = 0;
    for (Op o : ops) {
      n_write += o == Op::write;
      n_flush += o == Op::flush;
      n_grow += o == Op::grow;
    }
    ASSERT_GE(n_flush, 2) << "a commit flushes twice (pages, then meta)";
    ASSERT_GE(n_write, 2);
    int runs = 0;
    for (size_t at = 0; at < ops.size(); ++at) {
      std::vector<Fault> faults;
      if (power) {
        faults = {Fault::power_loss};
      } else {
        switch (ops[at]) {
          case Op::write:
            faults = {Fault::write_fail, Fault::write_short, Fault::write_enospc};
            break;
          case Op::flush:
            faults = {Fault::flush_fail};
            break;
          case Op::grow:
            faults = {Fault::grow_enospc};
            break;
          case Op::map:
            faults = {Fault::map_fail};
            break;
        }
      }
      for (Fault f : faults) {
        for (long variant = 0; variant < (f == Fault::write_short ? 2 : 1); ++variant) {
          std::string where = std::string(fault_name(f)) + (variant ? " (all but 1 byte)" : "") +
                              " at I/O call " + std::to_string(at) + " of " +
                              std::to_string(ops.size());
          one_fault(f, static_cast<long>(at), scale, continue_on_handle, random_survivors, where,
                    variant == 0);
          if (HasFatalFailure()) return;
          ++runs;
        }
      }
    }
    EXPECT_GT(runs, 3);
  }

  kvt::TempDir dir_;
  std::string path_;
  std::string base_file_;
  uint32_t page_size_ = 4096;
  MBucket base_;
};

TEST_F(kv_fault, EveryCommitStepFailsThenReopen) {
  every_step(3, false, false, false);
}

TEST_F(kv_fault, EveryCommitStepFailsThenSameHandleGoesOn) {
  every_step(3, true, false, false);
}

TEST_F(kv_fault, PowerLossAtEveryCommitStep) {
  every_step(3, false, true, false);
}

TEST_F(kv_fault, PowerLossWithTornUnflushedWrites) {
  for (int rep = 0; rep < 4; ++rep) {
    every_step(2, false, true, true);
    if (HasFatalFailure()) return;
  }
}

TEST_F(kv_fault, PowerLossAfterCommitsThatGrewTheFile) {
  // Commits that enlarge the file, all returned successfully, then the power goes: every one of
  // them must survive, so the grown size must have been made durable (a full fsync, not only
  // fdatasync) -- and, for a file created in this run, its directory entry too.
  for (bool fresh : {false, true}) {
    for (int commits = 1; commits <= 4; ++commits) {
      std::string where =
          std::string(fresh ? "new file, " : "") + std::to_string(commits) + " commits";
      std::string path = fresh ? dir_.file("grown-new.db") : path_;
      std::error_code ec;
      if (fresh) {
        kvt::fs::remove(path, ec);
      } else {
        restore();
      }
      auto disk = std::make_shared<SimDisk>(path);
      disk->page_size = page_size_;
      auto db = open_db(path, disk);
      ASSERT_TRUE(db) << where;
      MBucket model = fresh ? MBucket{} : base_;
      for (int c = 0; c < commits; ++c) {
        vd::Error e = db->update([&](vd::kv::Tx& tx) -> vd::Error {
          auto b = tx.create_bucket_if_not_exists("grow");
          if (!b) return b.error();
          kvt::Gen g(c);
          for (int i = 0; i < 8 * (c + 1); ++i) {
            std::string k = "g" + std::to_string(c) + "-" + std::to_string(i);
            std::string v = g.bytes(30000);
            model.buckets["grow"].pairs[k] = v;
            if (vd::Error pe = b->put(k, v)) return pe;
          }
          return {};
        });
        ASSERT_FALSE(e) << where << ": " << e.text();
      }
      disk->cut();
      db.reset();
      disk->reboot();
      MBucket got;
      ASSERT_EQ(read_state(path, got), "") << where;
      ASSERT_EQ(kvt::diff(model, got), "") << where << ": committed data lost in a power cut";
    }
  }
}

TEST_F(kv_fault, GrowthRefusedWithEnospc) {
  // A commit that needs a much larger file; the disk is full.
  restore();
  auto disk = std::make_shared<SimDisk>(path_);
  disk->page_size = page_size_;
  auto db = open_db(path_, disk);
  ASSERT_TRUE(db);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto tx = db->begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->create_bucket_if_not_exists("huge");
    ASSERT_TRUE(b && *b);
    kvt::Gen g(attempt);
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(b->put("h" + std::to_string(i), g.bytes(100000)));
    disk->arm(Fault::grow_enospc, 0, false, 0, true);
    vd::Error e = tx->commit();
    if (!disk->fired()) GTEST_SKIP() << "the engine did not grow the file through the seam";
    ASSERT_TRUE(e) << "commit succeeded although growth failed";
    EXPECT_TRUE(e.is_errno(ENOSPC) || e.text().find("no space") != std::string::npos) << e.text();
    disk->disarm();
    MBucket seen;
    ASSERT_EQ(kvt::check_and_read(*db, seen), "");
    ASSERT_EQ(kvt::diff(base_, seen), "");
  }
  // Space again: a small commit works, and the file holds it after reopening.
  MBucket after = base_;
  ASSERT_FALSE(db->update([&](vd::kv::Tx& tx) -> vd::Error {
    auto b = tx.create_bucket_if_not_exists("small");
    if (!b) return b.error();
    after.buckets["small"].pairs["k"] = "v";
    return b->put("k", "v");
  }));
  db.reset();
  MBucket got;
  ASSERT_EQ(read_state(path_, got), "");
  EXPECT_EQ(kvt::diff(after, got), "");
}

TEST_F(kv_fault, MappingRefusedAtOpen) {
  restore();
  auto disk = std::make_shared<SimDisk>(path_);
  disk->page_size = page_size_;
  disk->arm(Fault::map_fail, 0, false, 0, true);
  vd::kv::Options o;
  o.io = disk;
  auto db = DB::open(path_, o);
  ASSERT_TRUE(disk->fired()) << "opening did not map the file through the seam";
  ASSERT_FALSE(db) << "open succeeded although the mapping failed";
  MBucket got;
  ASSERT_EQ(read_state(path_, got), "");
  EXPECT_EQ(kvt::diff(base_, got), "");
  EXPECT_EQ(kvt::read_file(path_), base_file_) << "a failed open changed the file";
}

TEST_F(kv_fault, FaultsWhileCreatingTheFile) {
  // Faults at each call of creating a new file: open fails cleanly; a later open of the same path
  // either works (giving an empty database) or reports an error, never crashes; after a power
  // loss the file is either absent/empty or whole.
  std::string fresh = dir_.file("fresh.db");
  std::vector<Op> ops;
  {
    auto disk = std::make_shared<SimDisk>(fresh);
    disk->arm(Fault::none, -1);
    auto db = open_db(fresh, disk);
    ASSERT_TRUE(db);
    ops = disk->ops();
  }
  ASSERT_FALSE(ops.empty());
  for (size_t at = 0; at < ops.size(); ++at) {
    for (Fault f : {Fault::write_fail, Fault::write_short, Fault::flush_fail, Fault::grow_enospc,
                    Fault::map_fail, Fault::power_loss}) {
      std::string where = std::string(fault_name(f)) + " at creation call " + std::to_string(at);
      std::error_code ec;
      kvt::fs::remove(fresh, ec);
      auto disk = std::make_shared<SimDisk>(fresh);
      disk->arm(f, static_cast<long>(at));
      vd::kv::Options o;
      o.io = disk;
      auto db = DB::open(fresh, o);
      if (!disk->fired()) continue;  // not a call of that kind
      if (f == Fault::power_loss) {
        db = std::unexpected(vd::Error());
        disk->reboot();
        auto again = DB::open(fresh, {});
        ASSERT_TRUE(again) << where << ": " << again.error().text();
        MBucket got;
        ASSERT_EQ(kvt::check_and_read(**again, got), "") << where;
        EXPECT_EQ(got.total_items(), 0u) << where;
        continue;
      }
      EXPECT_FALSE(db) << where << ": open succeeded despite the fault";
      db = std::unexpected(vd::Error());
      auto again = DB::open(fresh, {});
      if (again) {
        MBucket got;
        EXPECT_EQ(kvt::check_and_read(**again, got), "") << where;
      }
    }
  }
}

TEST_F(kv_fault, RandomFaultsOverManyTransactions) {
  // Long run: random transactions, a random fault in about a third of the commits (any kind, any
  // call, power losses included), continuing on the handle or reopening; the model follows what
  // committed.
  restore();
  kvt::Gen g(2024);
  MBucket model = base_;
  auto disk = std::make_shared<SimDisk>(path_);
  disk->page_size = page_size_;
  auto db = open_db(path_, disk);
  ASSERT_TRUE(db);
  int faults = 0, commits = 0;
  for (int t = 0; t < 150; ++t) {
    std::string where = "txn " + std::to_string(t);
    MBucket next = model;
    auto tx = db->begin(true);
    ASSERT_TRUE(tx) << where << ": " << tx.error().text();
    kvt::Workload w;
    w.key_space = 150;
    w.max_ops = 15;
    kvt::Runner runner(w);
    ASSERT_EQ(runner.run(&*tx, next, g), "") << where;
    Fault f = Fault::none;
    if (g.chance(350)) {
      static const Fault kinds[] = {Fault::write_fail,  Fault::write_short, Fault::flush_fail,
                                    Fault::grow_enospc, Fault::map_fail,    Fault::power_loss};
      f = kinds[g.range(0, std::size(kinds) - 1)];
    }
    long at = static_cast<long>(f == Fault::write_fail || f == Fault::write_short ? g.range(0, 6)
                                                                                  : g.range(0, 2));
    bool survivors = g.chance(500);
    disk->arm(f, at, survivors, g.u64(), true, g.chance(500));
    vd::Error ce = tx->commit();
    bool fired = disk->fired();
    bool ambiguous = disk->meta_touched();
    disk->disarm();
    if (!fired) {
      ASSERT_FALSE(ce) << where << ": " << ce.text();
      model = std::move(next);
      ++commits;
      continue;
    }
    ++faults;
    ASSERT_TRUE(ce) << where << ": commit succeeded despite " << fault_name(f);
    bool reopen = f == Fault::power_loss || g.chance(500);
    if (!reopen) {
      MBucket seen;
      ASSERT_EQ(kvt::check_and_read(*db, seen), "") << where;
      ASSERT_EQ(kvt::diff(model, seen), "") << where << " after " << fault_name(f);
      continue;
    }
    db.reset();
    if (f == Fault::power_loss) disk->reboot();
    MBucket got;
    ASSERT_EQ(read_state(path_, got), "") << where << " after " << fault_name(f);
    std::string d = kvt::diff(model, got);
    if (!d.empty()) {
      ASSERT_TRUE(ambiguous) << where << " after " << fault_name(f) << ": " << d;
      ASSERT_EQ(kvt::diff(next, got), "") << where << ": neither the old nor the new state";
      model = std::move(next);
    }
    disk = std::make_shared<SimDisk>(path_);
    disk->page_size = page_size_;
    db = open_db(path_, disk);
    ASSERT_TRUE(db) << where;
  }
  EXPECT_GT(faults, 20);
  EXPECT_GT(commits, 50);
}

}  // namespace
