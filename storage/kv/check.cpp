// The consistency check: walks every tree of a transaction's snapshot page by page, and compares
// the pages reached with the freelist. Also gives the reachable set for the freelist rebuild.
#include <algorithm>
#include <cstdio>

#include "storage/kv/internal.hpp"

namespace vd::kv {

using namespace detail;

namespace detail {

namespace {

// Renders at most the first 64 bytes, two lowercase hex digits per byte, and adds "..." when the
// input was longer. Example: bytes 0x01 0xff give "01ff".
std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  size_t n = std::min<size_t>(s.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (n < s.size()) out += "...";
  return out;
}

// `seen` has one flag per page id below the snapshot's high water. `file_pages` is the number of
// pages that both the file and the mapping cover.
struct Checker {
  TxImpl* tx;
  std::vector<std::string>* problems;
  std::vector<uint8_t> seen;
  pgid_t file_pages;

  void problem(std::string text) {
    // Keeps at most 10000 problems; later ones are dropped.
    if (problems->size() < 10000) problems->push_back(std::move(text));
  }

  // Marks the pages of [id, id + overflow]; false when out of bounds or already reached.
  bool mark(pgid_t id, uint64_t overflow, const char* what) {
    pgid_t hw = tx->meta.high_water;
    // Comparing overflow with hw - id avoids computing id + overflow, which could wrap. Example:
    // id 5, overflow 2 and high water 8 pass (2 < 3), and pages 5, 6 and 7 are marked.
    if (id >= hw || overflow >= hw - id) {
      problem("page " + std::to_string(id) + ": " + what + " out of bounds (high water " +
              std::to_string(hw) + ")");
      return false;
    }
    if (id + overflow >= file_pages) {
      problem("page " + std::to_string(id) + ": " + what + " beyond the end of the file");
      return false;
    }
    // Every page of the run is checked before any is marked, so a rejected run leaves `seen`
    // unchanged.
    for (uint64_t i = 0; i <= overflow; ++i) {
      if (seen[id + i]) {
        problem("page " + std::to_string(id + i) + ": multiple references");
        return false;
      }
    }
    for (uint64_t i = 0; i <= overflow; ++i) seen[id + i] = 1;
    return true;
  }

  // Checks the elements of a page image; calls `on_leaf` for each leaf element and `on_child` for
  // each branch element. Keys must ascend strictly, also across pages (`last`).
  template <class Leaf, class Child>
  void elements(const unsigned char* p, uint64_t span, const std::string& where, std::string* last,
                bool* have_last, Leaf on_leaf, Child on_child) {
    // Leaf elements keep flags at offset 0, then key offset, key size and value size at 4, 8 and
    // 12. Branch elements keep key offset and key size at 0 and 4, and the child page id at 8. All
    // offsets count from the element's own start.
    bool leaf = page_flags(p) == kLeafPage;
    uint32_t count = page_count(p);
    if (kPageHeaderSize + uint64_t{kElemSize} * count > span) {
      problem(where + ": " + std::to_string(count) + " elements do not fit");
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* e = p + kPageHeaderSize + kElemSize * i;
      uint64_t start = kPageHeaderSize + uint64_t{kElemSize} * i;
      uint64_t pos = leaf ? ld32(e + 4) : ld32(e);
      uint64_t ksize = leaf ? ld32(e + 8) : ld32(e + 4);
      uint64_t vsize = leaf ? ld32(e + 12) : 0;
      // The sums are 64-bit, so large offsets cannot wrap. The first element out of bounds ends
      // the scan of this page.
      if (start + pos + ksize + vsize > span) {
        problem(where + ": element " + std::to_string(i) + " out of bounds");
        return;
      }
      if (ksize == 0) problem(where + ": element " + std::to_string(i) + " has an empty key");
      std::string_view key(reinterpret_cast<const char*>(e + pos), ksize);
      if (leaf) {
        // Only leaf keys are ordered here. `last` is carried across all leaves of one tree, so
        // keys must ascend over the whole in-order walk.
        if (*have_last && key.compare(*last) <= 0) {
          problem(where + ": key " + hex(key) + " not above the previous key " + hex(*last));
        }
        last->assign(key);
        *have_last = true;
        std::string_view value(reinterpret_cast<const char*>(e + pos + ksize), vsize);
        on_leaf(key, value, ld32(e));
      } else {
        on_child(i, key, ld64(e + 8));
      }
    }
  }

  // Each tree starts its own key order, so keys of different buckets are never compared.
  void tree(pgid_t root, const std::string& path, int nesting) {
    std::string last;
    bool have_last = false;
    page(root, path, std::string_view(), false, 0, nesting, &last, &have_last);
  }

