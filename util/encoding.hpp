// Byte-to-text encodings: UTF-8 of one code point, standard Base64 with padding (RFC 4648 §4), Base64url without padding
// (RFC 4648 §5, as JSON web tokens use it) and lower-case hexadecimal.
//
// Decoders return the bytes in a std::string. Their error texts read like the Go standard
// library's ("illegal base64 data at input byte 4", "encoding/hex: odd length hex string").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vd {

// The category of decoding errors: 1 illegal base64 data, 2 odd length hex, 3 invalid hex byte.
const TextCategory& encoding_category();

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

std::string base64_encode(std::span<const uint8_t> data);
std::string base64_encode(std::string_view data);
// Requires the padding; line feeds and carriage returns in the input are skipped.
Result<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const uint8_t> data);
std::string base64url_encode(std::string_view data);
// Refuses padding; line feeds and carriage returns in the input are skipped.
Result<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const uint8_t> data);
std::string hex_encode(std::string_view data);
// Accepts upper- and lower-case digits.
Result<std::string> hex_decode(std::string_view text);

}  // namespace vd
