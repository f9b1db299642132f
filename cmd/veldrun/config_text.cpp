// Our own readers for the two simple formats: Java properties and the flat subset of HCL.
#include <cstdint>

#include "cmd/veldrun/config_formats.hpp"
#include "util/encoding.hpp"

namespace vd::config_formats {
namespace {

// Four bits per digit, most significant first: "1F" gives 31 and "00e9" gives 233; empty digits
// give 0, and any non-hex character gives nothing.
std::optional<uint32_t> hex_value(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// ---- Java properties -------------------------------------------------------------------------

bool prop_space(char c) {
  // White space of the properties format: space, tab and form feed; line breaks are handled by
  // logical_line.
  return c == ' ' || c == '\t' || c == '\f';
}

// One logical line: natural lines joined where a line ends in an odd number of backslashes, the
// leading white space of each continuation dropped. `line_number` counts natural lines read.
// False at the end of the input.
bool logical_line(std::istream& in, std::string& line, size_t& line_number) {
  line.clear();
  std::string natural;
  bool continuing = false;
  while (std::getline(in, natural)) {
    ++line_number;
    // The carriage return of CRLF files is stripped first; otherwise it would hide a final
    // backslash.
    if (!natural.empty() && natural.back() == '\r') natural.pop_back();
    size_t start = 0;
    while (start < natural.size() && prop_space(natural[start])) ++start;
    // A comment line never continues, but a continuation may start with '#'.
    if (!continuing && start < natural.size() && (natural[start] == '#' || natural[start] == '!')) {
      // A comment line comes back as an empty logical line, which read_properties skips.
      return true;
    }
    line.append(natural, start);
    // A line ending in one backslash continues, and one ending in two, an escaped backslash, does
    // not; "k = one" plus a backslash, then "   two", joins to "k = one two".
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return true;
    line.pop_back();
    continuing = true;
  }
  // The input ran out: a pending continuation is still returned once, and the next call returns
  // false.
  return continuing;
}

// Known letters map to control characters, any other escaped character stands for itself (so an
// escaped ':' or '=' gives ':' or '='), and a backslash at the very end is dropped.
Result<std::string> unescape_property(std::string_view raw, size_t line_number) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      if (c != '\\') out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        // The four digits sit at i+1 through i+4, so i+4 must be inside raw; the digits 00e9
        // append code point 233 through append_utf8.
        auto cp = i + 4 < raw.size() ? hex_value(raw.substr(i + 1, 4)) : std::nullopt;
        if (!cp) {
          return fail(
              config_error("malformed \\uxxxx escape on line " + std::to_string(line_number)));
        }
        append_utf8(out, *cp);
        i += 4;
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// ---- flat HCL ---------------------------------------------------------------------------------

class HclParser {
 public:
  explicit HclParser(std::istream& in) : in_(in) {}

  // Top level: a key, then "= value" or a block, then an optional comma, until end of input. A
  // repeated key, in any letter case, keeps its last value.
  Result<ConfigMap> parse() {
    ConfigMap map;
    while (true) {
      if (auto s = skip_blank(); !s) return fail(s.error());
      if (peek() == EOF) return map;
      auto key = read_key();
      if (!key) return fail(key.error());
      auto value = read_attribute_value();
      if (!value) return fail(value.error());
      map[lower(*key)] = std::move(*value);
      if (auto s = skip_blank(); !s) return fail(s.error());
      if (peek() == ',') get();
    }
  }

 private:
  int peek() { return in_.peek(); }
  // Every character is read through get, which keeps line_ and column_ for error messages; column_
  // counts from 0, and error prints it plus one.
  int get() {
    int c = in_.get();
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if (c != EOF) {
      ++column_;
    }
    return c;
  }

  Error error(std::string_view what) {
    return config_error("hcl: line " + std::to_string(line_) + ", column " +
                        std::to_string(column_ + 1) + ": " + std::string(what));
  }

  // White space, line breaks and the three kinds of comments.
  Result<void> skip_blank() {
    while (true) {
      int c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        get();
      } else if (c == '#') {
        while (peek() != EOF && peek() != '\n') get();
      } else if (c == '/') {
        get();
        // A '/' that starts neither comment form is an error.
        if (peek() == '/') {
          while (peek() != EOF && peek() != '\n') get();
        } else if (peek() == '*') {
          get();
          int prev = 0;
          while (true) {
            int d = get();
            if (d == EOF) return fail(error("unterminated comment"));
            if (prev == '*' && d == '/') break;
            prev = d;
          }
        } else {
          return fail(error("unexpected '/'"));
        }
      } else {
        return {};
      }
    }
  }

  // '-' and '.' let bare words such as "-5" and "1.5" and keys such as "a.b" be read whole.
  static bool ident_char(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  }

  Result<std::string> read_key() {
    if (peek() == '"') return read_string();
    std::string key;
    while (ident_char(peek())) key += static_cast<char>(get());
    if (key.empty()) return fail(error("expected a key"));
    return key;
  }

  // After a key: "= value", or a block "{ ... }" possibly after labels.
  Result<ConfigValue> read_attribute_value() {
    if (auto s = skip_blank(); !s) return fail(s.error());
    if (peek() == '=') {
      get();
      if (auto s = skip_blank(); !s) return fail(s.error());
      return read_value();
    }
    // Labels are read and discarded: service "web" { port = 1 } stores the key service with kind
    // kOther.
    while (peek() == '"') {  // block labels
      if (auto label = read_string(); !label) return fail(label.error());
      if (auto s = skip_blank(); !s) return fail(s.error());
    }
    if (peek() == '{') return read_value();
    return fail(error("expected '=' or '{' after the key"));
  }

  Result<ConfigValue> read_value() {
    int c = peek();
    ConfigValue value;
    if (c == '"') {
      auto text = read_string();
      if (!text) return fail(text.error());
      value.text = std::move(*text);
      return value;
    }
    if (c == '[') return read_list();
    if (c == '{') {
      if (auto skipped = skip_object(); !skipped) return fail(skipped.error());
      value.kind = ConfigValue::Kind::kOther;
      return value;
    }
    if (c == '<') return fail(error("heredoc strings are not supported"));
    // '+' joins the word so that an exponent such as "1e+5" stays one token.
    std::string word;
    while (ident_char(peek()) || peek() == '+') word += static_cast<char>(get());
    if (word == "true" || word == "false") {
      value.kind = ConfigValue::Kind::kBool;
      value.boolean = word == "true";
      value.text = word;
      return value;
    }
    if (!word.empty() && (word[0] == '-' || word[0] == '+' || (word[0] >= '0' && word[0] <= '9'))) {
      // Classification goes by spelling alone: a word without '.', 'e' or 'E' is an integer, and
      // "0x1E" counts as an integer although it holds 'E'; the text is stored unchecked, so "12ab"
      // is kept as an integer too.
      bool integer = word.find_first_of(".eE") == std::string::npos || word.starts_with("0x") ||
                     word.starts_with("-0x");
      value.kind = integer ? ConfigValue::Kind::kInteger : ConfigValue::Kind::kFloat;
      value.text = word;
      return value;
    }
    return fail(error(word.empty() ? "expected a value" : "unknown value '" + word + "'"));
  }

  Result<ConfigValue> read_list() {
    get();  // '['
    ConfigValue list;
    list.kind = ConfigValue::Kind::kList;
    while (true) {
      if (auto s = skip_blank(); !s) return fail(s.error());
      if (peek() == ']') {
        get();
        return list;
      }
      if (peek() == EOF) return fail(error("unterminated list"));
      auto item = read_value();
      if (!item) return fail(item.error());
      // Scalar items, booleans included, keep their text, while nested lists and objects are
      // dropped and mark the list as not scalar.
      if (item->kind == ConfigValue::Kind::kList || item->kind == ConfigValue::Kind::kOther) {
        list.items_scalar = false;
      } else {
        list.items.push_back(std::move(item->text));
      }
      if (auto s = skip_blank(); !s) return fail(s.error());
      // A comma after the last item is allowed: after "[1, 2," the loop skips blanks and meets
      // ']'.
      if (peek() == ',') {
        get();
      } else if (peek() != ']') {
        return fail(error("expected ',' or ']' in a list"));
      }
    }
  }

  // A nested object is not part of the flat mapping; it is checked for balance and skipped.
  Result<void> skip_object() {
    get();  // '{'
    // The object is walked with the same key and value readers as the top level, so nested blocks
    // and lists are validated, but nothing is stored.
    while (true) {
      if (auto s = skip_blank(); !s) return s;
      if (peek() == '}') {
        get();
        return {};
      }
      if (peek() == EOF) return fail(error("unterminated object"));
      auto key = read_key();
      if (!key) return fail(key.error());
      auto value = read_attribute_value();
      if (!value) return fail(value.error());
      if (auto s = skip_blank(); !s) return s;
      if (peek() == ',') get();
    }
  }

  Result<std::string> read_string() {
    get();  // opening quote
    std::string out;
    while (true) {
      int c = get();
      // A string must end on its own line; a raw newline inside it is an error.
      if (c == EOF || c == '\n') return fail(error("unterminated string"));
      if (c == '"') return out;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      int e = get();
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          std::string digits;
          for (int k = 0; k < (e == 'u' ? 4 : 8); ++k) {
            int d = get();
            if (d == EOF) break;
            digits += static_cast<char>(d);
          }
          auto cp = hex_value(digits);
          if (!cp || digits.size() != (e == 'u' ? 4u : 8u) || *cp > 0x10FFFF) {
            return fail(error("invalid unicode escape"));
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          // Unlike the properties reader, this reader rejects an unknown escape.
          return fail(error("invalid escape in a string"));
      }
    }
  }

  std::istream& in_;
  size_t line_ = 1;
  size_t column_ = 0;
};

}  // namespace

// Every value is stored as kString text; no numbers or booleans are recognized here, and
// apply_value later hands the text to set_option.
Result<ConfigMap> read_properties(std::istream& in) {
  ConfigMap map;
  std::string line;
  size_t line_number = 0;
  while (logical_line(in, line, line_number)) {
    size_t i = 0;
    while (i < line.size() && prop_space(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == '!') continue;
    // The key ends at the first unescaped '=', ':' or white space.
    size_t key_start = i;
    while (i < line.size() && line[i] != '=' && line[i] != ':' && !prop_space(line[i])) {
      // A backslash skips the next character, so "a\=b=c" gives key "a=b" and value "c"; key_end
      // is clamped because a final backslash can push i past the end.
      if (line[i] == '\\') ++i;
      ++i;
    }
    size_t key_end = std::min(i, line.size());
    while (i < line.size() && prop_space(line[i])) ++i;
    // The separator is white space, then at most one '=' or ':', then white space: "a = b", "a:b"
    // and "a b" all give key a and value b.
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && prop_space(line[i])) ++i;
    auto key = unescape_property(std::string_view(line).substr(key_start, key_end - key_start),
                                 line_number);
    if (!key) return fail(key.error());
    auto value =
        unescape_property(std::string_view(line).substr(std::min(i, line.size())), line_number);
    if (!value) return fail(value.error());
    // A later line with the same key, in any letter case, replaces the earlier value.
    map[lower(*key)].text = std::move(*value);
  }
  return map;
}

Result<ConfigMap> read_hcl(std::istream& in) {
  return HclParser(in).parse();
}

}  // namespace vd::config_formats
