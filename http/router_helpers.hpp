// Routing helpers that every endpoint shares and that need no core object: splitting and matching
// request paths, cleaning them, and turning errors into status codes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "fileutils/fileutils.hpp"  // clean_path, SlashClean
#include "http/request.hpp"
#include "util/error.hpp"

namespace vd::http {

// "/resource/a/b" -> {"resource", "/a/b"}; "/users/" -> {"users", "/"}; "/resource" -> {"",
// "resource"}.
std::pair<std::string, std::string> splitURL(std::string_view path);

// Whether `path` begins with `prefix`, ASCII letter case ignored and without a segment boundary
// ("/staticfoo" matches "/static").
bool matchURL(std::string_view path, std::string_view prefix);

// The path cleaned as an absolute path ("." and ".." resolved, repeated "/" collapsed), keeping a
// trailing "/" when it had one: "a//b/../c/" -> "/a/c/", "" -> "/", "/../.." -> "/".
std::string sanitizeURL(std::string_view path);

// The status for an error: none 200, permission 403, absence 404 (410 when `gone`), presence 409,
// anything else 500 (the program's own error values included).
int ErrorToHTTP(const Error& err, bool gone);

// Whether the request comes from a page of this server: true without an "Origin" header, else when
// the origin's host (with port) is the request's Host, letter case ignored. Browsers send the
// page's origin, and this server's cookies, along with requests that any page makes.
bool same_origin(const Request& r);

}  // namespace vd::http
