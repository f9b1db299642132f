// Corrupted database files: files with bytes flipped or fields rewritten — in the
// meta pages (with and without a repaired checksum), the freelist, branch, leaf and overflow pages,
// bucket headers, element positions and sizes — plus truncated files and pages copied over others.
// Opening and reading each one must give an error or read consistently; it must never crash, hang
// or read outside the mapping. When the consistency check passes, the contents must read the same
// forwards, backwards and by key, and a write transaction must keep the file consistent.
//
// The files live in memory behind the engine's I/O seam: a mapping is an anonymous region holding
// exactly the file's bytes, everything past the end of the file poisoned (AddressSanitizer) or
// inaccessible, so any read beyond the file is caught at once. The corruptions run in a forked
// child watched by the parent, which names the iteration, the corruption and a copy of the file
// when the child crashes or stops making progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "storage/kv/db.hpp"
#include "tests/unit/kv_helpers/kv_memory_file.hpp"
#include "tests/unit/kv_helpers/kv_support.hpp"


namespace {

using kvt::MBucket;
using kvt::MemIO;
using kvt::RegionPool;
using vd::kv::DB;

// ---- templates ----------------------------------------------------------------------------------

struct Template {
  std::string name;
  std::string file;
  kvt::RawLayout layout;
  std::vector<uint64_t> pages_by_role[6];
  std::vector<std::string> probe_keys;  // keys to look up (present and absent)
};

// Builds a template file in memory: several commits of buckets, nested (inline and not), overflow
// values, deletions (so the freelist is not empty).
Template make_template(const std::string& name, uint32_t page_size, int pairs, int big_values,
                       int freed_pages_target, bool no_freelist) {
  std::string buffer;
  auto io = std::make_shared<MemIO>(buffer);
  Template t;
  t.name = name;
  {
    vd::kv::Options o;
    o.io = io;
    o.page_size = page_size;
    auto db = DB::open("mem.db", o);
    if (!db) {
      ADD_FAILURE() << "template open: " << db.error().text();
      return t;
    }
    kvt::Gen g(page_size + pairs);
    vd::Error e = (*db)->update([&](vd::kv::Tx& tx) -> vd::Error {
      auto a = tx.create_bucket("alpha");
      if (!a) return a.error();
      for (int i = 0; i < pairs; ++i) {
        std::string k = "key-" + std::to_string(1000 + i) + g.bytes(g.range(0, 30));
        if (vd::Error pe = a->put(k, g.bytes(g.range(0, 60)))) return pe;
        if (i % 7 == 0) t.probe_keys.push_back(k);
      }
      auto b = tx.create_bucket("beta");
      if (!b) return b.error();
      for (int i = 0; i < big_values; ++i) {
        std::string k = "big" + std::to_string(i);
        if (vd::Error pe = b->put(k, g.bytes(page_size * 2 + 100 * i))) return pe;
        t.probe_keys.push_back(k);
      }
      auto small = b->create_bucket("inline");  // stays inline
      if (!small) return small.error();
      if (vd::Error pe = small->put("x", "1")) return pe;
      if (vd::Error pe = small->put("y", "22")) return pe;
      auto nested = b->create_bucket("nested");
      if (!nested) return nested.error();
      for (int i = 0; i < pairs / 3; ++i) {
        if (vd::Error pe = nested->put("n" + std::to_string(i), g.bytes(g.range(10, 80))))
          return pe;
      }
      auto deeper = nested->create_bucket("deeper");
      if (!deeper) return deeper.error();
      if (vd::Error pe = deeper->put("d", "deep")) return pe;
      if (vd::Error pe = b->set_sequence(77)) return pe;
      return {};
    });
    if (e) ADD_FAILURE() << "template fill: " << e.text();
    // Free some pages: a bucket filled and deleted.
    int round = 0;
    while (freed_pages_target > 0 && round < 50) {
      ++round;
      e = (*db)->update([&](vd::kv::Tx& tx) -> vd::Error {
        auto c = tx.create_bucket_if_not_exists("scratch");
        if (!c) return c.error();
        for (int i = 0; i < freed_pages_target; ++i) {
          if (vd::Error pe = c->put("s" + std::to_string(i), g.bytes(page_size / 2))) return pe;
        }
        return {};
      });
      if (e) ADD_FAILURE() << "template scratch: " << e.text();
      e = (*db)->update([&](vd::kv::Tx& tx) -> vd::Error { return tx.delete_bucket("scratch"); });
      if (e) ADD_FAILURE() << "template scratch delete: " << e.text();
      break;
    }
    // One more small commit, so that both metas point at real states.
    e = (*db)->update([&](vd::kv::Tx& tx) -> vd::Error {
      auto a = tx.bucket("alpha");
      if (!a) return a.error();
      return a->put("last", "commit");
    });
    if (e) ADD_FAILURE() << "template last: " << e.text();
  }
  t.file = buffer;
  t.layout = kvt::raw_layout(t.file);
  if (no_freelist) {
    // A file written without a freelist: both metas say so (the engine rebuilds it on open).
    for (int i = 0; i < 2; ++i) {
      auto* m =
          reinterpret_cast<unsigned char*>(t.file.data()) + size_t{t.layout.page_size} * i + 16;
      kvt::st64(m + 32, ~uint64_t{0});
    }
    kvt::fix_meta_checksums(t.file, t.layout.page_size);
  }
  for (size_t id = 0; id < t.layout.roles.size(); ++id) {
    t.pages_by_role[static_cast<int>(t.layout.roles[id])].push_back(id);
  }
  t.probe_keys.push_back("absent");
  t.probe_keys.push_back("");
  t.probe_keys.push_back(std::string(1, '\xff'));
  return t;
}

// ---- corruptions --------------------------------------------------------------------------------

struct Corruption {
  std::string file;
  std::string what;
};

uint64_t interesting(kvt::Gen& g, uint64_t old, const Template& t) {
  uint64_t pages = t.file.size() / t.layout.page_size;
  switch (g.range(0, 11)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return ~uint64_t{0};
    case 3:
      return old + 1;
    case 4:
      return old - 1;
    case 5:
      return pages;
    case 6:
      return pages - 1;
    case 7:
      return g.range(0, pages + 2);
    case 8:
      return 0xFFFF;
    case 9:
      return uint64_t{1} << g.range(0, 63);
    case 10:
      return old ^ (uint64_t{1} << g.range(0, 63));
    default:
      return g.u64();
  }
}

void set_field(std::string& f, size_t off, int width, uint64_t v) {
  if (off + width > f.size()) return;
  std::memcpy(f.data() + off, &v, width);
}

uint64_t get_field(const std::string& f, size_t off, int width) {
  uint64_t v = 0;
  if (off + width <= f.size()) std::memcpy(&v, f.data() + off, width);
  return v;
}

// Writes the corrupted copy of the template into `c` (reusing its buffer).
void corrupt(const Template& t, uint64_t seed, Corruption& c) {
  kvt::Gen g(seed);
  c.file.assign(t.file);
  c.what.clear();
  std::string& f = c.file;
  const uint32_t ps = t.layout.page_size;
  const size_t pages = f.size() / ps;
  bool fix_checksum = g.chance(300);
  uint64_t kind = g.range(0, 99);
  auto page_of_role = [&](kvt::PageRole r) -> int64_t {
    auto& v = t.pages_by_role[static_cast<int>(r)];
    if (v.empty()) return -1;
    return static_cast<int64_t>(v[g.range(0, v.size() - 1)]);
  };
  if (kind < 25) {
    // Random bytes anywhere in the used part of the file.
    int n = static_cast<int>(g.range(1, 8));
    c.what = "flip " + std::to_string(n) + " random bytes:";
    for (int i = 0; i < n; ++i) {
      size_t off = g.range(0, f.size() - 1);
      f[off] = static_cast<char>(f[off] ^ static_cast<char>(g.range(1, 255)));
      c.what += " " + std::to_string(off);
    }
  } else if (kind < 55) {
    // Bytes of one page of a given kind, mostly near its start (header and elements).
    static const kvt::PageRole roles[] = {kvt::PageRole::meta,     kvt::PageRole::freelist,
                                          kvt::PageRole::branch,   kvt::PageRole::leaf,
                                          kvt::PageRole::overflow, kvt::PageRole::unused};
    kvt::PageRole role = roles[g.range(0, std::size(roles) - 1)];
    int64_t id = page_of_role(role);
    if (id < 0) id = page_of_role(kvt::PageRole::leaf);
    int n = static_cast<int>(g.range(1, 4));
    c.what = "flip " + std::to_string(n) + " bytes of page " + std::to_string(id) + " (role " +
             std::to_string(static_cast<int>(role)) + "):";
    for (int i = 0; i < n; ++i) {
      size_t within = g.chance(700) ? g.range(0, std::min<size_t>(ps, 96) - 1) : g.range(0, ps - 1);
      size_t off = static_cast<size_t>(id) * ps + within;
      if (off >= f.size()) continue;
      f[off] = static_cast<char>(f[off] ^ static_cast<char>(1u << g.range(0, 7)));
      c.what += " " + std::to_string(off);
    }
  } else if (kind < 80) {
    // A structural field: page header, element, or bucket header, set to an interesting value.
    uint64_t which = g.range(0, 2);
    const std::vector<size_t>& fields = which == 0   ? t.layout.header_fields
                                        : which == 1 ? t.layout.element_fields
                                                     : t.layout.bucket_headers;
    if (fields.empty()) return corrupt(t, seed + 1, c);
    size_t off = fields[g.range(0, fields.size() - 1)];
    int width = which == 2 ? 8 : (which == 0 ? (off % 16 == 0 ? 8 : off % 16 == 12 ? 4 : 2) : 4);
    if (g.chance(200)) width = static_cast<int>(g.range(1, 2));
    uint64_t old = get_field(f, off, width);
    uint64_t v = interesting(g, old, t);
    set_field(f, off, width, v);
    c.what = "field at " + std::to_string(off) + " (" + std::to_string(width) + " bytes) " +
             std::to_string(old) + " -> " + std::to_string(v);
  } else if (kind < 92) {
    // A meta record field, its checksum repaired so that the engine's validation must catch it.
    int meta = t.layout.meta_index >= 0 && g.chance(700) ? t.layout.meta_index
                                                         : static_cast<int>(g.range(0, 1));
    static const std::pair<int, int> fields[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 8},
                                                 {24, 8}, {32, 8}, {40, 8}, {48, 8}};
    auto [foff, width] = fields[g.range(0, std::size(fields) - 1)];
    size_t off = size_t{ps} * meta + 16 + foff;
    uint64_t old = get_field(f, off, width);
    uint64_t v = interesting(g, old, t);
    if (foff == 8 && g.chance(500)) v = uint64_t{512} << g.range(0, 8);  // other page sizes
    set_field(f, off, width, v);
    fix_checksum = true;
    c.what = "meta " + std::to_string(meta) + " field +" + std::to_string(foff) + " " +
             std::to_string(old) + " -> " + std::to_string(v);
    if (g.chance(150)) {  // and the other meta zeroed
      std::memset(f.data() + size_t{ps} * (1 - meta), 0, ps);
      c.what += ", other meta zeroed";
    }
  } else if (kind < 96) {
    // A page copied over another (loops, shared subtrees, wrong ids).
    size_t from = g.range(0, pages - 1), to = g.range(2, pages - 1);
    std::memcpy(f.data() + to * ps, t.file.data() + from * ps, ps);
    c.what = "page " + std::to_string(from) + " copied over page " + std::to_string(to);
  } else {
    // Truncated.
    size_t n = g.chance(500) ? g.range(0, f.size() - 1) : g.range(0, pages - 1) * ps;
    f.resize(n);
    c.what = "truncated to " + std::to_string(n) + " bytes";
  }
  if (fix_checksum && f.size() >= 2 * size_t{ps}) {
    kvt::fix_meta_checksums(f, ps);
    c.what += " (meta checksums repaired)";
  }
}

