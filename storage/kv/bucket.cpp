// Buckets: lookups, puts and deletes, nested buckets (inline or in their own pages), sequences,
// and the spill of a bucket's changes at commit.
#include <cstring>

#include "storage/kv/internal.hpp"

namespace vd::kv {

using namespace detail;

namespace {

Error corrupted(std::string text) {
  return Error(make_error_code(Errc::corrupted), std::move(text));
}

// Empty keys are refused. A key of exactly kMaxKeySize bytes is still accepted; only longer ones
// fail with key_too_large.
Error check_key(std::string_view key) {
  if (key.empty()) return kv_error(Errc::key_required);
  if (key.size() > kMaxKeySize) return kv_error(Errc::key_too_large);
  return {};
}

}  // namespace

namespace detail {

// Copies the cursor's current item into `item` and reports whether it holds `key` itself rather
// than a neighbour the seek stopped at. An item with an empty key never matches, even when `key`
// is empty.
bool BucketImpl::exact(Cursor& c, std::string_view key, Item* item) {
  *item = c.current();
  return item->key == key && !item->key.empty();
}

// A closed transaction is reported before a deleted bucket. A handle to a bucket removed by
// delete_child therefore gives bucket_not_found only while its transaction is still open.
Error BucketImpl::check_read() const {
  if (tx->closed) return kv_error(Errc::tx_closed);
  if (deleted) return kv_error(Errc::bucket_not_found);
  return {};
}

// The read checks run first, so a closed read-only transaction reports tx_closed rather than
// tx_not_writable.
Error BucketImpl::check_write() const {
  if (Error e = check_read()) return e;
  if (!tx->writable) return kv_error(Errc::tx_not_writable);
  return {};
}

// Builds the in-memory root node once and caches it in root_node. A bucket with root 0 is read
// from its inline page image with page id 0; any other bucket is read from its root page. The
// cache is set only when reading succeeds, and a non-null root_node is what spill treats as a
// changed bucket.
Result<Node*> BucketImpl::materialize_root() {
  if (root_node) return root_node;
  Result<Node*> n;
  if (root == 0) {
    n = tx->read_node(this, nullptr, inline_page, inline_span, 0);
  } else {
    uint32_t span = 0;
    const unsigned char* p = tx->tree_page(root, &span);
    if (!p) return fail(corrupted("page " + std::to_string(root) + ": invalid root page"));
    n = tx->read_node(this, nullptr, p, span, root);
  }
  if (n) root_node = *n;
  return n;
}

// Returns the node at the cursor's deepest level, turning each level that still points at a mapped
// page into a node. Level 0 is the bucket root, and level i is the child at the index stored on
// level i-1. Edits must go through these nodes, never through the mapped pages.
Result<Node*> BucketImpl::cursor_node(Cursor& c) {
  Node* n = c.stack_[0].node;
  if (!n) {
    auto r = materialize_root();
    if (!r) return r;
    n = *r;
    c.stack_[0].node = n;
  }
  for (int i = 1; i < c.depth_; ++i) {
    ElemRef& ref = c.stack_[i];
    if (!ref.node) {
      auto r = tx->child_at(n, c.stack_[i - 1].index);
      if (!r) return r;
      ref.node = *r;
    }
    n = ref.node;
  }
  return n;
}

// The inode keeps only pointers into `key` and `value`, so their bytes must stay valid; put and
// create_child pass arena copies. If the cursor's slot already holds `key`, the stored key is kept
// and only the value is replaced. Otherwise the pair is inserted at the slot the seek found, and
// the node may then be split.
Error BucketImpl::put_at(Cursor& c, std::string_view key, std::string_view value,
                         uint32_t flags) {
  auto r = cursor_node(c);
  if (!r) return r.error();
  Node* n = *r;
  size_t index = c.stack_[c.depth_ - 1].index;
  Inode in;
  in.flags = flags;
  in.value = value.data();
  in.vsize = static_cast<uint32_t>(value.size());
  if (index < n->inodes.size() && n->inodes[index].key_view() == key) {
    in.set_key(n->inodes[index]);
    n->replace(index, in);
  } else {
    in.set_key(key.data(), static_cast<uint32_t>(key.size()));
    n->insert(index, in);
  }
  tx->split(n, index);
  return {};
}

// A missing key and a key naming a nested bucket both give an empty optional with no error. Only a
// failed seek or read gives an error.
Result<std::optional<std::string_view>> BucketImpl::get(std::string_view key) {
  if (Error e = check_read()) return fail(std::move(e));
  Cursor c(this);
  if (!c.seek_path(key)) return fail(c.err_);
  Item item;
  if (!exact(c, key, &item)) {
    if (c.err_) return fail(c.err_);
    return std::optional<std::string_view>();
  }
  if (item.is_bucket) return std::optional<std::string_view>();
  return std::optional<std::string_view>(item.value);
}

Error BucketImpl::put(std::string_view key, std::string_view value) {
  if (Error e = check_write()) return e;
  if (Error e = check_key(key)) return e;
  // Values of 2147483647 bytes or more are refused, so the largest accepted value is 2147483646
  // bytes and its size fits the 32-bit vsize field.
  if (value.size() >= size_t{2147483647}) return kv_error(Errc::value_too_large);
  // The top-level bucket holds only buckets. check reports a plain pair there as a problem.
  if (is_root) return kv_error(Errc::incompatible_value);
  Cursor c(this);
  if (!c.seek_path(key)) return c.err_;
  Item item;
  bool found = exact(c, key, &item);
  if (c.err_) return c.err_;
  // A put never overwrites a nested bucket.
  if (found && item.is_bucket) return kv_error(Errc::incompatible_value);
  // Key and value share one copy in the transaction's arena.
  std::string_view k = item.key;
  std::string_view v;
  if (found) {
    v = tx->arena.copy(value);
  } else {
    // Example: a new key "ab" with value "xyz" takes one 5-byte piece, with k at bytes 0-1 and v
    // at bytes 2-4.
    unsigned char* p = tx->arena.alloc(key.size() + value.size());
    std::memcpy(p, key.data(), key.size());
    // An empty value's data pointer may be null, and memcpy may not be given a null pointer even
    // with size 0.
    if (!value.empty()) std::memcpy(p + key.size(), value.data(), value.size());
    k = {reinterpret_cast<const char*>(p), key.size()};
    v = {reinterpret_cast<const char*>(p) + key.size(), value.size()};
  }
  return put_at(c, k, v, 0);
}

Error BucketImpl::del(std::string_view key) {
  if (Error e = check_write()) return e;
  Cursor c(this);
  if (!c.seek_path(key)) return c.err_;
  Item item;
  // Deleting a missing key returns whatever the cursor recorded, which is no error when nothing
  // failed, so the call succeeds without change.
  if (!exact(c, key, &item)) return c.err_;
  // Buckets are removed only through delete_child, and the top-level bucket holds no plain pairs
  // to delete.
  if (item.is_bucket || is_root) return kv_error(Errc::incompatible_value);
  auto r = cursor_node(c);
  if (!r) return r.error();
  (*r)->erase(c.stack_[c.depth_ - 1].index);
  tx->mark_unbalanced(*r);
  return {};
}

Error BucketImpl::set_sequence(uint64_t v) {
  if (Error e = check_write()) return e;
  if (!is_root) {
    // A changed header must be written back into the parent: materializing the root marks the
    // bucket as changed.
    auto r = materialize_root();
    if (!r) return r.error();
  }
  sequence = v;
  return {};
}

Result<BucketImpl*> BucketImpl::open_child(std::string_view name) {
  if (Error e = check_read()) return fail(std::move(e));
  if (name.empty()) return fail(kv_error(Errc::bucket_name_required));
  // In a writable transaction each nested bucket is opened once and shared through `children`.
  // Later opens then see the changes already made to it, and spill can find it. Read-only
  // transactions build a new BucketImpl on every call.
  if (tx->writable) {
    auto it = children.find(name);
    if (it != children.end()) return it->second;
  }
  Cursor c(this);
  if (!c.seek_path(name)) return fail(c.err_);
  Item item;
  if (!exact(c, name, &item)) {
    if (c.err_) return fail(c.err_);
    // No bucket of that name, or a plain pair under it, gives a null pointer without an error.
    return static_cast<BucketImpl*>(nullptr);
  }
  if (!item.is_bucket) return static_cast<BucketImpl*>(nullptr);
  // The raw value of the bucket element.
  const ElemRef& top = c.stack_[c.depth_ - 1];
  std::string_view value;
  if (top.node) {
    value = top.node->inodes[top.index].value_view();
  } else {
    // Reads the value straight from the mapped leaf element. Flags sit at offset 0, followed by
    // key offset, key size and value size at 4, 8 and 12. The key offset counts from the element
    // itself, and the value starts right after the key.
    const unsigned char* e = top.page + kPageHeaderSize + kElemSize * top.index;
    value = {reinterpret_cast<const char*>(e + ld32(e + 4) + ld32(e + 8)), ld32(e + 12)};
  }
  auto where = [&] { return "bucket value of \"" + std::string(name) + "\": "; };
  if (value.size() < kBucketHeaderSize) return fail(corrupted(where() + "too short"));
  const unsigned char* v = reinterpret_cast<const unsigned char*>(value.data());
  BucketImpl* b = tx->new_bucket();
  // The bucket header holds the root page id at byte 0 and the sequence at byte 8. Root 0 marks an
  // inline bucket, whose leaf page image follows the header.
  b->root = ld64(v);
  b->sequence = ld64(v + 8);
  if (b->root == 0) {
    if (value.size() < kBucketHeaderSize + kPageHeaderSize) {
      return fail(corrupted(where() + "inline page too short"));
    }
    b->inline_page = v + kBucketHeaderSize;
    b->inline_span = static_cast<uint32_t>(value.size() - kBucketHeaderSize);
    // The element table is checked in 64-bit arithmetic, so a huge count cannot wrap around and
    // pass.
    if (page_flags(b->inline_page) != kLeafPage ||
        kPageHeaderSize + uint64_t{kElemSize} * page_count(b->inline_page) > b->inline_span) {
      return fail(corrupted(where() + "invalid inline page"));
    }
  } else {
    uint32_t span = 0;
    // A non-inline bucket must point at a page that tree_page accepts.
    if (!tx->tree_page(b->root, &span)) {
      return fail(corrupted(where() + "invalid root page " + std::to_string(b->root)));
    }
  }
  if (tx->writable) children.emplace(std::string(name), b);
  return b;
}

Result<BucketImpl*> BucketImpl::create_child(std::string_view name, bool if_missing) {
  if (Error e = check_write()) return fail(std::move(e));
  if (name.empty()) return fail(kv_error(Errc::bucket_name_required));
  if (name.size() > kMaxKeySize) return fail(kv_error(Errc::key_too_large));
  if (if_missing) {
    // An error, or a bucket that already exists, is returned as it stands. Only a null result,
    // meaning no bucket yet, goes on to create one. A plain pair under the name still fails below
    // with incompatible_value.
    auto existing = open_child(name);
    if (!existing || *existing) return existing;
  }
  Cursor c(this);
  if (!c.seek_path(name)) return fail(c.err_);
  Item item;
  if (exact(c, name, &item)) {
    return fail(kv_error(item.is_bucket ? Errc::bucket_exists : Errc::incompatible_value));
  }
  if (c.err_) return fail(c.err_);
  // The value of an empty inline bucket: header (root 0, sequence 0), then an empty leaf page
  // header. The key follows it in the same arena piece.
  unsigned char* p = tx->arena.alloc(32 + name.size());
  std::memset(p, 0, 32);
  write_page_header(p + kBucketHeaderSize, 0, kLeafPage, 0, 0);
  std::memcpy(p + 32, name.data(), name.size());
  std::string_view value(reinterpret_cast<const char*>(p), 32);
  std::string_view key(reinterpret_cast<const char*>(p + 32), name.size());
  if (Error e = put_at(c, key, value, kBucketFlag)) return fail(std::move(e));
  // Reopening reads the element just written, checks it the same way as any open, and registers
  // the new bucket in `children`.
  return open_child(name);
}

Error BucketImpl::delete_child(std::string_view name, int depth) {
  if (Error e = check_write()) return e;
  if (name.empty()) return kv_error(Errc::bucket_name_required);
  // `depth` grows by one for each level of nested buckets, so the recursion below stops with an
  // error past kMaxNesting.
  if (depth > kMaxNesting) {
    return corrupted("buckets nested deeper than " + std::to_string(kMaxNesting));
  }
  auto opened = open_child(name);
  if (!opened) return opened.error();
  BucketImpl* child = *opened;
  if (!child) {
    // A plain pair under that name is not a bucket.
    Cursor c(this);
    if (!c.seek_path(name)) return c.err_;
    Item item;
    if (exact(c, name, &item)) return kv_error(Errc::incompatible_value);
    return c.err_ ? c.err_ : kv_error(Errc::bucket_not_found);
  }
  // Nested buckets first.
  std::vector<std::string> nested;
  Cursor walk(child);
  // Names are copied out before any deletion, because deleting changes the child's nodes that this
  // cursor walks.
  for (Item item = walk.first(); item; item = walk.next()) {
    if (item.is_bucket) nested.emplace_back(item.key);
  }
  if (walk.error()) return walk.error();
  for (const std::string& n : nested) {
    if (Error e = child->delete_child(n, depth + 1)) return e;
  }
  // Once all nested buckets are gone, the child's own pages go back to the transaction.
  if (Error e = child->free_pages()) return e;
  // Marking it deleted makes every handle still holding this BucketImpl fail check_read, and spill
  // skips it.
  child->deleted = true;
  child->children.clear();
  auto it = children.find(name);
  if (it != children.end()) children.erase(it);

  // The parent's element is sought again and erased from the in-memory node the cursor reaches.
  Cursor c(this);
  if (!c.seek_path(name)) return c.err_;
  auto r = cursor_node(c);
  if (!r) return r.error();
  (*r)->erase(c.stack_[c.depth_ - 1].index);
  tx->mark_unbalanced(*r);
  return {};
}

namespace {

// Frees an on-disk subtree bottom-up. For a branch page, the child id at offset 8 of each element
// is freed first, then the page itself. `depth` stops the recursion past kMaxDepth.
Error free_page_tree(TxImpl* tx, pgid_t id, int depth) {
  if (depth > kMaxDepth) return corrupted("tree deeper than " + std::to_string(kMaxDepth));
  uint32_t span = 0;
  const unsigned char* p = tx->tree_page(id, &span);
  if (!p) return corrupted("page " + std::to_string(id) + ": invalid page");
  if (page_flags(p) == kBranchPage) {
    uint32_t count = page_count(p);
    for (uint32_t i = 0; i < count; ++i) {
      pgid_t child = ld64(p + kPageHeaderSize + kElemSize * i + 8);
      if (Error e = free_page_tree(tx, child, depth + 1)) return e;
    }
  }
  return tx->free_page(id);
}

// Frees a subtree that may be partly in memory: materialized children are walked as nodes, the
// rest as pages. Each node is marked dead. Only nodes with a page id give a page back; id 0 means
// the node was never written.
Error free_node_tree(TxImpl* tx, Node* n, int depth) {
  if (depth > kMaxDepth) return corrupted("tree deeper than " + std::to_string(kMaxDepth));
  if (!n->leaf) {
    for (Inode& in : n->inodes) {
      Error e = in.child ? free_node_tree(tx, in.child, depth + 1)
                         : free_page_tree(tx, in.pgid, depth + 1);
      if (e) return e;
    }
  }
  n->dead = true;
  if (n->pgid) return tx->free_page(n->pgid);
  return {};
}

}  // namespace

Error BucketImpl::free_pages() {
  if (root_node) return free_node_tree(tx, root_node, 0);
  // An inline bucket that was never materialized owns no pages.
  if (root == 0) return {};
  return free_page_tree(tx, root, 0);
}

// A bucket can be stored inline only when its root is a materialized leaf of at most a quarter of
// tx->ps bytes and holds no nested buckets. Example: with ps 4096, size 1024 qualifies and 1025
// does not.
bool BucketImpl::inlineable() const {
  const Node* n = root_node;
  if (!n || !n->leaf) return false;
  if (n->size > tx->ps / 4) return false;
  for (const Inode& in : n->inodes) {
    if (in.flags & kBucketFlag) return false;
  }
  return true;
}

// Builds the value stored in the parent: the root id (0 when inline) and the sequence. For an
// inline bucket, the root node's image follows, so root_node must be set.
std::string_view BucketImpl::write_value(bool as_inline) {
  size_t size = kBucketHeaderSize + (as_inline ? root_node->size : 0);
  unsigned char* p = tx->arena.alloc(size);
  st64(p, as_inline ? 0 : root);
  st64(p + 8, sequence);
  if (as_inline) write_node(*root_node, p + kBucketHeaderSize, 0, 0);
  return {reinterpret_cast<const char*>(p), size};
}

// Children are written back before this bucket's own nodes, because putting their new values
// changes this bucket's tree.
Error BucketImpl::spill() {
  for (auto& [name, child] : children) {
    if (child->deleted) continue;
    std::string_view value;
    if (child->inlineable()) {
      // Its pages (a single leaf at most) are no longer needed.
      if (child->root_node->pgid) {
        if (Error e = tx->free_page(child->root_node->pgid)) return e;
        child->root_node->pgid = 0;
      }
      // Root 0 is what makes open_child read the page image from the value.
      child->root = 0;
      value = child->write_value(true);
    } else {
      if (Error e = child->spill()) return e;
      if (!child->root_node) continue;  // unchanged
      value = child->write_value(false);
    }
    // Each child is sought anew, because put_at for an earlier child may have split nodes.
    Cursor c(this);
    if (!c.seek_path(name)) return c.err_;
    Item item;
    if (!exact(c, name, &item) || !item.is_bucket) {
      return c.err_ ? c.err_ : corrupted("bucket \"" + name + "\" missing from its parent");
    }
    const ElemRef& top = c.stack_[c.depth_ - 1];
    std::string_view key = top.node ? top.node->inodes[top.index].key_view() : item.key;
    if (Error e = put_at(c, key, value, kBucketFlag)) return e;
  }
  if (!root_node) return {};
  if (Error e = tx->spill_node(root_node)) return e;
  // root takes the page id that spill_node gave the root node, which write_value then stores in
  // the parent.
  root = root_node->pgid;
  return {};
}

}  // namespace detail

// ---- public handle ------------------------------------------------------------------------------

namespace {

Error no_bucket() { return kv_error(Errc::bucket_not_found); }

}  // namespace

// A missing bucket gives a handle with a null impl rather than an error. Every call on that handle
// that checks impl_ then fails with bucket_not_found.
Result<Bucket> Bucket::bucket(std::string_view name) const {
  if (!impl_) return fail(no_bucket());
  auto r = impl_->open_child(name);
  if (!r) return fail(r.error());
  return Bucket(*r);
}

Result<Bucket> Bucket::create_bucket(std::string_view name) const {
  if (!impl_) return fail(no_bucket());
  auto r = impl_->create_child(name, false);
  if (!r) return fail(r.error());
  return Bucket(*r);
}

Result<Bucket> Bucket::create_bucket_if_not_exists(std::string_view name) const {
  if (!impl_) return fail(no_bucket());
  auto r = impl_->create_child(name, true);
  if (!r) return fail(r.error());
  return Bucket(*r);
}

Error Bucket::delete_bucket(std::string_view name) const {
  if (!impl_) return no_bucket();
  return impl_->delete_child(name);
}

Result<std::optional<std::string_view>> Bucket::get(std::string_view key) const {
  if (!impl_) return fail(no_bucket());
  return impl_->get(key);
}

Error Bucket::put(std::string_view key, std::string_view value) const {
  if (!impl_) return no_bucket();
  return impl_->put(key, value);
}

Error Bucket::del(std::string_view key) const {
  if (!impl_) return no_bucket();
  return impl_->del(key);
}

Cursor Bucket::cursor() const { return Cursor(impl_); }

Result<uint64_t> Bucket::sequence() const {
  if (!impl_) return fail(no_bucket());
  if (Error e = impl_->check_read()) return fail(std::move(e));
  return impl_->sequence;
}

Error Bucket::set_sequence(uint64_t value) const {
  if (!impl_) return no_bucket();
  return impl_->set_sequence(value);
}

Result<uint64_t> Bucket::next_sequence() const {
  if (!impl_) return fail(no_bucket());
  // Fails without changing the sequence in a read-only or closed transaction, because set_sequence
  // checks the transaction first.
  uint64_t next = impl_->sequence + 1;
  if (Error e = impl_->set_sequence(next)) return fail(std::move(e));
  return next;
}

bool Bucket::writable() const { return impl_ && impl_->tx->writable; }

// Returns 0 both for a null handle and for an inline bucket.
uint64_t Bucket::root_page() const { return impl_ ? impl_->root : 0; }

}  // namespace vd::kv
