/*
 * Tests how files are described and turned into JSON: key order, omitted empty fields, URL
 * escaping, path cleanup, symlinks, rule-hidden entries and mode bits. The ScopeTest fixture
 * creates real files and folders in a scope and describes them, and keys_of and item_named read
 * the ordered JSON that to_json produces. Sorting is tested on hand-built listings by name, size
 * and modification time, and on real listings read in an order, which must match sorting
 * afterwards. The last tests hold text loading to kMaxTextContent per file and
 * kListingContentBudget per listing.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/files_fixture.hpp"
#include "veldrun/file.hpp"
#include "veldrun/filetype.hpp"

namespace vd {
namespace {

using testing::ScopeTest;

// ordered_json keeps insertion order, so the returned keys show the order in which to_json emits
// them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The pointer refers into listing and stays valid only while it does. It is nullptr when no item
// has that name.
const nlohmann::ordered_json* item_named(const nlohmann::ordered_json& listing,
                                         const std::string& name) {
  for (const auto& item : listing["items"]) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

TEST_F(ScopeTest, ListingJsonHasItsKeysInOrderWithTheListingEmbedded) {
  write("my docs/a b?.txt", "hello");
  write("my docs/photo.png", "not really a png");
  make_dir("my docs/sub");
  File dir = describe("/my docs");
  dir.Kind = "listing";
  dir.Listing->Sort = "name";
  dir.Listing->Order = "asc";
  dir.ApplySort();
  const auto json = to_json(dir);

  // A folder has no content, so the listing fields follow "type" directly, starting with "items".
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"kind", "name", "size", "url", "extension", "modified",
                                      "mode", "isDir", "path", "virtualPath", "type", "items",
                                      "numDirs", "numFiles", "sort", "order"}));
  EXPECT_EQ(json["kind"], "listing");
  EXPECT_EQ(json["name"], "my docs");
  // A space is escaped as %20 and "?" as %3F, and a folder URL ends with a slash.
  EXPECT_EQ(json["url"], "/files/my%20docs/");
  EXPECT_EQ(json["extension"], "");
  EXPECT_EQ(json["isDir"], true);
  EXPECT_EQ(json["path"], path("my docs"));
  EXPECT_EQ(json["virtualPath"], "/my docs");
  EXPECT_EQ(json["type"], "");
  EXPECT_EQ(json["numDirs"], 1);
  EXPECT_EQ(json["numFiles"], 2);
  EXPECT_EQ(json["sort"], "name");
  EXPECT_EQ(json["order"], "asc");

  // The folder comes first, then the files by name.
  ASSERT_EQ(json["items"].size(), 3u);
  EXPECT_EQ(json["items"][0]["name"], "sub");
  EXPECT_EQ(json["items"][1]["name"], "a b?.txt");
  EXPECT_EQ(json["items"][2]["name"], "photo.png");

  const auto& text = json["items"][1];
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"kind", "name", "size", "url", "extension", "modified",
                                      "mode", "isDir", "path", "virtualPath", "type", "content"}));
  EXPECT_EQ(text["kind"], "");
  EXPECT_EQ(text["url"], "/files/my%20docs/a%20b%3F.txt");
  EXPECT_EQ(text["extension"], ".txt");
  EXPECT_EQ(text["size"], 5);
  EXPECT_EQ(text["type"], "text");
  // A small text item in a listing carries its content; the image item below does not.
  EXPECT_EQ(text["content"], "hello");
  EXPECT_EQ(text["virtualPath"], "/my docs/a b?.txt");
  EXPECT_EQ(text["path"], path("my docs/a b?.txt"));

  const auto& image = json["items"][2];
  EXPECT_EQ(image["type"], "image");
  EXPECT_FALSE(image.contains("content"));

  const auto& sub = json["items"][0];
  EXPECT_EQ(sub["url"], "/files/my%20docs/sub/");
  EXPECT_EQ(sub["extension"], "");
  EXPECT_EQ(sub["virtualPath"], "/my docs/sub");
  EXPECT_EQ(sub["path"], path("my docs/sub"));
  EXPECT_EQ(sub["isDir"], true);
  EXPECT_EQ(sub["mode"], uint64_t{kModeDir} | 0755);
}

TEST_F(ScopeTest, MetadataAndLanguageFollowTheListingKeysAndEmptyOnesAreLeftOut) {
  File file;
  file.Name = "a.md";
  file.Type = "text";
  file.Content = "body";
  file.Metadata = "---\na: 1\n---";
  file.Language = "markdown";
  file.Listing = std::make_unique<Listing>();
  auto keys = keys_of(to_json(file));
  // The last eight keys show content, then the listing fields, then metadata and language at the
  // very end.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
            (std::vector<std::string>{"content", "items", "numDirs", "numFiles", "sort", "order",
                                      "metadata", "language"}));

  File plain;
  const auto json = to_json(plain);
  // A default File emits none of these optional keys, and the listing is never nested under a key
  // of its own.
  for (const char* absent : {"content", "metadata", "language", "items", "listing"}) {
    EXPECT_FALSE(json.contains(absent)) << absent;
  }
}

// An empty folder, and one whose every entry is hidden by a rule, both give null items rather than
// an empty array, with zero counts.
TEST_F(ScopeTest, EmptyOrFullyHiddenFolderHasNullItems) {
  make_dir("empty");
  write("secret/a.txt", "a");
  make_dir("secret/inner");
  Rule deny;
  // The rule hides the folder's entries, but describing "/secret" itself still works.
  deny.Path = "/secret/";
  user_.Rules = std::vector<Rule>{deny};

  for (const char* folder : {"/empty", "/secret"}) {
    SCOPED_TRACE(folder);
    const auto json = to_json(describe(folder));
    EXPECT_TRUE(json["items"].is_null());
    EXPECT_EQ(json["numDirs"], 0);
    EXPECT_EQ(json["numFiles"], 0);
  }
}

TEST_F(ScopeTest, RulesHideSomeEntriesAndTheCountsFollow) {
  write("docs/public.txt", "p");
  write("docs/private.txt", "q");
  make_dir("docs/private-dir");
  Rule deny;
  // The rule path acts as a plain prefix, hiding both "private.txt" and "private-dir".
  deny.Path = "/docs/private";
  user_.Rules = std::vector<Rule>{deny};
  File dir = describe("/docs/");
  ASSERT_TRUE(dir.Listing);
  ASSERT_EQ(dir.Listing->Items.size(), 1u);
  EXPECT_EQ(dir.Listing->Items[0].Name, "public.txt");
  EXPECT_EQ(dir.Listing->NumFiles, 1);
  EXPECT_EQ(dir.Listing->NumDirs, 0);
}

TEST_F(ScopeTest, GetInfoUrlsExtensionsAndModes) {
  make_dir("docs", 0755);
  write("docs/a.txt", "abc");
  make_dir("archive.zip");
  struct Case {
    const char* virtual_path;
    const char* url;
    const char* extension;
    bool is_dir;
  };
  // A trailing slash is accepted, and VirtualPath stays as given. GetInfo gives a folder named
  // like an archive the ".zip" extension, unlike the listing case further down, and the root maps
  // to "/files/".
  const Case cases[] = {
      {"/docs", "/files/docs/", "", true},
      {"/docs/", "/files/docs/", "", true},
      {"/docs/a.txt", "/files/docs/a.txt", ".txt", false},
      {"/archive.zip", "/files/archive.zip/", ".zip", true},
      {"/", "/files/", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.virtual_path);
    auto file = GetInfo(c.virtual_path, core_, user_);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->URL, c.url);
    EXPECT_EQ(file->Extension, c.extension);
    EXPECT_EQ(file->IsDir, c.is_dir);
    EXPECT_EQ(file->VirtualPath, c.virtual_path);
    // GetInfo fills in neither Type nor a listing; GetListing and GetFileType fill those in later.
    EXPECT_EQ(file->Type, "");
    EXPECT_FALSE(file->Listing);
  }
  auto docs = GetInfo("/docs", core_, user_);
  EXPECT_EQ(docs->Mode, kModeDir | 0755);
  EXPECT_EQ(docs->Name, "docs");
  EXPECT_EQ(docs->Path, path("docs"));
  // ".." and "." segments are resolved before the file is looked up, so this reaches docs/a.txt
  // with its three bytes.
  auto a = GetInfo("/docs/../docs/./a.txt", core_, user_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Size, 3);
  EXPECT_EQ(a->Path, path("docs/a.txt"));
  // Climbing above the scope stays inside it.
  auto up = GetInfo("/../../docs", core_, user_);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Path, path("docs"));
}

TEST_F(ScopeTest, GetInfoReturnsStatErrorsUnchanged) {
  auto missing = GetInfo("/nope.txt", core_, user_);
  ASSERT_FALSE(missing);
  // The stat failure keeps its not-exist meaning, so a caller can tell a missing file from other
  // errors.
  EXPECT_TRUE(missing.error().is_not_exist());
}

TEST_F(ScopeTest, GetListingOfAFileFailsAndSetsNoListing) {
  write("a.txt", "x");
  auto file = GetInfo("/a.txt", core_, user_);
  ASSERT_TRUE(file);
  // For a plain file GetListing returns an error and leaves Listing null.
  EXPECT_TRUE(file->GetListing(user_));
  EXPECT_FALSE(file->Listing);
}

// Inside a listing, a folder's extension is empty whatever its name, while its Type still comes
// from the name.
TEST_F(ScopeTest, ADirectoryNamedLikeAnArchiveIsABlobWithoutExtensionInAListing) {
  make_dir("archive.zip");
  make_dir("notes.txt");
  File root = describe("/");
  ASSERT_EQ(root.Listing->Items.size(), 2u);
  for (const File& item : root.Listing->Items) {
    SCOPED_TRACE(item.Name);
    EXPECT_EQ(item.Extension, "");
    EXPECT_TRUE(item.IsDir);
    EXPECT_TRUE(item.Content.empty());
    // A folder carrying a text name reads as text, everything else as blob.
    EXPECT_EQ(item.Type, item.Name == "notes.txt" ? "text" : "blob");
  }
}

TEST_F(ScopeTest, LinksAreDescribedByTheirTargetAndDanglingOnesByThemselves) {
  make_dir("real");
  write("real/inside.txt", "x");
  write("data.bin", std::string(100, 'b'));
  make_dir("list");
  // Link targets are relative to the link's folder "list", so "../real" points at the real folder.
  link("../real", "list/to-dir");
  link("../data.bin", "list/to-file");
  link("../missing-target", "list/dangling");
  File dir = describe("/list");
  ASSERT_TRUE(dir.Listing);
  // to-dir counts as a folder; to-file and the dangling link count as files.
  EXPECT_EQ(dir.Listing->NumDirs, 1);
  EXPECT_EQ(dir.Listing->NumFiles, 2);
  const auto json = to_json(dir);

  const auto* to_dir = item_named(json, "to-dir");
  ASSERT_TRUE(to_dir);
  EXPECT_EQ((*to_dir)["isDir"], true);
  EXPECT_EQ((*to_dir)["url"], "/files/list/to-dir/");
  EXPECT_EQ((*to_dir)["mode"].get<uint64_t>() & kModeDir, kModeDir);

  const auto* to_file = item_named(json, "to-file");
  ASSERT_TRUE(to_file);
  EXPECT_EQ((*to_file)["size"], 100);
  // to-file takes its size and mode from its target, so no symlink bit shows.
  EXPECT_EQ((*to_file)["mode"].get<uint64_t>() & kModeSymlink, 0u);

  const auto* dangling = item_named(json, "dangling");
  ASSERT_TRUE(dangling);
  struct stat own;
  // lstat describes the link itself. A dangling link has no target, so its size, mode and time
  // must come from the link, and st_size of a symlink is the length of its target text.
  ASSERT_EQ(lstat(path("list/dangling").c_str(), &own), 0);
  EXPECT_EQ((*dangling)["isDir"], false);
  EXPECT_EQ((*dangling)["url"], "/files/list/dangling");
  EXPECT_EQ((*dangling)["size"], own.st_size);
  EXPECT_EQ((*dangling)["mode"].get<uint64_t>() & kModeSymlink, kModeSymlink);
  EXPECT_EQ((*dangling)["modified"],
            format_rfc3339(Time::from_unix(own.st_mtim.tv_sec, own.st_mtim.tv_nsec)));
}

TEST_F(ScopeTest, ListingCarriesTheWholeTextOfAMarkdownEntryWithoutEditorFields) {
  const std::string page = "---\ntitle: x\n---\n\n# Heading\n";
  write("site/page.md", page);
  const auto json = to_json(describe("/site"));
  const auto* item = item_named(json, "page.md");
  ASSERT_TRUE(item);
  // The whole page, front matter included, is the item's content; nothing is split into editor
  // fields.
  EXPECT_EQ((*item)["content"], page);
  EXPECT_EQ((*item)["type"], "text");
  EXPECT_FALSE(item->contains("metadata"));
  EXPECT_FALSE(item->contains("language"));
}

TEST(ModeBits, KindsAndSpecialBits) {
  struct Case {
    mode_t st_mode;
    uint32_t bits;
  };
  // Permission bits carry over unchanged, and each file kind maps to its kMode flag; a regular
  // file adds none. A character device sets both kModeDevice and kModeCharDevice, and setuid,
  // setgid and sticky map to flags of their own.
  const Case cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, kModeDir | 0755},
      {S_IFLNK | 0777, kModeSymlink | 0777},
      {S_IFIFO | 0600, kModeNamedPipe | 0600},
      {S_IFSOCK | 0755, kModeSocket | 0755},
      {S_IFBLK | 0660, kModeDevice | 0660},
      {S_IFCHR | 0666, kModeDevice | kModeCharDevice | 0666},
      {S_IFREG | S_ISUID | S_ISGID | 0755, kModeSetuid | kModeSetgid | 0755},
      {S_IFDIR | S_ISVTX | 0777, kModeDir | kModeSticky | 0777},
  };
  // On failure st_mode is printed in octal, so the kind and permission bits can be read off
  // directly.
  for (const Case& c : cases) EXPECT_EQ(mode_bits(c.st_mode), c.bits) << std::oct << c.st_mode;
}

// ---- Sorting ---------------------------------------------------------------------------------

File entry(std::string name, bool is_dir, int64_t size = 0, int64_t mod_seconds = 0) {
  // Only name, folder flag, size and modification time are set, which is all that ApplySort
  // compares.
  File f;
  f.Name = std::move(name);
  f.IsDir = is_dir;
  f.Size = size;
  f.ModTime = Time::from_unix(mod_seconds);
  return f;
}

std::vector<std::string> sorted_names(std::vector<File> items, std::string sort,
                                      std::string order) {
  Listing listing;
  listing.Items = std::move(items);
  listing.Sort = std::move(sort);
  listing.Order = std::move(order);
  listing.ApplySort();
  std::vector<std::string> names;
  for (const File& f : listing.Items) names.push_back(f.Name);
  return names;
}

// Two folders and two files, with names differing in case, so the ordering of folders first and
// case-insensitive names both show.
std::vector<File> mixed_names() {
  std::vector<File> items;
  items.push_back(entry("zeta.txt", false));
  items.push_back(entry("beta", true));
  items.push_back(entry("Beta.txt", false));
  items.push_back(entry("Alpha", true));
  return items;
}

TEST(ApplySort, ByNameAndItsFallbacks) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* sort;
    const char* order;
    Names expected;
  };
  // Folders come first, and names compare without case, so "Alpha" precedes "beta". "desc"
  // reverses the whole list, putting folders last. An unknown or empty sort falls back to name,
  // and an empty order means ascending.
  const Case cases[] = {
      {"name", "asc", {"Alpha", "beta", "Beta.txt", "zeta.txt"}},
      {"name", "", {"Alpha", "beta", "Beta.txt", "zeta.txt"}},
      {"name", "desc", {"zeta.txt", "Beta.txt", "beta", "Alpha"}},
      {"anything", "asc", {"Alpha", "beta", "Beta.txt", "zeta.txt"}},
      {"", "", {"Alpha", "beta", "Beta.txt", "zeta.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + "/" + c.order);
    EXPECT_EQ(sorted_names(mixed_names(), c.sort, c.order), c.expected);
  }
}

TEST(ApplySort, NamesCompareLowerCasedBytesWithoutNaturalNumbers) {
  std::vector<File> items;
  // Byte order without natural numbers puts "file10" before "file2". "File1" lowers to "file1", a
  // prefix of "file10", so it comes first.
  for (const char* name : {"file2", "file10", "File1", "zeta",
                           "\xC3\x84"
                           "B",
                           "\xC3\xA4"
                           "a"}) {
    items.push_back(entry(name, false));
  }
  // "ÄB" lowers to "äb", which sorts after "äa"; every "ä" sorts after ASCII "z".
  EXPECT_EQ(sorted_names(std::move(items), "name", "asc"),
            (std::vector<std::string>{"File1", "file10", "file2", "zeta",
                                      "\xC3\xA4"
                                      "a",
                                      "\xC3\x84"
                                      "B"}));
}

TEST(ApplySort, NamesWithLongCommonBeginningsCompareFromTheirWholeFirstDifferentCharacter) {
  // The shared beginning is skipped; the comparison must then start at the character the first
  // different byte belongs to, not in the middle of it: "\xC3\x8A" (Ê) lowers to "\xC3\xAA" (ê),
  // which sorts after "\xC3\xA9" (é), though the raw second bytes 0x8A and 0xA9 say otherwise.
  const std::string prefix = "a-rather-long-shared-beginning-";
  std::vector<File> items;
  for (const std::string& rest : {std::string("\xC3\x8A"), std::string("\xC3\xA9"),
                                   std::string("Zeta"), std::string("alpha"),
                                   std::string("alpha-2"), std::string("ALPHA-1")}) {
    items.push_back(entry((prefix + rest).c_str(), false));
  }
  std::vector<std::string> expected;
  for (const char* rest : {"alpha", "ALPHA-1", "alpha-2", "Zeta", "\xC3\xA9", "\xC3\x8A"}) {
    expected.push_back(prefix + rest);
  }
  EXPECT_EQ(sorted_names(std::move(items), "name", "asc"), expected);
}

TEST(ApplySort, ManyNamesSharingBeginningsOfEveryLength) {
  // Names are compared from where they stop sharing a beginning, eight bytes at a time and then
  // the rest. Random names from a few pieces (capitals, a two-byte letter in both cases) meet
  // every boundary; the order must be that of their lower-cased forms, folders first.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"}, {"B", "b"}, {"-", "-"}, {"0", "0"}, {"9", "9"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xC3\x89", "\xC3\xA9"}};
  // A fixed seed makes the random names the same on every run.
  std::mt19937 random(7);
  // The prefixes have lengths of 0, 9 and 40 bytes, so the point where names start to differ lands
  // on many offsets relative to the eight-byte steps.
  for (const std::string prefix : {"", "IMG_2024-", "a-much-longer-shared-beginning-of-names-"}) {
    std::vector<std::pair<std::string, bool>> names;     // (name, is a folder)
    // Sorting the pairs (is a file, lower-cased name) puts folders, whose flag is false, first,
    // and orders each group by lowered bytes; this is the order expected from ascending name.
    std::vector<std::pair<bool, std::string>> expected;  // (is a file, lower-cased name)
    for (int i = 0; i < 300; ++i) {
      std::string name = prefix;
      std::string lowered = prefix;
      const size_t length = random() % 20;
      for (size_t k = 0; k < length; ++k) {
        const auto& [piece, lower] = pieces[random() % pieces.size()];
        name += piece;
        lowered += lower;
      }
      // About a third of the names are folders, so both groups get long runs of shared beginnings.
      const bool is_dir = random() % 3 == 0;
      names.emplace_back(name, is_dir);
      expected.emplace_back(!is_dir, lowered);
    }
    std::sort(expected.begin(), expected.end());
    for (const char* order : {"asc", "desc"}) {
      SCOPED_TRACE(prefix + " " + order);
      Listing listing;
      for (const auto& [name, is_dir] : names) listing.Items.push_back(entry(name, is_dir));
      listing.Sort = "name";
      listing.Order = order;
      listing.ApplySort();
      std::vector<std::pair<bool, std::string>> got;
      for (const File& f : listing.Items) {
        std::string lowered = f.Name;
        // Only the two capital pieces need lowering. The two-byte capital differs from its lower
        // form only in its second byte, so just that byte is swapped.
        for (size_t at; (at = lowered.find('B')) != std::string::npos;) lowered[at] = 'b';
        for (size_t at; (at = lowered.find("\xC3\x89")) != std::string::npos;) lowered[at + 1] = '\xA9';
        got.emplace_back(!f.IsDir, lowered);
      }
      // Reversing a descending result turns it back into ascending order, so the same expected
      // list checks both directions.
      if (std::string(order) == "desc") std::reverse(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    }
  }
}

// Folders sort below every file whatever their own size, and among themselves by size, 4096 before
// 8192. "desc" reverses all of it.
TEST(ApplySort, BySizeCountsFoldersBelowFiles) {
  auto items = [] {
    std::vector<File> v;
    v.push_back(entry("ten-bytes", false, 10));
    v.push_back(entry("folder", true, 4096));
    v.push_back(entry("big-folder", true, 8192));
    v.push_back(entry("empty", false, 0));
    return v;
  };
  EXPECT_EQ(sorted_names(items(), "size", "asc"),
            (std::vector<std::string>{"folder", "big-folder", "empty", "ten-bytes"}));
  EXPECT_EQ(sorted_names(items(), "size", "desc"),
            (std::vector<std::string>{"ten-bytes", "empty", "big-folder", "folder"}));
}

// By modification time, folders and files are not separated: the folder at 1000 s comes first,
// ahead of both files.
TEST(ApplySort, ByModifiedMixesFoldersAndFiles) {
  auto items = [] {
    std::vector<File> v;
    v.push_back(entry("new", false, 0, 3000));
    v.push_back(entry("old-dir", true, 0, 1000));
    v.push_back(entry("mid", false, 0, 2000));
    return v;
  };
  EXPECT_EQ(sorted_names(items(), "modified", "asc"),
            (std::vector<std::string>{"old-dir", "mid", "new"}));
  EXPECT_EQ(sorted_names(items(), "modified", "desc"),
            (std::vector<std::string>{"new", "mid", "old-dir"}));
}

TEST_F(ScopeTest, AListingReadInAnOrderIsTheListingSortedAfterwards) {
  // Distinct sizes and times, names differing in case, one folder: no ties in any order.
  const std::pair<const char*, int> files[] = {
      {"c.txt", 3}, {"B.md", 10}, {"a.bin", 1}, {"Zed.png", 5}};
  // Each entry gets a time 100 s later than the one before, in the order listed below, so no two
  // times tie.
  int64_t when = 1'700'000'000;
  for (const auto& [name, size] : files) {
    write(std::string("mix/") + name, std::string(static_cast<size_t>(size), 'x'));
  }
  make_dir("mix/Beta");
  for (const char* name : {"Zed.png", "a.bin", "c.txt", "B.md", "Beta"}) {
    const std::string p = path(std::string("mix/") + name);
    // The first timespec sets the access time and the second the modification time; both get the
    // same value.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    when += 100;
  }
  const std::pair<const char*, const char*> orders[] = {
      {"name", "asc"},  {"name", "desc"},     {"size", "asc"},    {"size", "desc"},
      {"modified", ""}, {"modified", "desc"}, {"anything", "asc"}};
  for (const auto& [sort, order] : orders) {
    SCOPED_TRACE(std::string(sort) + "/" + order);
    auto read_sorted = GetInfo("/mix", core_, user_);
    ASSERT_TRUE(read_sorted.has_value());
    // GetListing reads and sorts in one call and returns no error on success; its result must
    // equal a listing that is described first and sorted afterwards.
    ASSERT_FALSE(read_sorted->GetListing(user_, sort, order));

    File sorted_later = describe("/mix");
    sorted_later.Listing->Sort = sort;
    sorted_later.Listing->Order = order;
    sorted_later.ApplySort();
    EXPECT_EQ(to_json(*read_sorted), to_json(sorted_later));
    EXPECT_EQ(read_sorted->Listing->Sort, sort);
    EXPECT_EQ(read_sorted->Listing->Order, order);
  }
}

// ---- Bounded text loading --------------------------------------------------------------------

TEST_F(ScopeTest, TextUpToTheLimitIsLoadedAndLargerTextIsABlob) {
  // A file of exactly kMaxTextContent bytes is loaded in full. One byte more makes it a blob with
  // no content, which also cannot be edited.
  write_sized("limit.txt", kMaxTextContent);
  write_sized("over.txt", kMaxTextContent + 1);

  auto limit = GetInfo("/limit.txt", core_, user_);
  ASSERT_TRUE(limit);
  // GetFileType(true) returns no error on success, so ASSERT_FALSE checks that it succeeded.
  ASSERT_FALSE(limit->GetFileType(true));
  EXPECT_EQ(limit->Type, "text");
  EXPECT_EQ(limit->Content.size(), kMaxTextContent);

  auto over = GetInfo("/over.txt", core_, user_);
  ASSERT_TRUE(over);
  ASSERT_FALSE(over->GetFileType(true));
  EXPECT_EQ(over->Type, "blob");
  EXPECT_TRUE(over->Content.empty());
  EXPECT_FALSE(over->CanBeEdited());
}

TEST_F(ScopeTest, AListingLoadsTextOnlyWithinItsBudget) {
  // Four 9 MiB texts: three fit in the listing's budget together, the fourth does not.
  constexpr off_t kNine = off_t{9} << 20;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
    write_sized(std::string("logs/") + name, kNine);
  write("logs/small.md", "# small");
  File dir = describe("/logs");
  ASSERT_TRUE(dir.Listing);
  size_t loaded = 0;
  size_t total = 0;
  for (const File& item : dir.Listing->Items) {
    SCOPED_TRACE(item.Name);
    EXPECT_EQ(item.Type, "text");
    if (!item.Content.empty()) {
      ++loaded;
      // Loaded content is always the whole file; no item is partly loaded.
      EXPECT_EQ(item.Content.size(), static_cast<size_t>(item.Size));
    }
    total += item.Content.size();
  }
  EXPECT_LE(total, kListingContentBudget);
  // Whatever the read order, the small page and three of the large files fit, never all four.
  EXPECT_EQ(loaded, 4u);
}

}  // namespace
}  // namespace vd
