// bench/kv: the database engine of storage/kv against LMDB, in one run, on the same machine and
// the same data, each engine with its default durability (a commit is on disk when it returns):
//   1. bulk load: N random 16-byte keys with 100-byte values in one write transaction
//   2. N random point reads (every key once, in another random order) in one read transaction
//   3. a full cursor scan
//   4. T small write transactions (one new pair each), each committed durably
// It prints each engine's time and ours / LMDB per case, against the project's targets.
//
//   kv_bench [--n 1000000] [--txns 2000] [--repeat 3] [--dir DIR] [--keep] [--only ours|lmdb]
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "storage/kv/db.hpp"

namespace {

namespace fs = std::filesystem;

// Every key is exactly this many bytes; Data::key and extra_key slice the key blocks at multiples
// of it, so key i begins at byte i * 16.
constexpr size_t kKeySize = 16;
// Every value is this many bytes; both engines' scans count a pair only when its value has this
// length, and main expects that count to equal n.
constexpr size_t kValueSize = 100;

// Run settings filled by parse from the command line; the defaults hold for any flag that is not
// given.
struct Config {
  size_t n = 1000000;
  // Number of one-pair durable commits in case 4, and the count of extra keys make_data draws for
  // them.
  size_t txns = 2000;
  // Number of timed runs for reads and scans, of which best_of keeps the shortest; parse never
  // lets it drop below 1.
  int repeat = 3;
  // Directory for both database files; parse sets it to kv_bench_data under the working directory
  // when --dir is absent.
  std::string dir;
  bool keep = false;
  std::string only;  // "ours" or "lmdb": run one engine (for profiling)
};

// Reports a fatal failure on stderr and exits with status 1, so every engine and parse error ends
// the whole run at once.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv_bench: %s\n", what.c_str());
  std::exit(1);
}

// Wall time of one call of fn in seconds, taken from the monotonic steady clock so that clock
// adjustments cannot skew a case.
double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The data: keys and values as one block each, so that both engines read the same bytes.
struct Data {
  // keys and values hold n entries back to back; extra_keys holds the extra keys that case 4
  // inserts.
  std::vector<unsigned char> keys, values, extra_keys;
  // A permutation of 0..n-1 that sets the order of the point reads, so the reads do not follow
  // insertion order.
  std::vector<uint32_t> read_order;
  size_t n = 0, extra = 0;
  // View of key i into the shared block; i must be below n, and the view lives only as long as
  // this Data.
  std::string_view key(size_t i) const {
    return {reinterpret_cast<const char*>(keys.data()) + i * kKeySize, kKeySize};
  }
  std::string_view value(size_t i) const {
    return {reinterpret_cast<const char*>(values.data()) + i * kValueSize, kValueSize};
  }
  std::string_view extra_key(size_t i) const {
    return {reinterpret_cast<const char*>(extra_keys.data()) + i * kKeySize, kKeySize};
  }
};

// Builds all bytes from one fixed-seed generator, so every run and both engines see identical
// keys, values and read order. Keys, then values, then extra keys, then the shuffle draw from the
// same stream in that order; changing the order changes all the data.
Data make_data(size_t n, size_t extra) {
  Data d;
  d.n = n;
  d.extra = extra;
  std::mt19937_64 rng(20240601);
  // Fills in 8-byte steps and copies only the bytes left at the end: with n = 1 the value block is
  // 100 bytes, and the last step, at offset 96, copies 4 of the 8.
  auto fill = [&](std::vector<unsigned char>& v, size_t bytes) {
    v.resize(bytes);
    for (size_t i = 0; i < bytes; i += 8) {
      uint64_t r = rng();
      std::memcpy(v.data() + i, &r, std::min<size_t>(8, bytes - i));
    }
  };
  fill(d.keys, n * kKeySize);
  fill(d.values, n * kValueSize);
  fill(d.extra_keys, extra * kKeySize);
  d.read_order.resize(n);
  for (size_t i = 0; i < n; ++i) d.read_order[i] = static_cast<uint32_t>(i);
  std::shuffle(d.read_order.begin(), d.read_order.end(), rng);
  return d;
}

