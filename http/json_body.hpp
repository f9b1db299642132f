// Reading a small JSON request body (settings and user changes) whole, with a size cap so that a
// huge body cannot exhaust memory.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "util/error.hpp"

namespace vd::http {

inline constexpr std::size_t kMaxJSONBodyBytes = 4 * 1024 * 1024;

// The parsed body. An empty body is ErrEmptyBody; a body that is not JSON, or longer than
// `max_bytes`, fails with an error that says so; a failing read passes its error on.
Result<nlohmann::json> read_json_body(Request& r, std::size_t max_bytes = kMaxJSONBodyBytes);

}  // namespace vd::http
