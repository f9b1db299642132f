// The search query parser, its kind conditions and the tree walk behind the search endpoint.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "http/websockets.hpp"

namespace vd::http {
namespace {

// What each query should parse to: the case flag, how many type conditions, and the terms in
// order.
struct ParseCase {
  std::string query;
  bool case_insensitive;
  std::size_t conditions;
  std::vector<std::string> terms;
};

TEST(ParseSearch, CaseWordsTypesQuotesAndSpaces) {
  // Words split on single spaces, so "a  b" yields an empty middle term, and a lone quote yields
  // one empty term. The last case: word wins and can appear anywhere; insensitive lowercases the
  // terms. "type:" with no value stays a term. In "atype:jpgb", the text before type: stays a
  // term. Inside quotes nothing is parsed as a condition.
  const std::vector<ParseCase> cases = {
      {"", false, 0, {}},
      {"   ", false, 0, {}},
      {"report", false, 0, {"report"}},
      {"my file", false, 0, {"my", "file"}},
      {"\"my file\"", false, 0, {"my file"}},
      {"\" spaced \"", false, 0, {" spaced "}},
      {"\"", false, 0, {""}},
      {"a  b", false, 0, {"a", "", "b"}},
      {"case:insensitive README", true, 0, {"readme"}},
      {"README case:insensitive", true, 0, {"readme"}},
      {"case:sensitive README", false, 0, {"README"}},
      {"case:sensitive case:insensitive X", true, 0, {"x"}},
      {"type:image type:video holiday", false, 2, {"holiday"}},
      {"type:pdf", false, 1, {}},
      {"type: x", false, 0, {"type:", "x"}},
      {"atype:jpgb c", false, 1, {"a", "c"}},
      {"case:insensitive \"My Type:PDF\"", true, 0, {"my type:pdf"}},
      {"type:txt \"a b\"", false, 1, {"a b"}},
  };
  for (const ParseCase& c : cases) {
    const searchOptions o = parseSearch(c.query);
    EXPECT_EQ(o.CaseInsensitive, c.case_insensitive) << c.query;
    EXPECT_EQ(o.Conditions.size(), c.conditions) << c.query;
    EXPECT_EQ(o.Terms, c.terms) << c.query;
  }
}

TEST(ParseSearch, ConditionsKeepTheirOrderAndMeaning) {
  // Conditions stay in query order. image, music and video name kinds; any other name, such as pdf
  // or tar_gz, becomes a literal extension condition.
  const searchOptions o = parseSearch("type:image type:music type:video type:pdf type:tar_gz");
  ASSERT_EQ(o.Conditions.size(), 5u);
  EXPECT_TRUE(o.Conditions[0]("a/b.png"));
  EXPECT_FALSE(o.Conditions[0]("a/b.mp3"));
  EXPECT_TRUE(o.Conditions[1]("b.mp3"));
  EXPECT_TRUE(o.Conditions[2]("clip.mp4"));
  EXPECT_FALSE(o.Conditions[2]("clip.png"));
  // Extension conditions match only the exact-case extension of the last path part. "pdf" alone
  // and "x.pdf/inside" fail.
  EXPECT_TRUE(o.Conditions[3]("x/Scan.pdf"));
  EXPECT_FALSE(o.Conditions[3]("x/Scan.PDF"));
  EXPECT_FALSE(o.Conditions[3]("pdf"));
  EXPECT_FALSE(o.Conditions[3]("x.pdf/inside"));
  EXPECT_TRUE(o.Conditions[4]("a.tar_gz"));
}

TEST(ParseSearch, KindConditions) {
  EXPECT_TRUE(imageCondition("p.jpg"));
  EXPECT_TRUE(imageCondition("P.JPG"));  // the table looks up the lower-case form too
  EXPECT_FALSE(imageCondition("jpg"));
  EXPECT_FALSE(imageCondition("dir.jpg/readme"));
  EXPECT_TRUE(audioCondition("song.mp3"));
  EXPECT_FALSE(audioCondition("song.txt"));
  EXPECT_TRUE(videoCondition("film.webm"));
  // The extension must match in full, so "md" does not match ".mdx".
  EXPECT_TRUE(extensionCondition("md")("docs/readme.md"));
  EXPECT_FALSE(extensionCondition("md")("docs/readme.mdx"));
}

// A path matches when any condition holds (if there are any) and any term is a substring of it. An
// empty query matches everything, and an empty term is contained in every path.
TEST(ParseSearch, MatchingNeedsAnyConditionAndAnyTerm) {
  const searchOptions o = parseSearch("type:image type:video holiday");
  EXPECT_TRUE(search_matches(o, "holiday/beach.jpg"));
  EXPECT_TRUE(search_matches(o, "2020/holiday.mp4"));
  EXPECT_FALSE(search_matches(o, "holiday/notes.txt"));
  EXPECT_FALSE(search_matches(o, "work/beach.jpg"));
  const searchOptions any = parseSearch("");
  EXPECT_TRUE(search_matches(any, ""));
  const searchOptions empty_term = parseSearch("x  y");
  EXPECT_TRUE(search_matches(empty_term, "anything"));
}

// Each test gets its own mkdtemp directory, which TearDown removes whole.
class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veldrun-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates any missing parent directories, then writes one byte to the file.
  void file(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << "x";
  }

