/*
 * Collects the request body chunk by chunk into one string and refuses it as soon as the total
 * would pass the cap. It then parses the body as JSON without exceptions.
 */
#include "http/json_body.hpp"

#include <array>
#include <string>
#include <system_error>

#include "veldrun/errors.hpp"

namespace vd::http {

Result<nlohmann::json> read_json_body(Request& r, std::size_t max_bytes) {
  std::string body;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto n = r.read_body(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Checked before appending, so the string never grows past max_bytes; a body of exactly
    // max_bytes is accepted.
    if (body.size() + *n > max_bytes) {
      return fail(Error(std::make_error_code(std::errc::message_size),
                        "request body is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    body.append(chunk.data(), *n);
  }
  if (body.empty()) return fail(Error(ErrEmptyBody));
  // With exceptions turned off, invalid JSON comes back as a discarded value instead of throwing.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return fail(
        Error(std::make_error_code(std::errc::invalid_argument), "request body is not valid JSON"));
  }
  return value;
}

}  // namespace vd::http
