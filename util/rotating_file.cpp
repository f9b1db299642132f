/*
 * Implements a size-limited log file. The first write opens the file lazily, either appending to
 * the existing file or starting a new one. When a later write would pass max_bytes, the current
 * file is closed, renamed to a UTC-stamped backup beside it, and replaced by a fresh one. After a
 * rotation or the first open, remove_old_files scans the directory for backup-shaped names, parses
 * their stamps and unlinks those beyond the count or age limits. write and rotate hold mutex_,
 * which guards fd_ and size_.
 */
#include "util/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace vd {
namespace {

// "2006-01-02T15-04-05.000"
constexpr size_t kStampLength = 23;

struct PathParts {
  std::string dir;     // with its trailing "/", or empty for the working directory
  std::string prefix;  // file name without extension
  std::string ext;     // from the last "." of the file name, or empty
};

// Splits at the last slash, then at the last dot of the name. "logs/veldrun.log" gives "logs/",
// "veldrun" and ".log"; "a.b/c" gives "a.b/", "c" and ""; ".log" gives an empty prefix.
PathParts split_path(const std::string& path) {
  PathParts parts;
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  parts.dir = path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  const size_t dot = name.rfind('.');
  parts.prefix = dot == std::string::npos ? name : name.substr(0, dot);
  parts.ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return parts;
}

// Pads the absolute value to width and puts the sign before the padding. -5 at width 4 gives
// "-0005"; 12345 at width 4 stays "12345".
void append_padded(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Taken in UTC, so names of backups do not depend on the local zone. Milliseconds come from nanos
// / 1000000, so 123456789 gives "123".
std::string stamp(const Time& t) {
  const CivilTime c = to_civil(t.utc());
  std::string out;
  append_padded(out, c.year, 4);
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
  out += 'T';
  append_padded(out, c.hour, 2);
  out += '-';
  append_padded(out, c.minute, 2);
  out += '-';
  append_padded(out, c.second, 2);
  out += '.';
  append_padded(out, c.nanos / 1'000'000, 3);
  return out;
}

// Reads a stamp written by stamp(); false when `s` is not one.
bool parse_stamp(std::string_view s, Time& t) {
  // The shape check admits only four-digit years, so names with longer years are not recognised as
  // backups.
  if (s.size() != kStampLength) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  const auto number = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  CivilTime c;
  c.year = number(0, 4);
  c.month = number(5, 2);
  c.day = number(8, 2);
  c.hour = number(11, 2);
  c.minute = number(14, 2);
  c.second = number(17, 2);
  c.nanos = number(20, 3) * 1'000'000;
  // Rejects dates such as month 13 or February 30. It also ensures days_in_month only receives a
  // month in 1..12.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return false;
  }
  // Offset 0, matching the UTC stamp.
  t = from_civil(c, 0);
  return true;
}

Error make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Creates each prefix ending at a slash, then the whole string. For "a/b/" it tries "a", "a/b"
  // and "a/b/". EEXIST is accepted at each step, and the stat below catches a path that exists but
  // is not a directory.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return os_error(errno, "mkdir", part);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, "mkdir", dir);
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotateOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  // An empty clock falls back to Time::now, so options_.clock() can always be called.
  if (!options_.clock) options_.clock = Time::now;
}

RotatingFile::~RotatingFile() {
  close_file();
}

std::string RotatingFile::backup_path(const Time& t) const {
  const PathParts parts = split_path(path_);
  // For "logs/veldrun.log" this gives "logs/veldrun-" + stamp + ".log".
  return parts.dir + parts.prefix + "-" + stamp(t) + parts.ext;
}

