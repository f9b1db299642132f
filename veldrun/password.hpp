// Password hashing (bcrypt, "$2a$" form, cost 10) and the secure random source used for keys and
// share links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vd {

// The bcrypt hash of `password`: 60 characters, "$2a$10$" then salt and hash. Only the first 72
// bytes of a password count. A password holding a NUL byte is refused (EINVAL): the hashing library
// would silently stop at it, so "a\0b" would also be unlocked by "a".
Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches the bcrypt `hash`; false on any error (malformed hash, mismatch).
bool CheckPasswordHash(std::string_view password, std::string_view hash);

// `n` bytes from the system's cryptographically secure random source.
Result<std::vector<uint8_t>> GenerateRandomBytes(size_t n);

}  // namespace vd
