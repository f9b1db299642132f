// The writer's in-memory nodes: reading them from pages, splitting, rebalancing and spilling
// them into new pages at commit.
#include <cstring>

#include "storage/kv/internal.hpp"

namespace vd::kv::detail {

namespace {

// Builds a corrupted-kind error whose message names the page id. Every structural check in this
// file reports through it.
Error corrupted(pgid_t id, const char* what) {
  return Error(make_error_code(Errc::corrupted), "page " + std::to_string(id) + ": " + what);
}

// Finds n by its child pointer with a linear search. It returns the parent's inode count when n is
// absent, which rebalance reports as corruption.
size_t index_in_parent(const Node* parent, const Node* n) {
  for (size_t i = 0; i < parent->inodes.size(); ++i) {
    if (parent->inodes[i].child == n) return i;
  }
  return parent->inodes.size();
}

}  // namespace

// Lays out the header, then one kElemSize record per inode, then the keys packed in inode order.
// On a leaf, each key is followed by its value.
void write_node(const Node& n, unsigned char* out, pgid_t id, uint32_t overflow) {
  size_t count = n.inodes.size();
  write_page_header(out, id, n.leaf ? kLeafPage : kBranchPage, static_cast<uint16_t>(count),
                    overflow);
  unsigned char* elem = out + kPageHeaderSize;
  unsigned char* data = elem + kElemSize * count;
  for (const Inode& in : n.inodes) {
    // Each offset is relative to the element's own record. With two inodes, the first gets
    // 2*kElemSize and the second gets kElemSize plus the first key's length; a leaf value adds its
    // size too.
    uint32_t pos = static_cast<uint32_t>(data - elem);
    if (n.leaf) {
      st32(elem, in.flags);
      st32(elem + 4, pos);
      st32(elem + 8, in.ksize);
      st32(elem + 12, in.vsize);
    } else {
      st32(elem, pos);
      st32(elem + 4, in.ksize);
      st64(elem + 8, in.pgid);
    }
    std::memcpy(data, in.key, in.ksize);
    data += in.ksize;
    if (n.leaf && in.vsize) {
      std::memcpy(data, in.value, in.vsize);
      data += in.vsize;
    }
    elem += kElemSize;
  }
}

// Returns a branch or leaf page only when its id, overflow run, byte span and element array all
// stay in bounds. It sets span to the page's byte length.
const unsigned char* TxImpl::tree_page(pgid_t id, uint32_t* span) const {
  // Ids 0 and 1 are refused, since commit writes the meta page to slot txid % 2.
  if (id < 2 || id >= max_pgid) return nullptr;
  const unsigned char* p = page(id);
  uint64_t overflow = page_overflow(p);
  // Comparing with max_pgid - id, rather than adding, keeps id + overflow from wrapping.
  if (overflow >= max_pgid - id) return nullptr;
  uint64_t bytes = (overflow + 1) << shift;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  uint16_t flags = page_flags(p);
  if (flags != kBranchPage && flags != kLeafPage) return nullptr;
  // Only the element array is checked here. read_node bounds each key and value.
  if (kPageHeaderSize + kElemSize * uint64_t{page_count(p)} > bytes) return nullptr;
  *span = static_cast<uint32_t>(bytes);
  return p;
}

BucketImpl* TxImpl::new_bucket() {
  buckets.emplace_back();
  BucketImpl* b = &buckets.back();
  b->tx = this;
  return b;
}

Node* TxImpl::new_node(BucketImpl* b, Node* parent, bool leaf) {
  nodes.emplace_back();
  Node* n = &nodes.back();
  n->bucket = b;
  n->parent = parent;
  n->leaf = leaf;
  return n;
}

// Turns a checked page image into a clean node. Its size is rebuilt element by element, so it
// matches what write_node would produce.
Result<Node*> TxImpl::read_node(BucketImpl* b, Node* parent, const unsigned char* p,
                                uint32_t span, pgid_t pgid) {
  uint16_t flags = page_flags(p);
  if (flags != kBranchPage && flags != kLeafPage) return fail(corrupted(pgid, "invalid page type"));
  uint32_t count = page_count(p);
  if (kPageHeaderSize + uint64_t{kElemSize} * count > span) {
    return fail(corrupted(pgid, "element count out of bounds"));
  }
  Node* n = new_node(b, parent, flags == kLeafPage);
  n->pgid = pgid;
  // The capacity above count leaves room for inserts before the vector has to grow.
  n->inodes.reserve(count + count / 2 + 4);
  n->inodes.resize(count);
  size_t size = kPageHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = p + kPageHeaderSize + kElemSize * i;
    // start is this element's record offset, the base that pos is relative to, as in write_node.
    uint64_t start = kPageHeaderSize + uint64_t{kElemSize} * i;
    Inode& in = n->inodes[i];
    uint64_t pos, vsize = 0;
    if (n->leaf) {
      in.flags = ld32(e);
      pos = ld32(e + 4);
      in.ksize = ld32(e + 8);
      vsize = ld32(e + 12);
    } else {
      pos = ld32(e);
      in.ksize = ld32(e + 4);
      in.pgid = ld64(e + 8);
    }
    // Rejects empty keys and any key plus value running past the span. The sum is done in 64 bits,
    // so large stored sizes cannot wrap it.
    if (in.ksize == 0 || start + pos + in.ksize + vsize > span) {
      return fail(corrupted(pgid, "element out of bounds"));
    }
    in.set_key(reinterpret_cast<const char*>(e + pos), in.ksize);
    if (n->leaf) {
      in.vsize = static_cast<uint32_t>(vsize);
      // The value is taken as the vsize bytes right after the key, a range the check above already
      // covered.
      in.value = in.key + in.ksize;
    }
    size += n->elem_size(in);
  }
  n->size = size;
  // A node just read matches its page, so spill_node skips it until a change marks it dirty.
  n->dirty = false;
  return n;
}

