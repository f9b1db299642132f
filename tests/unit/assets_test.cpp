/*
 * Checks the table of embedded client assets. The table is sorted by path and holds at least one
 * non-empty script. find() matches only exact relative paths and returns a file's bytes with
 * nothing added. build_time() gives the same value on each call.
 */
#include "frontend/embed/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(Assets, TableIsSortedAndHoldsTheClientBuild) {
  auto all = vd::assets::all();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  bool has_script = std::any_of(all.begin(), all.end(), [](const auto& a) {
    return a.path.ends_with(".js") && !a.data.empty();
  });
  EXPECT_TRUE(has_script);
}

TEST(Assets, FindReturnsExactBytesAndMissesUnknownPaths) {
  auto index = vd::assets::find("index.html");
  ASSERT_TRUE(index.has_value());
  std::string text(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(text.find("<div id=\"app\">"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');  // exactly the file's bytes, the trailing NUL of the blob excluded

  // Lookups match the stored path exactly, so an empty path, a leading slash or a shortened name
  // all miss.
  EXPECT_FALSE(vd::assets::find("").has_value());
  EXPECT_FALSE(vd::assets::find("/index.html").has_value());
  EXPECT_FALSE(vd::assets::find("index.htm").has_value());
}

TEST(Assets, BuildTimeIsFixedAndRecent) {
  auto t = vd::assets::build_time();
  EXPECT_EQ(t, vd::assets::build_time());
  EXPECT_GT(t.unix_seconds, 1700000000);
}

}  // namespace
