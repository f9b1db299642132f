/*
 * Percent-escapes text through 256-entry keep tables built at compile time from per-byte
 * predicates, writing every byte outside the table as "%XX", and reverses that with unescape,
 * which can also turn "+" into a space and fails with escape_category() code 1 on a malformed
 * escape.
 */
#include "util/escape.hpp"

#include <array>

namespace vd {
namespace {

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

constexpr bool keep_in_path(unsigned char c) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '/':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The path set without "/", "," and ";".
constexpr bool keep_in_file_name(unsigned char c) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

using KeepTable = std::array<bool, 256>;

// Runs the predicate for each of the 256 byte values, so escaping costs one lookup per byte.
template <class Keep>
constexpr KeepTable keep_table(Keep keep) {
  KeepTable table{};
  for (int c = 0; c < 256; ++c) table[c] = keep(static_cast<unsigned char>(c));
  return table;
}

// Runs of kept bytes are copied at once; only the others are written byte by byte.
void append_escaped(std::string& out, std::string_view text, const KeepTable& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep[c]) continue;
    // Flushes the run of kept bytes in [start, i) before writing the escape.
    out.append(text, start, i - start);
    // The high nibble picks the first digit, e.g. a space 0x20 gives "%20" and "?" 0x3F gives
    // "%3F".
    const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 0xf]};
    out.append(encoded, 3);
    start = i + 1;
  }
  // The run after the last escaped byte, or the whole text when no byte was escaped.
  out.append(text, start, text.size() - start);
}

std::string escape(std::string_view text, const KeepTable& keep) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, keep);
  return out;
}

constexpr KeepTable kKeepInPath = keep_table(keep_in_path);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // The bounds checks make a trailing "%" or "%4" fail instead of reading past the end.
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      std::string message = "invalid URL escape \"";
      // substr stops at the end of the text, so a trailing "%4" is reported as "%4".
      message += text.substr(i, 3);
      message += '"';
      return fail(Error(escape_category().code(1), std::move(message)));
    }
    // E.g. "%2f" gives high 2 and low 15, the byte 0x2F; the skip of two then moves past both
    // digits.
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace

std::string escape_url_path(std::string_view path) {
  return escape(path, kKeepInPath);
}

void append_escaped_url_path(std::string& out, std::string_view path) {
  append_escaped(out, path, kKeepInPath);
}

std::string escape_file_name(std::string_view name) {
  static constexpr KeepTable kKeep = keep_table(keep_in_file_name);
  return escape(name, kKeep);
}

const TextCategory& escape_category() {
  static const TextCategory category("escape", {"invalid URL escape"});
  return category;
}

Result<std::string> unescape_path(std::string_view text) {
  return unescape(text, false);
}

Result<std::string> unescape_query(std::string_view text) {
  return unescape(text, true);
}

}  // namespace vd
