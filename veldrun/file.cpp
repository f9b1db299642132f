#include "veldrun/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <span>
#include <cstring>

#include "fileutils/fileutils.hpp"
#include "util/encoding.hpp"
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

char* put_literal(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

// ---- Sorting ---------------------------------------------------------------------------------

namespace {

// What the sort looks at in an entry.
struct SortFields {
  std::string_view name;
  bool is_dir;
  int64_t size;
  Time modified;
};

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

// Length of the longest common prefix, eight bytes at a time.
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

// Whether a name is its own lower-case form: ASCII without capitals, the common case.
bool already_lower(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// The lower-cased name as UTF-8, an invalid byte read as U+FFFD. UTF-8 keeps code point order, so
// comparing these bytes compares the lower-cased names character by character.
void append_lower(std::string& out, std::string_view name) {
  for (size_t i = 0; i < name.size();) append_utf8(out, lower_rune(next_rune(name, i)));
}

// Eight bytes from `at` (zeros past the end) as a number that orders as the bytes do.
uint64_t head_at(std::string_view s, size_t at) {
  if (at + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
  }
  uint64_t head = 0;
  for (size_t k = 0; k < 8; ++k) {
    head <<= 8;
    if (at + k < s.size()) head |= static_cast<unsigned char>(s[at + k]);
  }
  return head;
}

// The order of the items by name: folders first, then by lower-cased name in byte order. Sorting
// compact keys keeps the comparisons in cache; names in a folder often share long beginnings
// ("IMG_20240101_..."), so each key leads with the eight bytes after the prefix all names share,
// and most comparisons end there.
template <class FieldsAt>
std::vector<uint32_t> name_order(size_t count, const FieldsAt& at) {
  // The lower-cased names that differ from their originals, end to end, and where each is.
  constexpr size_t kNone = SIZE_MAX;
  std::string lowered;
  std::vector<std::pair<size_t, size_t>> lowered_at(count, {kNone, 0});
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = at(i).name;
    if (already_lower(name)) continue;
    const size_t start = lowered.size();
    append_lower(lowered, name);
    lowered_at[i] = {start, lowered.size() - start};
  }

  struct Key {
    uint64_t head;
    const char* data;
    uint32_t size;
    uint32_t index;
  };
  std::vector<Key> keys;
  keys.reserve(count);
  for (const bool dirs : {true, false}) {
    const size_t begin = keys.size();
    for (size_t i = 0; i < count; ++i) {
      const SortFields fields = at(i);
      if (fields.is_dir != dirs) continue;
      const auto [start, size] = lowered_at[i];
      const std::string_view key =
          start == kNone ? fields.name : std::string_view(lowered).substr(start, size);
      keys.push_back(Key{0, key.data(), static_cast<uint32_t>(key.size()),
                         static_cast<uint32_t>(i)});
    }
    const auto group = std::span(keys).subspan(begin);
    if (group.empty()) continue;
    const std::string_view first(group[0].data, group[0].size);
    size_t shared = first.size();
    for (const Key& k : group) {
      shared = std::min(shared, common_prefix(first, std::string_view(k.data, k.size)));
    }
    for (Key& k : group) k.head = head_at(std::string_view(k.data, k.size), shared);
    const size_t tail_at = shared + 8;
    std::sort(group.begin(), group.end(), [tail_at](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      const size_t sa = a.size > tail_at ? a.size - tail_at : 0;
      const size_t sb = b.size > tail_at ? b.size - tail_at : 0;
      const int c = std::memcmp(a.data + std::min<size_t>(tail_at, a.size),
                                b.data + std::min<size_t>(tail_at, b.size), std::min(sa, sb));
      return c != 0 ? c < 0 : sa < sb;
    });
  }
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.index);
  return order;
}

// The order of the entries by a number each; ties in any order.
template <class KeyAt>
std::vector<uint32_t> number_order(size_t count, const KeyAt& key_at) {
  using Key = decltype(key_at(0));
  std::vector<std::pair<Key, uint32_t>> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.emplace_back(key_at(i), static_cast<uint32_t>(i));
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint32_t> order;
  order.reserve(count);
  for (const auto& key : keys) order.push_back(key.second);
  return order;
}

// The order of `count` entries, whose sort fields `at(i)` gives, for a sort and an order as a
// Listing takes them: "size" (folders counting 2^31 less than their size), "modified", anything
// else by name with folders first; "desc" reverses the ascending order (ties have none of their
// own).
template <class FieldsAt>
std::vector<uint32_t> sort_order(size_t count, const FieldsAt& at, std::string_view sort,
                                 std::string_view order) {
  std::vector<uint32_t> result;
  if (sort == "size") {
    result = number_order(count, [&](size_t i) {
      const SortFields f = at(i);
      return f.is_dir ? f.size - (int64_t{1} << 31) : f.size;
    });
  } else if (sort == "modified") {
    result = number_order(count, [&](size_t i) {
      const SortFields f = at(i);
      return std::pair(f.modified.unix_seconds, f.modified.nanos);
    });
  } else {
    result = name_order(count, at);
  }
  if (order == "desc") std::reverse(result.begin(), result.end());
  return result;
}

// A folder's entry as read, before its record is made: the name's place among the names read,
// and what stat said.
struct Entry {
  size_t name_at = 0;
  size_t name_size = 0;
  int64_t size = 0;
  Time modified;
  uint32_t mode = 0;
  bool is_dir = false;
  bool leads_out = false;  // a link to a place outside the scope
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

Error File::GetListing(const User& user, std::string sort, std::string order) {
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

  // First what the folder holds, compactly: the names end to end and what stat said. The records
  // are made afterwards, once, in their final order.
  auto listing = std::make_unique<vd::Listing>();
  const bool has_rules = user.Rules && !user.Rules->empty();
  const std::string scope_root = real_path_of(user, "/");
  std::string rule_base = SlashClean(VirtualPath);
  if (!rule_base.ends_with('/')) rule_base += '/';
  std::string names;
  std::vector<Entry> entries;
  std::string entry_virtual_path;
  std::string scratch;
  LocalTimes times;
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
    Entry& e = entries.emplace_back();
    e.name_at = names.size();
    e.name_size = name.size();
    names += name;
    e.size = static_cast<int64_t>(st.st_size);
    e.modified = times.from_unix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    e.mode = mode_bits(st.st_mode);
    e.is_dir = S_ISDIR(st.st_mode);
    e.leads_out = leads_out;
    ++(e.is_dir ? listing->NumDirs : listing->NumFiles);
  }

  const auto name_of = [&](const Entry& e) {
    return std::string_view(names).substr(e.name_at, e.name_size);
  };
  std::vector<uint32_t> order_of_entries;
  if (!sort.empty()) {
    order_of_entries = sort_order(
        entries.size(),
        [&](size_t i) {
          const Entry& e = entries[i];
          return SortFields{name_of(e), e.is_dir, e.size, e.modified};
        },
        sort, order);
    listing->Sort = std::move(sort);
    listing->Order = std::move(order);
  } else {
    order_of_entries.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) order_of_entries[i] = static_cast<uint32_t>(i);
  }

  const std::string url_prefix = escape_url_path(*base_url);
  const std::string virtual_prefix = entry_prefix(VirtualPath);
  const std::string real_prefix = entry_prefix(Path);
  size_t content_budget = kListingContentBudget;
  std::string working_name;
  listing->Items.reserve(entries.size());
  for (const uint32_t index : order_of_entries) {
    const Entry& e = entries[index];
    const std::string_view name = name_of(e);
    File& item = listing->Items.emplace_back();
    item.Name = std::string(name);
    item.Size = e.size;
    item.ModTime = e.modified;
    item.Mode = e.mode;
    item.IsDir = e.is_dir;
    working_name.assign(name);
    if (item.IsDir) working_name += '/';
    item.URL.reserve(url_prefix.size() + working_name.size());
    item.URL = url_prefix;
    append_escaped_url_path(item.URL, working_name);
    item.Extension = std::string(path_extension(working_name));
    item.VirtualPath = entry_path(virtual_prefix, name);
    item.Path = entry_path(real_prefix, name);
    // A file that cannot be typed or read keeps what was filled in.
    size_t no_content = 0;
    (void)detect_file_type(item, false, e.leads_out ? &no_content : &content_budget);
  }
  Listing = std::move(listing);
  return {};
}

