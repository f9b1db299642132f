// Crash consistency of the database engine: a forked child
// commits randomized transactions in a loop and reports each commit over a pipe as soon as
// commit() returns; the parent kills it with SIGKILL at random moments. After every kill the file
// must open, pass the consistency check, hold every transaction reported committed, and hold the
// one in flight either whole or not at all.
//
// The transactions are a deterministic function of (seed, transaction number, state before it),
// so the parent replays them on an in-memory model and compares the whole file with it. Each
// transaction also stores its own number + 1 under a counter key, which tells the parent whether
// the one in flight made it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "storage/kv/db.hpp"
#include "tests/unit/kv_helpers/kv_support.hpp"

namespace {

using kvt::MBucket;
using vd::kv::DB;

const std::string kMetaBucket = "crash-meta";
const std::string kCounterKey = "crash-test-transaction-counter-key";

kvt::Workload crash_workload() {
  kvt::Workload w;
  w.key_space = 250;
  w.min_ops = 1;
  w.max_ops = 25;
  return w;
}

std::string encode_counter(uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (8 * (7 - i)));
  return s;
}

uint64_t decode_counter(const MBucket& m) {
  auto b = m.buckets.find(kMetaBucket);
  if (b == m.buckets.end()) return 0;
  auto p = b->second.pairs.find(kCounterKey);
  if (p == b->second.pairs.end() || p->second.size() != 8) return 0;
  uint64_t n = 0;
  for (unsigned char c : p->second) n = n << 8 | c;
  return n;
}

uint64_t txn_seed(uint64_t seed, uint64_t i) {
  return seed * 1000003ull + i * 7919ull + 1;
}

// Transaction number i: the random operations, then the counter. `tx` null = the model only.
std::string apply_txn(vd::kv::Tx* tx, MBucket& m, uint64_t seed, uint64_t i) {
  kvt::Runner runner(crash_workload());
  kvt::Gen g(txn_seed(seed, i));
  std::string e = runner.run(tx, m, g);
  if (!e.empty()) return e;
  MBucket& meta = m.buckets[kMetaBucket];
  if (meta.buckets.count(kCounterKey)) return "counter key names a bucket";
  meta.pairs[kCounterKey] = encode_counter(i + 1);
  if (!tx) return {};
  auto b = tx->create_bucket_if_not_exists(kMetaBucket);
  if (!b) return "meta bucket: " + b.error().text();
  if (vd::Error pe = b->put(kCounterKey, encode_counter(i + 1))) return "counter: " + pe.text();
  return {};
}

// Optional self-kill inside the engine's I/O: the child SIGKILLs itself right before or right
// after its n-th write/flush/grow/map call, which reaches every step of the commit sequence.
class KillingIO : public vd::kv::FileIO {
 public:
  KillingIO(long at, bool after) : at_(at), after_(after) {}
  ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
    tick(false);
    ssize_t r = FileIO::pwrite(fd, buf, len, off);
    tick(true);
    return r;
  }
  int flush(int fd, bool full) override {
    tick(false);
    int r = FileIO::flush(fd, full);
    tick(true);
    return r;
  }
  int grow(int fd, uint64_t size) override {
    tick(false);
    int r = FileIO::grow(fd, size);
    tick(true);
    return r;
  }
  int map(int fd, size_t len, const void** addr) override {
    tick(false);
    int r = FileIO::map(fd, len, addr);
    tick(true);
    return r;
  }

 private:
  void tick(bool done) {
    if (done != after_) return;
    if (n_++ == at_) ::kill(::getpid(), SIGKILL);
  }
  long at_;
  bool after_;
  long n_ = 0;
};

void write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(5);
    c += w;
    n -= static_cast<size_t>(w);
  }
}