  // Collects (path relative to dir, is_dir) pairs. The visitor returns false once stop_after
  // entries are seen; 0 never stops the walk.
  std::vector<std::pair<std::string, bool>> walk(const std::string& dir,
                                                 std::size_t stop_after = 0) {
    std::vector<std::pair<std::string, bool>> seen;
    walk_tree(dir, [&](std::string_view path, bool is_dir) {
      seen.emplace_back(std::string(path), is_dir);
      return stop_after == 0 || seen.size() < stop_after;
    });
    return seen;
  }

  std::string root_;
};

// The root comes first as "", then entries depth-first in byte order ('.' < 'B' < ' ' in "a b" …
// 'b' < 'l'). Hidden entries are included. The symlink to b is listed as a non-directory and is
// not followed.
TEST_F(WalkTree, DepthFirstInByteOrderWithLinksAndHiddenEntries) {
  file("b/z.txt");
  file("b/a.txt");
  file("B.txt");
  file(".hidden/x");
  file("a b/c");
  std::filesystem::create_directory_symlink(root_ + "/b", root_ + "/link");
  const std::vector<std::pair<std::string, bool>> want = {
      {"", true},         {".hidden", true}, {".hidden/x", false}, {"B.txt", false},
      {"a b", true},      {"a b/c", false},  {"b", true},          {"b/a.txt", false},
      {"b/z.txt", false}, {"link", false},
  };
  EXPECT_EQ(walk(root_), want);
  // The same through a path with a trailing slash, and from a subdirectory.
  EXPECT_EQ(walk(root_ + "/").size(), want.size());
  const std::vector<std::pair<std::string, bool>> sub = {
      {"", true}, {"a.txt", false}, {"z.txt", false}};
  EXPECT_EQ(walk(root_ + "/b"), sub);
}

// A missing directory visits nothing, and a file root visits only itself as "". walk_tree returns
// false when a visitor stopped it and true when it ran to the end.
TEST_F(WalkTree, MissingDirectoryFileRootAndStopping) {
  EXPECT_TRUE(walk(root_ + "/missing").empty());
  file("only.txt");
  const std::vector<std::pair<std::string, bool>> one = {{"", false}};
  EXPECT_EQ(walk(root_ + "/only.txt"), one);
  file("d/e/f");
  file("d/g");
  // The visitor's false ends the walk at once, even deep inside.
  EXPECT_EQ(walk(root_, 4).size(), 4u);
  EXPECT_FALSE(walk_tree(root_, [](std::string_view path, bool) { return path != "d/e"; }));
  EXPECT_TRUE(walk_tree(root_, [](std::string_view, bool) { return true; }));
}

}  // namespace
}  // namespace vd::http
