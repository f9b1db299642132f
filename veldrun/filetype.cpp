#include "veldrun/filetype.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "fileutils/fileutils.hpp"
#include "veldrun/mime.hpp"

namespace vd {

namespace {

// Kept in byte order for the binary search.
constexpr std::array<std::string_view, 54> kTextNames = {
    ".ad",   ".ada",      ".adoc", ".asciidoc", ".bas",      ".bash", ".bat",  ".c",    ".cc",
    ".cmd",  ".conf",     ".cpp",  ".cr",       ".cs",       ".css",  ".csv",  ".d",    ".f",
    ".f90",  ".h",        ".hh",   ".hpp",      ".htaccess", ".html", ".ini",  ".java", ".js",
    ".json", ".markdown", ".md",   ".mdown",    ".mmark",    ".nim",  ".php",  ".pl",   ".ps1",
    ".py",   ".rss",      ".rst",  ".rtf",      ".sass",     ".scss", ".sh",   ".sty",  ".tex",
    ".tml",  ".toml",     ".txt",  ".vala",     ".vapi",     ".xml",  ".yaml", ".yml",  "Caddyfile",
};
static_assert(std::is_sorted(kTextNames.begin(), kTextNames.end()));

std::string_view type_of_media(std::string_view media_type, std::string_view name) {
  if (media_type.starts_with("video")) return "video";
  if (media_type.starts_with("audio")) return "audio";
  if (media_type.starts_with("image")) return "image";
  if (media_type.starts_with("text")) return "text";
  if (media_type.starts_with("application/javascript")) return "text";
  return isInTextExtensions(name) ? "text" : "blob";
}

// The file at its real path, opened at most once for both sniffing and loading. Non-blocking so
// that a named pipe that happens to carry a text name cannot hang the request.
class LazyFile {
 public:
  explicit LazyFile(const std::string& path) : path_(path) {}
  Result<int> fd() {
    if (handle_.is_open()) return handle_.fd();
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno, "open", path_));
    handle_ = FileHandle(fd, path_);
    return fd;
  }
  FileHandle& handle() { return handle_; }

 private:
  const std::string& path_;
  FileHandle handle_;
};

// Reads from the current offset to the end, but never more than `limit` bytes: nullopt when the
// file holds more than that.
Result<std::optional<std::string>> read_bounded(FileHandle& file, size_t limit,
                                                std::string initial) {
  std::string out = std::move(initial);
  if (out.size() > limit) return std::optional<std::string>();
  // On the heap, not the stack: every connection has a thread of its own, and a stack page once
  // touched stays with its thread for as long as the connection lives.
  constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    // One byte beyond the limit tells a file of exactly `limit` bytes from a larger one.
    const size_t want = std::min(kChunk, limit + 1 - out.size());
    auto n = file.read(std::span<char>(buffer.get(), want));
    if (!n) return fail(n.error());
    if (*n == 0) return std::optional<std::string>(std::move(out));
    out.append(buffer.get(), *n);
    if (out.size() > limit) return std::optional<std::string>();
  }
}

}  // namespace

bool isInTextExtensions(std::string_view name) {
  std::string_view key = path_extension(name);
  if (key.empty()) {
    const size_t slash = name.rfind('/');
    key = slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  // Every entry but one is an extension: most names are ruled out before the search.
  if (!key.starts_with('.') && key != "Caddyfile") return false;
  return std::binary_search(kTextNames.begin(), kTextNames.end(), key);
}

Error detect_file_type(File& file, bool sniff, size_t* content_budget) {
  LazyFile source(file.Path);
  std::string first_bytes;
  std::string sniffed;
  std::string_view media_type = mime_type_by_extension(file.Extension);
  if (media_type.empty() && sniff) {
    auto fd = source.fd();
    if (!fd) return fd.error();
    first_bytes.resize(kSniffLength);
    auto n = source.handle().read(std::span<char>(first_bytes.data(), first_bytes.size()));
    if (!n) return n.error();
    first_bytes.resize(*n);
    sniffed = sniff_content_type(first_bytes);
    media_type = sniffed;
  }
  file.Type = type_of_media(media_type, file.Name);
  if (file.Type != "text") return {};

  auto fd = source.fd();
  if (!fd) return fd.error();
  struct stat st;
  if (fstat(*fd, &st) != 0) return os_error(errno, "stat", file.Path);
  const bool regular = S_ISREG(st.st_mode);
  const size_t size = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size > kMaxTextContent) {
    file.Type = "blob";
    return {};
  }
  size_t limit = kMaxTextContent;
  if (content_budget) {
    if (size > *content_budget) return {};
    limit = std::min(limit, *content_budget);
  }
  auto content = read_bounded(source.handle(), limit, std::move(first_bytes));
  if (!content) return content.error();
  if (!*content) {
    // It grew past what was checked, or it is a device without an end: too big to load whole.
    if (limit == kMaxTextContent) file.Type = "blob";
    return {};
  }
  file.Content = std::move(**content);
  if (content_budget) *content_budget -= file.Content.size();
  return {};
}

Error File::GetFileType(bool sniff) {
  return detect_file_type(*this, sniff, nullptr);
}

}  // namespace vd
