/*
 * Parses the parts of a request that handlers read on demand: the query string, the Cookie fields
 * and the body. The query and cookie accessors parse raw_query or the Cookie fields again on every
 * call and match names exactly, case included, so nothing is cached on the Request. Body reads go
 * to whichever BodyReader set_body installed.
 */
#include "http/request.hpp"

#include "util/escape.hpp"

#include <algorithm>
#include <cstring>

namespace vd::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cookie name must be visible ASCII without separator characters; a pair with any other name is
// dropped.
bool valid_cookie_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

// A value byte must be printable ASCII other than the double quote, semicolon and backslash; a
// space is accepted.
bool valid_cookie_value_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

Result<std::size_t> StringBody::read(std::span<char> out) {
  // offset_ never passes data_.size(), so once everything has been read n is 0, the end-of-body
  // signal.
  std::size_t n = std::min(out.size(), data_.size() - offset_);
  std::memcpy(out.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

QueryValues parse_query(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A ";" inside a pair makes the whole pair invalid, as current browsers and servers agree.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // A pair without "=" gets an empty value, so "flag" yields ("flag", "").
    auto key = unescape_query(pair.substr(0, eq));
    auto value =
        unescape_query(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair whose key or value fails to unescape is dropped alone; repeated keys are all kept, in
    // order.
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::query(std::string_view name) const {
  for (auto& [key, value] : parse_query(raw_query)) {
    if (key == name) return value;
  }
  return {};
}

bool Request::has_query(std::string_view name) const {
  auto values = parse_query(raw_query);
  return std::any_of(values.begin(), values.end(),
                     [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> Request::query_values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [key, value] : parse_query(raw_query)) {
    if (key == name) out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Each Cookie field is split on ";" and every part is trimmed; parts without "=" are skipped.
  for (std::string_view line : headers.values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = trim(part.substr(0, eq));
      std::string_view value = part.substr(eq + 1);
      // Surrounding double quotes are removed before the value check, so "abc" in quotes yields
      // abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!valid_cookie_name(name)) continue;
      if (!std::all_of(value.begin(), value.end(), [](char c) {
            return valid_cookie_value_byte(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& [key, value] : cookies()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Result<std::size_t> Request::read_body(std::span<char> out) {
  // A missing body and an empty buffer both return 0, the same value that means the body has
  // ended.
  if (body_ == nullptr || out.empty()) return 0;
  return body_->read(out);
}

}  // namespace vd::http
