/*
 * Carries out Dir's operations. Each one turns a user path into a real path under the root with
 * resolve, then asks confine_to whether symbolic links on the way stay inside the cleaned root,
 * and only then makes the system call. RemoveAll and Rename act on a link itself, so they judge
 * the last element as written; the other operations follow it. Failures keep their errno, so
 * callers can test what kind of failure occurred.
 */
#include "fileutils/dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileutils/copy.hpp"

namespace vd {

namespace {

Error not_exist() {
  return Error(std::error_code(ENOENT, std::system_category()), "file does not exist");
}

Error invalid_argument() {
  return Error(std::error_code(EINVAL, std::system_category()), "invalid argument");
}

}  // namespace

// An empty root is spelled "." here, as join_under spells it, so the equality checks against
// resolved paths compare the same text.
std::string Dir::cleaned_root() const {
  return clean_path(root_.empty() ? "." : root_);
}

Result<std::string> Dir::resolve(std::string_view path) const {
  // The NUL check runs before joining because a system call would see only the part before the
  // NUL.
  if (path.find('\0') != std::string_view::npos) return fail(not_exist());
  return join_under(root_, path);
}

Result<std::string> Dir::resolve_inside(std::string_view path, bool follow_last) const {
  auto real = resolve(path);
  if (!real) return real;
  // confine_to resolves both sides to absolute paths, so a relative root such as "." still
  // compares correctly.
  if (Error e = confine_to(cleaned_root(), *real, follow_last)) return fail(std::move(e));
  return real;
}

Error Dir::Copy(std::string_view source, std::string_view destination) const {
  auto from = resolve(source);
  if (!from) return from.error();
  auto to = resolve(destination);
  if (!to) return to.error();
  const std::string root = cleaned_root();
  // These comparisons are lexical only. A destination that reaches the source through a link is
  // left to CopyFile and CopyDir to refuse.
  if (*from == root || *to == root || *from == *to) return invalid_argument();
  // Both ends follow their last link, because the copy reads through the source's link and writes
  // through the destination's.
  if (Error e = confine_to(root, *from, true)) return e;
  if (Error e = confine_to(root, *to, true)) return e;
  auto info = stat_path(*from);
  if (!info) return info.error();
  if (info->is_dir) return CopyDir(*from, *to, root);
  return CopyFile(*from, *to);
}

Error Dir::Mkdir(std::string_view path, mode_t perm) const {
  auto real = resolve_inside(path, true);
  if (!real) return real.error();
  return mkdir_all(*real, perm);
}

Result<FileHandle> Dir::OpenFile(std::string_view path, int flags, mode_t perm) const {
  // With O_NOFOLLOW the last element is judged as written, which matches open(2). open(2) then
  // fails on a link instead of following it out.
  auto real = resolve_inside(path, (flags & O_NOFOLLOW) == 0);
  if (!real) return fail(real.error());
  int fd;
  do {
    // Only EINTR is retried; any other failure is returned with its errno and the real path.
    fd = ::open(real->c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno, "open", *real));
  return FileHandle(fd, std::move(*real));
}

Error Dir::RemoveAll(std::string_view path) const {
  auto real = resolve(path);
  if (!real) return real.error();
  if (*real == cleaned_root()) return invalid_argument();
  // A link is removed itself, so only the way to it must stay inside.
  if (Error e = confine_to(cleaned_root(), *real, false)) return e;
  return remove_all(*real);
}

Error Dir::Rename(std::string_view old_path, std::string_view new_path) const {
  auto from = resolve(old_path);
  if (!from) return from.error();
  auto to = resolve(new_path);
  if (!to) return to.error();
  const std::string root = cleaned_root();
  if (*from == root || *to == root) return invalid_argument();
  // rename(2) moves and replaces links themselves, so only the ways to them must stay inside.
  if (Error e = confine_to(root, *from, false)) return e;
  if (Error e = confine_to(root, *to, false)) return e;
  if (::rename(from->c_str(), to->c_str()) != 0) {
    return os_error(errno, "rename", *from + " " + *to);
  }
  return {};
}

Result<FileInfo> Dir::Stat(std::string_view path) const {
  auto real = resolve_inside(path, true);
  if (!real) return fail(real.error());
  return stat_path(*real);
}

}  // namespace vd
