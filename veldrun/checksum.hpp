// Checksums of files: File::Checksum (declared with File) streams the file at its real path
// through MD5, SHA-1, SHA-256 or SHA-512. This header names the algorithms.
#pragma once

#include <array>
#include <string_view>

#include "veldrun/file.hpp"

namespace vd {

// The accepted algorithm names, exactly so, in lower case.
inline constexpr std::array<std::string_view, 4> kChecksumAlgorithms = {"md5", "sha1", "sha256",
                                                                        "sha512"};

}  // namespace vd