// Reads the child on first use and caches it in the inode. Later calls and spill_node then see the
// same node.
Result<Node*> TxImpl::child_at(Node* n, size_t index) {
  Inode& in = n->inodes[index];
  if (in.child) return in.child;
  uint32_t span = 0;
  const unsigned char* p = tree_page(in.pgid, &span);
  if (!p) return fail(corrupted(in.pgid, "invalid child page"));
  auto child = read_node(n->bucket, n, p, span, in.pgid);
  if (!child) return child;
  in.child = *child;
  return child;
}

// Hands the page and its overflow run to the freelist under this transaction's id. Ids outside the
// tree range are freed with overflow 0.
Error TxImpl::free_page(pgid_t id) {
  uint32_t overflow = 0;
  if (id >= 2 && id < max_pgid) {
    uint64_t o = page_overflow(page(id));
    if (o >= max_pgid - id) return corrupted(id, "overflow out of bounds");
    overflow = static_cast<uint32_t>(o);
  }
  return db->freelist.free(meta.txid, id, overflow);
}

// Takes count contiguous pages from the freelist, or from the high-water mark when the freelist
// returns 0. The buffer is recorded in pages so that commit writes it.
pgid_t TxImpl::allocate(uint32_t count, unsigned char** data) {
  pgid_t id = db->freelist.allocate(count);
  if (id == 0) {
    id = meta.high_water;
    meta.high_water += count;
  }
  size_t bytes = size_t{count} << shift;
  unsigned char* buf = arena.alloc(bytes);
  pages.push_back({id, buf, count});
  *data = buf;
  return id;
}

// The flag keeps a node from entering the list twice; rebalance clears it.
void TxImpl::mark_unbalanced(Node* n) {
  if (n->unbalanced) return;
  n->unbalanced = true;
  unbalanced.push_back(n);
}