// ---- exercising one corrupted file --------------------------------------------------------------

struct Shared {  // in memory shared with the watching parent
  std::atomic<uint64_t> iteration;
  std::atomic<int> stage;
  std::atomic<uint64_t> opened, clean, errors_seen, writes;
};

const uint64_t kStepBudget = 200000;  // cursor steps per file before the walk just stops

using Items = std::vector<vd::kv::Item>;  // views into the mapping, valid for the transaction

// Walks a nested bucket and everything below it, within the step budget. Returns false with
// `err` on a read error.
bool walk_nested(const vd::kv::Bucket& b, uint64_t& steps, int depth, std::string& err) {
  if (depth > 60) {
    err = "nesting";
    return false;
  }
  if (auto seq = b.sequence(); !seq) {
    err = seq.error().text();
    return false;
  }
  vd::kv::Cursor c = b.cursor();
  std::string_view prev;
  for (vd::kv::Item it = c.first(); it; it = c.next()) {
    if (++steps > kStepBudget) return true;
    if (!prev.empty() && !(prev < it.key)) {
      err = "keys not ascending at " + kvt::show_key(it.key);
      return false;
    }
    prev = it.key;
    if (!it.is_bucket) continue;
    auto child = b.bucket(it.key);
    if (!child) {
      err = child.error().text();
      return false;
    }
    if (!*child) {
      err = "bucket " + kvt::show_key(it.key) + " listed but not found";
      return false;
    }
    if (!walk_nested(*child, steps, depth + 1, err)) return false;
  }
  if (c.error()) {
    err = c.error().text();
    return false;
  }
  return true;
}