// The child: opens the file, reads where the transactions stand, and commits forever.
[[noreturn]] void child_main(const std::string& path, uint64_t seed, int report_fd,
                             std::shared_ptr<vd::kv::FileIO> io) {
  vd::kv::Options o;
  o.page_size = 1024u << (seed % 3);  // new files only: 1, 2 or 4 KB pages
  o.lock_timeout = std::chrono::milliseconds(10000);
  o.io = std::move(io);
  auto db = DB::open(path, o);
  if (!db) {
    std::fprintf(stderr, "child: open: %s\n", db.error().text().c_str());
    ::_exit(3);
  }
  MBucket model;
  {
    auto tx = (*db)->begin(false);
    if (!tx) ::_exit(3);
    std::string e = kvt::read_all(*tx, model);
    if (!e.empty()) {
      std::fprintf(stderr, "child: read: %s\n", e.c_str());
      ::_exit(3);
    }
  }
  for (uint64_t i = decode_counter(model);; ++i) {
    // The child never rolls back (a failed commit ends it), so the model is changed in place.
    auto tx = (*db)->begin(true);
    if (!tx) ::_exit(3);
    std::string e = apply_txn(&*tx, model, seed, i);
    if (!e.empty()) {
      std::fprintf(stderr, "child: txn %llu: %s\n", static_cast<unsigned long long>(i), e.c_str());
      ::_exit(4);
    }
    if (vd::Error ce = tx->commit()) {
      std::fprintf(stderr, "child: commit %llu: %s\n", static_cast<unsigned long long>(i),
                   ce.text().c_str());
      ::_exit(4);
    }
    uint64_t done = i + 1;
    write_all(report_fd, &done, sizeof done);
  }
}

struct Round {
  uint64_t reported = 0;  // highest counter the child reported committed
  int reports = 0;
  double first_report_ms = 0, last_report_ms = 0;
  bool killed = false;  // ended by our SIGKILL (or its own, in the I/O-point mode)
  std::string child_failure;
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class kv_crash : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("crash.db"); }

  // Runs one child. kill_after_reports/extra_us: when to SIGKILL it; io_kill_at >= 0: the child
  // kills itself at that I/O call instead (the parent only stops it if it outlives a deadline).
  Round run_child(uint64_t base_reported, int kill_after_reports, long extra_us, long io_kill_at,
                  bool io_kill_after) {
    Round r;
    r.reported = base_reported;
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(fds[0]);
      std::shared_ptr<vd::kv::FileIO> io;
      if (io_kill_at >= 0) io = std::make_shared<KillingIO>(io_kill_at, io_kill_after);
      child_main(path_, seed_, fds[1], io);
    }
    ::close(fds[1]);
    int reports = 0;
    double deadline = now_ms() + 20000;  // a child that neither reports nor dies is stuck
    bool kill_armed = io_kill_at < 0 && kill_after_reports == 0;
    double kill_at = kill_armed ? now_ms() + extra_us / 1000.0 : 0;
    bool eof = false;
    while (!eof) {
      double now = now_ms();
      if (kill_armed && now >= kill_at) break;
      if (now >= deadline) {
        r.child_failure = "child neither reported nor ended within 20 s";
        break;
      }
      double wait = kill_armed ? kill_at - now : deadline - now;
      struct pollfd p = {fds[0], POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::max(0.0, std::min(wait, 1000.0))));
      if (pr <= 0) continue;
      uint64_t v;
      ssize_t n = ::read(fds[0], &v, sizeof v);
      if (n == 0) {
        eof = true;
        break;
      }
      if (n != sizeof v) continue;  // reports are 8 bytes and the pipe keeps them whole
      r.reported = v;
      ++reports;
      r.last_report_ms = now_ms();
      if (reports == 1) r.first_report_ms = r.last_report_ms;
      r.reports = reports;
      if (!kill_armed && io_kill_at < 0 && reports >= kill_after_reports) {
        kill_armed = true;
        kill_at = now_ms() + extra_us / 1000.0;
      }
    }
    if (!eof) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reports that were in the pipe when it died.
    uint64_t v;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) r.reported = v;
    ::close(fds[0]);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      r.killed = true;
    } else if (r.child_failure.empty()) {
      r.child_failure = "child ended with status " + std::to_string(status);
    }
    return r;
  }

  // Opens the file after a kill and compares it with the model advanced to what it holds.
  void verify(const Round& r, const std::string& where) {
    ASSERT_EQ(r.child_failure, "") << where;
    vd::kv::Options o;
    o.lock_timeout = std::chrono::milliseconds(5000);
    auto db = DB::open(path_, o);
    ASSERT_TRUE(db) << where << ": open: " << db.error().text();
    MBucket got;
    std::string e = kvt::check_and_read(**db, got);
    ASSERT_EQ(e, "") << where;
    uint64_t n = decode_counter(got);
    ASSERT_GE(n, r.reported) << where << ": a transaction reported committed is missing";
    ASSERT_LE(n, r.reported + 1) << where << ": more transactions than were ever begun";
    if (n == r.reported + 1) ++in_flight_survived_;
    ASSERT_GE(n, model_n_);
    while (model_n_ < n) {
      std::string ae = apply_txn(nullptr, model_, seed_, model_n_);
      ASSERT_EQ(ae, "");
      ++model_n_;
    }
    std::string d = kvt::diff(model_, got);
    ASSERT_EQ(d, "") << where << " (counter " << n << ", reported " << r.reported << ")";
    commits_ = n;
  }

  kvt::TempDir dir_;
  std::string path_;
  uint64_t seed_ = 0;
  MBucket model_;
  uint64_t model_n_ = 0;
  uint64_t commits_ = 0;
  int in_flight_survived_ = 0;
};

