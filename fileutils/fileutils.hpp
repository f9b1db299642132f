// The file layer every user-facing file operation goes through: file information (FileInfo), an
// owned open file (FileHandle), the FileSystem interface that Dir implements, the lexical cleaner
// SlashClean, and the few real-path helpers (stat, recursive mkdir and remove) the others share.
//
// Every operating-system failure keeps its errno (vd::Error::is_permission, is_not_exist, ...),
// with a text such as "open /srv/x: no such file or directory".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace vd {

// What a stat tells about one file.
struct FileInfo {
  std::string name;  // base name of the path it was read from
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  Time mod_time;    // in the server's local zone
  bool is_dir = false;
};

FileInfo file_info_from_stat(std::string name, const struct stat& st);

// An open file descriptor, closed when the handle goes away.
class FileHandle {
 public:
  FileHandle() = default;
  // Takes ownership of `fd`; `path` names the file in error texts and FileInfo.
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to buffer.size() bytes; 0 means end of file.
  Result<size_t> read(std::span<char> buffer);
  // Writes all of `data`.
  Error write(std::string_view data);
  // lseek: returns the new offset.
  Result<int64_t> seek(int64_t offset, int whence);
  Result<FileInfo> stat() const;
  // The entries of an open directory in the order the file system gives them, each described by
  // itself (a symbolic link is not followed). Entries that vanish while reading are left out.
  Result<std::vector<FileInfo>> read_dir();
  // Closes now, reporting the failure of close(2); the destructor closes silently.
  Error close();

 private:
  int fd_ = -1;
  std::string path_;
};

// A file system as a user sees it: every path is relative to the user's scope, "/" separated.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Error Copy(std::string_view source, std::string_view destination) const = 0;
  virtual Error Mkdir(std::string_view path, mode_t perm) const = 0;
  virtual Result<FileHandle> OpenFile(std::string_view path, int flags, mode_t perm) const = 0;
  virtual Error RemoveAll(std::string_view path) const = 0;
  virtual Error Rename(std::string_view old_path, std::string_view new_path) const = 0;
  virtual Result<FileInfo> Stat(std::string_view path) const = 0;
};

// Lexical cleaning of a "/" separated path: repeated separators become one, "." elements go, ".."
// removes the element before it; ".." at the root of a rooted path is dropped, at the start of a
// relative path it is kept. An empty result is ".".
std::string clean_path(std::string_view path);

// clean_path of the path made absolute: the result always begins with "/", never ends with "/"
// unless it is "/", and never leads above the root.
std::string SlashClean(std::string_view path);

// The real path of a user path under `root`: the root ("." when empty) joined with
// SlashClean(path) and cleaned, so nothing in `path` can lead above the root.
std::string join_under(std::string_view root, std::string_view path);

// Everything before the last element of a cleaned path ("/a/b" → "/a", "a" → ".", "/" → "/").
std::string parent_path(std::string_view path);

// Where a real path leads once every symbolic link on the way is resolved the way the kernel
// resolves it; from the first element that does not exist on, the rest is appended as written.
// With `follow_last` false the last element is taken as it stands, as operations on a link itself
// (lstat, rename, remove) take it. The result is absolute and clean. A path holding a NUL byte
// fails with ENOENT, a chain of more than 40 links with ELOOP.
Result<std::string> resolve_links(std::string_view real_path, bool follow_last);

// Refuses, with a permission error (EACCES), a real path that resolve_links leads out of `root`
// (itself resolved, links followed). Lexical cleaning keeps ".." under a root, but a symbolic link
// inside it may point anywhere; this is the check that keeps such a link from carrying a user out.
Error confine_to(std::string_view root, std::string_view real_path, bool follow_last);

// Real-path helpers. A path holding a NUL byte names nothing (ENOENT): the system calls would
// otherwise see only the part before it, a different and possibly higher path.
Result<FileInfo> stat_path(const std::string& real_path);   // links followed
Result<FileInfo> lstat_path(const std::string& real_path);  // the link itself
// Creates the directory and any missing parents with `perm` (before the creation mask); an
// existing directory is no error, an existing non-directory is ENOTDIR.
Error mkdir_all(const std::string& real_path, mode_t perm);
// Removes the path and everything below it without following symbolic links; a missing path is
// no error. Keeps going past failures and returns the first.
Error remove_all(const std::string& real_path);

}  // namespace vd
