// The free page list and the writer's arena.
#include <algorithm>
#include <cstring>

#include "storage/kv/internal.hpp"

namespace vd::kv::detail {

namespace {
// 1 MiB per shared block; pieces above a quarter of it get a block of their own.
constexpr size_t kArenaBlock = 1024 * 1024;
}  // namespace

unsigned char* Arena::alloc(size_t n) {
  // Rounds up to a multiple of 16 so every piece stays 16-byte aligned: 17 becomes 32, 16 stays
  // 16.
  n = (n + 15) & ~size_t{15};
  if (n > kArenaBlock / 4) {
    // Large pieces get their own block; the current block stays in use.
    blocks_.emplace_back(new unsigned char[n]);
    return blocks_.back().get();
  }
  // The unused tail of the old block is abandoned, not reused.
  if (n > left_) {
    blocks_.emplace_back(new unsigned char[kArenaBlock]);
    cur_ = blocks_.back().get();
    left_ = kArenaBlock;
  }
  unsigned char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::copy(std::string_view s) {
  // An empty string takes no arena space but still yields a non-null data pointer.
  if (s.empty()) return std::string_view("", 0);
  unsigned char* p = alloc(s.size());
  std::memcpy(p, s.data(), s.size());
  return {reinterpret_cast<const char*>(p), s.size()};
}

// Drops pending frees and recorded allocations too, and rebuilds the membership set from the new
// ids.
void Freelist::reset(std::vector<pgid_t> ids) {
  ids_ = std::move(ids);
  pending_.clear();
  pending_count_ = 0;
  allocs_.clear();
  cache_.clear();
  cache_.reserve(ids_.size());
  for (pgid_t id : ids_) cache_.insert(id);
}

Error Freelist::free(uint64_t txid, pgid_t id, uint32_t overflow) {
  // Pages 0 and 1 are the meta pages and can never be free.
  if (id <= 1) {
    return Error(make_error_code(Errc::internal),
                 "cannot free page 0 or 1: " + std::to_string(id));
  }
  // Frees are grouped by txid; a call for the same txid as the last group appends to it, so groups
  // stay in call order.
  if (pending_.empty() || pending_.back().first != txid) pending_.push_back({txid, {}});
  auto& list = pending_.back().second;
  // Frees `id` and its `overflow` following pages: id 10 with overflow 2 frees 10, 11 and 12. The
  // set catches a page already free or pending.
  for (pgid_t p = id; p <= id + overflow; ++p) {
    if (!cache_.insert(p).second) {
      return Error(make_error_code(Errc::internal),
                   "page " + std::to_string(p) + " already freed");
    }
    list.push_back(p);
    ++pending_count_;
  }
  return {};
}

pgid_t Freelist::allocate(size_t n) {
  // 0 can mean "none" because page 0 is never free.
  if (ids_.empty() || n == 0) return 0;
  if (n == 1) {
    // The highest free page: O(1), and the list stays sorted.
    pgid_t id = ids_.back();
    ids_.pop_back();
    cache_.erase(id);
    allocs_.push_back({id, 1});
    return id;
  }
  size_t start = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    // A gap restarts the run. With ids [3,4,7,8,9] and n = 3, the run restarts at 7 and reaches
    // length 3 at 9, so 7 is returned and 7..9 are removed.
    if (i > 0 && ids_[i] != ids_[i - 1] + 1) start = i;
    if (i - start + 1 == n) {
      pgid_t id = ids_[start];
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                 ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      for (size_t k = 0; k < n; ++k) cache_.erase(id + k);
      // Recorded so rollback_tx can give the pages back.
      allocs_.push_back({id, n});
      return id;
    }
  }
  return 0;
}

void Freelist::release(uint64_t txid) {
  size_t before = ids_.size();
  auto it = pending_.begin();
  // Assumes groups are in ascending txid order: the scan stops at the first group newer than
  // `txid`.
  for (; it != pending_.end() && it->first <= txid; ++it) {
    ids_.insert(ids_.end(), it->second.begin(), it->second.end());
    pending_count_ -= it->second.size();
  }
  // Nothing was released, so the sort and merge are skipped.
  if (it == pending_.begin()) return;
  pending_.erase(pending_.begin(), it);
  // Appended ids are sorted, then merged with the already sorted front, keeping ids_ sorted for
  // allocate.
  std::sort(ids_.begin() + static_cast<std::ptrdiff_t>(before), ids_.end());
  std::inplace_merge(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(before), ids_.end());
}

// Allocations become permanent; the pending frees stay until release.
void Freelist::commit_tx() { allocs_.clear(); }

void Freelist::rollback_tx(uint64_t txid) {
  // Only the last group can belong to the current writer, so only it is checked and dropped.
  if (!pending_.empty() && pending_.back().first == txid) {
    for (pgid_t id : pending_.back().second) cache_.erase(id);
    pending_count_ -= pending_.back().second.size();
    pending_.pop_back();
  }
  if (allocs_.empty()) return;
  size_t before = ids_.size();
  // Every page the writer took goes back to the free ids and the membership set.
  for (auto [id, n] : allocs_) {
    for (size_t k = 0; k < n; ++k) {
      ids_.push_back(id + k);
      cache_.insert(id + k);
    }
  }
  allocs_.clear();
  std::sort(ids_.begin() + static_cast<std::ptrdiff_t>(before), ids_.end());
  std::inplace_merge(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(before), ids_.end());
}

std::vector<pgid_t> Freelist::all() const {
  // The free ids are sorted already; only the (usually few) pending ones need sorting.
  std::vector<pgid_t> pending;
  pending.reserve(pending_count_);
  for (auto& [txid, list] : pending_) pending.insert(pending.end(), list.begin(), list.end());
  std::sort(pending.begin(), pending.end());
  // Sized to the full total, since std::merge writes into existing elements.
  std::vector<pgid_t> out(ids_.size() + pending.size());
  std::merge(ids_.begin(), ids_.end(), pending.begin(), pending.end(), out.begin());
  return out;
}

}  // namespace vd::kv::detail