// ---- the two engines behind one face
// -------------------------------------------------------------

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // bulk_load must run first: it creates the bucket or opens the table that the other three
  // methods use.
  virtual void bulk_load(const Data& d) = 0;
  virtual uint64_t point_reads(const Data& d) = 0;  // returns a checksum of what was read
  virtual uint64_t scan() = 0;                      // returns the number of pairs
  virtual void small_txns(const Data& d) = 0;
};

class Ours : public Engine {
 public:
  // Opens the database at the path with default options; failure to open ends the run.
  explicit Ours(std::string path) : path_(std::move(path)) {
    auto db = vd::kv::DB::open(path_, {});
    if (!db) die("open " + path_ + ": " + db.error().text());
    db_ = std::move(*db);
  }
  const char* name() const override { return "storage/kv"; }

  void bulk_load(const Data& d) override {
    // All N puts happen inside one update callback, so the load is a single write transaction; the
    // first put error is returned from the callback and reported through die.
    vd::Error e = db_->update([&](vd::kv::Tx& tx) -> vd::Error {
      auto b = tx.create_bucket("bench");
      if (!b) return b.error();
      for (size_t i = 0; i < d.n; ++i) {
        if (vd::Error pe = b->put(d.key(i), d.value(i))) return pe;
      }
      return {};
    });
    if (e) die("bulk load: " + e.text());
  }

  uint64_t point_reads(const Data& d) override {
    uint64_t sum = 0;
    // One view callback covers all N reads, matching LMDB's single read transaction. Summing the
    // first byte of each value gives the checksum main compares across engines; a missing key ends
    // the run.
    vd::Error e = db_->view([&](vd::kv::Tx& tx) -> vd::Error {
      auto b = tx.bucket("bench");
      if (!b || !*b) die("no bucket");
      for (uint32_t i : d.read_order) {
        auto v = b->get(d.key(i));
        if (!v || !v->has_value()) die("point read: key missing");
        sum += static_cast<unsigned char>((**v)[0]);
      }
      return {};
    });
    if (e) die("point reads: " + e.text());
    return sum;
  }

  uint64_t scan() override {
    uint64_t count = 0;
    vd::Error e = db_->view([&](vd::kv::Tx& tx) -> vd::Error {
      auto b = tx.bucket("bench");
      if (!b || !*b) die("no bucket");
      vd::kv::Cursor c = b->cursor();
      // Counts only items whose value is 100 bytes; the loop ends when the cursor returns an empty
      // item, and c.error() then tells a failed cursor apart from reaching the end.
      for (vd::kv::Item it = c.first(); it; it = c.next()) count += it.value.size() == kValueSize;
      return c.error();
    });
    if (e) die("scan: " + e.text());
    return count;
  }

  // Each pair gets its own update call, so case 4 times extra separate commits; extra key i is
  // stored with value i from the main block.
  void small_txns(const Data& d) override {
    for (size_t i = 0; i < d.extra; ++i) {
      vd::Error e = db_->update([&](vd::kv::Tx& tx) -> vd::Error {
        auto b = tx.bucket("bench");
        if (!b) return b.error();
        return b->put(d.extra_key(i), d.value(i));
      });
      if (e) die("small txn: " + e.text());
    }
  }

 private:
  std::string path_;
  std::unique_ptr<vd::kv::DB> db_;
};