void File::write_json(json::Writer& w, const std::function<void()>& after_item) const {
  w.begin_object();
  // The fixed part is written in one piece: a folder of many entries spends most of its answer
  // here.
  const size_t strings = Kind.size() + Name.size() + URL.size() + Extension.size() + Path.size() +
                         VirtualPath.size() + Type.size();
  constexpr size_t kFixedPart = 192 + kMaxRfc3339;  // keys, quotes, commas, numbers, booleans
  w.members_in_place(kFixedPart + strings * json::kMaxEscapedPerByte, [&](char* p) {
    p = json::put_key(p, "kind");
    p = json::put_string(p, Kind);
    *p++ = ',';
    p = json::put_key(p, "name");
    p = json::put_string(p, Name);
    *p++ = ',';
    p = json::put_key(p, "size");
    p = std::to_chars(p, p + 24, Size).ptr;
    *p++ = ',';
    p = json::put_key(p, "url");
    p = json::put_string(p, URL);
    *p++ = ',';
    p = json::put_key(p, "extension");
    p = json::put_string(p, Extension);
    *p++ = ',';
    p = json::put_key(p, "modified");
    *p++ = '"';
    p = put_rfc3339(p, ModTime);
    *p++ = '"';
    *p++ = ',';
    p = json::put_key(p, "mode");
    p = std::to_chars(p, p + 24, Mode).ptr;
    *p++ = ',';
    p = json::put_key(p, "isDir");
    p = put_literal(p, IsDir ? std::string_view("true") : std::string_view("false"));
    *p++ = ',';
    p = json::put_key(p, "path");
    p = json::put_string(p, Path);
    *p++ = ',';
    p = json::put_key(p, "virtualPath");
    p = json::put_string(p, VirtualPath);
    *p++ = ',';
    p = json::put_key(p, "type");
    return json::put_string(p, Type);
  });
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


void Listing::ApplySort() {
  if (Items.empty()) return;
  std::vector<uint32_t> order = sort_order(
      Items.size(),
      [&](size_t i) {
        const File& f = Items[i];
        return SortFields{f.Name, f.IsDir, f.Size, f.ModTime};
      },
      Sort, Order);
  // A File is large: each item moves once, following the cycles of the permutation in place.
  // order[k] is the index of the item that belongs at k.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    File held = std::move(Items[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      Items[at] = std::move(Items[from]);
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    Items[at] = std::move(held);
    order[at] = static_cast<uint32_t>(at);
  }
}

void File::ApplySort() {
  if (Listing) Listing->ApplySort();
}

}  // namespace vd
