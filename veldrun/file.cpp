#include "veldrun/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileutils/fileutils.hpp"
#include "util/escape.hpp"
#include "veldrun/filetype.hpp"

namespace vd {

uint32_t mode_bits(mode_t st_mode) {
  uint32_t mode = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      break;
  }
  if (st_mode & S_ISUID) mode |= kModeSetuid;
  if (st_mode & S_ISGID) mode |= kModeSetgid;
  if (st_mode & S_ISVTX) mode |= kModeSticky;
  return mode;
}

std::string_view path_extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

namespace {

// A clean folder path as the prefix of its entries' paths: "/" stays "/", "." (a relative scope's
// own folder) gives nothing, anything else gets a "/".
std::string entry_prefix(std::string_view folder) {
  std::string prefix = clean_path(folder);
  if (prefix == ".") return {};
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

// An entry's path under a prefix from entry_prefix. A directory entry's name holds no "/" and is
// never "." or "..", so the result is already clean.
std::string entry_path(std::string_view prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + name.size());
  path += prefix;
  path += name;
  return path;
}

std::string real_path_of(const User& user, std::string_view virtual_path) {
  return join_under(user.Scope, virtual_path);
}

void fill_from_stat(File& file, const struct stat& st) {
  file.Size = static_cast<int64_t>(st.st_size);
  file.ModTime = Time::from_unix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  file.Mode = mode_bits(st.st_mode);
  file.IsDir = S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Result<File> GetInfo(std::string_view virtual_path, const Veldrun& /*core*/, const User& user) {
  if (!user.FileSystem) return fail(os_error(ENOENT, "stat", virtual_path));
  File file;
  file.VirtualPath = std::string(virtual_path);
  file.Path = real_path_of(user, virtual_path);
  file.URL = "/files" + escape_url_path(virtual_path);
  auto info = user.FileSystem->Stat(virtual_path);
  if (!info) return fail(info.error());
  file.Name = std::move(info->name);
  file.Size = info->size;
  file.ModTime = info->mod_time;
  file.Mode = mode_bits(info->mode);
  file.IsDir = info->is_dir;
  file.Extension = std::string(path_extension(file.Name));
  if (file.IsDir && !file.URL.ends_with('/')) file.URL += '/';
  return file;
}

Error File::GetListing(const User& user) {
  if (!user.FileSystem) return os_error(ENOENT, "open", VirtualPath);
  auto dir = user.FileSystem->OpenFile(VirtualPath, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return dir.error();
  auto base_url = unescape_path(URL);
  if (!base_url) return base_url.error();

  // The stream gets its own descriptor; the handle keeps (and closes) the original.
  const int stream_fd = fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return os_error(errno, "open", dir->path());
  std::unique_ptr<DIR, DirCloser> stream(fdopendir(stream_fd));
  if (!stream) {
    const int e = errno;
    ::close(stream_fd);
    return os_error(e, "open", dir->path());
  }
  const int dfd = dirfd(stream.get());

  auto listing = std::make_unique<vd::Listing>();
  size_t content_budget = kListingContentBudget;
  const bool has_rules = user.Rules && !user.Rules->empty();
  const std::string scope_root = real_path_of(user, "/");
  std::string rule_base = SlashClean(VirtualPath);
  if (!rule_base.ends_with('/')) rule_base += '/';
  const std::string virtual_prefix = entry_prefix(VirtualPath);
  const std::string real_prefix = entry_prefix(Path);
  // Reused buffers: an entry allocates only the strings its File keeps.
  std::string entry_virtual_path;
  std::string working_name;
  std::string scratch;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (!entry) {
      if (errno != 0) return os_error(errno, "readdirent", dir->path());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;

    if (has_rules) {
      // A name holds no "/" and is never "." or "..", so the joined path is already clean.
      entry_virtual_path.assign(rule_base);
      entry_virtual_path += name;
      if (!user.Allowed(entry_virtual_path)) continue;
    }

    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we read
      return os_error(errno, "lstat", dir->path() + "/" + std::string(name));
    }
    bool leads_out = false;
    if (S_ISLNK(st.st_mode)) {
      // Described at its real place by what it points to; a dangling link stays itself.
      struct stat target;
      if (fstatat(dfd, entry->d_name, &target, 0) == 0) st = target;
      // One that leads out of the scope is shown, but nothing is read through it.
      scratch.assign(Path);
      scratch += '/';
      scratch += name;
      leads_out = static_cast<bool>(confine_to(scope_root, scratch, true));
    }

    File item;
    item.Name = std::string(name);
    fill_from_stat(item, st);
    working_name.assign(item.Name);
    if (item.IsDir) {
      working_name += '/';
      ++listing->NumDirs;
    } else {
      ++listing->NumFiles;
    }
    scratch.assign(*base_url);
    scratch += working_name;
    item.URL = escape_url_path(scratch);
    item.Extension = std::string(path_extension(working_name));
    item.VirtualPath = entry_path(virtual_prefix, name);
    item.Path = entry_path(real_prefix, name);
    // A file that cannot be typed or read keeps what was filled in.
    size_t no_content = 0;
    (void)detect_file_type(item, false, leads_out ? &no_content : &content_budget);
    listing->Items.push_back(std::move(item));
  }
  Listing = std::move(listing);
  return {};
}

void File::write_json(json::Writer& w, const std::function<void()>& after_item) const {
  w.begin_object();
  w.field("kind", Kind);
  w.field("name", Name);
  w.field("size", Size);
  w.field("url", URL);
  w.field("extension", Extension);
  w.field("modified", ModTime);
  w.field("mode", static_cast<uint64_t>(Mode));
  w.field("isDir", IsDir);
  w.field("path", Path);
  w.field("virtualPath", VirtualPath);
  w.field("type", Type);
  if (!Content.empty()) w.field("content", Content);
  if (Listing) Listing->write_fields(w, after_item);
  if (!Metadata.empty()) w.field("metadata", Metadata);
  if (!Language.empty()) w.field("language", Language);
  w.end_object();
}

void Listing::write_fields(json::Writer& w, const std::function<void()>& after_item) const {
  w.key("items");
  if (Items.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const File& item : Items) {
      item.write_json(w);
      if (after_item) after_item();
    }
    w.end_array();
  }
  w.field("numDirs", NumDirs);
  w.field("numFiles", NumFiles);
  w.field("sort", Sort);
  w.field("order", Order);
}

// ---- Sorting ---------------------------------------------------------------------------------

namespace {

// The simple Unicode lower-case mapping, from the C library's UTF-8 character tables.
char32_t lower_rune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Decodes one UTF-8 sequence at s[i], advancing i; an invalid byte reads as U+FFFD, as a
// lower-cased copy of the name would hold it.
char32_t next_rune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, r = c & 0x07, min = 0x10000;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

// Compares the lower-cased names as UTF-8 bytes without building them: UTF-8 keeps code point
// order, so comparing rune by rune gives the same answer.
// Length of the longest common prefix, eight bytes at a time: names in one folder often share
// long beginnings.
size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k + 8 <= n) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + k, 8);
    std::memcpy(&y, b.data() + k, 8);
    if (x != y) break;
    k += 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

