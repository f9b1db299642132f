// Dir: a FileSystem confined to one root directory. Every user path is cleaned lexically and
// joined under the root before it reaches the disk, so ".." can never climb above the root.
// Symbolic links inside the root are followed as usual as long as they lead to somewhere inside
// it; an operation that a link would carry outside the root fails with a permission error. Links
// themselves stay the user's: they can be renamed and removed wherever they point.
#pragma once

#include <string>
#include <string_view>

#include "fileutils/fileutils.hpp"

namespace vd {

class Dir final : public FileSystem {
 public:
  Dir() = default;  // an empty root stands for the working directory
  explicit Dir(std::string root) : root_(std::move(root)) {}

  // Refuses the root itself, and a path onto itself, with "invalid argument". A directory is
  // copied with CopyDir (which refuses to copy a directory into itself), anything else with
  // CopyFile.
  Error Copy(std::string_view source, std::string_view destination) const override;
  // Creates the directory and missing parents; an existing directory is no error.
  Error Mkdir(std::string_view path, mode_t perm) const override;
  // open(2) with `flags` (close-on-exec is always added) and `perm` for a new file.
  Result<FileHandle> OpenFile(std::string_view path, int flags, mode_t perm) const override;
  // Refuses the root with "invalid argument"; a missing path is no error.
  Error RemoveAll(std::string_view path) const override;
  // Refuses the root on either side with "invalid argument".
  Error Rename(std::string_view old_path, std::string_view new_path) const override;
  // Links followed.
  Result<FileInfo> Stat(std::string_view path) const override;

  const std::string& String() const { return root_; }

  // The real path of a user path: the root (or ".") joined with SlashClean(path), cleaned. A path
  // holding a NUL byte fails with "file does not exist" (ENOENT).
  Result<std::string> resolve(std::string_view path) const;

 private:
  // resolve, refusing (EACCES) a path that symbolic links lead out of the root.
  Result<std::string> resolve_inside(std::string_view path, bool follow_last) const;

  std::string cleaned_root() const;

  std::string root_;
};

}  // namespace vd
