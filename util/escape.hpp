// Percent-escaping of paths and file names, and its reverse.
//
// escape_url_path is the escaping of the web client's routes ("/files" + path): it keeps
// "/" and the sub-delimiters $ & + , : ; = @, and escapes "?", "#", "%" and everything outside the
// unreserved set. escape_file_name is the escaping of a name inside the extended file-name
// parameter of "Content-Disposition" (filename*=utf-8''...): it also escapes "/", ";" and ",".
// Escaped bytes are written as "%" and two upper-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vd {

std::string escape_url_path(std::string_view path);
// The same, appended to `out`. Every byte is escaped on its own, so a path may be escaped in parts.
void append_escaped_url_path(std::string& out, std::string_view path);
std::string escape_file_name(std::string_view name);

// The category of unescaping errors: 1 invalid URL escape.
const TextCategory& escape_category();

// Resolves every "%XX" escape (either case of hex digit); "+" stays "+". A "%" not followed by two
// hexadecimal digits fails with `invalid URL escape "%zz"`.
Result<std::string> unescape_path(std::string_view text);
// As unescape_path, but "+" becomes a space (the form encoding of query strings).
Result<std::string> unescape_query(std::string_view text);

}  // namespace vd
