/*
 * Picks a media type for a response, either from a file extension through a fixed table or by
 * sniffing a body's first bytes. Sniffing tests, in this order: HTML tags and an XML declaration
 * after leading white space; exact byte prefixes; RIFF and FORM containers; an MP4 "ftyp" box; and
 * finally a scan for control bytes that separates plain text from binary. The helpers in the
 * anonymous namespace carry no state and serve only these two functions.
 */
#include "http/content_type.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vd::http {

namespace {

constexpr std::size_t kSniffLength = 512;

// Changes only ASCII letters, so multi-byte UTF-8 stays as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The white space allowed before markup is tab, LF, FF, CR and space. Vertical tab does not count.
bool is_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// substr clamps to the data's size, so data shorter than the prefix compares unequal instead of
// failing.
bool starts_with(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// "<TAG" followed by a space or ">", letter case ignored, after leading white space.
bool html_signature(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the terminator check at data[tag.size()].
  if (data.size() < tag.size() + 1) return false;
  // Tags are written in upper case, so only the data's letters are raised. For example, "<p>"
  // against "<P" gives 'P' and then '>', a match. "<br>" fails "<B" because 'R' follows, but it
  // matches "<BR" later.
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool mp4_signature(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(data[i]));
  };
  // The box size is read as a 32-bit big-endian number from the first four bytes. The data is
  // already cut to 512 bytes, so a larger box never passes the size test.
  std::size_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Scans the 4-byte brand slots that lie inside the box. With box = 24, st takes the values 8, 16
  // and 20, and 12 is skipped.
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Every control byte counts as binary except tab, LF, FF, CR and 0x1b.
bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string default_type_by_extension(std::string_view ext) {
  static const std::array<std::pair<std::string_view, std::string_view>, 26> kTable = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  }};
  // The exact spelling is tried first, then the lower-case one. ".PNG" misses on the first pass
  // and matches ".png" on the second.
  const std::string lower = lower_ascii(ext);
  for (std::string_view candidate : {ext, std::string_view(lower)}) {
    for (const auto& [key, type] : kTable) {
      if (key == candidate) return std::string(type);
    }
  }
  // An empty or unknown extension gives an empty string, which callers treat as "no type".
  return {};
}

std::string sniff_content_type(std::string_view data) {
  // Only the first kSniffLength bytes are looked at, and every later check and index relies on
  // this cut.
  data = data.substr(0, kSniffLength);

  std::string_view trimmed = data;
  while (!trimmed.empty() && is_ws(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  // Markup is matched against the trimmed view, while the byte signatures below use the untrimmed
  // data, so leading white space hides a binary signature.
  for (std::string_view tag : kHtmlTags) {
    if (html_signature(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (starts_with(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  static const std::array<std::pair<std::string_view, std::string_view>, 26> kExact = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  }};
  // The first prefix that matches wins, so the table order decides between overlapping signatures.
  for (const auto& [signature, type] : kExact) {
    if (starts_with(data, signature)) return std::string(type);
  }
  // The 12-byte guard makes substr(8, 4) return the full four-byte kind.
  if (data.size() >= 12 && starts_with(data, "RIFF")) {
    std::string_view kind = data.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (data.size() >= 12 && starts_with(data, "FORM") && data.substr(8, 4) == "AIFF")
    return "audio/aiff";
  if (mp4_signature(data)) return "video/mp4";

  // Empty data has no binary byte, so it falls through to "text/plain; charset=utf-8". The result
  // is therefore never empty.
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return is_binary_byte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace vd::http
