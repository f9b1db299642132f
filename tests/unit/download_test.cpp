// The archive writer: layout and metadata read back with libarchive in every format, the rule
// filter, cut-short archives, and the size limits of plain zip and ustar records (sparse files
// keep those tests small on disk).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <clocale>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fileutils/fileutils.hpp"
#include "http/download.hpp"

namespace vd::http {
namespace {

// One archive member as read back: type and perm are libarchive's file-type and permission bits,
// and link holds the symlink target.
struct Entry {
  std::string name;
  mode_t type = 0;
  mode_t perm = 0;
  int64_t mtime = 0;
  std::string content;
  std::string link;
};

// Read in a UTF-8 locale, so that non-ASCII names come out as they were written (the writer runs
// in the C locale, as the server does).
std::vector<Entry> read_archive(const std::string& bytes) {
  struct LocaleScope {
    // The scope object restores the C locale when the function returns, including on an early
    // return from a failed check.
    LocaleScope() { setlocale(LC_CTYPE, "C.UTF-8"); }
    ~LocaleScope() { setlocale(LC_CTYPE, "C"); }
  } locale;
  std::vector<Entry> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry entry;
    const char* name = archive_entry_pathname_utf8(e);
    // Falls back to the raw pathname when no UTF-8 form is available.
    entry.name = name ? name : archive_entry_pathname(e);
    entry.type = archive_entry_filetype(e);
    entry.perm = archive_entry_perm(e);
    entry.mtime = archive_entry_mtime(e);
    if (const char* target = archive_entry_symlink(e)) entry.link = target;
    char buffer[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) entry.content.append(buffer, n);
    // archive_read_data returns 0 at the end of an entry and a negative value on error, so
    // anything but 0 here means the entry's data was cut short.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    entries.push_back(entry);
  }
  // The header loop ends on EOF or on an error; expecting ARCHIVE_EOF makes a truncated or corrupt
  // archive fail the test.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return entries;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

// Bytes of the archive that matter for the limits: the head, the tail and the total count.
struct Capture {
  // The first 64 KiB are kept for local-header checks and at least the last 1 MiB for the end
  // records.
  size_t head_limit = 1 << 16;
  size_t tail_limit = 1 << 20;
  uint64_t total = 0;
  std::string head;
  std::string tail;
  // Refuse bytes once this many arrived (0: never).
  uint64_t stop_after = 0;

  ArchiveSink sink() {
    return [this](std::string_view bytes) -> Error {
      // The limit is checked before a chunk is counted, so with stop_after 1 the first chunk is
      // accepted and every later one fails with EPIPE.
      if (stop_after && total >= stop_after) return os_error(EPIPE, "write", "client");
      total += bytes.size();
      if (head.size() < head_limit) head.append(bytes.substr(0, head_limit - head.size()));
      tail.append(bytes);
      // The tail is cut back to tail_limit only once it passes twice that size, so erasing is
      // rare; it always holds at least the last tail_limit bytes, or all of them.
      if (tail.size() > 2 * tail_limit) tail.erase(0, tail.size() - tail_limit);
      return {};
    };
  }
};

uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // Reads four bytes least significant first, as zip stores them: "PK\x03\x04" reads as
  // 0x04034b50.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
uint64_t le64(std::string_view s, size_t at) {
  return (static_cast<uint64_t>(le32(s, at + 4)) << 32) | le32(s, at);
}
uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The offset of the zip extra field `id` inside the extra block at `at` of `length` bytes.
size_t find_extra(std::string_view s, size_t at, size_t length, uint16_t id) {
  // Each extra field is a 2-byte id and a 2-byte length followed by that many data bytes; the walk
  // stops at the end of the block or of the captured bytes.
  for (size_t p = at; p + 4 <= at + length && p + 4 <= s.size(); p += 4 + le16(s, p + 2)) {
    if (le16(s, p) == id) return p;
  }
  return std::string::npos;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs to create a new, unique directory.
    char tmpl[] = "/tmp/veldrun-archive-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The path is wrapped in single quotes for the shell.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  void write(const std::string& relative, const std::string& content) {
    ASSERT_FALSE(mkdir_all(parent_path(path(relative)), 0755));
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << content;
  }
  void sized(const std::string& relative, off_t size) {
    write(relative, "");
    // Extending an empty file with truncate makes a sparse file, so multi-gigabyte sources take
    // almost no disk space.
    ASSERT_EQ(truncate(path(relative).c_str(), size), 0);
  }
  ArchiveSource source(const std::string& relative) const {
    // The second path, with a leading slash, is what the filter sees; the names expected in the
    // archive have no leading slash.
    return {path(relative), "/" + relative};
  }