class Lmdb : public Engine {
 public:
  // The map size of 16 << 30 bytes (16 GiB) bounds how large the file can grow; MDB_NOSUBDIR makes
  // path the data file itself, with the lock file at path plus "-lock", which main deletes along
  // with it.
  explicit Lmdb(const std::string& path) {
    check(mdb_env_create(&env_), "env_create");
    check(mdb_env_set_mapsize(env_, size_t{16} << 30), "set_mapsize");
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), "env_open " + path);
  }
  ~Lmdb() override { mdb_env_close(env_); }
  const char* name() const override { return "LMDB"; }

  // Opens the unnamed main database inside the load's write transaction and keeps its handle in
  // dbi_ for the later cases; the single commit at the end makes the whole load durable.
  void bulk_load(const Data& d) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    for (size_t i = 0; i < d.n; ++i) {
      MDB_val k = val(d.key(i)), v = val(d.value(i));
      check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    check(mdb_txn_commit(txn), "commit");
  }

  // Each value's first byte is read before the transaction ends, because mv_data points into the
  // map only while the transaction lives. Any failed get, a missing key included, ends the run.
  uint64_t point_reads(const Data& d) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    uint64_t sum = 0;
    for (uint32_t i : d.read_order) {
      MDB_val k = val(d.key(i)), v;
      check(mdb_get(txn, dbi_, &k, &v), "get");
      sum += static_cast<const unsigned char*>(v.mv_data)[0];
    }
    // A read-only transaction is finished by abort; there is nothing to commit.
    mdb_txn_abort(txn);
    return sum;
  }

  uint64_t scan() override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* c;
    check(mdb_cursor_open(txn, dbi_, &c), "cursor_open");
    MDB_val k, v;
    uint64_t count = 0;
    // mdb_cursor_get returns nonzero at the end of the data as well as on error; both end the
    // loop, and main catches a short count.
    for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0;
         r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      count += v.mv_size == kValueSize;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return count;
  }

  // One write transaction and one commit per pair, with LMDB's default durable sync, mirroring
  // Ours::small_txns.
  void small_txns(const Data& d) override {
    for (size_t i = 0; i < d.extra; ++i) {
      MDB_txn* txn;
      check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
      MDB_val k = val(d.extra_key(i)), v = val(d.value(i));
      check(mdb_put(txn, dbi_, &k, &v, 0), "put");
      check(mdb_txn_commit(txn), "commit");
    }
  }

 private:
  // Wraps a view as an MDB_val without copying; the const_cast is needed because MDB_val holds a
  // non-const pointer.
  static MDB_val val(std::string_view s) { return {s.size(), const_cast<char*>(s.data())}; }
  // Turns any nonzero LMDB return code into a fatal error carrying mdb_strerror's text.
  static void check(int rc, const std::string& what) {
    if (rc != 0) die("lmdb " + what + ": " + mdb_strerror(rc));
  }
  MDB_env* env_ = nullptr;
  // Handle of the main database, usable only after bulk_load has opened it.
  MDB_dbi dbi_ = 0;
};

// ---- the run
// --------------------------------------------------------------------------------------

struct Case {
  // target is the highest ours/LMDB ratio that counts as met; ours and lmdb are seconds, left at 0
  // for an engine that does not run.
  const char* name;
  double target;
  double ours = 0, lmdb = 0;
};

// Shortest of repeat runs; the start value 1e100 is replaced by the first run, and parse
// guarantees repeat is at least 1.
double best_of(int repeat, const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < repeat; ++i) best = std::min(best, seconds_of(fn));
  return best;
}

// Parses flags left to right, so a later duplicate flag overrides an earlier one; any unknown
// argument prints the usage and exits.
Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after a flag, advancing i so the outer loop skips it; a flag at the
    // very end of argv is fatal.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--n") {
      c.n = std::stoull(next());
    } else if (a == "--txns") {
      c.txns = std::stoull(next());
    } else if (a == "--repeat") {
      c.repeat = std::max(1, std::stoi(next()));
    } else if (a == "--dir") {
      c.dir = next();
    } else if (a == "--keep") {
      c.keep = true;
    } else if (a == "--only") {
      c.only = next();
      if (c.only != "ours" && c.only != "lmdb") die("--only takes ours or lmdb");
    } else {
      die("usage: kv_bench [--n N] [--txns T] [--repeat R] [--dir DIR] [--keep] [--only "
          "ours|lmdb]");
    }
  }
  if (c.dir.empty()) c.dir = (fs::current_path() / "kv_bench_data").string();
  return c;
}

}  // namespace

