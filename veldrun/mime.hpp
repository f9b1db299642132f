// Media types of files: the extension-to-MIME table (a few built-in entries, then the host's
// mime.types files, read once on first use) and content sniffing of a file's first bytes by the
// WHATWG MIME Sniffing Standard (markup, XML, PDF, PostScript, byte-order marks, images, audio,
// video, fonts, archives; else plain text or binary).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vd {

// At most this many leading bytes of a file are looked at by the sniffer.
inline constexpr size_t kSniffLength = 512;

class MimeTable {
 public:
  // Holds the built-in entries only.
  MimeTable();
  // Adds the entries of a mime.types file (a type, then its extensions without dots; "#" starts a
  // comment), replacing earlier ones. A missing or unreadable file is skipped.
  void load_file(const std::string& path);
  // Sets one entry; a "text/..." type without parameters gets "; charset=utf-8".
  void set(std::string extension, std::string_view type);
  // The type for an extension with its dot (".png"), tried as given, then in lower case; "" when
  // the table does not know it. The text lives as long as the table.
  std::string_view lookup(std::string_view extension) const;

 private:
  // Looked up by string_view, without a copy of the key.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

// The process-wide table: the built-in entries and then "/etc/mime.types",
// "/etc/apache2/mime.types" and "/etc/apache/mime.types", loaded once, on the first call, safely
// from any thread.
const MimeTable& mime_table();

// mime_table().lookup(extension).
std::string_view mime_type_by_extension(std::string_view extension);

// The media type of content from its first bytes (only the first kSniffLength are looked at);
// never empty: "application/octet-stream" when nothing else fits.
std::string sniff_content_type(std::string_view first_bytes);

}  // namespace vd
