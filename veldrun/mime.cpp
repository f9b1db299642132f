/*
 * Maps file extensions to media types and guesses a type from a file's leading bytes. MimeTable
 * keeps one map seeded with built-in entries; set() adjusts text types, and load_file() feeds each
 * entry of a mime.types file through set(), so later files override earlier entries and the
 * built-ins. mime_table() builds one process-wide table on its first call, and
 * mime_type_by_extension() reads it through lookup(). Sniffing tries the HTML tags, then the
 * signature table in order, then the MP4 box check, and only then scans for binary bytes, so the
 * first test that fits decides.
 */
#include "veldrun/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace vd {

namespace {

// Only ASCII letters change; every other byte, including each byte of a multi-byte UTF-8
// character, is copied as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

MimeTable::MimeTable() {
  // These values bypass set() and are stored exactly as written, so their charset parameters are
  // spelled out here.
  static constexpr std::array<std::pair<const char*, const char*>, 10> kBuiltIn = {{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kBuiltIn) {
    types_.emplace(ext, type);
  }
}

// Example: "text/markdown" becomes "text/markdown; charset=utf-8", while "text/html;
// charset=iso-8859-1" keeps its own parameter and non-text types pass unchanged. operator[]
// replaces any earlier entry for the same extension.
void MimeTable::set(std::string extension, std::string_view type) {
  std::string value(type);
  // Text without a declared charset is served as UTF-8, as the built-in text entries are.
  if (value.starts_with("text/") && value.find(';') == std::string::npos) {
    value += "; charset=utf-8";
  }
  types_[std::move(extension)] = std::move(value);
}

void MimeTable::load_file(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened leaves the table as it was and reports nothing.
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    // Each line holds one type followed by its extensions. A blank line makes the extraction fail,
    // so type is never read empty; a first field starting with "#" marks a comment line.
    if (!(fields >> type) || type[0] == '#') continue;
    std::string ext;
    while (fields >> ext) {
      // A "#" field ends the line's extensions, so a trailing comment is ignored; each extension
      // gets a leading dot to match lookup()'s keys, e.g. "image/png png" stores ".png".
      if (ext[0] == '#') break;
      set("." + ext, type);
    }
  }
}

std::string_view MimeTable::lookup(std::string_view extension) const {
  if (extension.empty()) return {};
  // The exact key is tried first, found through the transparent hash without building a
  // std::string.
  if (auto it = types_.find(extension); it != types_.end()) return it->second;
  const bool has_capitals =
      std::any_of(extension.begin(), extension.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // The lower-case retry runs only when the text has capitals, which spares a copy for lower-case
  // input: ".PNG" is retried as ".png" and finds "image/png", while a lower-case miss returns ""
  // at once. Keys are compared as stored, so an entry loaded with capitals is found only by its
  // exact spelling.
  if (!has_capitals) return {};
  if (auto it = types_.find(ascii_lower(extension)); it != types_.end()) return it->second;
  return {};
}

const MimeTable& mime_table() {
  // A function-local static is initialised exactly once even when first calls race.
  static const MimeTable table = [] {
    // The table is built in full, built-ins first and then each file in order, before it becomes
    // the static, so no caller sees it half loaded.
    MimeTable t;
    // On conflicts the later path wins, because each set() replaces the earlier value.
    for (const char* path :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
      t.load_file(path);
    }
    return t;
  }();
  return table;
}

std::string_view mime_type_by_extension(std::string_view extension) {
  return mime_table().lookup(extension);
}

// ---- Content sniffing ------------------------------------------------------------------------

namespace {

// The five ASCII white-space bytes the sniffer skips before markup, XML and the binary scan: tab,
// LF, FF, CR and space.
bool is_ws(uint8_t c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text (the standard's "binary data bytes").
bool is_binary(uint8_t c) {
  // Tab, LF, FF, CR and ESC (0x1B) fall outside these ranges, so text holding those control bytes
  // still counts as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

size_t skip_ws(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && is_ws(static_cast<uint8_t>(data[i]))) ++i;
  return i;
}

// A pattern matched under a mask: data[i] & mask[i] == pattern[i]. An empty mask means all 0xFF.
struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;
  bool skip_ws;
  const char* type;
};

// Only the XML entry skips leading white space; every other signature must start at byte 0. Data
// shorter than the pattern never matches.
bool matches(std::string_view data, const MaskedSignature& sig) {
  if (sig.skip_ws) data.remove_prefix(skip_ws(data));
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    // Where a mask byte is zero the masked data byte is always 0, so a zero pattern byte there
    // accepts any data; the RIFF and FORM entries use this to leave the four bytes after their
    // leading tag free.
    const uint8_t mask = sig.mask.empty() ? 0xFF : static_cast<uint8_t>(sig.mask[i]);
    if ((static_cast<uint8_t>(data[i]) & mask) != static_cast<uint8_t>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// "<TAG" with the tag's letters in either case, followed by a space or ">", after white space.
bool html_tag(std::string_view data, std::string_view tag) {
  data.remove_prefix(skip_ws(data));
  // One byte past the tag is needed for its terminator, so "<html" at the very end of the data
  // does not count.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(data[i]);
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, so "<html" and "<HtMl"
    // both match "<HTML"; non-letter tag characters such as "<", "!" and "-" must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<uint8_t>(tag[i])) return false;
  }
  // The byte after the tag must be a space or ">", so "<A" does not match "<ABBR" and "<P" does
  // not match "<PRE".
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool is_mp4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" name and the major brand.
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  // The first box's size is read big-endian from bytes 0 to 3, e.g. 00 00 00 18 gives 24.
  const uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The size must be a multiple of four and the whole box must lie within the sniffed bytes, so a
  // box longer than kSniffLength is never recognised.
  if (box_size % 4 != 0 || data.size() < box_size) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands sit in four-byte slots from offset 8, and only their first three bytes are compared
  // with "mp4". With a 24-byte box the slots at 8, 16 and 20 are checked; slot 20 still fits
  // because 20 + 3 <= 24.
  for (size_t i = 8; i + 3 <= box_size; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Every tag here yields the same type, so their order decides nothing.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Checked in order; the first entry that matches gives the type.
const MaskedSignature kSignatures[] = {
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, ""sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, false, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"},
    {"BM"sv, ""sv, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, ""sv, false, "video/webm"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"},
    {"OTTO"sv, ""sv, false, "font/otf"},
    {"ttcf"sv, ""sv, false, "font/collection"},
    {"wOFF"sv, ""sv, false, "font/woff"},
    {"wOF2"sv, ""sv, false, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, false, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, ""sv, false, "application/wasm"},
};

}  // namespace

std::string sniff_content_type(std::string_view first_bytes) {
  // Bytes past kSniffLength are ignored, so a tag or signature must lie wholly within the first
  // 512 bytes.
  const std::string_view data = first_bytes.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags) {
    if (html_tag(data, tag)) return "text/html; charset=utf-8";
  }
  for (const MaskedSignature& sig : kSignatures) {
    if (matches(data, sig)) return sig.type;
  }
  if (is_mp4(data)) return "video/mp4";
  // The scan starts after leading white space; any binary byte after it gives the opaque type.
  // Empty input and pure white space fall through to plain text.
  for (size_t i = skip_ws(data); i < data.size(); ++i) {
    if (is_binary(static_cast<uint8_t>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vd
