// Shared pieces of the database engine's robustness tests (crash, fault, model, corruption):
// a temporary directory, an in-memory model of a database (nested buckets, pairs, sequences), the
// reading of a whole database into that model, the comparison of two models, and a small raw
// reader of the file format that tells the tests what each page is.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/kv/db.hpp"

namespace kvt {

namespace fs = std::filesystem;

// ---- temporary directory ------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kvrobust-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline void write_file(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

// ---- the model ----------------------------------------------------------------------------------

// A bucket as the tests expect it. Pairs and nested buckets share one key space: the tests keep a
// key in at most one of the two maps.
struct MBucket {
  uint64_t sequence = 0;
  std::map<std::string, std::string> pairs;
  std::map<std::string, MBucket> buckets;

  bool has(const std::string& k) const { return pairs.count(k) || buckets.count(k); }
  bool operator==(const MBucket&) const = default;
  size_t total_items() const {
    size_t n = pairs.size() + buckets.size();
    for (auto& [_, b] : buckets) n += b.total_items();
    return n;
  }
};

inline std::string show_key(std::string_view k) {
  std::string out;
  size_t n = std::min<size_t>(k.size(), 24);
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += hex[static_cast<unsigned char>(k[i]) >> 4];
    out += hex[static_cast<unsigned char>(k[i]) & 15];
  }
  if (k.size() > n) out += "...(" + std::to_string(k.size()) + " bytes)";
  return out.empty() ? std::string("<empty>") : out;
}

// The first difference between two models, or "" when they are equal.
inline std::string diff(const MBucket& want, const MBucket& got, const std::string& path = "/") {
  if (want.sequence != got.sequence) {
    return path + ": sequence " + std::to_string(got.sequence) + ", want " +
           std::to_string(want.sequence);
  }
  for (auto& [k, v] : want.pairs) {
    auto it = got.pairs.find(k);
    if (it == got.pairs.end()) return path + ": missing pair " + show_key(k);
    if (it->second != v) {
      return path + ": pair " + show_key(k) + " has a " + std::to_string(it->second.size()) +
             "-byte value differing from the expected " + std::to_string(v.size()) + " bytes";
    }
  }
  for (auto& [k, v] : got.pairs) {
    if (!want.pairs.count(k)) return path + ": unexpected pair " + show_key(k);
  }
  for (auto& [k, b] : want.buckets) {
    auto it = got.buckets.find(k);
    if (it == got.buckets.end()) return path + ": missing bucket " + show_key(k);
    std::string d = diff(b, it->second, path + show_key(k) + "/");
    if (!d.empty()) return d;
  }
  for (auto& [k, b] : got.buckets) {
    if (!want.buckets.count(k)) return path + ": unexpected bucket " + show_key(k);
  }
  return {};
}

// Reads a bucket (and everything nested in it) into a model, cross-checking the cursor walk with
// get() and bucket(). Returns an error text instead when anything is off.
inline std::string read_bucket(const vd::kv::Bucket& b, MBucket& out, int depth = 0) {
  if (depth > 64) return "buckets nested too deep";
  auto seq = b.sequence();
  if (!seq) return "sequence: " + seq.error().text();
  out.sequence = *seq;
  vd::kv::Cursor c = b.cursor();
  std::string prev;
  bool first = true;
  for (vd::kv::Item it = c.first(); it; it = c.next()) {
    std::string key(it.key);
    if (!first && !(prev < key)) return "cursor keys not ascending at " + show_key(key);
    first = false;
    prev = key;
    if (it.is_bucket) {
      if (!it.value.empty()) return "bucket item with a value at " + show_key(key);
      auto child = b.bucket(key);
      if (!child) return "bucket(" + show_key(key) + "): " + child.error().text();
      if (!*child) return "bucket(" + show_key(key) + ") not found though the cursor shows it";
      auto g = b.get(key);
      if (!g) return "get on bucket " + show_key(key) + ": " + g.error().text();
      if (g->has_value()) return "get on bucket " + show_key(key) + " gave a value";
      std::string e = read_bucket(*child, out.buckets[key], depth + 1);
      if (!e.empty()) return show_key(key) + "/" + e;
    } else {
      auto g = b.get(key);
      if (!g) return "get(" + show_key(key) + "): " + g.error().text();
      if (!g->has_value()) return "get(" + show_key(key) + ") found nothing";
      if (**g != it.value) return "get(" + show_key(key) + ") differs from the cursor's value";
      out.pairs.emplace(key, std::string(it.value));
    }
  }
  if (c.error()) return "cursor: " + c.error().text();
  return {};
}

