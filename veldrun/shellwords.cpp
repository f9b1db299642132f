/*
 * Splits a command line into words, one byte at a time, in split_command: bytes are appended to
 * the current word until a separator ends it, and quoting, escapes and comments are handled
 * inline. Errors use the shellwords category, code 1 for a parse error and code 2 when no word
 * results. code_point_at serves only the message for an unsupported character.
 */
#include "veldrun/shellwords.hpp"

#include <algorithm>
#include <cstdint>

namespace vd {

const TextCategory& shellwords_category() {
  static const TextCategory category("shellwords", {"error parsing command", "no command"});
  return category;
}

namespace {

Error parse_error(std::string_view detail) {
  return Error(shellwords_category().code(1), "error parsing command: " + std::string(detail));
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_word_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("._-,/@$*()+=><:;&^%~|!?[]{}#").find(c) != std::string_view::npos;
}

// ASCII and continuation bytes give 1, so a stray byte is taken alone.
size_t sequence_length(char lead) {
  const auto c = static_cast<uint8_t>(lead);
  return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// The code point of the UTF-8 sequence starting at text[i] (a stray byte stands for itself).
uint32_t code_point_at(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = b(i);
  const size_t len = sequence_length(text[i]);
  if (len == 1 || i + len > text.size()) return c;
  // The lead byte keeps 7 - len bits: for "é", bytes C3 A9, (0xC3 & 0x1F) = 3, then (3 << 6) |
  // 0x29 = 233.
  uint32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return c;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  return r;
}

}  // namespace

Result<std::vector<std::string>> split_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has started, even if it is still empty ("")
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_separator(c)) {
      // A word is pushed only once something started it, so runs of separators give no empty
      // words.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\\') {
      // A trailing backslash is an error rather than a literal.
      if (i + 1 >= n) return fail(parse_error("EOF found after escape character"));
      // The escaped character is taken whole, all bytes of a non-ASCII one included.
      const size_t len = std::min(sequence_length(text[i + 1]), n - i - 1);
      word.append(text.substr(i + 1, len));
      in_word = true;
      i += 1 + len;
    } else if (c == '"') {
      // Setting in_word before reading lets "" make an empty word: `a "" b` gives three words.
      in_word = true;
      for (++i;; ++i) {
        if (i >= n) return fail(parse_error("EOF found when expecting closing quote."));
        if (text[i] == '"') break;
        // A backslash here escapes exactly one byte, e.g. "a\"b" gives a"b; the other bytes of a
        // multi-byte character are copied by the next iterations.
        if (text[i] == '\\') {
          if (++i >= n) return fail(parse_error("EOF found when expecting closing quote."));
        }
        word += text[i];
      }
      ++i;
    } else if (c == '\'') {
      in_word = true;
      // Single quotes allow no escapes: the word runs to the next single quote, whatever lies
      // between.
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return fail(parse_error("EOF found when expecting closing quote."));
      }
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (is_word_char(c)) {
      word += c;
      in_word = true;
      ++i;
    } else {
      // Any other byte, including the lead byte of a non-ASCII character outside quotes, stops
      // parsing; the message gives its decoded code point.
      return fail(parse_error("unsupported character with code point " +
                              std::to_string(code_point_at(text, i))));
    }
  }
  if (in_word) words.push_back(std::move(word));
  // Empty, blank or comment-only text reaches here with no words and fails with code 2.
  if (words.empty()) {
    return fail(Error(shellwords_category().code(2),
                      "no command contained in '" + std::string(text) + "'"));
  }
  return words;
}

}  // namespace vd
