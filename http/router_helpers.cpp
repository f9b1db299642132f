/*
 * Request-path helpers shared by all endpoints: splitting off the router name, prefix matching,
 * cleaning, same-origin checks and the mapping of errors to statuses.
 */
#include "http/router_helpers.hpp"

#include "fileutils/fileutils.hpp"
#include "http/headers.hpp"

#include <cerrno>
#include <vector>

namespace vd::http {

namespace {

// ASCII only, so results do not depend on the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Operating-system error numbers, whether they came as system or generic codes.
bool has_errno(const Error& err, std::initializer_list<int> values) {
  const std::error_code& code = err.code();
  // Other categories, such as the program's own error values, never match, which sends them to 500
  // in ErrorToHTTP.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return false;
  }
  for (int v : values) {
    if (code.value() == v) return true;
  }
  return false;
}

// The host (with port) of an Origin value such as "http://example.com:8080"; "" when it names
// none ("null", no authority).
std::string_view origin_host(std::string_view origin) {
  const std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos || origin.substr(colon + 1, 2) != "//") return {};
  std::string_view authority = origin.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

std::pair<std::string, std::string> splitURL(std::string_view path) {
  // An empty path gives two empty strings.
  if (path.empty()) return {};
  if (path.front() == '/') path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash))};
}

bool matchURL(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(path[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string sanitizeURL(std::string_view path) {
  // The leading "/" makes clean_path resolve the path as absolute; the trailing slash is put back
  // except when the result is "/", which would become "//".
  std::string cleaned = clean_path("/" + std::string(path));
  if (!path.empty() && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

bool same_origin(const Request& r) {
  if (!r.headers.has("Origin")) return true;
  return equal_fold(origin_host(r.headers.get("Origin")), r.host);
}

int ErrorToHTTP(const Error& err, bool gone) {
  if (!err) return 200;
  if (has_errno(err, {EACCES, EPERM})) return 403;
  if (has_errno(err, {ENOENT})) return gone ? 410 : 404;
  // ENOTEMPTY counts as presence, so deleting a non-empty folder answers 409.
  if (has_errno(err, {EEXIST, ENOTEMPTY})) return 409;
  return 500;
}

}  // namespace vd::http
