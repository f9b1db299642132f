#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/encoding.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vd::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short). Then only that one byte is replaced, and decoding resumes at the next.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto continuation = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char b = at(i);
  if (b >= 0xc2 && b <= 0xdf) return continuation(i + 1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const unsigned char lo = b == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b == 0xed ? 0x9f : 0xbf;
    return continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const unsigned char lo = b == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xf4 ? 0x8f : 0xbf;
    return continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

// Shortest round-trip digits of a finite double in the form JavaScript and Go use: plain decimal
// for 1e-6 <= |d| < 1e21, otherwise an exponent without leading zeros ("1e+21", "1e-7").
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no form for these; a value that cannot be written is written as null.
    out += "null";
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    // to_chars writes at least two exponent digits ("1e-07"); drop a leading zero.
    const size_t e = text.find('e');
    out.append(text.substr(0, e + 2));
    std::string_view exponent = text.substr(e + 2);
    if (exponent.size() == 2 && exponent[0] == '0') exponent.remove_prefix(1);
    out.append(exponent);
    return;
  }
  // Plain decimal from the shortest digits, so that large values are padded with zeros rather than
  // printed with the double's exact (longer) integer value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string_view mantissa = text.substr(0, e);
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Bytes that end a run of plain copying: ASCII that JSON or an HTML page needs escaped, and every
// non-ASCII byte, whose sequence is checked.
constexpr auto kStopsCopying = [] {
  std::array<bool, 256> stops{};
  for (int b = 0; b < 256; ++b) {
    stops[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return stops;
}();

// Whether any of the eight bytes in `x` stops plain copying (the same set as above). Each test is
// exact about whether such a byte exists, which is all the caller asks.
bool word_stops_copying(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const auto has_byte = [&](uint64_t v, unsigned char c) { return has_zero(v ^ (kOnes * c)); };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | has_byte(x, '"') | has_byte(x, '\\') | has_byte(x, '<') |
          has_byte(x, '>') | has_byte(x, '&')) != 0;
}

// The position of the first byte at or after `i` that stops plain copying, byte by byte.
size_t first_stop(std::string_view s, size_t i) {
  while (i < s.size() && !kStopsCopying[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at `p` that stops plain copying (the same set as above).
int stops_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes, everything below space and everything from 0x80 up are less than 0x20.
  const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // 0x22 '"' and 0x26 '&' are the only bytes that give 0x26 with bit 2 set; likewise 0x3c '<' and
  // 0x3e '>' give 0x3e with bit 1 set.
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3e));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5c));
  return _mm_movemask_epi8(
      _mm_or_si128(_mm_or_si128(low_or_high, quote_amp), _mm_or_si128(angle, backslash)));
}
#endif

// The position of the first byte at or after `i` that stops plain copying; s.size() when none.
size_t plain_run_end(std::string_view s, size_t i) {
#if defined(__SSE2__)
  if (s.size() >= 16) {
    for (; i + 16 <= s.size(); i += 16) {
      if (const int m = stops_mask16(s.data() + i)) {
        return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(m)));
      }
    }
    if (i == s.size()) return i;
    // The last sixteen bytes, less those before `i`.
    const size_t last = s.size() - 16;
    const unsigned m = static_cast<unsigned>(stops_mask16(s.data() + last)) >> (i - last);
    return m ? i + static_cast<size_t>(std::countr_zero(m)) : s.size();
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word_stops_copying(word)) return first_stop(s, i);
  }
  if (i == s.size()) return i;
  if constexpr (std::endian::native == std::endian::little) {
    if (s.size() >= 8) {
      // Fewer than eight bytes left: the last eight, those before `i` shifted out and replaced by
      // a byte that never stops.
      const size_t last = s.size() - 8;
      const unsigned dropped = static_cast<unsigned>(i - last) * 8;  // 8 to 56 bits
      uint64_t word;
      std::memcpy(&word, s.data() + last, 8);
      word = (word >> dropped) | (0x6161616161616161ull << (64 - dropped));
      return word_stops_copying(word) ? first_stop(s, i) : s.size();
    }
  }
  return first_stop(s, i);
}

// Whether `s` needs no escaping (nearly every key and most values).
bool plain(std::string_view s) {
  return plain_run_end(s, 0) == s.size();
}