Error RotatingFile::write(std::string_view data) {
  std::lock_guard lock(mutex_);
  const auto length = static_cast<int64_t>(data.size());
  // Data over max_bytes could not fit even in an empty file, so it is refused before anything is
  // opened or rotated.
  if (length > options_.max_bytes) {
    return Error(std::make_error_code(std::errc::file_too_large),
                 "write length " + std::to_string(length) + " exceeds maximum file size " +
                     std::to_string(options_.max_bytes));
  }
  if (fd_ < 0) {
    // Only on the first write, or after a failed reopen, the existing file's size plus this write
    // decides between appending and rotating.
    if (Error err = open_existing_or_new(data.size())) return err;
  }
  // With max 100, size_ 90 and a 20-byte line, 110 > 100, so the file rotates and the line starts
  // the new file. A total of exactly 100 does not rotate here.
  if (size_ + length > options_.max_bytes) {
    close_file();
    if (Error err = open_new()) return err;
    remove_old_files();
  }
  while (!data.empty()) {
    // Retries after EINTR and continues after a partial write. size_ grows by each chunk written,
    // even if a later chunk fails.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "write", path_);
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error RotatingFile::rotate() {
  std::lock_guard lock(mutex_);
  // Closing first means a failed open_new leaves fd_ at -1, so the next write reopens through
  // open_existing_or_new.
  close_file();
  if (Error err = open_new()) return err;
  remove_old_files();
  return {};
}

Error RotatingFile::open_existing_or_new(size_t write_length) {
  // Old files are pruned on first open too, so the limits hold even before any rotation.
  remove_old_files();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return open_new();
    return os_error(errno, "stat", path_);
  }
  // A file that is already full (or exactly full) is rotated before anything is added to it.
  if (st.st_size + static_cast<int64_t>(write_length) >= options_.max_bytes) {
    if (Error err = open_new()) return err;
    remove_old_files();
    return {};
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return open_new();  // unusable: start afresh beside it
  // Counting from the size seen at stat makes earlier contents count toward max_bytes.
  size_ = st.st_size;
  return {};
}

Error RotatingFile::open_new() {
  const PathParts parts = split_path(path_);
  // Directories are made before the rename and open, so a path under a missing directory works on
  // the first write.
  if (Error err = make_dirs(parts.dir)) return err;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;  // the new file keeps the old one's permissions
    const std::string old_path = backup_path(options_.clock());
    // A failed rename returns before the open, so O_TRUNC never empties the existing file.
    if (::rename(path_.c_str(), old_path.c_str()) != 0) return os_error(errno, "rename", path_);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0) return os_error(errno, "open", path_);
  size_ = 0;
  return {};
}

void RotatingFile::close_file() {
  // fd_ of -1 marks the file closed; write() reopens it on its next call.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void RotatingFile::remove_old_files() {
  // With both limits off, no scan is made.
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  const PathParts parts = split_path(path_);
  // opendir needs "." for the working directory, but full names below use the empty dir, so they
  // stay relative.
  const std::string dir = parts.dir.empty() ? "." : parts.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = parts.prefix + "-";
  std::vector<std::pair<Time, std::string>> old_files;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // The length must be prefix + 23 + ext. For "veldrun-" and ".log" that is 8 + 23 + 4 = 35, so
    // "veldrun.log" itself is skipped before parsing.
    if (name.size() != prefix.size() + kStampLength + parts.ext.size() ||
        !name.starts_with(prefix) || !name.ends_with(parts.ext)) {
      continue;
    }
    Time t;
    if (!parse_stamp(name.substr(prefix.size(), kStampLength), t)) continue;
    const std::string full = parts.dir + std::string(name);
    struct stat st {};
    // lstat means a symbolic link is listed and unlinked itself, not its target. Directories with
    // a matching name are skipped.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    old_files.emplace_back(t, full);
  }
  ::closedir(d);

  // Newest first.
  std::sort(old_files.begin(), old_files.end(),
            [](const auto& a, const auto& b) { return b.first < a.first; });
  std::vector<std::string> doomed;
  // With max_backups 10 and 13 files, indexes 10..12, the three oldest, are doomed. The list is
  // then cut to 10, so the age check never lists them twice.
  if (options_.max_backups > 0 && old_files.size() > static_cast<size_t>(options_.max_backups)) {
    for (size_t i = static_cast<size_t>(options_.max_backups); i < old_files.size(); ++i) {
      doomed.push_back(old_files[i].second);
    }
    old_files.resize(static_cast<size_t>(options_.max_backups));
  }
  if (options_.max_age_days > 0) {
    // With 14 days, any stamp more than 14 × 86400 = 1209600 seconds before now is doomed.
    Time cutoff = options_.clock().utc();
    cutoff.unix_seconds -= int64_t{options_.max_age_days} * 86400;
    for (const auto& [t, file] : old_files) {
      if (t < cutoff) doomed.push_back(file);
    }
  }
  // Failed unlinks are ignored; such a file is found again on the next scan.
  for (const std::string& file : doomed) ::unlink(file.c_str());
}

}  // namespace vd
