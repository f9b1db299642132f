#include "http/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>

#include "fileutils/fileutils.hpp"
#include "http/router_helpers.hpp"
#include "http/static_files.hpp"
#include "util/escape.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/file.hpp"

namespace vd::http {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// A deflated entry may come out slightly larger than its input. An entry announced below 4 GiB
// gets plain 32-bit zip records, so one that close to the limit is stored as it is, where the
// output size is exactly the input size; larger entries get Zip64 records and may be deflated.
constexpr int64_t kDeflateLimit = 0xFFFFFFFFLL - (16LL << 20);
constexpr int64_t kPlainZipLimit = 0xFFFFFFFFLL;

std::string attachment(std::string_view name) {
  return "attachment; filename*=utf-8''" + escape_file_name(name);
}

std::string base_name(std::string_view real_path) {
  std::string cleaned = clean_path(real_path);
  if (cleaned == "/") return cleaned;
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string join(std::string_view base, std::string_view rooted) {
  return clean_path(std::string(base) + "/" + std::string(rooted));
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

struct SinkState {
  const ArchiveSink* sink;
  Error error;  // the sink's refusal; the writer stops at its next step
};

// Never reports a failure to libarchive: an archive in its fatal state is not cleaned up by
// archive_write_free (its buffers leak). Once the sink refuses, later bytes are dropped and the
// writer stops on its own after the step in progress.
la_ssize_t write_to_sink(archive*, void* data, const void* buffer, size_t length) {
  auto* state = static_cast<SinkState*>(data);
  if (!state->error) {
    state->error = (*state->sink)(std::string_view(static_cast<const char*>(buffer), length));
  }
  return static_cast<la_ssize_t>(length);
}

class ArchiveWriter {
 public:
  ArchiveWriter(ArchiveFormat format, const PathFilter& allowed, SinkState& state)
      : format_(format), allowed_(allowed), state_(state), buffer_(kCopyBuffer) {}

  Error open() {
    a_.reset(archive_write_new());
    if (!a_) return os_error(ENOMEM, "archive", "");
    int rc = ARCHIVE_OK;
    if (format_ == ArchiveFormat::Zip) {
      rc = archive_write_set_format_zip(a_.get());
      // Names are flagged as UTF-8, what the web client names files in.
      if (rc == ARCHIVE_OK)
        rc = archive_write_set_format_option(a_.get(), "zip", "hdrcharset", "UTF-8");
    } else {
      // ustar, with pax extended headers only where an entry needs them (long names, sizes over
      // 8 GiB, non-ASCII names).
      rc = archive_write_set_format_pax_restricted(a_.get());
    }
    if (rc == ARCHIVE_OK) {
      switch (format_) {
        case ArchiveFormat::TarGz:
          rc = archive_write_add_filter_gzip(a_.get());
          break;
        case ArchiveFormat::TarXz:
          rc = archive_write_add_filter_xz(a_.get());
          // xz's default level 6 holds about 94 MiB per encoder; level 3 needs about a third of
          // that, so concurrent downloads stay affordable.
          if (rc == ARCHIVE_OK) {
            rc = archive_write_set_filter_option(a_.get(), "xz", "compression-level", "3");
          }
          break;
        case ArchiveFormat::TarBz2:
          rc = archive_write_add_filter_bzip2(a_.get());
          break;
        default:
          break;
      }
    }
    if (rc != ARCHIVE_OK) return archive_error();
    archive_write_set_bytes_per_block(a_.get(), static_cast<int>(kCopyBuffer));
    // A plain tar ends on a whole 10240-byte record; zip and compressed streams are not padded
    // (padding after a gzip stream reads as trailing garbage).
    archive_write_set_bytes_in_last_block(a_.get(), format_ == ArchiveFormat::Tar ? 10240 : 1);
    if (archive_write_open2(a_.get(), &state_, nullptr, write_to_sink, nullptr, nullptr) !=
        ARCHIVE_OK) {
      return archive_error();
    }
    return {};
  }

  // Adds one listed path as a top-level entry; directories bring their whole tree.
  Error add_source(const ArchiveSource& source) {
    auto info = lstat_path(source.real_path);
    if (!info) return info.error();
    return add(source.real_path, base_name(source.real_path), source.virtual_path, *info);
  }

  // Ends the archive (after a refusal of the sink its end is only dropped).
  Error close() {
    if (!a_) return {};
    Error err;
    if (archive_write_close(a_.get()) != ARCHIVE_OK) err = archive_error();
    a_.reset();
    return state_.error ? state_.error : err;
  }

 private:
  Error archive_error() const {
    if (state_.error) return state_.error;
    const char* text = archive_error_string(a_.get());
    int e = archive_errno(a_.get());
    return Error(std::error_code(e > 0 ? e : EIO, std::system_category()),
                 std::string("archive: ") + (text ? text : "unknown error"));
  }

  EntryPtr new_entry(const std::string& name, const FileInfo& info, mode_t type) const {
    EntryPtr entry(archive_entry_new());
    // Names are UTF-8 (what the web client names files in). The zip writer takes them in that
    // form, flagged so; the tar writer needs the locale form, or it crashes in the C locale, and
    // writes those bytes unchanged.
    if (format_ == ArchiveFormat::Zip) {
      archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    } else {
      archive_entry_copy_pathname(entry.get(), name.c_str());
    }
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), info.mode & 07777);
    archive_entry_set_mtime(entry.get(), info.mod_time.unix_seconds, info.mod_time.nanos);
    archive_entry_set_size(entry.get(), 0);
    return entry;
  }

  Error write_header(archive_entry* entry, bool store) {
    if (format_ == ArchiveFormat::Zip) {
      if (store) {
        archive_write_zip_set_compression_store(a_.get());
      } else {
        archive_write_zip_set_compression_deflate(a_.get());
      }
    }
    // ARCHIVE_WARN (a name that had to be converted, say) still writes the entry.
    if (archive_write_header(a_.get(), entry) < ARCHIVE_WARN) return archive_error();
    return state_.error;
  }

  Error add(const std::string& real_path, const std::string& name, const std::string& virtual_path,
            const FileInfo& info) {
    if (S_ISDIR(info.mode)) return add_directory(real_path, name, virtual_path, info);
    if (S_ISLNK(info.mode)) return add_link(real_path, name, info);
    if (S_ISREG(info.mode)) return add_file(real_path, name, info);
    return {};  // devices, pipes and sockets have no content worth carrying
  }

  Error add_directory(const std::string& real_path, const std::string& name,
                      const std::string& virtual_path, const FileInfo& info) {
    EntryPtr entry = new_entry(name + "/", info, AE_IFDIR);
    if (Error err = write_header(entry.get(), true)) return err;

    int fd;
    do {
      fd = ::open(real_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno, "open", real_path);
    auto children = FileHandle(fd, real_path).read_dir();
    if (!children) return children.error();
    std::sort(children->begin(), children->end(),
              [](const FileInfo& x, const FileInfo& y) { return x.name < y.name; });
    for (const FileInfo& child : *children) {
      std::string child_virtual = join(virtual_path, child.name);
      if (allowed_ && !allowed_(child_virtual)) continue;
      if (Error err =
              add(real_path + "/" + child.name, name + "/" + child.name, child_virtual, child)) {
        return err;
      }
    }
    return {};
  }

  Error add_link(const std::string& real_path, const std::string& name, const FileInfo& info) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(real_path.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno, "readlink", real_path);
    target.resize(static_cast<size_t>(n));
    EntryPtr entry = new_entry(name, info, AE_IFLNK);
    if (format_ == ArchiveFormat::Zip) {
      archive_entry_set_symlink_utf8(entry.get(), target.c_str());
    } else {
      archive_entry_copy_symlink(entry.get(), target.c_str());
    }
    return write_header(entry.get(), true);
  }

  Error add_file(const std::string& real_path, const std::string& name, const FileInfo& info) {
    int fd;
    do {
      fd = ::open(real_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno, "open", real_path);
    FileHandle file(fd, real_path);

    EntryPtr entry = new_entry(name, info, AE_IFREG);
    archive_entry_set_size(entry.get(), info.size);
    const bool near_limit = info.size > kDeflateLimit && info.size <= kPlainZipLimit;
    if (Error err = write_header(entry.get(), near_limit || zip_stores_uncompressed(name))) {
      return err;
    }
    // Exactly the size announced in the header is copied: a file that grows meanwhile is cut at
    // it, one that shrinks is padded by the writer.
    int64_t left = info.size;
    while (left > 0) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
      auto n = file.read(std::span<char>(buffer_.data(), want));
      if (!n) return n.error();
      if (*n == 0) break;
      if (archive_write_data(a_.get(), buffer_.data(), *n) < 0) return archive_error();
      if (state_.error) return state_.error;
      left -= static_cast<int64_t>(*n);
    }
    if (archive_write_finish_entry(a_.get()) < ARCHIVE_WARN) return archive_error();
    return state_.error;
  }

  ArchiveFormat format_;
  const PathFilter& allowed_;
  SinkState& state_;
  std::vector<char> buffer_;
  std::unique_ptr<archive, ArchiveFree> a_;
};

}  // namespace

