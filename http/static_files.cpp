/*
 * Answers HTTP requests for random-access content and for paths in a tree of files. serve_files
 * cleans the request path, looks it up through a FileTree, and redirects or picks a directory's
 * index.html. Otherwise it lists the directory or opens the file and hands it to serve_content.
 * serve_content first sets Last-Modified, lets check_preconditions answer with 304 or 412 or
 * return the Range header to honour, then picks the Content-Type and parses the ranges. It fixes
 * the status and Content-Length before writing anything, then streams the bytes through
 * copy_range. The entity-tag checks read the Etag already set on the response headers, so a caller
 * must set that header before calling in for tags to compare.
 */
#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "http/http_date.hpp"
#include "http/router_helpers.hpp"
#include "http/status.hpp"
#include "http/templates.hpp"
#include "util/escape.hpp"

namespace vd::http {

namespace {

// One buffer of this size is allocated per serve_content call and is reused for sniffing and for
// every range copied.
constexpr std::size_t kChunk = 64 * 1024;
// At most this many leading bytes go to the sniffer; it fits inside the kChunk buffer they are
// read into.
constexpr std::size_t kSniffLength = 512;

// kNone means the header is absent or unparsable, so the check takes no part in the decision.
enum class Cond { kNone, kTrue, kFalse };

// A range as parsed from the Range header: the first byte and the byte count, both within the
// content's size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // The end is inclusive: start 0 and length 500 of a 1000-byte content give "bytes 0-499/1000".
  std::string content_range(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

Error errno_error(int e, std::string_view op, std::string_view path) {
  return os_error(e, op, path);
}

// Both the zero Time and the Unix epoch count as an unknown modification time: then no
// Last-Modified is sent and the date preconditions are skipped.
bool is_zero_time(const Time& t) {
  return t.is_zero() || (t.unix_seconds == 0 && t.nanos == 0);
}

bool is_get_or_head(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Only spaces and tabs are trimmed, the whitespace allowed around header list elements.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An entity tag at the front of `s` ("\"x\"" or "W/\"x\""), and what follows it; empty when there
// is none.
std::pair<std::string_view, std::string_view> scan_etag(std::string_view s) {
  s = trim(s);
  // The "W/" is skipped for the checks below but kept in the returned tag, so comparisons strip it
  // again through weak_part.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // An opening quote and at least one more character are needed; "W/\"" alone yields no tag.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Inside the quotes only 0x21, 0x23 to 0x7E and bytes from 0x80 up are accepted; any other
    // byte means there is no tag.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  // No closing quote was found.
  return {};
}

// A weak tag starts with "W/", not a quote, so it never matches strongly; an empty current tag
// never matches either.
bool strong_match(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view weak_part(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// If-Match / If-None-Match: `weak` chooses the comparison; the result when a tag matches.
Cond scan_tag_list(std::string_view list, std::string_view current, bool weak, Cond on_match) {
  // A list that runs out, or that stops at a malformed element, gives the opposite of on_match.
  Cond no_match = on_match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
  for (;;) {
    list = trim(list);
    if (list.empty()) break;
    // Empty elements between commas are skipped.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" matches whatever the current tag is, even when no Etag is set.
    if (list.front() == '*') return on_match;
    auto [tag, rest] = scan_etag(list);
    // A malformed element ends the scan, so later elements are never compared.
    if (tag.empty()) break;
    // The weak comparison ignores "W/" on both sides: W/"a" matches "a".
    bool match = weak ? weak_part(tag) == weak_part(current) && !current.empty()
                      : strong_match(tag, current);
    if (match) return on_match;
    list = rest;
  }
  return no_match;
}

Cond check_if_match(ResponseWriter& w, const Request& r) {
  std::string_view im = r.headers.get("If-Match");
  if (im.empty()) return Cond::kNone;
  // If-Match compares strongly; a match lets the request go on (kTrue).
  return scan_tag_list(im, w.header().get("Etag"), false, Cond::kTrue);
}

Cond check_if_none_match(ResponseWriter& w, const Request& r) {
  std::string_view inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // If-None-Match compares weakly; a match means the client already holds this version (kFalse).
  return scan_tag_list(inm, w.header().get("Etag"), true, Cond::kFalse);
}

// Modification times compare at whole seconds, the precision of the header.
Cond check_if_unmodified_since(const Request& r, const Time& mod_time) {
  std::string_view ius = r.headers.get("If-Unmodified-Since");
  // An unknown modification time cannot be compared, so the header is ignored.
  if (ius.empty() || is_zero_time(mod_time)) return Cond::kNone;
  auto t = parse_http_date(ius);
  if (!t) return Cond::kNone;
  // Only whole seconds count: a file modified at 100.7 s has unix_seconds 100, and a header of 100
  // passes.
  return mod_time.unix_seconds <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond check_if_modified_since(const Request& r, const Time& mod_time) {
  // If-Modified-Since applies only to GET and HEAD.
  if (!is_get_or_head(r)) return Cond::kNone;
  std::string_view ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || is_zero_time(mod_time)) return Cond::kNone;
  auto t = parse_http_date(ims);
  if (!t) return Cond::kNone;
  // kFalse (not modified since) leads to 304.
  return mod_time.unix_seconds <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond check_if_range(ResponseWriter& w, const Request& r, const Time& mod_time) {
  // If-Range applies only to GET and HEAD, which are the only methods that read the Range header
  // here.
  if (!is_get_or_head(r)) return Cond::kNone;
  std::string_view ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = scan_etag(ir);
  // A tag in If-Range must match strongly, so a weak tag always drops the Range.
  if (!tag.empty()) return strong_match(tag, w.header().get("Etag")) ? Cond::kTrue : Cond::kFalse;
  // With an unknown time, a date can never prove the content unchanged, so the whole content is
  // sent.
  if (is_zero_time(mod_time)) return Cond::kFalse;
  auto t = parse_http_date(ir);
  // The date must equal the modification second exactly; an earlier or later date drops the Range.
  return t && *t == mod_time.unix_seconds ? Cond::kTrue : Cond::kFalse;
}

void set_last_modified(ResponseWriter& w, const Time& mod_time) {
  if (!is_zero_time(mod_time))
    w.header().set("Last-Modified", format_http_date(mod_time.unix_seconds));
}

// A 304 has no body, so the headers that describe one are removed; Last-Modified goes only when an
// Etag is present.
void write_not_modified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.write_header(304);
}

// Answers the request when a precondition decides it; else returns the Range header to honour.
std::optional<std::string> check_preconditions(ResponseWriter& w, const Request& r,
                                               const Time& mod_time) {
  // If-Unmodified-Since is consulted only when If-Match is absent; either one failing answers 412.
  Cond ch = check_if_match(w, r);
  if (ch == Cond::kNone) ch = check_if_unmodified_since(r, mod_time);
  if (ch == Cond::kFalse) {
    w.write_header(412);
    return std::nullopt;
  }
  // If-Modified-Since is consulted only when If-None-Match is absent (the kNone case).
  switch (check_if_none_match(w, r)) {
    case Cond::kFalse:
      // A matching If-None-Match gives 304 for reads and 412 for any other method.
      if (is_get_or_head(r)) {
        write_not_modified(w);
      } else {
        w.write_header(412);
      }
      return std::nullopt;
    case Cond::kNone:
      if (check_if_modified_since(r, mod_time) == Cond::kFalse) {
        write_not_modified(w);
        return std::nullopt;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range(r.headers.get("Range"));
  // A failed If-Range drops the Range, so the whole content goes out with 200; an empty string
  // returned means no ranges.
  if (!range.empty() && check_if_range(w, r, mod_time) == Cond::kFalse) range.clear();
  return range;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Nineteen digits at most always fit in 64 bits (19 nines are below 2^64), so the loop cannot
  // overflow; no sign or spaces are accepted.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Appends the ranges in request order; an empty header returns kNone with no ranges, meaning the
// whole content.
RangeError parse_range(std::string_view s, std::uint64_t size, std::vector<ByteRange>& ranges) {
  if (s.empty()) return RangeError::kNone;
  // Only the "bytes" unit is understood, written exactly so.
  if (!s.starts_with("bytes=")) return RangeError::kInvalid;
  s.remove_prefix(6);
  std::vector<std::string_view> specs;
  for (std::size_t comma; (comma = s.find(',')) != std::string_view::npos;
       s.remove_prefix(comma + 1)) {
    specs.push_back(s.substr(0, comma));
  }
  specs.push_back(s);
  bool no_overlap = false;
  for (std::string_view spec : specs) {
    spec = trim(spec);
    // Empty specs are skipped, so "bytes=" alone also asks for the whole content.
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view start = trim(spec.substr(0, dash));
    std::string_view end = trim(spec.substr(dash + 1));
    ByteRange range;
    std::uint64_t n = 0;
    if (start.empty()) {
      // "-N": the last N bytes.
      if (end.empty() || end.front() == '-' || !parse_number(end, n)) return RangeError::kInvalid;
      // A suffix longer than the content is clamped: of 100 bytes, "-20" gives start 80 and length
      // 20, and "-500" gives start 0 and length 100.
      n = std::min(n, size);
      range.start = size - n;
      range.length = size - range.start;
    } else {
      if (!parse_number(start, n)) return RangeError::kInvalid;
      if (n >= size) {
        // Starts beyond the end: skipped; the request fails only when nothing else remains.
        no_overlap = true;
        continue;
      }
      range.start = n;
      if (end.empty()) {
        // An open end runs to the last byte: "500-" of 1000 bytes gives start 500 and length 500.
        range.length = size - range.start;
      } else {
        // An end before the start makes the whole header invalid, not just this spec.
        if (!parse_number(end, n) || range.start > n) return RangeError::kInvalid;
        // An end past the content is clamped: "900-5000" of 1000 bytes gives 900 to 999, length
        // 100.
        n = std::min(n, size - 1);
        range.length = n - range.start + 1;
      }
    }
    ranges.push_back(range);
  }
  // Of 100 bytes, "bytes=200-300" gives kNoOverlap, but "bytes=200-300,0-9" gives the single range
  // 0-9.
  if (no_overlap && ranges.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Thirty bytes from std::random_device, written as 60 lowercase hex characters.
std::string random_boundary() {
  std::random_device device;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) {
    auto byte = static_cast<unsigned>(device()) & 0xFF;
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// Copies `length` bytes from `offset`; stops at the first failure (the client then sees a short
// body and the connection ends).
void copy_range(ResponseWriter& w, Content& content, std::uint64_t offset, std::uint64_t length,
                std::string& buffer) {
  // Each read asks for at most one buffer's worth, and the loop advances by what was actually
  // read.
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    auto n = content.read_at(offset, std::span<char>(buffer.data(), want));
    // A read failure or an early end of content stops the copy, so the body can fall short of the
    // Content-Length already sent.
    if (!n || *n == 0) return;
    // write returns an Error that tests true on failure.
    if (w.write(std::string_view(buffer.data(), *n))) return;
    offset += *n;
    length -= *n;
  }
}

// "" gives ".", trailing slashes are dropped, "/" stays "/", and "/a/b/" gives "b".
std::string path_base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The last dot after the last slash: "a.tar.gz" gives ".gz", "dir.d/file" gives nothing, ".bashrc"
// gives ".bashrc".
std::string_view extension(std::string_view name) {
  std::size_t i = name.find_last_of("./");
  if (i == std::string_view::npos || name[i] != '.') return {};
  return name.substr(i);
}

// The query string is kept; the client resolves a relative Location against the requested URL.
void local_redirect(ResponseWriter& w, const Request& r, std::string new_path) {
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.header().set("Location", new_path);
  w.write_header(301);
}

// Only fixed messages are written, never the error's own text.
void write_tree_error(ResponseWriter& w, const Error& err) {
  int code = ErrorToHTTP(err, false);
  if (code == 404) {
    write_error(w, "404 page not found", 404);
  } else if (code == 403) {
    write_error(w, "403 Forbidden", 403);
  } else {
    write_error(w, "500 Internal Server Error", 500);
  }
}

void dir_list(ResponseWriter& w, FileTree& tree, std::string_view name) {
  auto entries = tree.list(name);
  if (!entries) {
    write_error(w, "Error reading directory", 500);
    return;
  }
  // Sorted by name in byte order.
  std::sort(entries->begin(), entries->end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  w.header().set("Content-Type", "text/html; charset=utf-8");
  if (w.write("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"))
    return;
  for (const TreeEntry& entry : *entries) {
    std::string shown = entry.name + (entry.is_dir ? "/" : "");
    // The href is escaped as a URL path and then as HTML; the shown name is only HTML-escaped.
    std::string href = escape_url_path(shown);
    // "a:b" would read as a scheme; "./a:b" is the same relative link.
    std::size_t colon = href.find(':');
    // Any colon before the first slash gets the prefix: "a:b" and the directory "a:b/" both become
    // "./a:b" and "./a:b/".
    if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
    std::string line = "<a href=\"" + escape_html(href) + "\">" + escape_html(shown) + "</a>\n";
    if (w.write(line)) return;
  }
  (void)w.write("</pre>\n");
}

}  // namespace

FileContent::~FileContent() {
  // A negative descriptor is never closed.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileContent>> FileContent::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno, "open", path));
  // From here the object owns the descriptor, so an fstat failure closes it through the
  // destructor.
  auto content = std::make_unique<FileContent>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno, "stat", path));
  // The size is taken once, at open; later changes to the file do not alter it.
  content->size_ = static_cast<std::uint64_t>(st.st_size);
  return content;
}

Result<std::size_t> FileContent::read_at(std::uint64_t offset, std::span<char> out) {
  for (;;) {
    // pread reads at the given offset without using or moving the descriptor's file position, and
    // it is retried when a signal interrupts it.
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<std::size_t> MemoryContent::read_at(std::uint64_t offset, std::span<char> out) {
  // An offset at or past the end returns 0, the end signal copy_range stops on.
  if (offset >= data_.size()) return 0;
  std::size_t n =
      std::min<std::size_t>(out.size(), data_.size() - static_cast<std::size_t>(offset));
  std::copy_n(data_.data() + offset, n, out.data());
  return n;
}

void serve_content(ResponseWriter& w, const Request& r, std::string_view name, const Time& mod_time,
                   Content& content, const ContentOptions& options) {
  // Set before the preconditions so that a 304 still carries it when no Etag is set.
  set_last_modified(w, mod_time);
  auto range_header = check_preconditions(w, r, mod_time);
  // No value means the response has already been written.
  if (!range_header) return;

  std::string buffer(kChunk, '\0');
  std::string content_type(w.header().get("Content-Type"));
  // has(), not an empty get(), decides, so a Content-Type set to an empty value is kept.
  if (!w.header().has("Content-Type")) {
    // An unset function or an empty result falls back to sniffing.
    if (options.type_by_extension) content_type = options.type_by_extension(extension(name));
    if (content_type.empty()) {
      // A failed read sniffs no bytes at all.
      auto n = content.read_at(0, std::span<char>(buffer.data(), kSniffLength));
      content_type = options.sniff(std::string_view(buffer.data(), n ? *n : 0));
    }
    w.header().set("Content-Type", content_type);
  }

  const std::uint64_t size = content.size();
  std::vector<ByteRange> ranges;
  switch (parse_range(*range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      write_error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      write_error(w, "invalid range", 416);
      return;
  }
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.length;
  // Ranges that add up to more than the whole (overlapping, repeated) are answered with the whole.
  if (total > size) ranges.clear();

  int code = 200;
  std::uint64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  // A single range is sent as the bare bytes with a Content-Range header.
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.header().set("Content-Range", ranges[0].content_range(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = random_boundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Every later part head begins with the CRLF that ends the previous part's bytes.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].content_range(size) + "\r\n";
      head += "Content-Type: " + content_type + "\r\n\r\n";
      send_size += head.size() + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    send_size += 6 + boundary.size() + 2;  // "\r\n--" boundary "--\r\n"
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, the bytes on the wire differ from send_size, so no length is
  // sent.
  if (w.header().get("Content-Encoding").empty()) {
    w.header().set("Content-Length", std::to_string(send_size));
  }
  w.write_header(code);
  // HEAD gets all the headers, Content-Length included, but no body.
  if (r.method == "HEAD") return;

  if (ranges.size() <= 1) {
    // With no ranges this copies the whole content from offset 0.
    std::uint64_t start = ranges.empty() ? 0 : ranges[0].start;
    copy_range(w, content, start, send_size, buffer);
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (w.write(part_heads[i])) return;
    copy_range(w, content, ranges[i].start, ranges[i].length, buffer);
  }
  (void)w.write("\r\n--" + boundary + "--\r\n");
}

// Trailing slashes of the root are dropped and the path is appended; "/" maps to the root itself.
// A root of "/srv/www/" and "/a.js" give "/srv/www/a.js".
std::string DiskTree::real_path(std::string_view path) const {
  std::string root = root_;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + std::string(path == "/" ? "" : path);
}

Result<TreeEntry> DiskTree::stat(std::string_view path) {
  std::string real = real_path(path);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    // A file standing where a directory was expected means the path does not exist.
    int e = errno == ENOTDIR ? ENOENT : errno;
    return fail(errno_error(e, "stat", real));
  }
  TreeEntry entry;
  // Taken from the real path, so "/" reports the root directory's own base name.
  entry.name = path_base(real);
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.mod_time = Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0};
  return entry;
}

Result<std::unique_ptr<Content>> DiskTree::open(std::string_view path) {
  auto file = FileContent::open(real_path(path));
  if (!file) return fail(file.error());
  return std::unique_ptr<Content>(std::move(*file));
}

// The entries come from fstatat on the directory's descriptor with AT_SYMLINK_NOFOLLOW, so a
// symbolic link reports itself here while stat and open follow it.
Result<std::vector<TreeEntry>> DiskTree::list(std::string_view path) {
  std::string real = real_path(path);
  DIR* dir = ::opendir(real.c_str());
  if (dir == nullptr) return fail(errno_error(errno, "open", real));
  std::vector<TreeEntry> out;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries that vanish or cannot be examined are left out.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TreeEntry entry;
    entry.name = name;
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mod_time = Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0};
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

// Every path gets its leading "/" and the list is sorted, so stat and open can search it in halves
// and list finds siblings next to each other.
MemoryTree::MemoryTree(std::vector<std::pair<std::string, std::string_view>> files, Time mod_time)
    : files_(std::move(files)), mod_time_(mod_time) {
  for (auto& [path, data] : files_) {
    if (!path.starts_with("/")) path.insert(0, "/");
  }
  std::sort(files_.begin(), files_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

Result<TreeEntry> MemoryTree::stat(std::string_view path) {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const auto& f, std::string_view p) { return f.first < p; });
  if (it != files_.end() && it->first == path) {
    return TreeEntry{path_base(path), false, it->second.size(), mod_time_};
  }
  // A directory exists when some file starts with its path plus "/"; in sorted order only the
  // first path not below the prefix can be such a file. With "/static/app.js", "/static" is found,
  // but "/stat" lands on "/static/app.js", which does not start with "/stat/".
  std::string dir_prefix = path == "/" ? "/" : std::string(path) + "/";
  auto sub = std::lower_bound(files_.begin(), files_.end(), dir_prefix,
                              [](const auto& f, const std::string& p) { return f.first < p; });
  // "/" is a directory even when the tree holds no files.
  if (path == "/" || (sub != files_.end() && sub->first.starts_with(dir_prefix))) {
    return TreeEntry{path_base(path), true, 0, mod_time_};
  }
  return fail(errno_error(ENOENT, "open", path));
}

Result<std::unique_ptr<Content>> MemoryTree::open(std::string_view path) {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const auto& f, std::string_view p) { return f.first < p; });
  if (it == files_.end() || it->first != path) return fail(errno_error(ENOENT, "open", path));
  // The content views the stored bytes, which must outlive the tree; a directory path fails with
  // ENOENT.
  return std::unique_ptr<Content>(std::make_unique<MemoryContent>(it->second));
}

Result<std::vector<TreeEntry>> MemoryTree::list(std::string_view path) {
  std::string dir_prefix = path == "/" ? "/" : std::string(path) + "/";
  std::vector<TreeEntry> out;
  for (const auto& [file, data] : files_) {
    if (!file.starts_with(dir_prefix)) continue;
    std::string_view rest = std::string_view(file).substr(dir_prefix.size());
    std::size_t slash = rest.find('/');
    std::string child(rest.substr(0, slash));
    // All paths under one child share a prefix and so sit together in sorted order, which makes
    // comparing with the last entry enough to skip repeats.
    if (!out.empty() && out.back().name == child) continue;
    bool is_dir = slash != std::string_view::npos;
    out.push_back(TreeEntry{child, is_dir, is_dir ? 0 : data.size(), mod_time_});
  }
  // A file path also fails here, since nothing lies under it; the root alone may list empty.
  if (out.empty() && path != "/") return fail(errno_error(ENOENT, "open", path));
  return out;
}

void serve_files(ResponseWriter& w, Request& r, FileTree& tree, const ContentOptions& options) {
  // The leading "/" makes clean_path return an absolute path.
  if (r.path.empty() || r.path.front() != '/') r.path.insert(0, "/");
  std::string name = clean_path(r.path);
  // The raw request path decides the redirects; the cleaned name is what the tree is asked for.
  const std::string& url = r.path;

  // "/docs/index.html" redirects to "./", which the client resolves to "/docs/".
  if (url.ends_with("/index.html")) {
    local_redirect(w, r, "./");
    return;
  }
  auto entry = tree.stat(name);
  if (!entry) {
    write_tree_error(w, entry.error());
    return;
  }
  // "/docs" redirects to "docs/", which resolves to "/docs/".
  if (entry->is_dir && url.back() != '/') {
    local_redirect(w, r, path_base(url) + "/");
    return;
  }
  // "/a.js/" redirects to "../a.js", which resolves from "/a.js/" to "/a.js".
  if (!entry->is_dir && url.back() == '/') {
    local_redirect(w, r, "../" + path_base(url));
    return;
  }
  if (entry->is_dir) {
    // The root gives "/index.html", not "//index.html".
    std::string index = (name == "/" ? "" : name) + "/index.html";
    // Without an index.html the directory is listed instead.
    if (auto index_entry = tree.stat(index)) {
      entry = std::move(index_entry);
      name = index;
    }
  }
  // A listing honours only If-Modified-Since, with the directory's own time.
  if (entry->is_dir) {
    if (check_if_modified_since(r, entry->mod_time) == Cond::kFalse) {
      write_not_modified(w);
      return;
    }
    set_last_modified(w, entry->mod_time);
    dir_list(w, tree, name);
    return;
  }
  auto content = tree.open(name);
  if (!content) {
    write_tree_error(w, content.error());
    return;
  }
  // The entry's base name picks the type, which is "index.html" when an index is served.
  serve_content(w, r, entry->name, entry->mod_time, **content, options);
}

}  // namespace vd::http
