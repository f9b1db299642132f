#include "veldrun/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>

#include "fileutils/fileutils.hpp"
#include "util/encoding.hpp"
#include "veldrun/errors.hpp"

namespace vd {

namespace {

const EVP_MD* digest_by_name(std::string_view name) {
  if (name == "md5") return EVP_md5();
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

struct MdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> File::Checksum(std::string_view algorithm) const {
  // Opening comes first so that a missing file reads as missing whatever the algorithm.
  int fd;
  do {
    fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno, "open", Path));
  FileHandle file(fd, Path);

  const EVP_MD* md = digest_by_name(algorithm);
  if (!md) return fail(Error(ErrBadOption));

  std::unique_ptr<EVP_MD_CTX, MdContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return fail(os_error(ENOMEM, "hash", Path));
  }
  // On the heap, not the stack: every connection has a thread of its own, and a stack page once
  // touched stays with its thread for as long as the connection lives.
  constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = file.read(std::span<char>(buffer.get(), kChunk));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_encode(std::span<const uint8_t>(digest, length));
}

}  // namespace vd