  void page(pgid_t id, const std::string& path, std::string_view branch_key, bool has_key,
            int depth, int nesting, std::string* last, bool* have_last) {
    std::string where = "page " + std::to_string(id) + " (bucket " + path + ")";
    if (depth > kMaxDepth) {
      problem(where + ": tree deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    // Pages 0 and 1 are meta pages and may never appear inside a tree.
    if (id < 2) {
      problem(where + ": reference to meta page");
      return;
    }
    if (id >= tx->meta.high_water || id >= file_pages) {
      problem(where + ": out of bounds (high water " + std::to_string(tx->meta.high_water) + ")");
      return;
    }
    const unsigned char* p = tx->page(id);
    uint16_t flags = page_flags(p);
    // Marking happens before the type check, so a page reached twice is reported once and not
    // walked again.
    if (!mark(id, page_overflow(p), "page")) return;
    if (page_id(p) != id) problem(where + ": page id field is " + std::to_string(page_id(p)));
    if (flags != kBranchPage && flags != kLeafPage) {
      problem(where + ": invalid type: " + page_kind(flags));
      return;
    }
    // Example: overflow 1 with shift 12 gives a span of 8192 bytes.
    uint64_t span = (uint64_t{page_overflow(p)} + 1) << tx->shift;
    if (flags == kBranchPage && page_count(p) == 0) problem(where + ": empty branch page");
    // For a child reached through a branch, the branch element's key must equal the child's first
    // key. That first key is read only when the first element fits in the span.
    if (has_key) {
      bool first_ok = false;
      std::string first;
      if (page_count(p) > 0 && kPageHeaderSize + kElemSize <= span) {
        const unsigned char* e = p + kPageHeaderSize;
        uint64_t pos = flags == kLeafPage ? ld32(e + 4) : ld32(e);
        uint64_t ksize = flags == kLeafPage ? ld32(e + 8) : ld32(e + 4);
        if (kPageHeaderSize + pos + ksize <= span) {
          first.assign(reinterpret_cast<const char*>(e + pos), ksize);
          first_ok = true;
        }
      }
      if (!first_ok || first != branch_key) {
        problem(where + ": branch key " + hex(branch_key) + " differs from the child's first key " +
                (first_ok ? hex(first) : std::string("(none)")));
      }
    }
    std::string prev_child_key;
    bool have_child_key = false;
    elements(
        p, span, where, last, have_last,
        [&](std::string_view key, std::string_view value, uint32_t eflags) {
          if (eflags & kBucketFlag) {
            bucket(key, value, path, nesting, where);
          } else if (path.empty()) {
            problem(where + ": plain pair " + hex(key) + " at the top level");
          }
        },
        [&](uint32_t i, std::string_view key, pgid_t child) {
          if (have_child_key && key.compare(prev_child_key) <= 0) {
            problem(where + ": branch key " + hex(key) + " not above the previous one");
          }
          prev_child_key.assign(key);
          have_child_key = true;
          (void)i;
          // Children are visited depth first in element order and share `last`, so all leaves of
          // the tree are checked as one ascending sequence.
          page(child, path, key, true, depth + 1, nesting, last, have_last);
        });
  }

  void bucket(std::string_view name, std::string_view value, const std::string& parent_path,
              int nesting, const std::string& where) {
    // The path joins hex names with dots, so each problem names the bucket it was found in.
    std::string path = parent_path.empty() ? hex(name) : parent_path + "." + hex(name);
    // Nesting is capped at 256 to bound the recursion.
    if (nesting > 256) {
      problem("bucket " + path + ": nested too deeply");
      return;
    }
    if (value.size() < kBucketHeaderSize) {
      problem(where + ": bucket " + path + ": value shorter than a bucket header");
      return;
    }
    const unsigned char* v = reinterpret_cast<const unsigned char*>(value.data());
    pgid_t root = ld64(v);
    // A non-zero root sends the walk into that page tree, one nesting level deeper.
    if (root != 0) {
      tree(root, path, nesting + 1);
      return;
    }
    // Inline: one leaf page image without nested buckets.
    std::string iw = "inline bucket " + path;
    if (value.size() < kBucketHeaderSize + kPageHeaderSize) {
      problem(iw + ": value too short for a page image");
      return;
    }
    const unsigned char* p = v + kBucketHeaderSize;
    uint64_t span = value.size() - kBucketHeaderSize;
    if (page_flags(p) != kLeafPage) {
      problem(iw + ": page type is " + page_kind(page_flags(p)));
      return;
    }
    if (page_id(p) != 0) problem(iw + ": page id " + std::to_string(page_id(p)) + ", not 0");
    if (page_overflow(p) != 0) problem(iw + ": overflow " + std::to_string(page_overflow(p)));
    std::string last;
    bool have_last = false;
    elements(
        p, span, iw, &last, &have_last,
        [&](std::string_view key, std::string_view nested, uint32_t eflags) {
          // Nested buckets inside an inline bucket are reported but still walked, so any pages
          // they reach are marked rather than reported as unreachable.
          if (eflags & kBucketFlag) {
            problem(iw + ": holds nested bucket " + hex(key));
            bucket(key, nested, path, nesting + 1, iw);
          }
        },
        [](uint32_t, std::string_view, pgid_t) {});
  }
};

}  // namespace

std::vector<uint8_t> reachable_pages(TxImpl* tx, std::vector<std::string>* problems) {
  Checker c{tx, problems, {}, 0};
  // Only pages inside both the file and the mapping count; shifting by `shift` turns bytes into
  // pages.
  c.file_pages = std::min<uint64_t>(tx->file_size, tx->map->size) >> tx->shift;
  // Unlike check, this does not mark the meta pages or the freelist page, so the result holds only
  // what the trees reach.
  c.seen.assign(tx->meta.high_water, 0);
  c.tree(tx->meta.root, "", 0);
  return std::move(c.seen);
}

}  // namespace detail

std::vector<std::string> check(Tx& tx) {
  TxImpl* t = tx.impl_.get();
  // A missing or closed transaction gives this single problem, and nothing is walked.
  if (!t || t->closed) return {"tx closed"};
  std::vector<std::string> problems;
  Checker c{t, &problems, {}, 0};
  const Meta& m = t->meta;
  c.file_pages = std::min<uint64_t>(t->file_size, t->map->size) >> t->shift;
  // A high water beyond the file is reported, and the walk goes on; mark and page report each page
  // that lies outside the file.
  if (m.high_water > c.file_pages) {
    problems.push_back("high water " + std::to_string(m.high_water) + " beyond the file's " +
                       std::to_string(c.file_pages) + " pages");
  }
  c.seen.assign(m.high_water, 0);
  // The meta pages count as reached, so they are never reported as unreachable unfreed.
  for (pgid_t id = 0; id < 2 && id < m.high_water; ++id) c.seen[id] = 1;

  // The freelist of the snapshot (as written by its commit).
  std::vector<uint8_t> free(m.high_water, 0);
  bool have_freelist = m.freelist != kNoFreelist;
  if (have_freelist) {
    pgid_t id = m.freelist;
    if (id < 2 || id >= m.high_water || id >= c.file_pages) {
      problems.push_back("freelist page " + std::to_string(id) + ": out of bounds");
      have_freelist = false;
    } else {
      const unsigned char* p = t->page(id);
      if (page_flags(p) != kFreelistPage) {
        problems.push_back("invalid freelist page: " + std::to_string(id) + ", page type is " +
                           page_kind(page_flags(p)));
        have_freelist = false;
      } else if (c.mark(id, page_overflow(p), "freelist")) {
        if (page_id(p) != id) {
          problems.push_back("page " + std::to_string(id) + ": page id field is " +
                             std::to_string(page_id(p)));
        }
        uint64_t span = (uint64_t{page_overflow(p)} + 1) << t->shift;
        const unsigned char* data = p + kPageHeaderSize;
        uint64_t count = page_count(p);
        // A count of 0xFFFF means the real count is a 64-bit value at the start of the data, with
        // the ids after it.
        if (count == 0xFFFF) {
          count = ld64(data);
          data += 8;
        }
        // The first comparison keeps count * 8 from overflowing before the second one computes it.
        if (count > span / 8 || static_cast<uint64_t>(data - p) + count * 8 > span) {
          problems.push_back("freelist page " + std::to_string(id) + ": count " +
                             std::to_string(count) + " does not fit");
          have_freelist = false;
        } else {
          pgid_t prev = 0;
          for (uint64_t i = 0; i < count; ++i) {
            pgid_t f = ld64(data + 8 * i);
            // Ids must ascend strictly. Out-of-range ids are reported and skipped; the rest are
            // recorded as free.
            if (i > 0 && f <= prev) {
              problems.push_back("freelist: id " + std::to_string(f) + " not above " +
                                 std::to_string(prev));
            }
            prev = f;
            if (f < 2 || f >= m.high_water) {
              problems.push_back("freelist: page " + std::to_string(f) + " out of bounds");
              continue;
            }
            free[f] = 1;
          }
        }
      } else {
        have_freelist = false;
      }
    }
  }

  c.tree(m.root, "", 0);

  // Each page from 2 up must be reached or free, not both. Pages that are neither are reported
  // only when the freelist was read successfully; without one, no page is judged unreachable.
  for (pgid_t id = 2; id < m.high_water; ++id) {
    if (c.seen[id] && free[id]) {
      problems.push_back("page " + std::to_string(id) + ": reachable freed");
    } else if (have_freelist && !c.seen[id] && !free[id]) {
      problems.push_back("page " + std::to_string(id) + ": unreachable unfreed");
    }
  }
  return problems;
}

}  // namespace vd::kv