// Reads one top-level bucket forwards (into `fwd`, nested buckets walked), backwards, and by key.
// On a file that passed the check every way must agree; otherwise only "no crash" counts.
std::string read_top(const vd::kv::Bucket& b, const Template& t, bool clean, uint64_t& steps,
                     Items& fwd) {
  fwd.clear();
  std::string err;
  bool ok = walk_nested(b, steps, 0, err);  // sequence, order, nested buckets
  vd::kv::Cursor c = b.cursor();
  for (vd::kv::Item it = c.first(); it && steps < kStepBudget; it = c.next(), ++steps) {
    fwd.push_back(it);
  }
  if (c.error()) {
    ok = false;
    err = c.error().text();
  }
  if (clean && !ok) return "check passed but the forward walk failed: " + err;
  if (clean && steps >= kStepBudget) return "check passed but the walk did not end";
  size_t i = fwd.size();
  vd::kv::Cursor r = b.cursor();
  for (vd::kv::Item it = r.last(); it && steps < kStepBudget; it = r.prev(), ++steps) {
    if (!clean) continue;
    if (i == 0) return "backward walk longer than the forward one";
    const vd::kv::Item& f = fwd[--i];
    if (f.key != it.key || f.value != it.value || f.is_bucket != it.is_bucket) {
      return "backward walk differs at " + kvt::show_key(it.key);
    }
  }
  if (clean && r.error()) return "backward walk: " + r.error().text();
  if (clean && i != 0) return "backward walk shorter than the forward one";
  for (const std::string& k : t.probe_keys) {
    auto v = b.get(k);
    vd::kv::Cursor s = b.cursor();
    vd::kv::Item si = s.seek(k);
    if (!clean) continue;
    if (!v) return "get failed on a clean file: " + v.error().text();
    auto p =
        std::lower_bound(fwd.begin(), fwd.end(), std::string_view(k),
                         [](const vd::kv::Item& a, std::string_view key) { return a.key < key; });
    bool found = p != fwd.end() && p->key == k && !p->is_bucket;
    if (found != v->has_value()) return "get disagrees with the walk at " + kvt::show_key(k);
    if (found && **v != p->value) return "get value disagrees at " + kvt::show_key(k);
    vd::kv::Item want = p != fwd.end() ? *p : vd::kv::Item{};
    if (si.key != want.key) return "seek disagrees with the walk at " + kvt::show_key(k);
  }
  return {};
}

