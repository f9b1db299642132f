// The YAML and TOML parsers are heavy templates; they are included here only.
#include "veldrun/frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace vd {

const TextCategory& front_matter_category() {
  static const TextCategory category("frontmatter",
                                     {"front matter not closed", "text after the closing delimiter",
                                      "front matter does not parse"});
  return category;
}

namespace {

Error splitter_error(int code, std::string_view detail = {}) {
  std::string text = front_matter_category().message(code);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Error(front_matter_category().code(code), std::move(text));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The end of the line starting at `pos` (the index of its "\n", or text.size()).
size_t line_end(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl;
}

// Whether text[from, to) holds only spaces, tabs and a carriage return before the line end.
bool only_blank(std::string_view text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
  }
  return true;
}

// The end of a JSON object opening the text: one past its balancing brace; braces inside strings
// do not count.
Result<size_t> json_block_end(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return i + 1;
  }
  return fail(splitter_error(1));
}

// The block delimited by `delim` lines; `inner` receives what lies between them.
Result<size_t> fenced_block_end(std::string_view text, std::string_view delim,
                                std::string_view& inner) {
  const size_t first_end = line_end(text, 0);
  size_t pos = first_end + 1;
  while (pos <= text.size()) {
    const size_t end = line_end(text, pos);
    if (text.substr(pos, delim.size()) == delim) {
      // Only spaces may follow the closing delimiter on its line (a CR of CR LF is the line end).
      size_t i = pos + delim.size();
      while (i < end && text[i] == ' ') ++i;
      if (i < end && !(text[i] == '\r' && i + 1 == end)) return fail(splitter_error(2));
      inner = text.substr(first_end + 1, pos - first_end - 1);
      return pos + delim.size();
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return fail(splitter_error(1));
}

Error check_parses(char opener, std::string_view block, std::string_view inner) {
  try {
    if (opener == '{') {
      if (nlohmann::json::parse(block, nullptr, false).is_discarded()) {
        return splitter_error(3, "invalid JSON");
      }
    } else if (opener == '-') {
      (void)YAML::Load(std::string(inner));
    } else {
      (void)toml::parse(inner);
    }
  } catch (const std::exception& e) {
    return splitter_error(3, e.what());
  }
  return {};
}

}  // namespace

Result<FrontMatter> split_front_matter(std::string_view text) {
  if (text.empty()) return FrontMatter{{}, text};
  const char opener = text[0];
  size_t block_end = 0;
  std::string_view inner;
  if (opener == '{') {
    auto end = json_block_end(text);
    if (!end) return fail(end.error());
    block_end = *end;
  } else if (text.starts_with("---") || text.starts_with("+++")) {
    const size_t first_end = line_end(text, 0);
    // "----" or "--- x" is no opening line; nor is a text that ends with its first line.
    if (first_end == text.size() || !only_blank(text, 3, first_end)) return FrontMatter{{}, text};
    auto end = fenced_block_end(text, text.substr(0, 3), inner);
    if (!end) return fail(end.error());
    block_end = *end;
  } else {
    return FrontMatter{{}, text};
  }
  const std::string_view block = text.substr(0, block_end);
  if (Error err = check_parses(opener, block, inner)) return fail(err);

  size_t pos = block_end;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  // A page may hide its front matter from renderers in an HTML comment closed right after it.
  if (text.substr(pos).starts_with("-->")) {
    const size_t end = line_end(text, pos);
    if (only_blank(text, pos + 3, end)) {
      pos = end;
      while (pos < text.size() && is_space(text[pos])) ++pos;
    }
  }
  return FrontMatter{block, text.substr(pos)};
}

}  // namespace vd