std::optional<ArchiveFormat> archive_format(std::string_view name) {
  if (name.empty() || name == "zip" || name == "true") return ArchiveFormat::Zip;
  if (name == "tar") return ArchiveFormat::Tar;
  if (name == "targz") return ArchiveFormat::TarGz;
  if (name == "tarxz") return ArchiveFormat::TarXz;
  if (name == "tarbz2") return ArchiveFormat::TarBz2;
  return std::nullopt;
}

std::string_view archive_extension(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip:
      return ".zip";
    case ArchiveFormat::Tar:
      return ".tar";
    case ArchiveFormat::TarGz:
      return ".tar.gz";
    case ArchiveFormat::TarXz:
      return ".tar.xz";
    case ArchiveFormat::TarBz2:
      return ".tar.bz2";
  }
  return "";
}

bool zip_stores_uncompressed(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kStored = {
      ".7z",  ".avi", ".bz2",  ".cab", ".gif", ".gz",  ".jar",  ".jpeg",
      ".jpg", ".lz",  ".lzma", ".mov", ".mp3", ".mp4", ".mpeg", ".mpg",
      ".png", ".rar", ".tbz2", ".tgz", ".txz", ".xz",  ".zip",  ".zipx"};
  std::string extension(path_extension(name));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kStored.begin(), kStored.end(), extension) != kStored.end();
}