// The whole database seen by `tx` as a model (the root's sequence included).
inline std::string read_all(vd::kv::Tx& tx, MBucket& out) {
  out = MBucket{};
  return read_bucket(tx.root(), out);
}

// Runs the consistency check and reads the whole database in one read-only transaction.
// Returns "" when the check passes and the database was read into `out`.
inline std::string check_and_read(vd::kv::DB& db, MBucket& out) {
  auto tx = db.begin(false);
  if (!tx) return "begin: " + tx.error().text();
  std::vector<std::string> problems = vd::kv::check(*tx);
  if (!problems.empty()) {
    std::string s = "consistency check:";
    for (size_t i = 0; i < problems.size() && i < 10; ++i) s += "\n  " + problems[i];
    return s;
  }
  std::string e = read_all(*tx, out);
  tx->rollback();
  return e;
}

// ---- raw reading of the file format -------------------------------------------------------------

inline uint16_t ld16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t ld32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t ld64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void st64(unsigned char* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

inline uint64_t fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// What a page of a (consistent) file is, found by walking it from the current meta.
enum class PageRole { unused, meta, freelist, branch, leaf, overflow };

struct RawLayout {
  uint32_t page_size = 0;
  uint64_t high_water = 0;
  uint64_t freelist = 0;
  uint64_t root = 0;
  int meta_index = -1;                 // the current meta page
  std::vector<PageRole> roles;         // one per page of the file
  std::map<uint64_t, int> tree_depth;  // per bucket root page id: levels of pages (1 = one leaf)
  size_t inline_buckets = 0;
  size_t overflow_pages = 0;
  size_t free_ids = 0;
  // Byte offsets (in the file) of interesting fields, for targeted corruption.
  std::vector<size_t> header_fields;   // page id, flags, count, overflow of every used page
  std::vector<size_t> element_fields;  // positions, sizes, child ids of every element
  std::vector<size_t> bucket_headers;  // root page id and sequence of every bucket value
};

namespace raw_detail {
inline void walk(const std::string& f, RawLayout& L, uint64_t id, int level, int& depth,
                 int guard) {
  const uint32_t ps = L.page_size;
  if (guard > 64 || id >= L.roles.size()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(f.data()) + id * ps;
  uint16_t flags = ld16(p + 8);
  uint16_t count = ld16(p + 10);
  uint32_t ovf = ld32(p + 12);
  depth = std::max(depth, level);
  L.roles[id] = flags == 1 ? PageRole::branch : PageRole::leaf;
  for (uint32_t i = 1; i <= ovf && id + i < L.roles.size(); ++i) {
    L.roles[id + i] = PageRole::overflow;
    ++L.overflow_pages;
  }
  size_t base = id * ps;
  for (size_t k = 0; k < 16; k += 2) L.header_fields.push_back(base + k);
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 16 + 16 * i;
    size_t eoff = base + 16 + 16 * i;
    for (size_t k = 0; k < 16; k += 4) L.element_fields.push_back(eoff + k);
    if (flags == 1) {
      int d = 0;
      walk(f, L, ld64(e + 8), level + 1, d, guard + 1);
      depth = std::max(depth, d);
    } else if (ld32(e) & 1) {
      const unsigned char* v = e + ld32(e + 4) + ld32(e + 8);
      size_t voff = eoff + ld32(e + 4) + ld32(e + 8);
      L.bucket_headers.push_back(voff);
      L.bucket_headers.push_back(voff + 8);
      uint64_t root = ld64(v);
      if (root == 0) {
        ++L.inline_buckets;
      } else {
        int d = 0;
        walk(f, L, root, 1, d, guard + 1);
        L.tree_depth[root] = d;
      }
    }
  }
}
}  // namespace raw_detail

// Walks a consistent file (as the tests build them) and tells what each page is.
inline RawLayout raw_layout(const std::string& f) {
  RawLayout L;
  const auto* b = reinterpret_cast<const unsigned char*>(f.data());
  if (f.size() < 2 * 1024) return L;
  L.page_size = ld32(b + 16 + 8);
  uint32_t ps = L.page_size;
  if (ps < 1024 || f.size() < 2 * size_t{ps}) return L;
  const unsigned char* m0 = b + 16;
  const unsigned char* m1 = b + ps + 16;
  auto valid = [](const unsigned char* m) {
    uint64_t sum = ld64(m + 56);
    return ld32(m) == 0xED0CDAEDu && ld32(m + 4) == 2 && (sum == 0 || sum == fnv1a(m, 56));
  };
  bool v0 = valid(m0), v1 = valid(m1);
  if (!v0 && !v1) return L;
  L.meta_index = (v0 && (!v1 || ld64(m0 + 48) >= ld64(m1 + 48))) ? 0 : 1;
  const unsigned char* m = L.meta_index == 0 ? m0 : m1;
  L.root = ld64(m + 16);
  L.freelist = ld64(m + 32);
  L.high_water = ld64(m + 40);
  L.roles.assign(f.size() / ps, PageRole::unused);
  L.roles[0] = L.roles[1] = PageRole::meta;
  for (size_t k = 0; k < 16; k += 2) {
    L.header_fields.push_back(k);
    L.header_fields.push_back(ps + k);
  }
  if (L.freelist < L.roles.size()) {
    const unsigned char* fp = b + L.freelist * ps;
    uint32_t ovf = ld32(fp + 12);
    for (uint64_t i = 0; i <= ovf && L.freelist + i < L.roles.size(); ++i) {
      L.roles[L.freelist + i] = PageRole::freelist;
    }
    for (size_t k = 0; k < 16; k += 2) L.header_fields.push_back(L.freelist * ps + k);
    uint16_t count = ld16(fp + 10);
    L.free_ids = count == 0xFFFF ? ld64(fp + 16) : count;
  }
  int d = 0;
  raw_detail::walk(f, L, L.root, 1, d, 0);
  L.tree_depth[L.root] = d;
  return L;
}

inline int max_depth(const RawLayout& L) {
  int d = 0;
  for (auto& [_, v] : L.tree_depth) d = std::max(d, v);
  return d;
}

// Rewrites the checksum of both meta records so that deliberate changes to their fields are
// seen by the engine's deeper validation rather than stopped by the checksum.
inline void fix_meta_checksums(std::string& f, uint32_t page_size) {
  for (int i = 0; i < 2; ++i) {
    size_t off = size_t{page_size} * i + 16;
    if (f.size() < off + 64) return;
    auto* m = reinterpret_cast<unsigned char*>(f.data()) + off;
    st64(m + 56, fnv1a(m, 56));
  }
}

}  // namespace kvt