// Everything a reader (and sometimes a writer) might do with a file. Returns a failure text when
// the file passed the consistency check and yet read inconsistently, "" otherwise.
std::string exercise(const Template& t, std::string& file, Shared* sh, kvt::Gen& g) {
  auto io = std::make_shared<MemIO>(file);
  vd::kv::Options o;
  o.io = io;
  o.lock_timeout = std::chrono::milliseconds(0);
  sh->stage = 1;
  auto db = DB::open("mem.db", o);
  if (!db) {
    ++sh->errors_seen;
    return {};
  }
  ++sh->opened;
  bool clean = false;
  {
    sh->stage = 2;
    auto tx = (*db)->begin(false);
    if (!tx) return {};
    clean = vd::kv::check(*tx).empty();
    sh->stage = 3;
    uint64_t steps = 0;
    static Items fwd;
    vd::kv::Cursor top = tx->cursor();
    size_t tops = 0;
    for (vd::kv::Item it = top.first(); it && steps < kStepBudget; it = top.next(), ++steps) {
      ++tops;
      auto b = tx->bucket(it.key);
      if (!b || !*b) {
        if (clean) return "top bucket " + kvt::show_key(it.key) + " unreadable";
        continue;
      }
      std::string e = read_top(*b, t, clean, steps, fwd);
      if (!e.empty()) return kvt::show_key(it.key) + ": " + e;
    }
    if (clean && top.error()) return "top cursor: " + top.error().text();
    sh->stage = 4;
    size_t back = 0;
    for (vd::kv::Item it = top.last(); it && back <= tops; it = top.prev()) ++back;
    if (clean && back != tops) return "top-level walk differs backwards";
  }
  if (clean) ++sh->clean;
  // Writing: on a clean file the result must stay clean; on a damaged one, no crash.
  if (g.chance(clean ? 300 : 100)) {
    sh->stage = 5;
    ++sh->writes;
    vd::Error e = (*db)->update([&](vd::kv::Tx& tx) -> vd::Error {
      auto b = tx.create_bucket_if_not_exists("written");
      if (!b) return b.error();
      if (vd::Error pe = b->put("k" + std::to_string(g.range(0, 9)), g.bytes(g.range(1, 3000)))) {
        return pe;
      }
      vd::kv::Cursor c = tx.cursor();
      for (vd::kv::Item it = c.first(); it; it = c.next()) {
        if (it.key == "written") continue;
        auto ob = tx.bucket(it.key);
        if (!ob || !*ob) break;
        vd::kv::Cursor oc = ob->cursor();
        vd::kv::Item first = oc.first();
        if (first && !first.is_bucket) {
          if (vd::Error de = ob->del(first.key)) return de;
        }
        break;
      }
      return {};
    });
    if (clean && e) return "write on a clean file failed: " + e.text();
    if (clean) {
      auto tx = (*db)->begin(false);
      if (!tx) return "begin after write: " + tx.error().text();
      std::vector<std::string> problems = vd::kv::check(*tx);
      if (!problems.empty()) return "check after a write on a clean file: " + problems[0];
    }
  }
  sh->stage = 6;
  return {};
}

