#include "fileutils/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fileutils/fileutils.hpp"

namespace vd {

namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

Error invalid(std::string text) {
  return Error(std::error_code(EINVAL, std::system_category()), std::move(text));
}

Error copy_with_buffer(FileHandle& in, FileHandle& out) {
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    auto n = in.read(std::span<char>(buffer.get(), kCopyBufferSize));
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = out.write(std::string_view(buffer.get(), *n))) return e;
  }
}

// Copies from the current offset of `in` to the end. The kernel copies in place where it can;
// otherwise (another file system, an old kernel, a special file system) bytes go through a buffer.
Error copy_bytes(FileHandle& in, FileHandle& out) {
  bool copied_any = false;
  for (;;) {
    ssize_t n = copy_file_range(in.fd(), nullptr, out.fd(), nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Some file systems (/proc, /sys) report nothing to copy for files that do have bytes; a
      // read tells for sure.
      return copied_any ? Error() : copy_with_buffer(in, out);
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == EPERM || errno == ETXTBSY) {
      // The offsets already reflect what was copied, so the buffer picks up where this stopped.
      return copy_with_buffer(in, out);
    }
    return os_error(errno, "copy", in.path() + " " + out.path());
  }
}

std::string absolute_clean(const std::string& path) {
  if (!path.empty() && path[0] == '/') return clean_path(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return clean_path(path);
  return clean_path(std::string(cwd) + "/" + path);
}

// The path with links resolved as far as it exists; the missing rest appended as written.
std::string resolve_existing(const std::string& path) {
  std::string head = absolute_clean(path);
  std::string rest;
  for (;;) {
    if (char* real = realpath(head.c_str(), nullptr)) {
      std::string result = real;
      free(real);
      return clean_path(result + rest);
    }
    if (head == "/") return clean_path(rest.empty() ? "/" : rest);
    size_t slash = head.rfind('/');
    rest = head.substr(slash) + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool is_within(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Copies the tree at `source` into `destination`. Failures of the directory itself are returned;
// failures of its entries, at any depth, are collected.
Error copy_tree(const std::string& source, const std::string& destination,
                const std::string* root, std::vector<Error>& collected) {
  auto info = stat_path(source);
  if (!info) return info.error();
  if (Error e = mkdir_all(destination, info->mode & 07777)) return e;
  int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "open", source);
  FileHandle dir(fd, source);
  auto entries = dir.read_dir();
  if (!entries) return entries.error();
  dir.close();
  for (const FileInfo& entry : *entries) {
    std::string child_source = source + "/" + entry.name;
    std::string child_destination = destination + "/" + entry.name;
    if (root && S_ISLNK(entry.mode)) {
      if (Error e = confine_to(*root, child_source, true)) {
        collected.push_back(std::move(e));
        continue;
      }
    }
    // Judged on the entry itself: a link to a directory is copied as a file (its target's bytes).
    Error e = entry.is_dir ? copy_tree(child_source, child_destination, root, collected)
                           : CopyFile(child_source, child_destination);
    if (e) collected.push_back(std::move(e));
  }
  return {};
}

}  // namespace

Error CopyFile(const std::string& source, const std::string& destination) {
  // Non-blocking so that opening a named pipe cannot hang the copy; it is refused below.
  int in_fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in_fd < 0) return os_error(errno, "open", source);
  FileHandle in(in_fd, source);
  struct stat source_stat;
  if (::fstat(in.fd(), &source_stat) != 0) return os_error(errno, "stat", source);
  // Pipes, sockets and devices have no end to copy up to (or would block forever).
  if (!S_ISREG(source_stat.st_mode)) return invalid("copy " + source + ": not a regular file");

  // New parent directories need their execute bits, or nothing could be created inside them.
  if (Error e = mkdir_all(parent_path(destination), 0755)) return e;

  // Truncating the destination when it is the source itself would destroy the source.
  struct stat destination_stat;
  if (::stat(destination.c_str(), &destination_stat) == 0 &&
      destination_stat.st_dev == source_stat.st_dev &&
      destination_stat.st_ino == source_stat.st_ino) {
    return invalid("copy " + source + " " + destination + ": same file");
  }

  int out_fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0) return os_error(errno, "open", destination);
  FileHandle out(out_fd, destination);
  if (Error e = copy_bytes(in, out)) return e;
  if (::fchmod(out.fd(), source_stat.st_mode & 07777) != 0) {
    return os_error(errno, "chmod", destination);
  }
  return out.close();
}

// CopyDir, with links that lead out of `root` left out when a root is given.
static Error copy_dir(const std::string& source, const std::string& destination,
                      const std::string* root) {
  // A copy into its own tree would keep descending into what it just created.
  if (char* real = realpath(source.c_str(), nullptr)) {
    std::string real_source = real;
    free(real);
    if (is_within(resolve_existing(destination), real_source)) return invalid("invalid argument");
  }
  std::vector<Error> collected;
  if (Error e = copy_tree(source, destination, root, collected)) return e;
  if (collected.empty()) return {};
  std::string text;
  for (const Error& e : collected) {
    text += e.text();
    text += '\n';
  }
  return Error(collected.front().code(), std::move(text));
}

Error CopyDir(const std::string& source, const std::string& destination) {
  return copy_dir(source, destination, nullptr);
}

Error CopyDir(const std::string& source, const std::string& destination, const std::string& root) {
  return copy_dir(source, destination, &root);
}

}  // namespace vd
