/*
 * Converts between bytes and text encodings: UTF-8 for one code point, standard and URL-safe
 * base64, and lower-case hex. Encoders return a string directly. Decoders return a Result whose
 * error comes from encoding_category and whose message names the offending input byte. The two
 * base64 forms share encode64 and decode64 and differ only in alphabet and padding: the standard
 * form writes and requires = padding, the URL form uses none. Each decoding table is built once,
 * on first use.
 */
#include "util/encoding.hpp"

#include <array>

namespace vd {

// Chooses 1 to 4 bytes by the code point's range. The lead byte holds the length marker and the
// top bits, and each continuation byte holds six bits, so U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

// Maps all 256 byte values to their 6-bit index in the alphabet, and bytes outside the alphabet to
// kInvalid.
std::array<uint8_t, 256> decode_map(const char* alphabet) {
  std::array<uint8_t, 256> map;
  map.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  return map;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Three bytes become four characters. A one-byte tail gives two characters and a two-byte tail
// gives three, padded with = to four when pad is set, so 4 input bytes give 8 characters padded or
// 6 unpadded.
std::string encode64(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Reserves room for the padded length; unpadded output is never longer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing tail bytes count as zero, so the last character's low bits are zero.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3f];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corrupt_base64(size_t position) {
  return Error(encoding_category().code(1),
               "illegal base64 data at input byte " + std::to_string(position));
}

bool is_newline(char c) {
  return c == '\n' || c == '\r';
}

// Decodes in quanta of four characters the way Go's encoding/base64 does, so that the same
// inputs fail at the same byte positions.
Result<std::string> decode64(std::string_view src, const std::array<uint8_t, 256>& map, bool pad) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t length = 4;
    bool trailing_garbage = false;
    // Reads up to four significant characters; newlines are skipped anywhere and take no slot.
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between quanta is finished. A single leftover character can never form a
        // byte, and with padding any short quantum fails at the position of its first character.
        if (j == 0) return out;
        if (j == 1 || pad) return fail(corrupt_base64(si - j));
        // Unpadded input may end after two or three characters, which gives one or two bytes.
        length = j;
        break;
      }
      const char in = src[si++];
      const uint8_t value = map[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (is_newline(in)) {
        // Undoes the loop's increment so a skipped newline does not use up a slot.
        --j;
        continue;
      }
      if (!pad || in != '=') return fail(corrupt_base64(si - 1));
      // Padding: it may only complete a quantum of two or three characters.
      if (j < 2) return fail(corrupt_base64(si - 1));
      // After two characters the padding must be ==, so a lone = fails.
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return fail(corrupt_base64(src.size()));
        if (src[si] != '=') return fail(corrupt_base64(si - 1));
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      // Anything other than newlines after the padding is an error, reported only after this
      // quantum's bytes are added.
      trailing_garbage = si < src.size();
      length = j;
      break;
    }
    const uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 |
                       uint32_t{quantum[2]} << 6 | quantum[3];
    // A quantum of length 2 yields one byte, length 3 two bytes and length 4 three bytes; unread
    // slots stay zero.
    out += static_cast<char>(v >> 16 & 0xff);
    if (length >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (length == 4) out += static_cast<char>(v & 0xff);
    if (trailing_garbage) return fail(corrupt_base64(si));
  }
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'": the byte read as the code point U+0000..U+00FF, quoted
// when that character is printable (Go's %#U).
Error invalid_hex_byte(char c) {
  // The byte is written as U+00 and two upper-case hex digits. Printable ASCII adds the character
  // in quotes, and bytes from 0xa1 up, except 0xad, add it as two-byte UTF-8.
  const auto b = static_cast<unsigned char>(c);
  std::string text = "encoding/hex: invalid byte: U+00";
  text += "0123456789ABCDEF"[b >> 4];
  text += "0123456789ABCDEF"[b & 0xf];
  if (b >= 0x20 && b < 0x7f) {
    text += " '";
    text += c;
    text += '\'';
  } else if (b >= 0xa1 && b != 0xad) {  // Latin-1 letters and symbols, written in UTF-8
    text += " '";
    text += static_cast<char>(0xc0 | b >> 6);
    text += static_cast<char>(0x80 | (b & 0x3f));
    text += '\'';
  }
  return Error(encoding_category().code(3), std::move(text));
}

}  // namespace

// A function-local static built on the first call. The functions here use code 1 for bad base64,
// code 2 for odd hex length and code 3 for an invalid hex byte.
const TextCategory& encoding_category() {
  static const TextCategory category(
      "encoding", {"illegal base64 data", "odd length hex string", "invalid hex byte"});
  return category;
}

std::string base64_encode(std::span<const uint8_t> data) {
  return encode64(data, kStdAlphabet, true);
}
std::string base64_encode(std::string_view data) {
  return base64_encode(as_bytes(data));
}

Result<std::string> base64_decode(std::string_view text) {
  // Built on the first call and shared by every later call.
  static const auto map = decode_map(kStdAlphabet);
  return decode64(text, map, true);
}

std::string base64url_encode(std::span<const uint8_t> data) {
  return encode64(data, kUrlAlphabet, false);
}
std::string base64url_encode(std::string_view data) {
  return base64url_encode(as_bytes(data));
}

Result<std::string> base64url_decode(std::string_view text) {
  static const auto map = decode_map(kUrlAlphabet);
  return decode64(text, map, false);
}

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}
std::string hex_encode(std::string_view data) {
  return hex_encode(as_bytes(data));
}

// Decodes whole pairs first and fails at the first invalid digit; a leftover odd character is
// checked afterwards.
Result<std::string> hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // The test i + 1 < size keeps both digits of a pair in range, so an odd length leaves exactly
  // one character after the loop.
  for (; i + 1 < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    if (high < 0) return fail(invalid_hex_byte(text[i]));
    const int low = hex_value(text[i + 1]);
    if (low < 0) return fail(invalid_hex_byte(text[i + 1]));
    out += static_cast<char>(high << 4 | low);
  }
  if (i < text.size()) {
    // An invalid last character is reported before the odd length, as Go does.
    if (hex_value(text[i]) < 0) return fail(invalid_hex_byte(text[i]));
    return fail(Error(encoding_category().code(2), "encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace vd