// ---- the watched run ----------------------------------------------------------------------------

struct Plan {
  std::vector<const Template*> templates;
  uint64_t iterations;
  uint64_t seed;
};

void corruption_for(const Plan& p, uint64_t i, const Template** which, Corruption& c) {
  const Template* t = p.templates[i % p.templates.size()];
  *which = t;
  corrupt(*t, p.seed * 1000000007ull + i, c);
}

// Runs iterations [start, plan.iterations) in a watched child. Returns the iteration after the
// last one run; on a failure reports it and returns the iteration after it.
uint64_t run_child(const Plan& plan, uint64_t start, Shared* sh, uint64_t* failures) {
  sh->iteration = start;
  sh->stage = 0;
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(pipefd[0]);
    Corruption c;
    for (uint64_t i = start; i < plan.iterations; ++i) {
      sh->iteration = i;
      sh->stage = 0;
      const Template* t;
      corruption_for(plan, i, &t, c);
      kvt::Gen g(i);
      std::string e = exercise(*t, c.file, sh, g);
      if (!e.empty()) {
        (void)!::write(pipefd[1], e.data(), e.size());
        ::_exit(2);
      }
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  uint64_t last_iter = start;
  auto last_change = std::chrono::steady_clock::now();
  int status = 0;
  bool hung = false;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    uint64_t it = sh->iteration.load();
    auto now = std::chrono::steady_clock::now();
    if (it != last_iter) {
      last_iter = it;
      last_change = now;
    } else if (now - last_change > std::chrono::seconds(20)) {
      hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (!hung && WIFEXITED(status) && WEXITSTATUS(status) == 0) return plan.iterations;
  uint64_t failed_at = sh->iteration.load();
  int stage = sh->stage.load();
  const Template* t;
  Corruption c;
  corruption_for(plan, failed_at, &t, c);
  std::string keep = (kvt::fs::temp_directory_path() /
                      ("kv_corrupt_" + t->name + "_" + std::to_string(failed_at) + ".db"))
                         .string();
  kvt::write_file(keep, c.file);
  std::string how =
      hung                       ? "hung (no progress for 20 s)"
      : WIFSIGNALED(status)      ? "crashed with signal " + std::to_string(WTERMSIG(status))
      : WEXITSTATUS(status) == 2 ? "read inconsistently: " + report
                                 : "exited with status " + std::to_string(WEXITSTATUS(status));
  ADD_FAILURE() << "iteration " << failed_at << " (template " << t->name << ", stage " << stage
                << "): " << how << "\n  corruption: " << c.what << "\n  file kept at " << keep;
  ++*failures;
  return failed_at + 1;
}

// Runs the plan's corruptions; after a failure it goes on with the next iteration (in a new
// child), so that one run reports up to ten distinct failures.
void run_watched(const Plan& plan) {
  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sh, MAP_FAILED);
  new (sh) Shared{};
  uint64_t failures = 0;
  uint64_t next = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (next < plan.iterations && failures < 10) next = run_child(plan, next, sh, &failures);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr,
               "corrupt: %llu files in %.1f s: %llu opened, %llu passed the check, %llu refused, "
               "%llu written\n",
               static_cast<unsigned long long>(plan.iterations), secs,
               static_cast<unsigned long long>(sh->opened.load()),
               static_cast<unsigned long long>(sh->clean.load()),
               static_cast<unsigned long long>(sh->errors_seen.load()),
               static_cast<unsigned long long>(sh->writes.load()));
  if (failures == 0) {
    EXPECT_GT(sh->opened.load(), plan.iterations / 20) << "almost no corrupted file opened";
  }
  ::munmap(sh, sizeof(Shared));
}