TEST_F(kv_crash, SigkillAtRandomMoments) {
  seed_ = 42;
  kvt::Gen g(seed_);
  const int kRounds = 120;
  double commit_ms = 2.0;  // adapted to the measured pace of the child
  int killed_mid = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string where = "round " + std::to_string(round);
    uint64_t before = commits_;
    // Mostly: after a few commits, at a random point within about two commits' time; sometimes
    // right after the start (during opening or the first transaction).
    int after_reports = g.chance(100) ? 0 : static_cast<int>(g.range(1, 6));
    long extra_us = static_cast<long>(g.range(0, static_cast<uint64_t>(commit_ms * 2000)));
    Round r = run_child(commits_, after_reports, extra_us, -1, false);
    verify(r, where);
    if (HasFatalFailure()) return;
    if (r.reports >= 2) {
      double pace = (r.last_report_ms - r.first_report_ms) / (r.reports - 1);
      commit_ms = std::clamp(0.7 * commit_ms + 0.3 * pace, 0.2, 50.0);
    }
    if (commits_ == r.reported && commits_ > before) ++killed_mid;
  }
  EXPECT_GT(commits_, static_cast<uint64_t>(kRounds));
  std::fprintf(stderr,
               "crash: %d rounds, %llu transactions (%.1f ms each), %d killed between commit and "
               "report, %d killed before the next commit landed\n",
               kRounds, static_cast<unsigned long long>(commits_), commit_ms, in_flight_survived_,
               killed_mid);
}

TEST_F(kv_crash, SigkillAtEveryIoStep) {
  // The child kills itself right before or right after its n-th write/flush/grow/map, so every
  // step of the commit sequence (pages written, first flush, meta written, second flush, growth,
  // remapping) is hit, not only those that random timing finds.
  seed_ = 7;
  kvt::Gen g(seed_);
  const int kRounds = 80;
  for (int round = 0; round < kRounds; ++round) {
    std::string where = "io round " + std::to_string(round);
    long at = static_cast<long>(g.range(0, round < 40 ? 12 : 60));
    bool after = g.chance(500);
    Round r = run_child(commits_, 0, 0, at, after);
    verify(r, where + " (I/O call " + std::to_string(at) + (after ? " after)" : " before)"));
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(commits_, 20u);
}

}  // namespace