// Splits a node whose page image outgrew one page into nodes that each fit (or hold a single
// element, or two for a branch), inserting the new siblings into the parent. `hint` is the index
// of the element just inserted: an insertion at the end (ascending keys) fills the left node
// instead of halving it.
void TxImpl::split(Node* n, size_t hint) {
  // Each half keeps at least two children for a branch and one element for a leaf.
  size_t min_keys = n->leaf ? 1 : 2;
  size_t count = n->inodes.size();
  // A node stays whole if it fits in a page or is too small to leave min_keys on each side.
  if (n->size <= ps || count < 2 * min_keys) return;

  size_t i = 0;
  size_t size = kPageHeaderSize;
  // On an append, the left node is filled up to a page. For example, if a page holds the header
  // plus four equal elements, the left node keeps four and the rest go right.
  if (hint + 1 >= count) {
    while (i < count && size + n->elem_size(n->inodes[i]) <= ps) size += n->elem_size(n->inodes[i++]);
  } else {
    // Otherwise the cut falls at the first element boundary at or past half the payload.
    size_t half = kPageHeaderSize + (n->size - kPageHeaderSize) / 2;
    while (i < count && size < half) size += n->elem_size(n->inodes[i++]);
  }
  // Clamping keeps min_keys on each side. For example, a three-element leaf whose loop took all
  // three is cut at index 2.
  if (i < min_keys) i = min_keys;
  if (i > count - min_keys) i = count - min_keys;

  Node* right = new_node(n->bucket, n->parent, n->leaf);
  right->inodes.reserve(count - i + (count - i) / 2 + 4);
  right->inodes.assign(n->inodes.begin() + static_cast<std::ptrdiff_t>(i), n->inodes.end());
  n->inodes.resize(i);
  size_t right_size = kPageHeaderSize;
  for (Inode& in : right->inodes) {
    right_size += right->elem_size(in);
    if (in.child) in.child->parent = right;
  }
  right->size = right_size;
  // The right node's header is its own, so n loses only the element bytes.
  n->size -= right_size - kPageHeaderSize;
  n->dirty = true;

  Node* parent = n->parent;
  // A root that splits gets a new branch root whose first link is n itself, and the bucket now
  // points to that new root.
  if (!parent) {
    parent = new_node(n->bucket, nullptr, false);
    Inode first;
    first.set_key(n->inodes.front());
    first.pgid = n->pgid;
    first.child = n;
    parent->insert(0, first);
    n->parent = parent;
    n->bucket->root_node = parent;
  }
  size_t index = index_in_parent(parent, n);
  Inode link;
  link.set_key(right->inodes.front());
  link.child = right;
  parent->insert(index + 1, link);
  right->parent = parent;

  // Either half may still exceed a page. The hint is translated into each half's own indexes, and
  // the parent is split last, using the new link's index as its hint.
  split(right, hint >= i ? hint - i : 0);
  split(n, hint < i ? hint : i);
  split(parent, index + 1);
}

