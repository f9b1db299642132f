// The byte layout of the database file: page header, meta record,
// branch and leaf elements, bucket values. Internal to the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vd::kv::detail {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file format is little-endian");

using pgid_t = uint64_t;

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElemSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr pgid_t kNoFreelist = ~pgid_t{0};
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 65536;
// Deleting buckets nested deeper than this fails (a damaged file can make a cycle of buckets).
inline constexpr int kMaxNesting = 500;
// The first read of an existing file.
inline constexpr size_t kFirstRead = 4096;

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
inline void st16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void st32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void st64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Page header fields.
inline pgid_t page_id(const unsigned char* p) { return ld64(p); }
inline uint16_t page_flags(const unsigned char* p) { return ld16(p + 8); }
inline uint16_t page_count(const unsigned char* p) { return ld16(p + 10); }
inline uint32_t page_overflow(const unsigned char* p) { return ld32(p + 12); }
inline void write_page_header(unsigned char* p, pgid_t id, uint16_t flags, uint16_t count,
                              uint32_t overflow) {
  st64(p, id);
  st16(p + 8, flags);
  st16(p + 10, count);
  st32(p + 12, overflow);
}

// "branch", "leaf", "meta", "freelist" or "unknown<xx>".
std::string page_kind(uint16_t flags);

uint64_t fnv1a(const unsigned char* data, size_t len);

struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  pgid_t root = 0;
  uint64_t sequence = 0;
  pgid_t freelist = kNoFreelist;
  pgid_t high_water = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

Meta decode_meta(const unsigned char* record);
// Writes the 64-byte record with its checksum computed last.
void encode_meta(const Meta& m, unsigned char* record);
// A zeroed page of `page_size` bytes holding meta `m` (page id = txid mod 2).
void write_meta_page(const Meta& m, unsigned char* page, uint32_t page_size);
// Meta validation: magic ("invalid database"), version ("version mismatch"), checksum 0 or
// matching ("checksum error"). Also refuses records whose numbers cannot describe a file
// (page size, page ids) as "invalid database".
Error validate_meta(const unsigned char* record);

}  // namespace vd::kv::detail