// ---- random workload ----------------------------------------------------------------------------

namespace kvt {

struct Workload {
  int min_ops = 1;
  int max_ops = 20;
  // How many distinct key "slots" each bucket draws from (smaller: more overwrites and deletes).
  int key_space = 400;
  // Allow the largest keys (exactly 32768 bytes) and values (up to 100 KB).
  bool big = true;
  // Per-mille weights of the operation kinds.
  int w_put = 520, w_del = 160, w_create = 60, w_drop = 15, w_seq = 40, w_errors = 25, w_get = 180;
  // Most top-level buckets the workload creates.
  int max_top = 4;
  // Most nesting depth of buckets below the top level.
  int max_nest = 3;
};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint64_t u64() { return rng_(); }
  // Uniform in [lo, hi].
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + rng_() % (hi - lo + 1); }
  bool chance(int per_mille) { return static_cast<int>(rng_() % 1000) < per_mille; }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    size_t i = 0;
    while (i < n) {
      uint64_t v = rng_();
      for (int k = 0; k < 8 && i < n; ++k, ++i) s[i] = static_cast<char>(v >> (8 * k));
    }
    return s;
  }
  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A key of slot `slot`: deterministic in the slot, of varied length and bytes (shared prefixes,
// 0x00 and 0xFF bytes), rarely exactly the 32768-byte limit.
inline std::string slot_key(uint64_t slot, bool big) {
  Gen g(slot * 0x9E3779B97F4A7C15ull + 17);
  uint64_t r = g.range(0, 999);
  size_t len;
  if (big && r < 6) {
    len = vd::kv::kMaxKeySize;
  } else if (r < 650) {
    len = g.range(1, 24);
  } else if (r < 950) {
    len = g.range(25, 300);
  } else {
    len = g.range(301, big ? 3000 : 600);
  }
  static const unsigned char alphabet[] = {0x00, 0x01, 'a', 'b', 'k', 0x7f, 0x80, 0xfe, 0xff};
  std::string k(len, '\0');
  for (size_t i = 0; i < len; ++i) {
    uint64_t v = g.u64();
    k[i] = (v & 3) ? static_cast<char>(alphabet[(v >> 2) % sizeof alphabet])
                   : static_cast<char>(v >> 8);
  }
  // Keep slots distinct: the slot number at the end makes every key unique (keys of one byte
  // may coincide between slots; that only adds overwrites).
  if (len >= 9) {
    for (int i = 0; i < 8; ++i) k[len - 8 + i] = static_cast<char>(slot >> (8 * (7 - i)));
  }
  return k;
}

inline size_t value_size(Gen& g, bool big) {
  uint64_t r = g.range(0, 999);
  if (r < 30) return 0;
  if (r < 600) return g.range(1, 64);
  if (r < 900) return g.range(65, 1000);
  if (r < 980 || !big) return g.range(1001, 10000);
  if (r < 990) return 100 * 1024;
  return g.range(10001, 100 * 1024);
}

// Applies one transaction's worth of random operations to the model `m`, and the same ones to the
// database through `tx` when it is given (the random stream does not depend on `tx`, so a model
// without a database replays exactly what a database received). Returns "" or what went wrong.
class Runner {
 public:
  Runner(const Workload& w) : w_(w) {}

  std::string run(vd::kv::Tx* tx, MBucket& m, Gen& g) {
    int n = static_cast<int>(g.range(w_.min_ops, w_.max_ops));
    for (int i = 0; i < n; ++i) {
      std::string e = one(tx, m, g);
      if (!e.empty()) return "op " + std::to_string(i) + ": " + e;
    }
    return {};
  }

 private:
  using Path = std::vector<std::string>;

  static std::string name_of(Gen& g, int depth) {
    // Bucket names: short, from a small set so that buckets get re-created after deletion.
    return "b" + std::to_string(depth) + "-" + std::to_string(g.range(0, 5));
  }

  // Walks down from the top level to a random bucket that exists (creating a top-level one when
  // there is none). Returns its path and model.
  MBucket* pick(MBucket& m, Gen& g, Path& path) {
    if (m.buckets.empty() || (static_cast<int>(m.buckets.size()) < w_.max_top && g.chance(20))) {
      std::string name = "top" + std::to_string(g.range(0, w_.max_top - 1));
      path.push_back(name);
      return nullptr;  // the caller creates it
    }
    auto it = m.buckets.begin();
    std::advance(it, g.range(0, m.buckets.size() - 1));
    path.push_back(it->first);
    MBucket* b = &it->second;
    while (!b->buckets.empty() && static_cast<int>(path.size()) <= w_.max_nest && g.chance(450)) {
      auto jt = b->buckets.begin();
      std::advance(jt, g.range(0, b->buckets.size() - 1));
      path.push_back(jt->first);
      b = &jt->second;
    }
    return b;
  }

  static std::string open_path(vd::kv::Tx& tx, const Path& path, vd::kv::Bucket& out) {
    auto b = tx.bucket(path[0]);
    if (!b) return "bucket " + path[0] + ": " + b.error().text();
    if (!*b) return "bucket " + path[0] + " missing";
    vd::kv::Bucket cur = *b;
    for (size_t i = 1; i < path.size(); ++i) {
      auto c = cur.bucket(path[i]);
      if (!c) return "bucket " + show_key(path[i]) + ": " + c.error().text();
      if (!*c) return "bucket " + show_key(path[i]) + " missing";
      cur = *c;
    }
    out = cur;
    return {};
  }

  static std::string expect_err(const vd::Error& e, vd::kv::Errc code, const char* what) {
    if (!e) return std::string(what) + ": no error, want \"" + vd::kv::kv_error(code).text() + "\"";
    if (!e.is(code)) {
      return std::string(what) + ": \"" + e.text() + "\", want \"" + vd::kv::kv_error(code).text() +
             "\"";
    }
    return {};
  }

  std::string one(vd::kv::Tx* tx, MBucket& m, Gen& g) {
    Path path;
    MBucket* b = pick(m, g, path);
    if (!b) {  // create the top-level bucket
      m.buckets[path[0]];
      if (tx) {
        auto r = tx->create_bucket_if_not_exists(path[0]);
        if (!r) return "create top " + path[0] + ": " + r.error().text();
      }
      return {};
    }
    vd::kv::Bucket bk;
    if (tx) {
      std::string e = open_path(*tx, path, bk);
      if (!e.empty()) return e;
    }
    int total = w_.w_put + w_.w_del + w_.w_create + w_.w_drop + w_.w_seq + w_.w_errors + w_.w_get;
    int r = static_cast<int>(g.range(0, total - 1));
    if ((r -= w_.w_put) < 0) return put(tx, bk, *b, g);
    if ((r -= w_.w_del) < 0) return del(tx, bk, *b, g);
    if ((r -= w_.w_create) < 0) return create(tx, bk, *b, g, static_cast<int>(path.size()));
    if ((r -= w_.w_drop) < 0) return drop(tx, bk, *b, g, m, path);
    if ((r -= w_.w_seq) < 0) return seq(tx, bk, *b, g);
    if ((r -= w_.w_errors) < 0) return errors(tx, bk, *b, g);
    return get(tx, bk, *b, g);
  }

  std::string put(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g) {
    std::string key = slot_key(g.range(0, w_.key_space - 1), w_.big);
    size_t vs = value_size(g, w_.big);
    std::string value = g.bytes(vs);
    if (b.buckets.count(key)) {
      if (tx)
        return expect_err(bk.put(key, value), vd::kv::Errc::incompatible_value, "put on bucket");
      return {};
    }
    b.pairs[key] = value;
    if (!tx) return {};
    if (vd::Error e = bk.put(key, value)) return "put " + show_key(key) + ": " + e.text();
    auto got = bk.get(key);
    if (!got || !got->has_value() || **got != value)
      return "get after put " + show_key(key) + " differs";
    return {};
  }

  std::string del(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g) {
    std::string key;
    if (!b.pairs.empty() && g.chance(800)) {
      auto it = b.pairs.begin();
      std::advance(it, g.range(0, b.pairs.size() - 1));
      key = it->first;
    } else {
      key = slot_key(g.range(0, w_.key_space - 1), w_.big);
    }
    if (b.buckets.count(key)) {
      if (tx) return expect_err(bk.del(key), vd::kv::Errc::incompatible_value, "del on bucket");
      return {};
    }
    b.pairs.erase(key);
    if (!tx) return {};
    if (vd::Error e = bk.del(key)) return "del " + show_key(key) + ": " + e.text();
    auto got = bk.get(key);
    if (!got || got->has_value()) return "get after del " + show_key(key) + " found a value";
    return {};
  }

  std::string create(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g, int depth) {
    if (depth > w_.max_nest) return {};
    std::string name =
        g.chance(200) ? slot_key(g.range(0, w_.key_space - 1), w_.big) : name_of(g, depth);
    bool if_missing = g.chance(500);
    if (b.pairs.count(name)) {
      if (tx) {
        auto r = if_missing ? bk.create_bucket_if_not_exists(name) : bk.create_bucket(name);
        return expect_err(r ? vd::Error() : r.error(), vd::kv::Errc::incompatible_value,
                          "create bucket on a pair");
      }
      return {};
    }
    bool exists = b.buckets.count(name) > 0;
    b.buckets[name];
    if (!tx) return {};
    if (exists && !if_missing) {
      auto r = bk.create_bucket(name);
      return expect_err(r ? vd::Error() : r.error(), vd::kv::Errc::bucket_exists,
                        "create existing");
    }
    auto r = if_missing ? bk.create_bucket_if_not_exists(name) : bk.create_bucket(name);
    if (!r) return "create bucket " + show_key(name) + ": " + r.error().text();
    if (!*r) return "create bucket " + show_key(name) + " gave no bucket";
    return {};
  }

  std::string drop(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g, MBucket& m,
                   const Path& path) {
    // Either a nested bucket of b, or (rarely) the top-level bucket holding b.
    if (b.buckets.empty() || g.chance(150)) {
      if (!g.chance(300)) return {};
      std::string top = path[0];
      m.buckets.erase(top);
      if (tx) {
        if (vd::Error e = tx->delete_bucket(top)) return "delete top " + top + ": " + e.text();
        auto again = tx->bucket(top);
        if (!again || *again) return "top bucket " + top + " still there after delete";
      }
      return {};
    }
    auto it = b.buckets.begin();
    std::advance(it, g.range(0, b.buckets.size() - 1));
    std::string name = it->first;
    b.buckets.erase(it);
    if (!tx) return {};
    if (vd::Error e = bk.delete_bucket(name))
      return "delete bucket " + show_key(name) + ": " + e.text();
    auto again = bk.bucket(name);
    if (!again || *again) return "bucket " + show_key(name) + " still there after delete";
    return expect_err(bk.delete_bucket(name), vd::kv::Errc::bucket_not_found, "delete again");
  }

  std::string seq(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g) {
    if (g.chance(300)) {
      uint64_t v = g.chance(500) ? g.range(0, 1000) : g.u64();
      b.sequence = v;
      if (tx) {
        if (vd::Error e = bk.set_sequence(v)) return "set_sequence: " + e.text();
      }
      return {};
    }
    ++b.sequence;
    if (!tx) return {};
    auto r = bk.next_sequence();
    if (!r) return "next_sequence: " + r.error().text();
    if (*r != b.sequence)
      return "next_sequence gave " + std::to_string(*r) + ", want " + std::to_string(b.sequence);
    return {};
  }

  std::string errors(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g) {
    uint64_t which = g.range(0, 4);
    if (!tx) return {};
    using vd::kv::Errc;
    switch (which) {
      case 0:
        return expect_err(bk.put("", "x"), Errc::key_required, "put empty key");
      case 1:
        return expect_err(bk.put(std::string(vd::kv::kMaxKeySize + 1, 'k'), "x"),
                          Errc::key_too_large, "put 32769-byte key");
      case 2: {
        auto r = bk.create_bucket("");
        return expect_err(r ? vd::Error() : r.error(), Errc::bucket_name_required,
                          "create empty name");
      }
      case 3:
        if (b.has("no-such-bucket")) return {};
        return expect_err(bk.delete_bucket("no-such-bucket"), Errc::bucket_not_found,
                          "delete missing");
      default: {
        // A cursor walk over the bucket agrees with the model (inside the writer).
        vd::kv::Cursor c = bk.cursor();
        auto pit = b.pairs.begin();
        auto bit = b.buckets.begin();
        for (vd::kv::Item it = c.first(); it; it = c.next()) {
          bool want_bucket;
          std::string want;
          if (pit != b.pairs.end() && (bit == b.buckets.end() || pit->first < bit->first)) {
            want = pit->first;
            want_bucket = false;
            if (it.value != pit->second) return "writer cursor value differs at " + show_key(want);
            ++pit;
          } else if (bit != b.buckets.end()) {
            want = bit->first;
            want_bucket = true;
            ++bit;
          } else {
            return "writer cursor has an extra key " + show_key(it.key);
          }
          if (it.key != want || it.is_bucket != want_bucket) {
            return "writer cursor at " + show_key(it.key) + ", want " + show_key(want);
          }
        }
        if (c.error()) return "writer cursor: " + c.error().text();
        if (pit != b.pairs.end() || bit != b.buckets.end()) return "writer cursor ended early";
        return {};
      }
    }
  }

  std::string get(vd::kv::Tx* tx, vd::kv::Bucket& bk, MBucket& b, Gen& g) {
    std::string key = slot_key(g.range(0, w_.key_space - 1), w_.big);
    if (!tx) return {};
    auto r = bk.get(key);
    if (!r) return "get: " + r.error().text();
    auto it = b.pairs.find(key);
    if (it == b.pairs.end()) {
      if (r->has_value()) return "get " + show_key(key) + " found a value for a missing key";
      return {};
    }
    if (!r->has_value() || **r != it->second) return "get " + show_key(key) + " differs";
    // seek lands on the key itself.
    vd::kv::Cursor c = bk.cursor();
    vd::kv::Item item = c.seek(key);
    if (!item || item.key != key) return "seek " + show_key(key) + " missed";
    return {};
  }

  Workload w_;
};

}  // namespace kvt
