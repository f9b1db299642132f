/*
 * Unit tests for percent-escaping. escape_url_path escapes path text and escape_file_name a single
 * name, while unescape_path and unescape_query go back. A table gives both escapes for each input,
 * and a loop over all 256 byte values fixes exactly which bytes pass through. A round trip over
 * every byte checks that unescape_path undoes both escapes. Malformed escapes are refused with the
 * offending text quoted and code 1 of escape_category.
 */
#include "util/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vd {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  std::string input;
  const char* url_path;   // escape_url_path
  const char* file_name;  // escape_file_name
};

TEST(EscapeTest, Table) {
  // The two escapes differ only on /, comma and semicolon: the path form keeps them, and the name
  // form turns them into %2F, %2C and %3B. Escapes always use uppercase hex.
  const EscapeCase cases[] = {
      {"", "", ""},
      {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
      {"-_.~", "-_.~", "-_.~"},
      {"/docs/a.txt", "/docs/a.txt", "%2Fdocs%2Fa.txt"},
      {"$&+,:;=@", "$&+,:;=@", "$&+%2C:%3B=@"},
      {"a b", "a%20b", "a%20b"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"100%.txt", "100%25.txt", "100%25.txt"},
      {"q?x=1#top", "q%3Fx=1%23top", "q%3Fx=1%23top"},
      {"\"'<>\\^`{|}[]!*()", "%22%27%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%21%2A%28%29",
       "%22%27%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%21%2A%28%29"},
      {"\x00\x1f\x7f"s, "%00%1F%7F", "%00%1F%7F"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {"/photos/été 2024/", "/photos/%C3%A9t%C3%A9%202024/", "%2Fphotos%2F%C3%A9t%C3%A9%202024%2F"},
      {"\xe2\x82\xac", "%E2%82%AC", "%E2%82%AC"},
      {"\xff", "%FF", "%FF"},
      {"a,b;c.zip", "a,b;c.zip", "a%2Cb%3Bc.zip"},
      {"my file\xc3\xa9.txt", "my%20file%C3%A9.txt", "my%20file%C3%A9.txt"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(escape_url_path(c.input), c.url_path) << c.input;
    EXPECT_EQ(escape_file_name(c.input), c.file_name) << c.input;
  }
}

TEST(EscapeTest, EveryByte) {
  // Beside ASCII letters and digits, exactly these bytes pass unescaped.
  const std::string path_kept = "-_.~/$&+,:;=@";
  const std::string name_kept = "-_.~$&+:=@";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    char escaped[4];
    // The expected form for any other byte is a percent sign and two uppercase hex digits, so byte
    // 32 becomes %20. The 4-byte buffer holds the three characters and the terminator.
    snprintf(escaped, sizeof escaped, "%%%02X", b);
    const std::string one(1, c);
    const bool in_path = alnum || path_kept.find(c) != std::string::npos;
    const bool in_name = alnum || name_kept.find(c) != std::string::npos;
    EXPECT_EQ(escape_url_path(one), in_path ? one : std::string(escaped)) << b;
    EXPECT_EQ(escape_file_name(one), in_name ? one : std::string(escaped)) << b;
  }
}

struct UnescapeCase {
  const char* input;
  std::string path;
  std::string query;
};

TEST(EscapeTest, Unescape) {
  // Only the query form turns + into a space, and an escaped %2B stays a plus in both forms.
  // Lowercase hex is accepted, and each escape is decoded once, so "%25%2525" becomes "%%25" and
  // is not decoded again.
  const UnescapeCase cases[] = {
      {"", "", ""},
      {"/docs/a.txt", "/docs/a.txt", "/docs/a.txt"},
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2b%2B", "++", "++"},
      {"caf%C3%A9%c3%a9", "caf\xc3\xa9\xc3\xa9", "caf\xc3\xa9\xc3\xa9"},
      {"%00", "\x00"s, "\x00"s},
      {"%25%2525", "%%25", "%%25"},
  };
  for (const UnescapeCase& c : cases) {
    auto path = unescape_path(c.input);
    ASSERT_TRUE(path.has_value()) << c.input;
    EXPECT_EQ(*path, c.path) << c.input;
    auto query = unescape_query(c.input);
    ASSERT_TRUE(query.has_value()) << c.input;
    EXPECT_EQ(*query, c.query) << c.input;
  }
}

TEST(EscapeTest, UnescapeRefusesMalformedEscapes) {
  struct Bad {
    const char* input;
    const char* error;
  };
  // The quoted text is the percent sign with up to two following characters, cut at the end of
  // input: "a%2" reports "%2". "%%41" fails at the first percent sign, because % is not a hex
  // digit.
  const Bad cases[] = {
      {"%", R"(invalid URL escape "%")"},          {"a%2", R"(invalid URL escape "%2")"},
      {"%zz", R"(invalid URL escape "%zz")"},      {"%2g-rest", R"(invalid URL escape "%2g")"},
      {"ok%20then%", R"(invalid URL escape "%")"}, {"%%41", R"(invalid URL escape "%%4")"},
  };
  for (const Bad& c : cases) {
    auto path = unescape_path(c.input);
    ASSERT_FALSE(path.has_value()) << c.input;
    EXPECT_EQ(path.error().text(), c.error);
    EXPECT_TRUE(path.error().is(escape_category().code(1)));
    auto query = unescape_query(c.input);
    ASSERT_FALSE(query.has_value()) << c.input;
    EXPECT_EQ(query.error().text(), c.error);
  }
}

TEST(EscapeTest, RoundTrip) {
  // Every byte from 0 to 255, zero and bytes above 127 included, must survive escaping and
  // unescaping unchanged.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(unescape_path(escape_url_path(all)).value(), all);
  EXPECT_EQ(unescape_path(escape_file_name(all)).value(), all);
}

}  // namespace
}  // namespace vd
