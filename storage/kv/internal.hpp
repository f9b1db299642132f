// The engine's internal structures: the writer's in-memory nodes, bucket state, the free page
// list, transactions and the database object. Not part of the public API.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/kv/db.hpp"
#include "storage/kv/format.hpp"

namespace vd::kv::detail {

// Bump allocator for the writer's copies of keys and values and for new page images; everything
// is released when the transaction ends.
class Arena {
 public:
  unsigned char* alloc(size_t n);
  std::string_view copy(std::string_view s);

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  unsigned char* cur_ = nullptr;
  size_t left_ = 0;
};

// A read-only mapping of the file; transactions hold it while they run, so a remap after growth
// never pulls the bytes from under a running reader.
struct Mapping {
  std::shared_ptr<FileIO> io;
  const unsigned char* base = nullptr;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base) io->unmap(base, size);
  }
};

// The first eight bytes of a key as a big-endian number (zero-padded): comparing two prefixes
// orders the keys unless the prefixes are equal.
inline uint64_t key_prefix(const char* p, size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n < 8 ? n : 8);
  return __builtin_bswap64(v);
}

struct Inode {
  uint64_t prefix = 0;  // key_prefix of the key: most comparisons end here, without a cache miss
  const char* key = nullptr;
  const char* value = nullptr;  // leaf only
  uint32_t ksize = 0;
  uint32_t vsize = 0;
  uint32_t flags = 0;  // leaf element flags
  pgid_t pgid = 0;     // branch: child page (when the child is not in memory)
  Node* child = nullptr;  // branch: the child node when materialized
  std::string_view key_view() const { return {key, ksize}; }
  std::string_view value_view() const { return {value, vsize}; }
  void set_key(const char* k, uint32_t n) {
    key = k;
    ksize = n;
    prefix = key_prefix(k, n);
  }
  void set_key(const Inode& other) {
    key = other.key;
    ksize = other.ksize;
    prefix = other.prefix;
  }
};

// A changed (or about to change) part of a tree in the writer's memory.
struct Node {
  BucketImpl* bucket = nullptr;
  Node* parent = nullptr;
  pgid_t pgid = 0;  // the page it was read from; 0 for a new node
  bool leaf = true;
  bool unbalanced = false;
  bool dead = false;   // merged away or freed
  bool dirty = true;   // differs from its page (a clean node keeps its page at commit)
  size_t size = kPageHeaderSize;  // the size of its page image
  std::vector<Inode> inodes;

  size_t elem_size(const Inode& in) const {
    return kElemSize + in.ksize + (leaf ? in.vsize : 0);
  }
  void insert(size_t index, const Inode& in) {
    dirty = true;
    size += elem_size(in);
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), in);
  }
  void replace(size_t index, const Inode& in) {
    dirty = true;
    size -= elem_size(inodes[index]);
    size += elem_size(in);
    inodes[index] = in;
  }
  void erase(size_t index) {
    dirty = true;
    size -= elem_size(inodes[index]);
    inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  }
  std::string_view first_key() const {
    return inodes.empty() ? std::string_view() : inodes.front().key_view();
  }
};

// Serializes a node's page image (header and elements) into `out` (node->size bytes).
void write_node(const Node& n, unsigned char* out, pgid_t id, uint32_t overflow);

struct BucketImpl {
  TxImpl* tx = nullptr;
  pgid_t root = 0;  // 0 for an inline bucket
  uint64_t sequence = 0;
  const unsigned char* inline_page = nullptr;  // page image of an inline bucket
  uint32_t inline_span = 0;
  Node* root_node = nullptr;  // the writer's root node once the tree changed
  bool is_root = false;       // the top-level bucket
  bool deleted = false;
  // The writer's open nested buckets by name, so every handle sees the same changes.
  std::map<std::string, BucketImpl*, std::less<>> children;

  Error check_read() const;
  Error check_write() const;
  // Whether the element under a positioned cursor has key `key` (the element in *item).
  static bool exact(Cursor& c, std::string_view key, Item* item);
  // Opens nested bucket `name`; nullptr when there is none.
  Result<BucketImpl*> open_child(std::string_view name);
  Result<BucketImpl*> create_child(std::string_view name, bool if_missing);
  Error delete_child(std::string_view name, int depth = 0);
  Result<std::optional<std::string_view>> get(std::string_view key);
  Error put(std::string_view key, std::string_view value);
  Error del(std::string_view key);
  Error set_sequence(uint64_t v);

