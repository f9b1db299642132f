// The page templates' escapers and the template engine. The first byte picks what runs; each
// escaper's output is checked for what makes it safe in its place:
//   html   no raw < > " ' and every & starts one of the entities it writes; unescaping gives back
//          the text (a NUL becomes U+FFFD)
//   js     no quote, backslash other than its own escapes, < > &, line break or other control
//          character; decoding the escapes gives back the text
//   url    characters outside the URL set percent-encoded; a scheme, if any, is http, https or
//          mailto (else the refusal "#ZgotmplZ")
//   query  only unreserved characters and %XX; decoding gives back the text
//   json   no < > & or raw U+2028/U+2029; valid JSON stays the same JSON value
//   template  arbitrary template text parsed and rendered with values taken from the input
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/templates.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "util/encoding.hpp"

namespace {

using vd::fuzz::failure;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string html_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool matched = false;
    for (auto [entity, text] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out += text;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) failure("html: bare &", s);
  }
  return out;
}

void check_html(std::string_view in) {
  std::string out = vd::http::escape_html(in);
  FUZZ_CHECK(out.find_first_of("<>\"'") == std::string::npos, out);
  FUZZ_CHECK(out.find('\0') == std::string::npos, out);
  std::string want;
  for (char c : in) {
    if (c == '\0') {
      want += "\xEF\xBF\xBD";
    } else {
      want += c;
    }
  }
  FUZZ_CHECK(html_unescape(out) == want, in);
}

void check_js(std::string_view in) {
  std::string out = vd::http::escape_js_string(in);
  FUZZ_CHECK(out.find_first_of("\"'<>&`+") == std::string::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos, out);
  std::string decoded;
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20, out);
    if (c != '\\') {
      decoded += out[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < out.size(), out);
    char e = out[++i];
    switch (e) {
      case 't': decoded += '\t'; break;
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 'f': decoded += '\f'; break;
      case '\\': decoded += '\\'; break;
      case '/': decoded += '/'; break;
      case 'u': {
        FUZZ_CHECK(i + 4 < out.size(), out);
        unsigned cp = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = hex_value(out[i + k]);
          FUZZ_CHECK(h >= 0, out);
          cp = cp * 16 + static_cast<unsigned>(h);
        }
        vd::append_utf8(decoded, static_cast<char32_t>(cp));
        i += 4;
        break;
      }
      default:
        failure("js: unknown escape", out);
    }
  }
  FUZZ_CHECK(decoded == in, in);
}

void check_url(std::string_view in) {
  std::string out = vd::http::escape_url(in);
  if (out == "#ZgotmplZ") return;
  std::string url = html_unescape(out);
  static constexpr std::string_view kKept = "-_.~!#$&*+,/:;=?@[]%";
  for (char c : url) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    FUZZ_CHECK(alnum || kKept.find(c) != std::string_view::npos, out);
  }
  // The scheme as a browser reads it: letters, digits, + - . before the first colon.
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return;
  std::string scheme = url.substr(0, colon);
  bool is_scheme = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    is_scheme = is_scheme && ok;
  }
  if (!is_scheme) return;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "mailto", in);
}

void check_query(std::string_view in) {
  std::string out = vd::http::escape_query(in);
  std::string decoded;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      decoded += c;
      continue;
    }
    FUZZ_CHECK(c == '%' && i + 2 < out.size(), out);
    int hi = hex_value(out[i + 1]);
    int lo = hex_value(out[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0, out);
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  FUZZ_CHECK(decoded == in, in);
}

void check_json(std::string_view in) {
  std::string out = vd::http::escape_json_in_script(in);
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos, out);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos, out);
  auto before = nlohmann::json::parse(in, nullptr, false);
  if (before.is_discarded()) return;
  auto after = nlohmann::json::parse(out, nullptr, false);
  FUZZ_CHECK(!after.is_discarded() && after == before, in);
}

// Template text, then values: the input is split at NUL bytes into the template and the values of
// A, B and C.
void check_template(std::string_view in) {
  std::string_view parts[4];
  for (auto& part : parts) {
    size_t nul = in.find('\0');
    part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  auto parsed = vd::http::Template::parse(parts[0]);
  if (!parsed) return;
  vd::http::TemplateData data{{"A", std::string(parts[1])},
                              {"B", !parts[2].empty()},
                              {"C", static_cast<std::int64_t>(parts[3].size()) - 2}};
  (void)parsed->render_to_string(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check_html(in); break;
    case 1: check_js(in); break;
    case 2: check_url(in); break;
    case 3: check_query(in); break;
    case 4: check_json(in); break;
    case 5: check_template(in); break;
  }
  return 0;
}