// Removes or merges a node flagged by mark_unbalanced, then climbs to its parent. Dead nodes and
// nodes of deleted buckets are skipped.
Error TxImpl::rebalance(Node* n) {
  if (n->dead || !n->unbalanced) return {};
  n->unbalanced = false;
  if (n->bucket->deleted) return {};
  size_t min_keys = n->leaf ? 1 : 2;
  // A node above a quarter page that also holds more than min_keys is left alone.
  if (n->size > ps / 4 && n->inodes.size() > min_keys) return {};

  if (!n->parent) {
    // A root branch with one child gives way to the child.
    if (!n->leaf && n->inodes.size() == 1) {
      auto c = child_at(n, 0);
      if (!c) return c.error();
      Node* child = *c;
      // The root object keeps its identity and takes over the child's contents, so the bucket's
      // root_node needs no update.
      n->leaf = child->leaf;
      n->inodes = std::move(child->inodes);
      n->size = child->size;
      n->dirty = true;
      for (Inode& in : n->inodes) {
        if (in.child) in.child->parent = n;
      }
      child->inodes.clear();
      child->dead = true;
      if (child->pgid) {
        if (Error e = free_page(child->pgid)) return e;
      }
      // The node is re-flagged and rerun because the pulled-up child may itself be a branch with
      // one child.
      n->unbalanced = true;
      return rebalance(n);
    }
    return {};
  }

  Node* parent = n->parent;
  size_t index = index_in_parent(parent, n);
  if (index == parent->inodes.size()) return corrupted(n->pgid, "node missing from its parent");
  // An empty node is unlinked and its page freed. The parent has lost a child, so it is checked
  // next.
  if (n->inodes.empty()) {
    parent->erase(index);
    n->dead = true;
    if (n->pgid) {
      if (Error e = free_page(n->pgid)) return e;
    }
    mark_unbalanced(parent);
    return rebalance(parent);
  }
  // With no sibling to merge with, the parent is rebalanced instead.
  if (parent->inodes.size() < 2) {
    mark_unbalanced(parent);
    return rebalance(parent);
  }

  // The first child merges with the next child; any other child merges with its previous sibling.
  bool use_next = index == 0;
  auto t = child_at(parent, use_next ? 1 : index - 1);
  if (!t) return t.error();
  Node* target = *t;
  if (target->leaf != n->leaf) return corrupted(target->pgid, "sibling of another kind");
  // The merged node must fit one page, counting only one header. If it would not fit, both nodes
  // stay as they are.
  if (n->size + target->size - kPageHeaderSize > ps) return {};

  // Contents always move into the left node and the right link is erased, so the surviving link's
  // key stays the smaller one.
  Node* left = use_next ? n : target;
  Node* right = use_next ? target : n;
  size_t right_index = use_next ? 1 : index;
  left->inodes.reserve(left->inodes.size() + right->inodes.size());
  for (Inode& in : right->inodes) {
    if (in.child) in.child->parent = left;
    left->inodes.push_back(in);
  }
  left->size += right->size - kPageHeaderSize;
  left->dirty = true;
  right->inodes.clear();
  right->dead = true;
  parent->erase(right_index);
  if (right->pgid) {
    if (Error e = free_page(right->pgid)) return e;
  }
  mark_unbalanced(parent);
  return rebalance(parent);
}

// Spills bottom-up: children are written first, so each branch stores its children's new page ids
// and first keys before its own image is built.
Error TxImpl::spill_node(Node* n) {
  if (!n->leaf) {
    for (Inode& in : n->inodes) {
      Node* child = in.child;
      if (!child) continue;
      pgid_t before = child->pgid;
      if (Error e = spill_node(child)) return e;
      // A child that kept both its page and its first key needs no change to its link.
      if (child->pgid == before && !child->inodes.empty() &&
          child->first_key() == in.key_view()) {
        continue;
      }
      in.pgid = child->pgid;
      if (!child->inodes.empty()) {
        // A branch element's size depends on key length, so size is adjusted by the old and new
        // lengths.
        n->size -= in.ksize;
        in.set_key(child->inodes.front());
        n->size += in.ksize;
      }
      n->dirty = true;
    }
  }
  if (!n->dirty) return {};
  // A rewritten node always moves to newly allocated pages, and its old page goes to the freelist.
  if (n->pgid) {
    if (Error e = free_page(n->pgid)) return e;
  }
  // The page count is rounded up. For example, a size of 5000 with ps 4096 takes 2 pages, written
  // with overflow 1.
  uint32_t count = static_cast<uint32_t>((n->size + ps - 1) >> shift);
  unsigned char* data = nullptr;
  pgid_t id = allocate(count, &data);
  if (n->inodes.size() >= 0xFFFF) {
    return Error(make_error_code(Errc::internal), "inode overflow: " +
                                                      std::to_string(n->inodes.size()) +
                                                      " (pgid=" + std::to_string(id) + ")");
  }
  write_node(*n, data, id, count - 1);
  // Zeroes the unused tail of the last page.
  std::memset(data + n->size, 0, (size_t{count} << shift) - n->size);
  n->pgid = id;
  n->dirty = false;
  return {};
}

}  // namespace vd::kv::detail