// The four cases run in a fixed order because each relies on the state the one before left: the
// load creates the data, and reads and scans expect exactly n pairs, so they must come before case
// 4 adds more.
int main(int argc, char** argv) {
  Config cfg = parse(argc, argv);
  fs::create_directories(cfg.dir);
  const std::string ours_path = (fs::path(cfg.dir) / "ours.db").string();
  const std::string lmdb_path = (fs::path(cfg.dir) / "lmdb.mdb").string();
  // Stale files from an earlier --keep run are removed so both engines start empty; otherwise the
  // load would meet existing keys and the scan count would exceed n.
  for (const std::string& p : {ours_path, lmdb_path, lmdb_path + "-lock"}) fs::remove(p);

  std::printf(
      "bench/kv: %zu pairs (16-byte keys, 100-byte values), %zu durable commits, best of %d "
      "for reads and scans\ndata in %s\n\n",
      cfg.n, cfg.txns, cfg.repeat, cfg.dir.c_str());
  Data d = make_data(cfg.n, cfg.txns);

  std::unique_ptr<Engine> ours, lmdb;
  // --only skips constructing one engine; both() then leaves that engine's column at 0.
  if (cfg.only != "lmdb") ours = std::make_unique<Ours>(ours_path);
  if (cfg.only != "ours") lmdb = std::make_unique<Lmdb>(lmdb_path);
  Case cases[] = {{"bulk load (one txn)", 2.0},
                  {"random point reads", 1.5},
                  {"full cursor scan", 1.5},
                  {"small durable txns", 1.2}};
  // Each case runs on both engines, one after the other, before the next case starts.
  auto both = [&](Case& c, const std::function<double(Engine&)>& run) {
    if (ours) c.ours = run(*ours);
    if (lmdb) c.lmdb = run(*lmdb);
  };
  both(cases[0], [&](Engine& e) { return seconds_of([&] { e.bulk_load(d); }); });
  uint64_t sums[2] = {0, 0};
  both(cases[1], [&](Engine& e) {
    e.point_reads(d);  // warm both the same way
    // The slot is chosen by engine identity, so the checksum from each engine's last timed run
    // lands in its own slot.
    return best_of(cfg.repeat, [&] { sums[&e == ours.get() ? 0 : 1] = e.point_reads(d); });
  });
  // The comparison only runs when both engines ran; equal sums show both returned the same first
  // bytes for all n keys.
  if (ours && lmdb && sums[0] != sums[1]) die("the engines read different values");
  both(cases[2], [&](Engine& e) {
    return best_of(cfg.repeat, [&] {
      // Scans run before case 4, so each must see exactly n pairs with 100-byte values; any other
      // count ends the run.
      if (e.scan() != cfg.n) die(std::string(e.name()) + ": a scan did not see every pair");
    });
  });
  // Case 4 is timed once, not as a best of repeat, because each run inserts the same extra keys
  // and a repeat would write keys that already exist.
  both(cases[3], [&](Engine& e) { return seconds_of([&] { e.small_txns(d); }); });

  std::printf("%-22s %12s %12s %10s %8s\n", "case", "storage/kv", "LMDB", "ours/LMDB", "target");
  bool all_met = true;
  for (const Case& c : cases) {
    // With only one engine run, lmdb is 0, so the ratio is 0 and the case counts as met. Example:
    // ours 3.0 s and LMDB 2.0 s give 1.50x, which meets a target of 2.0 but misses 1.2.
    double ratio = c.lmdb > 0 ? c.ours / c.lmdb : 0;
    bool met = ratio <= c.target;
    all_met = all_met && met;
    std::printf("%-22s %10.3f s %10.3f s %9.2fx %7.1fx %s\n", c.name, c.ours, c.lmdb, ratio,
                c.target, met ? "" : "(missed)");
  }
  // Per-operation times use our engine's seconds only: a 0.5 s load of 1000000 pairs prints 500
  // ns, and case 4 divides by txns and reports microseconds.
  std::printf(
      "\nper operation: load %.0f ns, read %.0f ns, scan %.1f ns, durable commit %.0f us "
      "(ours)\n",
      cases[0].ours / cfg.n * 1e9, cases[1].ours / cfg.n * 1e9, cases[2].ours / cfg.n * 1e9,
      cases[3].ours / cfg.txns * 1e6);
  // The structs start zeroed, so a file that stat cannot find prints as 0.0 MB.
  struct stat st_ours {
  }, st_lmdb{};
  ::stat(ours_path.c_str(), &st_ours);
  ::stat(lmdb_path.c_str(), &st_lmdb);
  std::printf("file sizes: storage/kv %.1f MB, LMDB %.1f MB\n", st_ours.st_size / 1e6,
              st_lmdb.st_size / 1e6);
  // --keep leaves the files for inspection; the next run deletes them at its start anyway.
  if (!cfg.keep) {
    for (const std::string& p : {ours_path, lmdb_path, lmdb_path + "-lock"}) fs::remove(p);
  }
  std::printf("%s\n", all_met ? "all targets met" : "some targets missed");
  // Exits 0 even when targets are missed; only the last printed line reports the outcome.
  return 0;
}
