/*
 * Hashes and checks passwords with bcrypt through the crypt library's reentrant calls, taking
 * salts from OpenSSL's random source. HashPassword draws 16 random bytes, turns them into a "$2a$"
 * setting of cost 10 and runs bcrypt(). CheckPasswordHash reruns bcrypt() with the stored hash as
 * its setting and compares the two results in constant time.
 */
#include "veldrun/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace vd {

namespace {

constexpr int kBcryptCost = 10;
constexpr size_t kBcryptSaltBytes = 16;
constexpr size_t kBcryptHashLength = 60;
// bcrypt never looks past this many bytes of a password.
constexpr size_t kBcryptMaxPasswordBytes = 72;

// crypt_rn over a bcrypt setting (a salt or a whole hash).
Result<std::string> bcrypt(std::string_view password, const std::string& setting) {
  // Checked before truncation, so a NUL anywhere, even past byte 72, is refused.
  if (password.find('\0') != std::string_view::npos) {
    return fail(Error(std::error_code(EINVAL, std::system_category()),
                      "bcrypt: password contains a NUL byte"));
  }
  // Bytes past 72 are dropped here, so two passwords sharing their first 72 bytes hash alike.
  std::string phrase(password.substr(0, kBcryptMaxPasswordBytes));
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_rn wants it first time
  // Cleared first so that a value left by an earlier call is not reported as this call's cause.
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Failure shows as a null pointer or as a result starting with "*"; EINVAL is reported when the
  // call set no errno.
  if (out == nullptr || out[0] == '*') {
    return fail(os_error(errno != 0 ? errno : EINVAL, "bcrypt", ""));
  }
  return std::string(out);
}

bool is_bcrypt_hash(std::string_view hash) {
  // Only the length and the version prefix are checked; any other malformation is left for
  // crypt_rn to reject.
  if (hash.size() != kBcryptHashLength) return false;
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

Result<std::vector<uint8_t>> GenerateRandomBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  // A request for zero bytes succeeds without touching the random source.
  if (n == 0) return bytes;
  // RAND_bytes takes an int count, so a request above INT_MAX is refused before the call; the
  // error queue is then empty, and the default text is kept.
  if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return fail(Error(std::make_error_code(std::errc::io_error), std::string("random: ") + text));
  }
  return bytes;
}

Result<std::string> HashPassword(std::string_view password) {
  auto salt = GenerateRandomBytes(kBcryptSaltBytes);
  if (!salt) return fail(salt.error());
  // crypt_gensalt_rn writes the prefix, cost and encoded salt into this buffer, and bcrypt() then
  // hashes the password against that setting.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt->data()),
                       static_cast<int>(salt->size()), setting, sizeof setting) == nullptr) {
    return fail(os_error(errno != 0 ? errno : EINVAL, "bcrypt salt", ""));
  }
  return bcrypt(password, setting);
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (!is_bcrypt_hash(hash)) return false;
  // With the stored hash as the setting its own salt and cost are reused, so the right password
  // reproduces the same 60 characters.
  auto computed = bcrypt(password, std::string(hash));
  if (!computed || computed->size() != hash.size()) return false;
  // The size check above means both buffers have hash.size() bytes; CRYPTO_memcmp takes the same
  // time wherever the first difference lies.
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace vd