  // The writer's root node, read from the tree's root page (or inline image) when first needed.
  Result<Node*> materialize_root();
  // The leaf node under a positioned cursor, reading every node on its path into memory.
  Result<Node*> cursor_node(Cursor& c);
  // Puts an element at the cursor's position (which must come from seek_path(key)).
  Error put_at(Cursor& c, std::string_view key, std::string_view value, uint32_t flags);
  // Whether the tree qualifies to be stored inline in its parent's value.
  bool inlineable() const;
  // The bucket value: header + inline page image, or header with the root page id.
  std::string_view write_value(bool as_inline);
  // Writes the changed nodes of this bucket and its open nested buckets into new pages.
  Error spill();
  // Frees every page of the tree (for deletion).
  Error free_pages();
};

class Freelist {
 public:
  // Sets the free ids as read from the file (sorted, unique).
  void reset(std::vector<pgid_t> ids);
  size_t count() const { return ids_.size() + pending_count_; }
  // Frees `id` and its overflow pages as pending for transaction `txid`.
  Error free(uint64_t txid, pgid_t id, uint32_t overflow);
  // Takes `n` consecutive free pages; 0 when there is no such run.
  pgid_t allocate(size_t n);
  // Makes the pages freed by transactions up to `txid` free for reuse.
  void release(uint64_t txid);
  // The writer committed: keep its allocations.
  void commit_tx();
  // The writer rolled back: return its allocations and forget what it freed.
  void rollback_tx(uint64_t txid);
  // All free and pending ids, sorted (what a freelist page holds).
  std::vector<pgid_t> all() const;
  bool contains(pgid_t id) const { return cache_.count(id) != 0; }

 private:
  std::vector<pgid_t> ids_;
  std::vector<std::pair<uint64_t, std::vector<pgid_t>>> pending_;
  size_t pending_count_ = 0;
  std::unordered_set<pgid_t> cache_;
  std::vector<std::pair<pgid_t, size_t>> allocs_;
};

struct TxImpl {
  DBImpl* db = nullptr;
  bool writable = false;
  bool closed = false;
  Meta meta;
  uint32_t ps = 0;
  unsigned shift = 0;
  std::shared_ptr<Mapping> map;
  const unsigned char* base = nullptr;
  pgid_t max_pgid = 0;  // pages below this may be read: min(high water, file pages)
  uint64_t file_size = 0;
  BucketImpl root;
  std::deque<BucketImpl> buckets;
  std::deque<Node> nodes;
  Arena arena;
  struct NewPage {
    pgid_t id;
    unsigned char* data;
    uint32_t count;
  };
  std::vector<NewPage> pages;
  std::vector<Node*> unbalanced;

  const unsigned char* page(pgid_t id) const { return base + (id << shift); }
  // The page `id` when it may be read as a tree page: in range with its overflow, of a tree kind.
  // Sets *span to its size in bytes.
  const unsigned char* tree_page(pgid_t id, uint32_t* span) const;
  BucketImpl* new_bucket();
  Node* new_node(BucketImpl* b, Node* parent, bool leaf);
  // Reads a page image into a new node.
  Result<Node*> read_node(BucketImpl* b, Node* parent, const unsigned char* page, uint32_t span,
                          pgid_t pgid);
  // The child node of branch node `n` at `index`, read into memory when needed.
  Result<Node*> child_at(Node* n, size_t index);
  // Frees page `id` with its overflow pages (as pending for this transaction).
  Error free_page(pgid_t id);
  // Allocates `count` consecutive pages and a buffer (not zeroed) for their image.
  pgid_t allocate(uint32_t count, unsigned char** data);
  void mark_unbalanced(Node* n);
  Error rebalance(Node* n);
  void split(Node* n, size_t hint);
  Error spill_node(Node* n);

  Error commit();
  void rollback();
  // Releases the mapping, the reader slot or writer lock; keeps the object for "tx closed".
  void end();
};

struct DBImpl {
  std::string path;
  Options options;
  std::shared_ptr<FileIO> io;
  int fd = -1;
  bool locked = false;
  uint32_t ps = 0;
  unsigned shift = 0;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool open = false;
  Meta meta;
  std::shared_ptr<Mapping> map;
  uint64_t file_size = 0;
  std::vector<std::pair<uint64_t, int>> readers;  // reader txid → count
  int reader_count = 0;
  bool writer_busy = false;
  Error poisoned;  // a failed meta write could not be undone: no more writes

  Freelist freelist;  // used by the writer only

  Error map_file(uint64_t min_size, std::shared_ptr<Mapping>* out);
  Error load_freelist();
  Error rebuild_freelist();
  void reader_done(uint64_t txid);
  void writer_done();
  Error close();
};

// Unsigned byte-wise comparison (a prefix sorts first), eight bytes at a time: keys usually
// differ in their first word, and a call to memcmp costs more than the comparison itself.
inline int compare(std::string_view a, std::string_view b) {
  const char* p = a.data();
  const char* q = b.data();
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]), d = static_cast<unsigned char>(q[i]);
    if (c != d) return c < d ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace vd::kv::detail