Error write_archive(ArchiveFormat format, const std::vector<ArchiveSource>& sources,
                    const PathFilter& allowed, const ArchiveSink& sink) {
  SinkState state{&sink, {}};
  ArchiveWriter writer(format, allowed, state);
  if (Error err = writer.open()) return err;
  Error first;
  for (const ArchiveSource& source : sources) {
    if ((first = writer.add_source(source))) break;
  }
  Error closed = writer.close();
  return first ? first : closed;
}

HandlerResult downloadHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (!ctx.file->IsDir) return downloadFileHandler(ctx, w, r);
  const File& file = *ctx.file;

  // The client takes each path from a File URL (percent-encoded, "+" meaning itself) and encodes
  // the whole list once more, so each element is unescaped as a path: decoding it with
  // query-string rules would turn the "+" of "a+b.txt" into a space and name another file.
  std::vector<ArchiveSource> sources;
  std::string files = r.query("files");
  size_t start = 0;
  for (;;) {
    size_t comma = files.find(',', start);
    std::string_view element = std::string_view(files).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    auto decoded = unescape_path(element);
    if (!decoded) return {500, decoded.error()};
    std::string cleaned = SlashClean(*decoded);
    sources.push_back({join(file.Path, cleaned), SlashClean(join(file.VirtualPath, cleaned))});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  if (ctx.user) {
    for (const ArchiveSource& source : sources) {
      if (!ctx.user->Allowed(source.virtual_path)) return {403, {}};
    }
  }
  // Cleaning keeps every listed path lexically under the folder, but a symbolic link on the way
  // may lead anywhere: none may carry a path out of the user's scope, or, on the public share
  // page, out of the shared folder. (A listed path that is itself a link is archived as a link.)
  const std::string confine_root = ctx.user ? join_under(ctx.user->Scope, "/") : file.Path;
  for (const ArchiveSource& source : sources) {
    Error outside = confine_to(confine_root, source.real_path, false);
    if (outside.is_permission()) return {403, outside};
  }

  auto format = archive_format(r.query("format"));
  if (!format) return {501, {}};

  std::string name = file.Name.empty() || file.Name == "." ? "archive" : file.Name;
  name += archive_extension(*format);
  w.header().set("Content-Disposition", attachment(name));

  PathFilter allowed;
  if (ctx.user) {
    const User& user = *ctx.user;
    allowed = [&user](std::string_view virtual_path) { return user.Allowed(virtual_path); };
  }
  Error err = write_archive(*format, sources, allowed,
                            [&w](std::string_view bytes) { return w.write(bytes); });
  // An empty selection still makes a (tiny) archive; a failure before the first byte leaves the
  // status to be fixed here.
  if (!w.written()) w.write_header(200);
  return {0, err};
}

HandlerResult downloadFileHandler(Context& ctx, ResponseWriter& w, Request& r) {
  auto content = FileContent::open(ctx.file->Path);
  if (!content) return {500, content.error()};
  struct stat st;
  if (::fstat((*content)->fd(), &st) != 0) return {500, os_error(errno, "stat", ctx.file->Path)};
  FileInfo info = file_info_from_stat(ctx.file->Name, st);

  w.header().set("Content-Disposition",
                 r.query("inline") == "true" ? std::string("inline") : attachment(info.name));
  serve_content(w, r, info.name, info.mod_time, **content);
  return {0, {}};
}

HandlerResult checksumHandler(Context& ctx, ResponseWriter& w, Request& r) {
  auto digest = ctx.file->Checksum(r.query("algo"));
  if (!digest) return {digest.error().is(ErrBadOption) ? 400 : 500, digest.error()};
  if (Error err = w.write(*digest)) return {0, err};
  return {0, {}};
}

}  // namespace vd::http
