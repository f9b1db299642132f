// Downloads and checksums. A single file goes out through the content server (types, ranges,
// conditionals); a folder, or a selection of files and folders, goes out as a zip or tar archive
// (plain, gzip, bzip2 or xz) written entry by entry straight into the response, so nothing is ever
// held whole in memory or on disk. checksumHandler answers a file's hex digest.
//
// write_archive is the archive writer on its own, over any byte sink, for the handlers and tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

// Expects ctx.file to describe the request path (Path, Name, IsDir). With ctx.user set, every
// listed path and every entry of the walk must pass the user's rules; without a user (the public
// share page) no rules apply.
HandlerResult downloadHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult downloadFileHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult checksumHandler(Context& ctx, ResponseWriter& w, Request& r);

enum class ArchiveFormat { Zip, Tar, TarGz, TarXz, TarBz2 };

// The format named by the "format" query value ("", "zip" and "true" are zip); none for an
// unknown name.
std::optional<ArchiveFormat> archive_format(std::string_view name);
// ".zip", ".tar", ".tar.gz", ".tar.xz", ".tar.bz2".
std::string_view archive_extension(ArchiveFormat format);
// Whether a zip entry of this file name is stored as it is: already compressed media and archives
// gain nothing from deflate.
bool zip_stores_uncompressed(std::string_view name);

struct ArchiveSource {
  std::string real_path;     // where it is on the server
  std::string virtual_path;  // how the user's rules name it ("/docs/a.txt")
};

using ArchiveSink = std::function<Error(std::string_view bytes)>;
// Decides for each virtual path below a listed directory; a refused directory is not entered.
using PathFilter = std::function<bool(std::string_view virtual_path)>;

// Writes one archive of `sources` into `sink`: each source is a top-level entry under its base
// name, a directory ("name/") followed by its tree in lexical order. Symbolic links are entries
// of their own without content; devices, pipes and sockets are left out. The first failure (a
// source that does not exist, an unreadable file, the sink refusing bytes) ends the archive there;
// what was written so far is closed properly when the sink still takes bytes, and the failure is
// returned.
Error write_archive(ArchiveFormat format, const std::vector<ArchiveSource>& sources,
                    const PathFilter& allowed, const ArchiveSink& sink);

}  // namespace vd::http