// Writes the escaped form of `s` (without quotes) at `p`, at most kMaxEscapedPerByte bytes per
// input byte, and returns the end. A sequence cut off at the end of `s` counts as invalid.
char* put_escaped(char* p, std::string_view s) {
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto copy_pending = [&] {
    std::memcpy(p, s.data() + start, i - start);
    p += i - start;
  };
  const auto put = [&](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  while ((i = plain_run_end(s, i)) < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      copy_pending();
      switch (b) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        default: {
          // Other control characters (\b and \f included) and < > &.
          const char text[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xf]};
          put(std::string_view(text, sizeof text));
        }
      }
      start = ++i;
      continue;
    }
    const size_t length = utf8_sequence_length(s, i);
    if (length == 0) {
      copy_pending();
      put("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript source.
    if (length == 3 && b == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      copy_pending();
      put(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += length;
  }
  copy_pending();
  return p;
}

// Grows `out` by up to `max` bytes for `fill(char*) -> char*` to write in place, then keeps only
// what it wrote.
template <class Fill>
void append_in_place(std::string& out, size_t max, Fill&& fill) {
  const size_t at = out.size();
  out.resize(at + max);
  char* end = fill(out.data() + at);
  out.resize(static_cast<size_t>(end - out.data()));
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

char* put_string(char* p, std::string_view s) {
  *p++ = '"';
  if (plain(s)) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  } else {
    p = put_escaped(p, s);
  }
  *p++ = '"';
  return p;
}

void append_string(std::string& out, std::string_view s) {
  if (plain(s)) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  // Escaped a piece at a time, so that a long text never needs six times its size at once. A
  // piece ends before a byte that cannot continue a character, so no well-formed character is
  // split and every piece escapes exactly as the whole would.
  constexpr size_t kPiece = 4096;
  out += '"';
  size_t at = 0;
  while (at < s.size()) {
    size_t end = std::min(s.size(), at + kPiece);
    for (int back = 0; back < 3 && end < s.size() && end > at + 1 &&
                       (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80;
         ++back) {
      --end;
    }
    const std::string_view piece = s.substr(at, end - at);
    append_in_place(out, piece.size() * kMaxEscapedPerByte,
                    [&](char* p) { return put_escaped(p, piece); });
    at = end;
  }
  out += '"';
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (nonempty_.empty()) return;
  if (nonempty_.back()) out_ += ',';
  nonempty_.back() = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  nonempty_.push_back(false);
}

void Writer::end_object() {
  nonempty_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  nonempty_.push_back(false);
}

void Writer::end_array() {
  nonempty_.pop_back();
  out_ += ']';
}

void Writer::key(std::string_view name) {
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_ += ',';
    nonempty_.back() = true;
  }
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::members_in_place(size_t max, char* (*fill)(char*, const void*), const void* arg) {
  bool comma = false;
  if (!nonempty_.empty()) {
    comma = nonempty_.back();
    nonempty_.back() = true;
  }
  // Written into a buffer kept for the next call and then appended, so that only the bytes
  // written are copied (growing the output by the bound would clear all of it first).
  if (scratch_.size() < max + 1) scratch_.resize(max + 1);
  char* p = scratch_.data();
  if (comma) *p++ = ',';
  const char* end = fill(p, arg);
  out_.append(scratch_.data(), static_cast<size_t>(end - scratch_.data()));
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(int64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::number(uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::bytes(std::span<const uint8_t> data) {
  before_value();
  out_ += '"';
  out_ += base64_encode(data);  // the Base64 alphabet needs no escaping
  out_ += '"';
}

void Writer::time(const Time& t) {
  before_value();
  out_ += '"';
  append_rfc3339(out_, t);
  out_ += '"';
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::string_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    null();
    return;
  }
  string_list(*list);
}

void Writer::string_list(const std::vector<std::string>& list) {
  begin_array();
  for (const std::string& s : list) string(s);
  end_array();
}

void Writer::string_list_map(const std::map<std::string, std::vector<std::string>>& map) {
  begin_object();
  for (const auto& [name, list] : map) {
    key(name);
    string_list(list);
  }
  end_object();
}

}  // namespace vd::json