  std::string root_;
};

TEST(ArchiveNames, FormatsAndStoredExtensions) {
  struct Case {
    const char* name;
    std::optional<ArchiveFormat> format;
    const char* extension;
  } cases[] = {
      {"", ArchiveFormat::Zip, ".zip"},
      {"zip", ArchiveFormat::Zip, ".zip"},
      {"true", ArchiveFormat::Zip, ".zip"},
      {"tar", ArchiveFormat::Tar, ".tar"},
      {"targz", ArchiveFormat::TarGz, ".tar.gz"},
      {"tarxz", ArchiveFormat::TarXz, ".tar.xz"},
      {"tarbz2", ArchiveFormat::TarBz2, ".tar.bz2"},
      {"rar", std::nullopt, ""},
      {"ZIP", std::nullopt, ""},
      {"tar.gz", std::nullopt, ""},
  };
  // An empty name and "true" both select zip; names are case-sensitive, and "tar.gz" with a dot is
  // not a format name.
  for (const Case& c : cases) {
    EXPECT_EQ(archive_format(c.name), c.format) << c.name;
    if (c.format) {
      EXPECT_EQ(archive_extension(*c.format), c.extension) << c.name;
    }
  }
  // The choice goes by the text after the last dot, ignoring case: "c.tar.gz" counts by ".gz",
  // while "b.tar", "d." and the dotless "jpg" do not match.
  for (const char* name : {"a.7z", "b.JPG", "c.tar.gz", "d.zipx", "e.mpeg", "f.TBZ2", "g.mov"}) {
    EXPECT_TRUE(zip_stores_uncompressed(name)) << name;
  }
  for (const char* name : {"a.txt", "jpg", "b.tar", "c.jpgx", "d.", "e.webm", "zip"}) {
    EXPECT_FALSE(zip_stores_uncompressed(name)) << name;
  }
}

TEST_F(ArchiveTest, LayoutAndMetadataInEveryFormat) {
  write("docs/b.txt", "bee");
  write("docs/a/z.txt", "zed");
  write("docs/a/y.png", std::string(2000, 'y'));
  write("docs/.hidden", "h");
  ASSERT_EQ(symlink("b.txt", path("docs/link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("docs/fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod(path("docs/b.txt").c_str(), 0751), 0);
  struct timeval times[2] = {{1577934245, 0}, {1577934245, 0}};
  ASSERT_EQ(utimes(path("docs/b.txt").c_str(), times), 0);
  write("top.txt", "top");
  write("docs/\xc3\xa9t\xc3\xa9.txt", "summer");

  // Directories get trailing-slash entries and members come in byte order (".hidden" before "a/",
  // the UTF-8 name after "link"); the FIFO is left out, and the symlink is stored as a link rather
  // than followed.
  const std::vector<std::string> want = {
      "docs/",        "docs/.hidden", "docs/a/",   "docs/a/y.png",
      "docs/a/z.txt", "docs/b.txt",   "docs/link", "docs/\xc3\xa9t\xc3\xa9.txt",
      "top.txt"};
  for (ArchiveFormat format : {ArchiveFormat::Zip, ArchiveFormat::Tar, ArchiveFormat::TarGz,
                               ArchiveFormat::TarXz, ArchiveFormat::TarBz2}) {
    std::string bytes;
    Error err =
        write_archive(format, {source("docs"), source("top.txt")}, {}, [&](std::string_view b) {
          bytes.append(b);
          return Error();
        });
    ASSERT_FALSE(err) << err.text();
    auto entries = read_archive(bytes);
    EXPECT_EQ(names(entries), want) << archive_extension(format);
    // The index checks below assume the expected layout, so they are skipped when the count
    // differs.
    if (entries.size() != want.size()) continue;
    EXPECT_EQ(entries[0].type, AE_IFDIR);
    EXPECT_EQ(entries[4].content, "zed");
    EXPECT_EQ(entries[3].content, std::string(2000, 'y'));
    EXPECT_EQ(entries[5].content, "bee");
    EXPECT_EQ(entries[5].perm, 0751);
    EXPECT_EQ(entries[5].mtime, 1577934245);
    EXPECT_EQ(entries[6].type, AE_IFLNK);
    EXPECT_EQ(entries[6].link, "b.txt");
    EXPECT_EQ(entries[6].content, "");
    EXPECT_EQ(entries[7].content, "summer");
    if (format == ArchiveFormat::Tar) {
      // A plain tar is padded to whole 10240-byte blocks, that is, 20 records of 512 bytes.
      EXPECT_EQ(bytes.size() % 10240, 0u);
    }
  }
}

TEST_F(ArchiveTest, FilterLeavesOutRefusedEntriesAndDirectories) {
  write("d/keep.txt", "k");
  write("d/private/inner.txt", "i");
  write("d/skip.log", "s");
  std::vector<std::string> asked;
  PathFilter filter = [&](std::string_view p) {
    asked.emplace_back(p);
    // The filter is asked about children only, never the source root "/d", and gets their
    // slash-prefixed paths.
    return p != "/d/private" && !p.ends_with(".log");
  };
  std::string bytes;
  ASSERT_FALSE(write_archive(ArchiveFormat::Tar, {source("d")}, filter, [&](std::string_view b) {
    bytes.append(b);
    return Error();
  }));
  EXPECT_EQ(names(read_archive(bytes)), (std::vector<std::string>{"d/", "d/keep.txt"}));
  // A refused directory is never entered.
  EXPECT_EQ(asked, (std::vector<std::string>{"/d/keep.txt", "/d/private", "/d/skip.log"}));
}

TEST_F(ArchiveTest, MissingSourceCutsTheArchiveShortButClosesIt) {
  write("a.txt", "a");
  write("c.txt", "c");
  for (ArchiveFormat format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    std::string bytes;
    Error err = write_archive(format, {source("a.txt"), source("b.txt"), source("c.txt")}, {},
                              [&](std::string_view b) {
                                bytes.append(b);
                                return Error();
                              });
    // The missing middle source ends the archive with a not-exist error, yet the entries already
    // written are closed into a readable archive; c.txt is never reached.
    EXPECT_TRUE(err.is_not_exist()) << err.text();
    EXPECT_EQ(names(read_archive(bytes)), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(ArchiveTest, SinkFailureStopsAtOnce) {
  // A 50 MiB sparse file against a sink that fails after 1 MiB: a total under 2 MiB shows the
  // writer stopped at the first refused chunk instead of reading on.
  sized("big.bin", 50 << 20);
  Capture capture;
  capture.stop_after = 1 << 20;
  Error err = write_archive(ArchiveFormat::Tar, {source("big.bin")}, {}, capture.sink());
  EXPECT_TRUE(err.is_errno(EPIPE)) << err.text();
  EXPECT_LT(capture.total, 2u << 20);
}

// Entries over 8 GiB and long names need the pax form in tar; only the header is looked at, the
// sink refusing the rest.
TEST_F(ArchiveTest, TarHeadersForHugeEntriesAndLongNames) {
  // 9 GiB is 9 × 1073741824 = 9663676416 bytes, which is the size expected in the pax record.
  sized("huge.bin", (9LL << 30));
  // 150 characters is longer than the ustar name field, yet the name is expected to read back
  // whole.
  std::string long_name(150, 'n');
  write(long_name, "x");
  Capture capture;
  capture.stop_after = 1;
  // The return value is ignored because the sink refuses everything after the header.
  write_archive(ArchiveFormat::Tar, {source("huge.bin")}, {}, capture.sink());
  EXPECT_NE(capture.head.find("size=9663676416\n"), std::string::npos);

  std::string bytes;
  ASSERT_FALSE(write_archive(ArchiveFormat::Tar, {source(long_name)}, {}, [&](std::string_view b) {
    bytes.append(b);
    return Error();
  }));
  EXPECT_EQ(names(read_archive(bytes)), std::vector<std::string>{long_name});
}

// A zip entry over 4 GiB carries Zip64 sizes from its local header on, deflated or stored; one
// just under 4 GiB is stored, so that its output cannot outgrow the plain 32-bit sizes. Only the
// headers are looked at: the sink refuses the rest (streaming 4 GiB costs too long for a unit
// test; the end records are covered by the many-entries case below).
TEST_F(ArchiveTest, ZipEntriesNearAndOver4GiB) {
  // The checks read the local header: the version needed at offset 4 (45 for Zip64), the method at
  // 8, the name length at 26, the extra length at 28 and the name from 30; Zip64 extra id 0x0001
  // holds the uncompressed size in the 8 bytes after its 4-byte header.
  struct Case {
    const char* name;
    off_t size;
    bool zip64;
    uint16_t method;  // 0 stored, 8 deflated
  } cases[] = {
      {"big.mp4", (4LL << 30) + 4096, true, 0},
      {"big.bin", (4LL << 30) + 4096, true, 8},
      {"near.bin", (4LL << 30) - 4096, false, 0},
      {"small.bin", 1 << 20, false, 8},
  };
  for (const Case& c : cases) {
    sized(c.name, c.size);
    Capture capture;
    capture.stop_after = 1;
    write_archive(ArchiveFormat::Zip, {source(c.name)}, {}, capture.sink());
    const std::string& head = capture.head;
    ASSERT_GE(head.size(), 30u) << c.name;
    ASSERT_EQ(le32(head, 0), 0x04034b50u) << c.name;
    EXPECT_EQ(le16(head, 8), c.method) << c.name;
    const uint16_t name_length = le16(head, 26);
    EXPECT_EQ(head.substr(30, name_length), c.name);
    const size_t extra = find_extra(head, 30 + name_length, le16(head, 28), 0x0001);
    EXPECT_EQ(extra != std::string::npos, c.zip64) << c.name;
    if (c.zip64 && extra != std::string::npos) {
      EXPECT_EQ(le16(head, 4), 45) << c.name;
      EXPECT_EQ(le64(head, extra + 4), static_cast<uint64_t>(c.size)) << c.name;
    }
  }
}

// More entries than the 16-bit counts of a plain zip end record hold.
TEST_F(ArchiveTest, ZipWithMoreThan65535Entries) {
  // 65600 files plus the "many/" directory entry make 65601 entries, more than the 65535 a 16-bit
  // count holds.
  constexpr int kFiles = 65600;
  ASSERT_FALSE(mkdir_all(path("many"), 0755));
  for (int i = 0; i < kFiles; ++i) {
    // Empty files are enough here: only the number of entries matters.
    int fd = ::open(path("many/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Capture capture;
  ASSERT_FALSE(write_archive(ArchiveFormat::Zip, {source("many")}, {}, capture.sink()));
  const std::string& tail = capture.tail;
  // "PK\x06\x06" starts the Zip64 end record; its 64-bit counts of entries on this disk and in
  // total sit at offsets 24 and 32.
  size_t eocd64 = tail.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(eocd64, std::string::npos);
  EXPECT_EQ(le64(tail, eocd64 + 24), static_cast<uint64_t>(kFiles + 1));
  EXPECT_EQ(le64(tail, eocd64 + 32), static_cast<uint64_t>(kFiles + 1));
  size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  // In the plain end record, 0xFFFF at offset 10 tells readers to take the count from the Zip64
  // record.
  EXPECT_EQ(le16(tail, eocd + 10), 0xFFFF);
}

}  // namespace
}  // namespace vd::http
