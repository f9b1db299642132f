// Dates in HTTP header fields: "Mon, 02 Jan 2006 15:04:05 GMT" written, and that form, the old
// "Monday, 02-Jan-06 15:04:05 GMT" form and the C asctime form read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::http {

std::string format_http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace vd::http
