/*
 * Builds FileInfo from stat results, runs FileHandle's descriptor calls, cleans paths lexically
 * and provides the real-path helpers that Dir calls before each system call. resolve_links walks a
 * path one element at a time and splices link targets in front of what remains, the way the kernel
 * does. confine_to compares that result with the resolved root. remove_all and remove_contents
 * work through directory descriptors opened with O_NOFOLLOW, so a link is unlinked rather than
 * entered. read and write retry on EINTR, and each failure carries its errno through os_error.
 */
#include "fileutils/fileutils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace vd {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on links in one lookup

bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// The reported path is cut at the NUL, which is the part a system call would have seen.
Error nul_error(std::string_view op, std::string_view path) {
  return os_error(ENOENT, op, std::string(path.substr(0, path.find('\0'))));
}

// A relative path is prefixed with the working directory. If getcwd fails, the path is treated as
// relative to "/".
std::string absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "/" + std::string(path);
  return std::string(cwd) + "/" + std::string(path);
}

// Containment is checked element by element: "/srv/ab" is not within "/srv/a", because the
// character after the prefix must be '/'. Every path is within "/".
bool is_within(std::string_view path, std::string_view dir) {
  if (dir == "/" || path == dir) return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Pushes the elements of `path` so that its first element ends up last (taken next).
void push_elements(std::vector<std::string>& pending, std::string_view path) {
  // Example: "a//b" pushes "b", skips the empty element between the slashes (end == begin), then
  // pushes "a", so pending ends [..., "b", "a"] and "a" is taken first. For "/x", only "x" is
  // pushed, and the loop stops at the slash at index 0.
  for (size_t end = path.size(); end > 0;) {
    size_t slash = path.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) pending.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos || slash == 0) break;
    end = slash;
  }
}

// "/" stays "/", "/a/b/" cleans to "/a/b" and gives "b", and an empty path cleans to "." and gives
// ".".
std::string base_name(std::string_view path) {
  std::string cleaned = clean_path(path);
  if (cleaned == "/") return cleaned;
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Opens a directory stream over a duplicate of `fd`, so the stream and the caller each own one.
Result<DirStream> open_dir_stream(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it receives, and closedir closes it. Handing it a
  // duplicate leaves the handle's own descriptor open.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error(errno, "open", path));
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    ::close(copy);
    return fail(os_error(e, "readdirent", path));
  }
  return DirStream(d);
}

// Names of a directory's entries, without "." and "..".
Result<std::vector<std::string>> entry_names(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return fail(os_error(errno, "readdirent", path));
      return names;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Removes everything inside the directory open as `dir_fd` (which this call takes over).
Error remove_contents(int dir_fd, const std::string& path) {
  // A failed fdopendir leaves the descriptor open, so this function closes it to keep its promise
  // of taking it over.
  DIR* raw = fdopendir(dir_fd);
  if (raw == nullptr) {
    int e = errno;
    ::close(dir_fd);
    return os_error(e, "remove", path);
  }
  DirStream d(raw);
  // Names are read first so that removing entries does not disturb the listing being walked.
  auto names = entry_names(d.get(), path);
  if (!names) return names.error();
  Error first;
  for (const std::string& name : *names) {
    std::string child = path + "/" + name;
    // unlinkat without AT_REMOVEDIR removes files and links, and Linux reports EISDIR for a
    // directory, which is the cue to descend. ENOENT means the entry has already vanished and
    // counts as done.
    if (unlinkat(dirfd(d.get()), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (!first) first = os_error(errno, "remove", child);
      continue;
    }
    // If the entry became a link since the unlinkat, O_NOFOLLOW makes this open fail instead of
    // entering the link's target.
    int child_fd =
        openat(dirfd(d.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      if (errno != ENOENT && !first) first = os_error(errno, "open", child);
      continue;
    }
    Error e = remove_contents(child_fd, child);
    if (e && !first) first = e;
    // The subdirectory's removal is attempted even after a failure inside it. Its error is kept
    // only when nothing failed earlier, so the first failure is the one reported.
    if (unlinkat(dirfd(d.get()), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = os_error(errno, "remove", child);
    }
  }
  return first;
}

}  // namespace

FileInfo file_info_from_stat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = st.st_mode;
  // The modification time keeps nanosecond precision from st_mtim.
  info.mod_time = Time::from_unix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without the self-move guard, moving a handle into itself would close its descriptor and then
  // keep the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileHandle::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error(errno, "read", path_));
  }
}

Error FileHandle::write(std::string_view data) {
  while (!data.empty()) {
    // A short write advances past the bytes written and loops until nothing is left. EINTR
    // restarts the same write.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<int64_t> FileHandle::seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return fail(os_error(errno, "seek", path_));
  return static_cast<int64_t>(pos);
}

Result<FileInfo> FileHandle::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno, "stat", path_));
  // The name is the base name of the path given when the handle was made, not a name read from the
  // descriptor.
  return file_info_from_stat(base_name(path_), st);
}

