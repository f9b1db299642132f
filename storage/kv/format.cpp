/*
 * Encodes and checks the on-disk structures declared in format.hpp. The meta record is stored at
 * fixed little-endian offsets, and its last eight bytes hold an FNV-1a hash of the first 56.
 * write_meta_page puts one record on a zeroed page after the header, and validate_meta decodes a
 * record and rejects any whose fields cannot describe a file.
 */
#include "storage/kv/format.hpp"

#include "storage/kv/db.hpp"

namespace vd::kv::detail {

std::string page_kind(uint16_t flags) {
  // Only exact values match, so a combination such as 0x03 falls through to the hex form.
  switch (flags) {
    case kBranchPage: return "branch";
    case kLeafPage: return "leaf";
    case kMetaPage: return "meta";
    case kFreelistPage: return "freelist";
  }
  static const char hex[] = "0123456789abcdef";
  // As printf's "%02x": at least two digits.
  std::string digits;
  // Builds hex digits from the low nibble up; 0x3 gives "03" after padding, 0x123 gives "123", and
  // 0 gives "00".
  for (unsigned v = flags; v != 0; v >>= 4) digits.insert(digits.begin(), hex[v & 0xf]);
  while (digits.size() < 2) digits.insert(digits.begin(), '0');
  std::string s = "unknown<" + digits + ">";
  return s;
}

uint64_t fnv1a(const unsigned char* data, size_t len) {
  // The standard 64-bit FNV-1a offset basis and prime.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

Meta decode_meta(const unsigned char* r) {
  Meta m;
  m.magic = ld32(r);
  m.version = ld32(r + 4);
  m.page_size = ld32(r + 8);
  m.flags = ld32(r + 12);
  m.root = ld64(r + 16);
  m.sequence = ld64(r + 24);
  m.freelist = ld64(r + 32);
  m.high_water = ld64(r + 40);
  m.txid = ld64(r + 48);
  m.checksum = ld64(r + 56);
  return m;
}

void encode_meta(const Meta& m, unsigned char* r) {
  st32(r, m.magic);
  st32(r + 4, m.version);
  st32(r + 8, m.page_size);
  st32(r + 12, m.flags);
  st64(r + 16, m.root);
  st64(r + 24, m.sequence);
  st64(r + 32, m.freelist);
  st64(r + 40, m.high_water);
  st64(r + 48, m.txid);
  // The checksum is computed over the 56 bytes just stored, so m.checksum is ignored on input.
  st64(r + 56, fnv1a(r, 56));
}

void write_meta_page(const Meta& m, unsigned char* page, uint32_t page_size) {
  std::memset(page, 0, page_size);
  // The page id alternates between 0 and 1 with the txid, so consecutive commits write different
  // meta pages.
  write_page_header(page, m.txid % 2, kMetaPage, 0, 0);
  encode_meta(m, page + kPageHeaderSize);
}

Error validate_meta(const unsigned char* r) {
  Meta m = decode_meta(r);
  if (m.magic != kMagic) return kv_error(Errc::invalid_database);
  if (m.version != kVersion) return kv_error(Errc::version_mismatch);
  // A stored checksum of 0 skips the hash comparison.
  if (m.checksum != 0 && m.checksum != fnv1a(r, 56)) return kv_error(Errc::checksum_error);
  // A power of two has one bit set: 4096 & 4095 is 0, while 3000 & 2999 is not.
  bool power_of_two = m.page_size != 0 && (m.page_size & (m.page_size - 1)) == 0;
  // Pages 0 and 1 hold metas, so the root and freelist must be at least 2 and below high_water.
  if (!power_of_two || m.page_size < kMinPageSize || m.page_size > kMaxPageSize ||
      m.high_water > (uint64_t{1} << 48) || m.root < 2 ||
      m.root >= m.high_water ||
      (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.high_water))) {
    return kv_error(Errc::invalid_database);
  }
  return {};
}

}  // namespace vd::kv::detail