bool is_continuation(std::string_view s, size_t k) {
  return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
}

bool lower_less(std::string_view a, std::string_view b) {
  // Equal bytes lower-case equally, so the comparison starts where the names first differ, backed
  // up to the start of the character that difference falls in.
  size_t start = common_prefix(a, b);
  while (start > 0 && (is_continuation(a, start) || is_continuation(b, start))) --start;
  size_t i = start;
  size_t j = start;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      // Both ASCII, the common case: no decoding and no table.
      if (ca != cb) {
        const unsigned char la = (ca >= 'A' && ca <= 'Z') ? ca + ('a' - 'A') : ca;
        const unsigned char lb = (cb >= 'A' && cb <= 'Z') ? cb + ('a' - 'A') : cb;
        if (la != lb) return la < lb;
      }
      ++i;
      ++j;
      continue;
    }
    const char32_t ra = lower_rune(next_rune(a, i));
    const char32_t rb = lower_rune(next_rune(b, j));
    if (ra != rb) return ra < rb;
  }
  return i == a.size() && j < b.size();
}

bool by_name(const File& a, const File& b) {
  if (a.IsDir != b.IsDir) return a.IsDir;
  return lower_less(a.Name, b.Name);
}

int64_t size_key(const File& f) {
  return f.IsDir ? f.Size - (int64_t{1} << 31) : f.Size;
}
bool by_size(const File& a, const File& b) {
  return size_key(a) < size_key(b);
}
bool by_modified(const File& a, const File& b) {
  return a.ModTime < b.ModTime;
}

}  // namespace

void Listing::ApplySort() {
  bool (*less)(const File&, const File&) = by_name;
  if (Sort == "size") less = by_size;
  if (Sort == "modified") less = by_modified;
  const bool descending = Order == "desc";
  // A File is large: the sort orders indices, and each item then moves once, following the
  // cycles of the permutation in place.
  std::vector<size_t> order(Items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending ? less(Items[b], Items[a]) : less(Items[a], Items[b]);
  });
  // order[k] is the index of the item that belongs at k.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    File held = std::move(Items[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      Items[at] = std::move(Items[from]);
      order[at] = at;
      at = from;
    }
    Items[at] = std::move(held);
    order[at] = at;
  }
}

void File::ApplySort() {
  if (Listing) Listing->ApplySort();
}

}  // namespace vd