Result<std::vector<FileInfo>> FileHandle::read_dir() {
  auto d = open_dir_stream(fd_, path_);
  if (!d) return fail(d.error());
  auto names = entry_names(d->get(), path_);
  if (!names) return fail(names.error());
  std::vector<FileInfo> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes a link itself. An entry removed since the listing is skipped,
    // while any other failure abandons the whole listing.
    if (fstatat(dirfd(d->get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(os_error(errno, "lstat", path_ + "/" + name));
    }
    entries.push_back(file_info_from_stat(std::move(name), st));
  }
  return entries;
}

Error FileHandle::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close(2) even when it reports an error, so it is never retried.
  int rc = ::close(std::exchange(fd_, -1));
  // EINTR is treated as success because the descriptor is already released; only other errors are
  // reported.
  if (rc != 0 && errno != EINTR) return os_error(errno, "close", path_);
  return {};
}

// Example, relative: "a/./b/../../.." keeps "a", skips ".", adds "b", backs out "b" and then "a",
// and finally meets ".." with nothing to back out, so the result is "..". Example, rooted: "/.."
// meets ".." at dotdot 1 and drops it, giving "/".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can no longer be backtracked by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backtracking stops at dotdot, so the rooted "/" or a kept ".." prefix survives. "/a/b"
      // becomes "/a" and then "/"; "../x" becomes ".." again.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is written only when out already holds an element, so no double or trailing
      // slash appears.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string SlashClean(std::string_view path) {
  // Prefixing "/" makes a leading ".." drop off at the root: "../etc" becomes "/etc".
  if (path.empty() || path[0] != '/') {
    std::string rooted = "/";
    rooted += path;
    return clean_path(rooted);
  }
  return clean_path(path);
}

std::string join_under(std::string_view root, std::string_view path) {
  // Example: root "/srv" and path "../x" give "/srv/" + "/x", which cleans to "/srv/x". An empty
  // root and path "x" give ".//x", which cleans to "x".
  std::string joined = root.empty() ? std::string(".") : std::string(root);
  joined += '/';
  joined += SlashClean(path);
  return clean_path(joined);
}

std::string parent_path(std::string_view path) {
  std::string cleaned = clean_path(path);
  size_t slash = cleaned.rfind('/');
  // "a" has no slash, so its parent is "."; "/a" has its slash at 0, so its parent is "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

Result<std::string> resolve_links(std::string_view real_path, bool follow_last) {
  if (has_nul(real_path)) return fail(nul_error("resolve", real_path));
  // Elements still to walk, the next one last, so that a link's target can go in front.
  std::vector<std::string> pending;
  // Making the path absolute lets the walk start from "/" whatever the working directory is.
  push_elements(pending, absolute(real_path));
  std::string done = "/";
  bool missing = false;  // nothing at or below a missing element can be a link yet
  int links = 0;
  // readlink does not write a terminating NUL, so the returned length bounds the target below.
  std::string target(PATH_MAX, '\0');
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    // ".." is applied to the already resolved prefix, as the kernel applies it. If "/a/l" links to
    // "/x/y", then "/a/l/.." leads to "/x", not "/a".
    if (name == "..") {
      done = parent_path(done);
      continue;
    }
    std::string next = done == "/" ? "/" + name : done + "/" + name;
    // A missing prefix means nothing below it can be examined. With follow_last false, the final
    // element is taken as a name.
    const bool as_written = missing || (!follow_last && pending.empty());
    struct stat st;
    // An element that cannot be examined stops the kernel's lookup there as well.
    if (!as_written && ::lstat(next.c_str(), &st) != 0) missing = true;
    if (as_written || missing || !S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    // The count covers every link met during the whole walk, not only consecutive ones.
    if (++links > kMaxLinks) return fail(os_error(ELOOP, "resolve", std::string(real_path)));
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error(errno, "readlink", next));
    std::string_view link(target.data(), static_cast<size_t>(n));
    // An absolute target restarts from "/". A relative one is walked from the directory holding
    // the link, because done does not yet include the link's name. Example: "/r/l" pointing to
    // "../o" gives "/r", then "/", then "/o".
    if (link.starts_with('/')) done = "/";
    push_elements(pending, link);
  }
  return done;
}

