// Cursors: the path from a bucket's root to a leaf position, over pages in the mapping and the
// writer's in-memory nodes alike. Lookups (get, bucket) use the same path search.
#include "storage/kv/internal.hpp"

namespace vd::kv {

using detail::ElemRef;
using detail::kElemSize;
using detail::kPageHeaderSize;
using detail::ld32;
using detail::ld64;

namespace {

// The key of element i, checked against the bounds of its page image; an empty view (and `bad`
// set) for a damaged element.
inline std::string_view key_at(const ElemRef& r, uint32_t i, bool& bad) {
  // In-memory nodes of the writer hold their keys directly, so only page elements need the bounds
  // check below.
  if (r.node) return r.node->inodes[i].key_view();
  // Elements are fixed-size records placed right after the page header. Their key and value
  // offsets are relative to the element's own start.
  const unsigned char* e = r.page + kPageHeaderSize + kElemSize * i;
  uint64_t pos, ksize, vsize = 0;
  // A leaf element holds flags, pos, ksize and vsize at offsets 0, 4, 8 and 12. A branch element
  // holds pos and ksize at 0 and 4.
  if (r.leaf) {
    pos = ld32(e + 4);
    ksize = ld32(e + 8);
    vsize = ld32(e + 12);
  } else {
    pos = ld32(e);
    ksize = ld32(e + 4);
  }
  // The sum is taken in 64 bits so large 32-bit fields cannot wrap. For example, element 2 with
  // pos 40, ksize 5 and vsize 3 needs a span of at least kPageHeaderSize + 2*kElemSize + 48. An
  // empty key is refused because an empty key marks the end of iteration.
  if (ksize == 0 || kPageHeaderSize + uint64_t{kElemSize} * i + pos + ksize + vsize > r.span) {
    // `bad` is only ever set here, never cleared, so a caller can read several elements and check
    // the flag once at the end.
    bad = true;
    return {};
  }
  return {reinterpret_cast<const char*>(e + pos), ksize};
}

// Leaf value and flags of element i (bounds as key_at).
inline std::string_view value_at(const ElemRef& r, uint32_t i, uint32_t* flags, bool& bad) {
  if (r.node) {
    const detail::Inode& in = r.node->inodes[i];
    *flags = in.flags;
    return in.value_view();
  }
  const unsigned char* e = r.page + kPageHeaderSize + kElemSize * i;
  *flags = ld32(e);
  uint64_t pos = ld32(e + 4), ksize = ld32(e + 8), vsize = ld32(e + 12);
  // This is the same bound as key_at, but a zero key size is not refused here.
  if (kPageHeaderSize + uint64_t{kElemSize} * i + pos + ksize + vsize > r.span) {
    bad = true;
    return {};
  }
  // The value bytes follow the key bytes directly.
  return {reinterpret_cast<const char*>(e + pos + ksize), vsize};
}

Error corrupted(std::string text) {
  return Error(make_error_code(Errc::corrupted), std::move(text));
}

}  // namespace

// Resets the path to the bucket's root. The root comes from one of three places: the writer's
// in-memory root node, an inline bucket's page image when root is 0, or a page looked up through
// the transaction.
bool Cursor::start() {
  depth_ = 0;
  bad_ = false;
  err_ = Error();
  if (!bucket_) {
    err_ = kv_error(Errc::bucket_not_found);
    return false;
  }
  if (Error e = bucket_->check_read()) {
    err_ = std::move(e);
    return false;
  }
  ElemRef& r = stack_[0];
  r.index = 0;
  if (detail::Node* n = bucket_->root_node) {
    r.node = n;
    r.page = nullptr;
    r.leaf = n->leaf;
    r.count = static_cast<uint32_t>(n->inodes.size());
    // A span of 0 is harmless here, because node-backed levels never reach the span checks in
    // key_at and value_at.
    r.span = 0;
  } else if (bucket_->root == 0) {
    r.node = nullptr;
    r.page = bucket_->inline_page;
    // An inline bucket's page image is always treated as a single leaf.
    r.leaf = true;
    r.count = detail::page_count(r.page);
    r.span = bucket_->inline_span;
  } else {
    uint32_t span = 0;
    const unsigned char* p = bucket_->tx->tree_page(bucket_->root, &span);
    if (!p) {
      err_ = corrupted("page " + std::to_string(bucket_->root) + ": invalid root page");
      return false;
    }
    r.node = nullptr;
    r.page = p;
    r.leaf = detail::page_flags(p) == detail::kLeafPage;
    r.count = detail::page_count(p);
    r.span = span;
  }
  // depth_ becomes 1 only once the root level is fully written. On any failure depth_ stays 0, and
  // current, next and prev then return an empty Item.
  depth_ = 1;
  return true;
}

bool Cursor::push_child(uint32_t index) {
  const ElemRef& top = stack_[depth_ - 1];
  // This check runs before stack_[depth_] is written, which keeps the path inside the fixed
  // kMaxDepth array. A deeper tree is reported as corruption.
  if (depth_ >= detail::kMaxDepth) {
    err_ = corrupted("tree deeper than " + std::to_string(detail::kMaxDepth) + " levels");
    depth_ = 0;
    return false;
  }
  ElemRef& r = stack_[depth_];
  r.index = 0;
  detail::pgid_t pgid;
  if (top.node) {
    const detail::Inode& in = top.node->inodes[index];
    // A child of a writer's node may already be loaded in memory. Otherwise only its page id is
    // known, and it is read from the page like any other child.
    if (in.child) {
      r.node = in.child;
      r.page = nullptr;
      r.leaf = in.child->leaf;
      r.count = static_cast<uint32_t>(in.child->inodes.size());
      r.span = 0;
      ++depth_;
      return true;
    }
    pgid = in.pgid;
  } else {
    // A branch element stores its child's page id at offset 8.
    pgid = ld64(top.page + kPageHeaderSize + kElemSize * index + 8);
  }
  uint32_t span = 0;
  const unsigned char* p = bucket_->tx->tree_page(pgid, &span);
  if (!p) {
    err_ = corrupted("page " + std::to_string(pgid) + ": invalid child page");
    // depth_ 0 makes the cursor unusable until the next start.
    depth_ = 0;
    return false;
  }
  r.node = nullptr;
  r.page = p;
  r.leaf = detail::page_flags(p) == detail::kLeafPage;
  r.count = detail::page_count(p);
  r.span = span;
  ++depth_;
  return true;
}

// Follows the index already set at each branch level, and each pushed child starts at index 0. The
// result is the leftmost leaf below the current position. An empty branch is corruption, while an
// empty leaf, as in an empty bucket, is returned as it is.
bool Cursor::descend_first() {
  while (true) {
    ElemRef& top = stack_[depth_ - 1];
    if (top.leaf) return true;
    if (top.count == 0) {
      err_ = corrupted("empty branch page");
      depth_ = 0;
      return false;
    }
    if (!push_child(top.index)) return false;
  }
}

// The caller sets the index of the top level. Every child pushed here is then set to its last
// element, or to 0 when it is empty.
bool Cursor::descend_last() {
  while (true) {
    ElemRef& top = stack_[depth_ - 1];
    if (top.leaf) return true;
    if (top.count == 0) {
      err_ = corrupted("empty branch page");
      depth_ = 0;
      return false;
    }
    if (!push_child(top.index)) return false;
    ElemRef& child = stack_[depth_ - 1];
    child.index = child.count ? child.count - 1 : 0;
  }
}

namespace {

// Position in an in-memory node: the first element not smaller than `key` (leaf), or the last
// element not greater than it (branch, at least 0).
uint32_t search_node(const detail::Node* n, std::string_view key, uint64_t prefix) {
  const detail::Inode* in = n->inodes.data();
  uint32_t lo = 0, hi = static_cast<uint32_t>(n->inodes.size());
  if (n->leaf) {
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      const detail::Inode& x = in[mid];
      // The cached 64-bit prefixes decide the order when they differ. The full keys are compared
      // only when the prefixes tie.
      bool less = x.prefix != prefix ? x.prefix < prefix : detail::compare(x.key_view(), key) < 0;
      if (less) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // In a leaf, lo equals the node's size when every key is smaller than `key`. The caller treats
    // that as past this leaf.
    return lo;
  }
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const detail::Inode& x = in[mid];
    bool not_greater =
        x.prefix != prefix ? x.prefix < prefix : detail::compare(x.key_view(), key) <= 0;
    if (not_greater) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // For example, with branch keys [b, d, f], searching for e stops with lo at 2 and returns 1 (d).
  // Searching for a leaves lo at 0 and returns 0, because keys below the first branch key still go
  // to the first child.
  return lo ? lo - 1 : 0;
}

}  // namespace

// Runs a binary search at each level and descends until it reaches a leaf, leaving top.index at
// the first element not smaller than `key`.
bool Cursor::seek_path(std::string_view key) {
  if (!start()) return false;
  const uint64_t prefix = detail::key_prefix(key.data(), key.size());
  while (true) {
    ElemRef& top = stack_[depth_ - 1];
    if (top.node) {
      if (!top.leaf && top.count == 0) {
        err_ = corrupted("empty branch node");
        depth_ = 0;
        return false;
      }
      top.index = search_node(top.node, key, prefix);
      if (top.leaf) break;
      if (!push_child(top.index)) return false;
      continue;
    }
    uint32_t lo = 0, hi = top.count;
    if (top.leaf) {
      // First element whose key is not smaller than `key`.
      while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        // A damaged element compares as an empty key and the search carries on. bad_ is checked
        // only after the whole descent, so damage anywhere on the path fails the seek.
        if (detail::compare(key_at(top, mid, bad_), key) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // This can equal count when every key on the leaf is smaller. seek then moves on to the next
      // leaf.
      top.index = lo;
      break;
    }
    if (top.count == 0) {
      err_ = corrupted("empty branch page");
      depth_ = 0;
      return false;
    }
    // Last element whose key is not greater than `key`, or the first.
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (detail::compare(key_at(top, mid, bad_), key) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    top.index = lo ? lo - 1 : 0;
    if (!push_child(top.index)) return false;
  }
  if (bad_) {
    err_ = corrupted("damaged element");
    depth_ = 0;
    return false;
  }
  return true;
}

Item Cursor::current() {
  if (depth_ == 0) return {};
  const ElemRef& top = stack_[depth_ - 1];
  // An index at or beyond count is the parked past-the-end position.
  if (top.index >= top.count) return {};
  Item item;
  item.key = key_at(top, top.index, bad_);
  uint32_t flags = 0;
  std::string_view value = value_at(top, top.index, &flags, bad_);
  // Nested buckets are reported without their stored value.
  if (flags & detail::kBucketFlag) {
    item.is_bucket = true;
  } else {
    item.value = value;
  }
  return finish(item);
}

// Turns the sticky bad_ flag into an error and disables the cursor.
Item Cursor::finish(Item item) {
  if (bad_) {
    err_ = corrupted("damaged element");
    depth_ = 0;
    return {};
  }
  return item;
}

// Climbs from the leaf to the deepest level that can still advance, moves it forward, then
// descends to the leftmost leaf below it. For example, with a leaf at its last element and a
// parent at child 0 of 3, the parent moves to child 1 and that child's first leaf element is
// returned.
Item Cursor::step_next() {
  while (true) {
    int i = depth_ - 1;
    for (; i >= 0; --i) {
      ElemRef& r = stack_[i];
      if (r.count > 0 && r.index + 1 < r.count) {
        ++r.index;
        break;
      }
    }
    if (i < 0) {
      // Past the end: park on the last leaf, beyond its last element.
      if (depth_ > 0) {
        ElemRef& top = stack_[depth_ - 1];
        // The last leaf is parked at index count, so a following prev steps back onto the last
        // element.
        top.index = top.count;
      }
      return {};
    }
    depth_ = i + 1;
    if (!descend_first()) return {};
    // An empty leaf is skipped by looping again. Its index cannot advance, so the climb continues
    // upward.
    if (stack_[depth_ - 1].count == 0) continue;
    return current();
  }
}

Item Cursor::step_prev() {
  while (true) {
    int i = depth_ - 1;
    for (; i >= 0; --i) {
      ElemRef& r = stack_[i];
      if (r.index > 0) {
        // Pulls the index back within count, so stepping back from a parked position lands on the
        // last element.
        if (r.index > r.count) r.index = r.count;
        --r.index;
        break;
      }
    }
    if (i < 0) {
      // Unlike step_next, which parks, running off the front leaves the cursor unusable.
      depth_ = 0;
      return {};
    }
    depth_ = i + 1;
    if (!descend_last()) return {};
    if (stack_[depth_ - 1].count == 0) continue;
    return current();
  }
}

Item Cursor::first() {
  if (!start()) return {};
  if (!descend_first()) return {};
  // The first leaf may be empty, so the search continues with the next leaf that holds elements.
  if (stack_[depth_ - 1].count == 0) return step_next();
  return current();
}

Item Cursor::last() {
  if (!start()) return {};
  ElemRef& root = stack_[0];
  // descend_last only sets the index of the levels it pushes, so the root's index is set here.
  root.index = root.count ? root.count - 1 : 0;
  if (!descend_last()) return {};
  if (stack_[depth_ - 1].count == 0) return step_prev();
  return current();
}

Item Cursor::next() {
  if (depth_ == 0) return {};
  // Every move first checks that the transaction can still be read.
  if (Error e = bucket_->check_read()) {
    err_ = std::move(e);
    depth_ = 0;
    return {};
  }
  return step_next();
}

Item Cursor::prev() {
  if (depth_ == 0) return {};
  if (Error e = bucket_->check_read()) {
    err_ = std::move(e);
    depth_ = 0;
    return {};
  }
  return step_prev();
}

Item Cursor::seek(std::string_view key) {
  if (!seek_path(key)) return {};
  const ElemRef& top = stack_[depth_ - 1];
  // When every key on this leaf is smaller, step_next climbs past the leaf and returns the first
  // element of the next leaf.
  if (top.index >= top.count) return step_next();
  return current();
}

}  // namespace vd::kv