const Template& small1k() {
  static Template t = make_template("small1k", 1024, 120, 2, 6, false);
  return t;
}
const Template& small4k() {
  static Template t = make_template("small4k", 4096, 60, 1, 3, false);
  return t;
}
const Template& nofree1k() {
  static Template t = make_template("nofree1k", 1024, 80, 1, 4, true);
  return t;
}
const Template& longfree1k() {
  // A freelist spanning several pages.
  static Template t = make_template("longfree1k", 1024, 40, 0, 300, false);
  return t;
}

TEST(kv_corrupt, TemplatesAreSound) {
  for (const Template* t : {&small1k(), &small4k(), &nofree1k(), &longfree1k()}) {
    SCOPED_TRACE(t->name);
    std::string copy = t->file;
    auto io = std::make_shared<MemIO>(copy);
    vd::kv::Options o;
    o.io = io;
    auto db = DB::open("mem.db", o);
    ASSERT_TRUE(db) << db.error().text();
    MBucket m;
    ASSERT_EQ(kvt::check_and_read(**db, m), "");
    EXPECT_GT(m.total_items(), 20u);
    if (t->name != "nofree1k") {
      EXPECT_GE(kvt::max_depth(t->layout), 2) << "no branch page";
      EXPECT_GT(t->layout.free_ids, 0u) << "empty freelist";
      EXPECT_GT(t->layout.inline_buckets, 0u);
    }
    if (t->name == "longfree1k") {
      EXPECT_GT(t->pages_by_role[static_cast<int>(kvt::PageRole::freelist)].size(), 1u);
    } else if (t->name != "nofree1k") {
      EXPECT_GT(t->layout.overflow_pages, 0u);
    }
  }
}

TEST(kv_corrupt, MappingEndIsGuarded) {
  // The harness itself: a read one byte past the file's end inside the mapping must not go
  // unnoticed (else "never reads outside the mapping" would be untested).
  std::string file(3 * 1024 + 100, 'x');
  auto io = std::make_shared<MemIO>(file);
  const void* addr = nullptr;
  ASSERT_EQ(io->map(0, 1 << 20, &addr), 0);
  const volatile unsigned char* p = static_cast<const unsigned char*>(addr);
  EXPECT_EQ(p[file.size() - 1], 'x');
  size_t os_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t beyond = RegionPool::kAsan ? file.size() : (file.size() + os_page - 1) / os_page * os_page;
  EXPECT_DEATH((void)p[beyond], "");
  io->unmap(addr, 1 << 20);
}

// 100,000 corruptions in all, split so that ctest can run them side by side.
// KV_CORRUPT_SCALE (a percentage) shortens or lengthens the runs by hand.
uint64_t scaled(uint64_t n) {
  const char* s = std::getenv("KV_CORRUPT_SCALE");
  return s ? n * std::strtoull(s, nullptr, 10) / 100 : n;
}

TEST(kv_corrupt, SmallPages) {
  run_watched({{&small1k()}, scaled(35000), 1});
}
TEST(kv_corrupt, DefaultPages) {
  run_watched({{&small4k()}, scaled(30000), 2});
}
TEST(kv_corrupt, WithoutFreelist) {
  run_watched({{&nofree1k()}, scaled(20000), 3});
}
TEST(kv_corrupt, LongFreelist) {
  run_watched({{&longfree1k()}, scaled(15000), 4});
}

}  // namespace
