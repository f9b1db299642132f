// Copying files and directory trees between real paths. Bytes stream through the kernel
// (copy_file_range) or a fixed buffer; nothing is read whole into memory.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vd {

// Copies one regular file: creates missing parent directories of `destination`, creates or
// truncates the destination, copies the bytes and gives it the source's permission bits. Stops at
// the first error. Sources that are not regular files, and a destination that is the source
// itself (through a link), are refused with EINVAL.
Error CopyFile(const std::string& source, const std::string& destination);

// Copies a directory tree, merging into an existing destination (files of the same name are
// overwritten, others stay). Each directory gets its source's permission bits. A failing entry
// does not stop the copy: every failure is collected and the returned error's text holds one line
// (ending in a line feed) per failure, its code that of the first one. Copying a directory into
// itself or one of its descendants is refused up front with "invalid argument".
Error CopyDir(const std::string& source, const std::string& destination);

// CopyDir for a tree inside `root`: an entry that is a symbolic link leading out of `root` is not
// copied (a copy would carry the outside file's bytes in) and counts as a failed entry with a
// permission error.
Error CopyDir(const std::string& source, const std::string& destination, const std::string& root);

}  // namespace vd
