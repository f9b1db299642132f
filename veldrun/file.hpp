// File and Listing: the description of one file or folder, and of a folder's visible entries, as
// the API serves them (write_json gives the exact JSON). GetInfo describes what a request path
// names for one user; File::GetListing reads a folder's entries; ApplySort orders them. The type,
// content, editor and checksum operations of File live in filetype, editor and checksum.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/time.hpp"
#include "veldrun/user.hpp"

namespace vd {

class Veldrun;
struct File;

// File mode bits as the API reports them: the nine permission bits, and one high bit per kind and
// special flag.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;

// The API form of a stat(2) st_mode.
uint32_t mode_bits(mode_t st_mode);

// The suffix of the last path element from its last "." (dot included); "" when it has no dot.
std::string_view path_extension(std::string_view path);

struct Listing {
  std::vector<File> Items;  // sorted; written as null when empty
  int NumDirs = 0;
  int NumFiles = 0;
  std::string Sort;   // "name", "size", "modified"; other texts are carried and sort by name
  std::string Order;  // "asc", "desc"

  // Orders Items in place by Sort and Order (not stable).
  void ApplySort();
  // The five keys, for embedding into the folder's own object. `after_item`, when set, runs after
  // each entry is written, so that a caller can pass the text on in pieces.
  void write_fields(json::Writer& w, const std::function<void()>& after_item = {}) const;
};

struct File {
  std::string Kind;  // "listing", "editor" or "preview"; empty in a listing's entries
  std::string Name;
  int64_t Size = 0;
  std::string URL;
  std::string Extension;
  Time ModTime;
  uint32_t Mode = 0;
  bool IsDir = false;
  std::string Path;         // real path on the server
  std::string VirtualPath;  // path inside the user's scope, beginning with "/"
  std::string Type;         // "video", "audio", "image", "text", "blob"
  std::string Content;
  std::unique_ptr<vd::Listing> Listing;  // set once a folder was listed
  std::string Metadata;
  std::string Language;

  // Keys in field order; "content", "metadata" and "language" only when not empty; the listing's
  // keys in place of the listing, and nothing when there is none.
  void write_json(json::Writer& w, const std::function<void()>& after_item = {}) const;

  // Reads this folder's entries (VirtualPath, through the user's file system), leaving out those
  // the user's rules hide. A link is described by its target, a dangling link by itself. Every
  // entry gets its type (without sniffing) and text entries their content while the listing's
  // content budget lasts. Open, read and URL-decoding failures are returned and no Listing is set.
  // With a `sort`, the entries come in the order ApplySort gives for it and `order`, which the
  // Listing keeps; without one, in the folder's own order.
  Error GetListing(const User& user, std::string sort = {}, std::string order = {});
  // Listing->ApplySort(); nothing without a listing.
  void ApplySort();

  // Type detection (filetype.cpp): sets Type, and Content for a text file of at most
  // kMaxTextContent bytes (a larger one is typed "blob"). `sniff` allows reading the first bytes
  // when the extension gives no media type. Open and read failures are returned.
  Error GetFileType(bool sniff);

  // Editor preparation (editor.cpp): Language, and for page formats the front matter split from
  // Content into Metadata. Never fails.
  Error GetEditor();
  bool CanBeEdited() const { return Type == "text"; }

  // Digest of the file at Path in lower-case hex (checksum.cpp): "md5", "sha1", "sha256" or
  // "sha512"; any other name is ErrBadOption, but only once the file has opened.
  Result<std::string> Checksum(std::string_view algorithm) const;
};

// Describes what `virtual_path` (a request path inside the user's scope, already decoded) names,
// following links. URL is "/files" and the escaped path, with "/" appended for a folder. A stat
// failure is returned unchanged. The core object is not consulted.
Result<File> GetInfo(std::string_view virtual_path, const Veldrun& core, const User& user);

}  // namespace vd