Error confine_to(std::string_view root, std::string_view real_path, bool follow_last) {
  auto where = resolve_links(real_path, follow_last);
  if (!where) return where.error();
  // The root is resolved again on each call with links followed, so a root that is itself a link
  // is compared by where it leads.
  auto top = resolve_links(root.empty() ? std::string_view(".") : root, true);
  if (!top) return top.error();
  if (is_within(*where, *top)) return {};
  return Error(std::error_code(EACCES, std::system_category()),
               std::string(real_path) + ": leads outside " + *top + " through a symbolic link");
}

Result<FileInfo> stat_path(const std::string& real_path) {
  if (has_nul(real_path)) return fail(nul_error("stat", real_path));
  struct stat st;
  if (::stat(real_path.c_str(), &st) != 0) return fail(os_error(errno, "stat", real_path));
  return file_info_from_stat(base_name(real_path), st);
}

Result<FileInfo> lstat_path(const std::string& real_path) {
  if (has_nul(real_path)) return fail(nul_error("lstat", real_path));
  struct stat st;
  if (::lstat(real_path.c_str(), &st) != 0) return fail(os_error(errno, "lstat", real_path));
  return file_info_from_stat(base_name(real_path), st);
}

// Example: for "/a/b/c" where only "/a" exists, the recursion reaches "/a" (an existing
// directory), then creates "/a/b", then "/a/b/c". A relative path stops recursing at ".".
Error mkdir_all(const std::string& real_path, mode_t perm) {
  if (has_nul(real_path)) return nul_error("mkdir", real_path);
  struct stat st;
  if (::stat(real_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error(ENOTDIR, "mkdir", real_path);
  }
  std::string parent = parent_path(real_path);
  if (parent != real_path && parent != "." && parent != "/") {
    if (Error e = mkdir_all(parent, perm)) return e;
  }
  // Only the permission and special bits of perm are passed; the process umask still clears bits
  // from them.
  if (::mkdir(real_path.c_str(), perm & 07777) == 0) return {};
  int e = errno;
  // Someone else may have created it in the meantime.
  if (::lstat(real_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // The error reported is mkdir's own; it was saved before lstat could overwrite errno.
  return os_error(e, "mkdir", real_path);
}

Error remove_all(const std::string& real_path) {
  if (real_path.empty()) return {};
  if (has_nul(real_path)) return nul_error("remove", real_path);
  // Unlinking first handles files and links, including links to directories, without examining
  // them.
  if (::unlink(real_path.c_str()) == 0 || errno == ENOENT) return {};
  int unlink_error = errno;
  struct stat st;
  // lstat shows whether unlink failed because the path is a directory. A path gone by now counts
  // as removed.
  if (::lstat(real_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return os_error(errno, "remove", real_path);
  }
  // For a non-directory, unlink's own error is the meaningful one.
  if (!S_ISDIR(st.st_mode)) return os_error(unlink_error, "remove", real_path);
  int fd = ::open(real_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  Error first;
  if (fd >= 0) {
    first = remove_contents(fd, real_path);
  } else if (errno != ENOENT) {
    first = os_error(errno, "open", real_path);
  }
  // A successful rmdir means the tree is gone, so earlier failures are dropped. Otherwise the
  // first inner failure takes precedence over rmdir's error.
  if (::rmdir(real_path.c_str()) == 0 || errno == ENOENT) return {};
  return first ? first : os_error(errno, "remove", real_path);
}

}  // namespace vd
