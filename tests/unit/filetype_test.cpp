/*
 * Checks how a File gets its type and editor data from disk. GetInfo builds the File, and
 * GetFileType picks image, text or blob from the extension or the text-name table, or from the
 * leading bytes when sniffing is asked for; only text files keep their Content. GetEditor then
 * splits front matter off page formats and sets Language through editorLanguage, and
 * split_front_matter's error codes are checked on their own. The MIME table, the content sniffer
 * and Checksum are exercised directly, the last on files laid out by the ScopeTest fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/files_fixture.hpp"
#include "veldrun/checksum.hpp"
#include "veldrun/editor.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/file.hpp"
#include "veldrun/filetype.hpp"
#include "veldrun/frontmatter.hpp"
#include "veldrun/mime.hpp"

namespace vd {
namespace {

using testing::ScopeTest;

// ---- Type detection --------------------------------------------------------------------------

class TypeTest : public ScopeTest {
 protected:
  // Looks the name up under the scope root through GetInfo, then types it. A failure at either
  // step is recorded as a test failure and returns a default File, so the caller's checks fail
  // instead of dereferencing an empty result.
  File typed(const std::string& name, bool sniff) {
    auto file = GetInfo("/" + name, core_, user_);
    EXPECT_TRUE(file) << name;
    if (!file) return {};
    Error err = file->GetFileType(sniff);
    EXPECT_FALSE(err) << name << ": " << err.text();
    return std::move(*file);
  }
};

TEST_F(TypeTest, NameWithoutExtensionIsTextOnlyWhenSniffed) {
  // Repeats the line until at least 300 bytes exist, then the resize cuts the text to exactly 300,
  // so the last line ends mid-word.
  std::string text;
  while (text.size() < 300) text += "plain words on a line\n";
  text.resize(300);
  write("notes", text);

  // With sniffing the leading bytes decide the type and the whole file is loaded into Content, so
  // it must equal what was written.
  File sniffed = typed("notes", true);
  EXPECT_EQ(sniffed.Type, "text");
  EXPECT_EQ(sniffed.Content, text);

  // Without sniffing, a name with no extension that is not in the text table falls back to blob,
  // and Content stays empty.
  File unsniffed = typed("notes", false);
  EXPECT_EQ(unsniffed.Type, "blob");
  EXPECT_TRUE(unsniffed.Content.empty());

  // The explicit length keeps all 8 bytes, the leading control bytes included, and they make the
  // sniffer reject the data as text.
  write("binary", std::string("\x01\x02\x03 data", 8));
  EXPECT_EQ(typed("binary", true).Type, "blob");
  write("picture", "\x89PNG\r\n\x1A\n....");
  EXPECT_EQ(typed("picture", true).Type, "image");
}

TEST_F(TypeTest, ExtensionsAndTextNames) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Covers an upper-case image extension, whole names matched by the text table, and extensions
  // known by the MIME table. Only the text results load Content and are editable.
  const Case cases[] = {
      {"photo.JPG", "image"}, {"script.js", "text"}, {"Caddyfile", "text"},
      {".htaccess", "text"},  {"x.tml", "text"},     {"page.md", "text"},
      {"style.css", "text"},  {"doc.pdf", "blob"},   {"index.html", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, "content");
    File file = typed(c.name, false);
    EXPECT_EQ(file.Type, c.type);
    // Content is read only for text files, so it is empty exactly when the expected type is not
    // text.
    EXPECT_EQ(file.Content.empty(), std::string(c.type) != "text");
    EXPECT_EQ(file.CanBeEdited(), std::string(c.type) == "text");
  }
  // No media type by name, no sniffing, not a text name.
  write("Makefile", "all:\n\ttrue\n");
  EXPECT_EQ(typed("Makefile", false).Type, "blob");
}

TEST_F(TypeTest, EmptyUnknownFileSniffsAsTextWithoutContentKey) {
  // An empty file with an unknown extension sniffs as text, yet its JSON output must then leave
  // out the content key.
  write("empty.zzqx", "");
  File file = typed("empty.zzqx", true);
  EXPECT_EQ(file.Type, "text");
  EXPECT_FALSE(to_json(file).contains("content"));
}

TEST_F(TypeTest, OpenFailuresAreReported) {
  // GetFileType is called on hand-built Files whose Path does not exist, without GetInfo having
  // checked the file first.
  File ghost;
  ghost.Name = "gone.txt";
  ghost.Extension = ".txt";
  ghost.Path = path("gone.txt");
  // The .txt extension alone already fixes the type as text, yet the failed open is still reported
  // as a not-exist error.
  Error err = ghost.GetFileType(false);
  EXPECT_TRUE(err.is_not_exist()) << err.text();
  EXPECT_EQ(ghost.Type, "text");

  File sniffed;
  sniffed.Name = "gone";
  sniffed.Path = path("gone");
  // The same not-exist error comes back when sniffing has to open the missing file.
  EXPECT_TRUE(sniffed.GetFileType(true).is_not_exist());
}

TEST(TextNames, TableIsExactAndCaseSensitive) {
  for (const char* name :
       {"a.ad", "x/y.yml", "Caddyfile", "dir/Caddyfile", ".htaccess", "a.f90", "b.vapi", "c.ps1"}) {
    // Extensions and whole base names match, also after a directory part. In the next loop, upper
    // case, a lower-case spelling of a listed name, an unlisted extension, a trailing extra
    // extension and the empty string are all rejected.
    EXPECT_TRUE(isInTextExtensions(name)) << name;
  }
  for (const char* name : {"a.MD", "caddyfile", "Makefile", "a.go", "a", "a.txt.bak", ""}) {
    EXPECT_FALSE(isInTextExtensions(name)) << name;
  }
}

// ---- MIME table and sniffing -----------------------------------------------------------------

TEST(MimeTable, BuiltInEntriesFallBackToLowerCase) {
  MimeTable table;
  // Upper- and mixed-case extensions fall back to their lower-case built-in entry. HTML carries a
  // utf-8 charset, and unknown or empty extensions give an empty string.
  EXPECT_EQ(table.lookup(".JPG"), "image/jpeg");
  EXPECT_EQ(table.lookup(".js"), "application/x-javascript");
  EXPECT_EQ(table.lookup(".Html"), "text/html; charset=utf-8");
  EXPECT_EQ(table.lookup(".svg"), "image/svg+xml");
  EXPECT_EQ(table.lookup(".md"), "");
  EXPECT_EQ(table.lookup(""), "");
}

TEST_F(ScopeTest, MimeTableReadsHostFilesLaterEntriesWinning) {
  write("mime.types",
        "# comment line\n"
        "application/x-first  zq1 zq2\n"
        "text/x-thing zq3 # trailing comment zq4\n"
        "\n"
        "image/lonely\n");
  write("more.types", "application/x-second zq2\n");
  // Each load_file merges one file in which a type is followed by extensions without dots and #
  // starts a comment to the end of the line. A later file overrides an earlier one for the same
  // extension, a missing file is ignored, and the built-ins remain.
  MimeTable table;
  table.load_file(path("mime.types"));
  table.load_file(path("more.types"));
  table.load_file(path("missing.types"));
  EXPECT_EQ(table.lookup(".zq1"), "application/x-first");
  EXPECT_EQ(table.lookup(".zq2"), "application/x-second");
  // A text/ type read from a host file gets the charset suffix just as the built-ins do.
  EXPECT_EQ(table.lookup(".zq3"), "text/x-thing; charset=utf-8");
  // zq4 comes after the # and so is part of the comment, not an extension.
  EXPECT_EQ(table.lookup(".zq4"), "");
  EXPECT_EQ(table.lookup(".jpg"), "image/jpeg");
}

TEST(Sniffing, Signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  // Each case pairs leading bytes with the type the sniffer must return. Whitespace before markup
  // is skipped and tag names match regardless of case, while an unlisted tag stays plain text; a
  // container header counts only when its brand matches.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"\xC3\xA4 utf-8 text", "text/plain; charset=utf-8"},
      {"text\x01with control", "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypabcd\0\0\0\0efghijkl"s,
       "application/octet-stream"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"wOFF", "font/woff"},
  };
  for (const Case& c : cases) {
    // The data is printed as a JSON string so control and NUL bytes stay readable in a failure
    // message.
    EXPECT_EQ(sniff_content_type(c.data), c.type) << nlohmann::json(c.data).dump();
  }
  // Only the first 512 bytes count.
  std::string long_text(kSniffLength, 'a');
  // kSniffLength bytes of text and then a control byte still sniff as text, because the control
  // byte falls past the window. One byte shorter brings it inside and the result turns binary.
  EXPECT_EQ(sniff_content_type(long_text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniff_content_type(long_text.substr(1) + "\x01"), "application/octet-stream");
}

// ---- Editor and front matter -----------------------------------------------------------------

TEST(EditorLanguage, Table) {
  struct Case {
    const char* extension;
    const char* language;
  };
  // Page, markup and code extensions map to editor language names. An unlisted extension comes
  // back without its dot and with its case kept, as .py gives py and .MD gives MD, while an empty
  // extension or a lone dot gives text.
  const Case cases[] = {
      {"", "text"},           {".md", "markdown"},       {".markdown", "markdown"},
      {".mdown", "markdown"}, {".mmark", "markdown"},    {".ad", "asciidoc"},
      {".adoc", "asciidoc"},  {".asciidoc", "asciidoc"}, {".rst", "rst"},
      {".htm", "htmlmixed"},  {".html", "htmlmixed"},    {".xml", "htmlmixed"},
      {".js", "javascript"},  {".go", "golang"},         {".yml", "yaml"},
      {".yaml", "yaml"},      {".css", "css"},           {".py", "py"},
      {".MD", "MD"},          {"md", "markdown"},        {".", "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(editorLanguage(c.extension), c.language) << c.extension;
}

// One GetEditor expectation: a File is built with this extension and content, and after the call
// Content, Metadata and Language must equal the want fields.
struct EditorCase {
  const char* name;
  const char* extension;
  std::string content;
  std::string want_content;
  std::string want_metadata;
  const char* want_language;
};

TEST(GetEditor, SplitsFrontMatterOfPageFormatsOnly) {
  const std::string unclosed = "---\ntitle: x\n\nbody\n";
  // Only page formats split. The block, minus its final newline, goes to Metadata and the body,
  // trimmed of surrounding whitespace, goes to Content, while .txt keeps everything. An unclosed
  // or unparsable block leaves Content untouched and Metadata empty. A closing line may carry
  // trailing spaces but no other text, a JSON block ends at its matching brace even past a brace
  // inside a string, and a comment-close line after the block is dropped.
  const EditorCase cases[] = {
      {"yaml block", ".md", "---\ntitle: Hello\n---\n\n  Body text\n\n", "Body text",
       "---\ntitle: Hello\n---", "markdown"},
      {"not closed", ".md", unclosed, unclosed, "", "markdown"},
      {"txt keeps text", ".txt", "---\ntitle: x\n---\nbody\n", "---\ntitle: x\n---\nbody\n", "",
       "txt"},
      {"four dashes", ".md", "----\n\nbody\n\n", "----\n\nbody", "", "markdown"},
      {"toml block", ".adoc", "+++\ntitle = \"T\"\n+++\nBody", "Body", "+++\ntitle = \"T\"\n+++",
       "asciidoc"},
      {"json block", ".rst", "{\"title\": \"a } b\", \"n\": {\"x\": 1}}\n\nBody\n", "Body",
       "{\"title\": \"a } b\", \"n\": {\"x\": 1}}", "rst"},
      {"json not closed", ".md", "{\"a\": 1\nbody", "{\"a\": 1\nbody", "", "markdown"},
      {"crlf", ".md", "---\r\na: 1\r\n---\r\nBody\r\n", "Body", "---\r\na: 1\r\n---", "markdown"},
      {"closing line with text", ".md", "---\na: 1\n---x\nbody", "---\na: 1\n---x\nbody", "",
       "markdown"},
      {"closing spaces", ".md", "---\na: 1\n---   \nbody", "body", "---\na: 1\n---", "markdown"},
      {"invalid yaml", ".md", "---\na: [1, 2\n---\nbody", "---\na: [1, 2\n---\nbody", "",
       "markdown"},
      {"invalid toml", ".md", "+++\n= nope\n+++\nbody", "+++\n= nope\n+++\nbody", "", "markdown"},
      {"comment close", ".md", "---\na: 1\n---\n-->\n\nbody", "body", "---\na: 1\n---", "markdown"},
      {"empty block", ".md", "---\n---\nbody", "body", "---\n---", "markdown"},
      {"no front matter", ".md", "  # Title\n", "  # Title\n", "", "markdown"},
  };
  for (const EditorCase& c : cases) {
    SCOPED_TRACE(c.name);
    File file;
    file.Extension = c.extension;
    file.Type = "text";
    file.Content = c.content;
    // GetEditor returns no error in every case; a bad block is not reported here.
    EXPECT_FALSE(file.GetEditor());
    EXPECT_EQ(file.Content, c.want_content);
    EXPECT_EQ(file.Metadata, c.want_metadata);
    EXPECT_EQ(file.Language, c.want_language);
  }
}

TEST(FrontMatter, SplitterErrorsAndPlainTexts) {
  struct Case {
    const char* text;
    int error;  // 0: splits
  };
  // Code 1 is a block that never closes, 2 a closing line with other text after it, and 3 a block
  // that closes but does not parse; 0 marks inputs that must split.
  const Case cases[] = {
      {"---\na: 1\n", 1},         {"---\na: 1\nbody", 1},  {"{\"a\": \"}\"", 1},
      {"+++\na = 1\n+++ x\n", 2}, {"---\na: [\n---\n", 3}, {"{\"a\": }", 3},
      {"---\na: 1\n---", 0},      {"just text", 0},        {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = split_front_matter(c.text);
    if (c.error == 0) {
      EXPECT_TRUE(split);
    } else {
      ASSERT_FALSE(split);
      // The code is compared with the category's own code for that value, so both the category and
      // the number must agree.
      EXPECT_EQ(split.error().code(), front_matter_category().code(c.error));
    }
  }
  // Plain text yields an empty block and the whole text as body. A block closed at the very end
  // keeps its closing dashes and leaves the body empty.
  auto plain = split_front_matter("just text");
  EXPECT_EQ(plain->block, "");
  EXPECT_EQ(plain->body, "just text");
  auto closed_at_end = split_front_matter("---\na: 1\n---");
  EXPECT_EQ(closed_at_end->block, "---\na: 1\n---");
  EXPECT_EQ(closed_at_end->body, "");
}

// ---- Checksums -------------------------------------------------------------------------------

TEST_F(ScopeTest, ChecksumsOfKnownContents) {
  write("abc.txt", "abc");
  write("empty", "");
  struct Case {
    const char* file;
    const char* algorithm;
    const char* digest;
  };
  // Known digests of the three-byte text and of empty input; each result is compared as lower-case
  // hex.
  const Case cases[] = {
      {"abc.txt", "md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc.txt", "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc.txt", "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc.txt", "sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"empty", "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    File file;
    file.Path = path(c.file);
    auto digest = file.Checksum(c.algorithm);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, c.digest) << c.file << " " << c.algorithm;
  }
}

TEST_F(ScopeTest, ChecksumStreamsFilesLargerThanItsBuffer) {
  // 1 << 20 bytes are made as a hole, so nothing is stored on disk, yet Checksum must read them
  // all through repeated buffer fills.
  write_sized("zeros.bin", 1 << 20);
  File file;
  file.Path = path("zeros.bin");
  auto digest = file.Checksum("md5");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "b6d81b360a5672d80c27430f39153e2c");  // md5 of 1 MiB of zero bytes
}

TEST_F(ScopeTest, ChecksumBadOptionOnlyOnceTheFileOpened) {
  write("a.txt", "a");
  File file;
  file.Path = path("a.txt");
  // Algorithm names are exact and lower-case: upper case, an unknown algorithm, the empty name and
  // a dashed spelling all give ErrBadOption.
  for (const char* name : {"SHA256", "crc32", "", "sha-256"}) {
    auto digest = file.Checksum(name);
    ASSERT_FALSE(digest) << name;
    EXPECT_TRUE(digest.error().is(ErrBadOption)) << name;
  }
  File missing;
  missing.Path = path("missing.txt");
  // For a missing file the not-exist error wins even over an invalid name, so the file is opened
  // before the algorithm is checked.
  for (const char* name : {"sha256", "SHA256"}) {
    auto digest = missing.Checksum(name);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().is_not_exist()) << name;
  }
}

}  // namespace
}  // namespace vd
