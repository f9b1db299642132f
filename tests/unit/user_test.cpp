/*
 * Tests path access rules and their regular-expression type, the JSON writing and decoding of
 * users and rules, and the password and random-byte helpers. Rules are built with prefix and
 * pattern, then attached to a User with with_rules. Allowed checks them in order, and the last
 * matching rule decides. LogCapture swaps the process logger's sink so tests can see what bad
 * patterns report. to_json renders any type that has write_json into a string.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fileutils/dir.hpp"
#include "util/json_writer.hpp"
#include "util/logger.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/password.hpp"
#include "veldrun/user.hpp"

namespace vd {
namespace {

// A rule that matches by plain string prefix, with Regex left false.
Rule prefix(std::string path, bool allow) {
  Rule r;
  r.Allow = allow;
  r.Path = std::move(path);
  return r;
}

// A rule that matches by regular expression; Path stays empty.
Rule pattern(std::string raw, bool allow) {
  Rule r;
  r.Regex = true;
  r.Allow = allow;
  r.Regexp = Regexp(std::move(raw));
  return r;
}

User with_rules(std::vector<Rule> rules) {
  User u;
  u.Rules = std::move(rules);
  return u;
}

// Works for any type with write_json(json::Writer&), such as User and Rule.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  json::Writer w(out);
  value.write_json(w);
  return out;
}

// Captures what the process logger receives while it lives.
class LogCapture {
 public:
  // Member order matters here: sink_ is built before old_, whose initializer installs sink_ and
  // keeps the previous sink, which the destructor reinstalls.
  LogCapture() : sink_(std::make_shared<log::MemorySink>()), old_(log::set_sink(sink_)) {}
  ~LogCapture() { log::set_sink(old_); }
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<log::Sink> old_;
};

// Rules are checked in order, and the last one that matches decides; a path that no rule matches
// is allowed. Prefixes are plain and case-sensitive, so /secret also covers /secrets and /open
// covers /opener, while /Private escapes /private. In the hidden case, /a/. stays allowed because
// .+ needs a character after the dot. A backslash counts as a separator, and an empty pattern
// matches every path.
TEST(AllowedTest, RuleOrderAndPrefixes) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::pair<const char*, bool>> paths;
  } cases[] = {
      {"no rules", {}, {{"/", true}, {"/anything/at/all", true}}},
      {"allow / then deny /secret",
       {prefix("/", true), prefix("/secret", false)},
       {{"/secret/a", false}, {"/secrets", false}, {"/secret", false}, {"/public", true}}},
      {"deny .md files then allow /notes",
       {pattern("\\.md$", false), prefix("/notes", true)},
       {{"/notes/a.md", true}, {"/a.md", false}, {"/a.mdx", true}}},
      {"empty prefix denies what no later rule allows",
       {prefix("", false), prefix("/open", true)},
       {{"/", false}, {"/x", false}, {"/open/x", true}, {"/opener", true}}},
      {"deny /private then allow /private/public",
       {prefix("/private", false), prefix("/private/public", true)},
       {{"/private/public/x", true}, {"/private/x", false}, {"/Private/x", true}}},
      {"hidden components",
       {pattern("[/\\\\]\\..+", false)},
       {{"/.git", false},
        {"/a/.ssh/id", false},
        {"/a\\.x", false},
        {"/a/b.c", true},
        {"/a/.", true},
        {"/", true}}},
      {"empty pattern matches every path with its own Allow",
       {prefix("/", false), pattern("", true)},
       {{"/", true}, {"/x/y", true}}},
      {"unanchored pattern", {pattern("tmp", false)}, {{"/a/tmp/b", false}, {"/a/b", true}}},
  };
  for (const Case& c : cases) {
    User u = with_rules(c.rules);
    for (const auto& [path, allowed] : c.paths) {
      EXPECT_EQ(u.Allowed(path), allowed) << c.name << ": " << path;
    }
  }
  EXPECT_TRUE(User().Allowed("/x"));  // rules never set
}

// A regex rule with no Regexp, or one that fails to compile, makes Allowed deny even where an
// earlier rule allowed everything. The failure is logged with its pattern text.
TEST(AllowedTest, UnusablePatternDeniesEverythingAndIsLogged) {
  LogCapture capture;
  Rule missing;  // a regular-expression rule that came without a pattern object
  missing.Regex = true;
  missing.Allow = true;
  struct Case {
    const char* name;
    std::vector<Rule> rules;
  } cases[] = {
      {"no pattern, allow", {missing}},
      {"bad pattern, allow", {pattern("(unclosed", true)}},
      {"bad pattern after an allow-all", {prefix("", true), pattern("a{2,1}", true)}},
      {"bad pattern before a narrower allow", {pattern("[z-a]", false), prefix("/ok", true)}},
  };
  for (const Case& c : cases) {
    User u = with_rules(c.rules);
    EXPECT_FALSE(u.Allowed("/")) << c.name;
    EXPECT_FALSE(u.Allowed("/x/y")) << c.name;
  }
  // A later rule still decides for the paths it matches.
  EXPECT_TRUE(with_rules(cases[3].rules).Allowed("/ok/file"));

  // Only the first bad pattern's text is looked for in the captured lines.
  auto lines = capture.lines();
  bool logged = false;
  for (const std::string& line : lines) {
    logged = logged || line.find("(unclosed") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no log line names the pattern";
}

// MatchString searches anywhere in the text unless the pattern anchors it, so b matches abc.
TEST(RegexpTest, MatchStringAndCompileOnce) {
  Regexp re("^/a/[0-9]+$");
  EXPECT_TRUE(re.MatchString("/a/123"));
  EXPECT_FALSE(re.MatchString("/a/123/"));
  EXPECT_FALSE(re.MatchString("x/a/1"));
  EXPECT_TRUE(Regexp("b").MatchString("abc"));
  EXPECT_TRUE(re.compiles());
  EXPECT_EQ(re.compile_error(), "");

  // A pattern that fails to compile never matches, not even its own text, and compile_error
  // carries the reason.
  LogCapture capture;
  Regexp bad("(");
  EXPECT_FALSE(bad.MatchString("("));
  EXPECT_FALSE(bad.compiles());
  EXPECT_FALSE(bad.compile_error().empty());
  EXPECT_EQ(capture.lines().size(), 1u);  // compiled (and reported) once, however often used

  // A copy compiles its own pattern, even when the original's was changed afterwards.
  Regexp copy = re;
  copy.Raw = "z";
  EXPECT_TRUE(copy.MatchString("z"));
  EXPECT_TRUE(re.MatchString("/a/1"));
}

// One const User is queried from 8 threads, 200 times each. Each thread counts its mistakes in its
// own slot, so no counter is shared between threads.
TEST(RegexpTest, SharedRecordMatchesFromManyThreads) {
  const User u = with_rules({prefix("/", true), pattern("\\.(key|pem)$", false)});
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (u.Allowed("/certs/site.pem") || !u.Allowed("/certs/site.txt")) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// Keys come out in a fixed order, and the file system is written as its path.
TEST(UserJsonTest, DefaultUserTemplate) {
  User u;
  u.AllowCommands = true;
  u.AllowEdit = true;
  u.AllowNew = true;
  u.AllowPublish = true;
  u.Commands = std::vector<std::string>{"git", "svn", "hg"};
  u.Locale = "en";
  u.Scope = "/srv/files";
  u.ViewMode = "mosaic";
  u.Rules = std::vector<Rule>{};
  u.FileSystem = std::make_shared<Dir>("/srv/files");
  EXPECT_EQ(to_json(u),
            R"({"ID":0,"admin":false,"allowCommands":true,"allowEdit":true,"allowNew":true,)"
            R"("allowPublish":true,"lockPassword":false,"commands":["git","svn","hg"],"css":"",)"
            R"("locale":"en","password":"","rules":[],"filesystem":"/srv/files","username":"",)"
            R"("viewMode":"mosaic"})");
}

// Commands and Rules are optional: never set they write null, while an empty list writes []. >
// inside strings is escaped.
TEST(UserJsonTest, ListsNeverSetAreNullAndRulesKeepTheirShape) {
  User u;
  u.ID = 7;
  u.Admin = true;
  u.LockPassword = true;
  u.CSS = "a > b";
  u.Password = "$2a$10$hash";
  u.Username = "admin";
  EXPECT_EQ(
      to_json(u),
      R"({"ID":7,"admin":true,"allowCommands":false,"allowEdit":false,"allowNew":false,)"
      R"("allowPublish":false,"lockPassword":true,"commands":null,"css":"a \u003e b",)"
      R"("locale":"","password":"$2a$10$hash","rules":null,"filesystem":"","username":"admin",)"
      R"("viewMode":""})");

  Rule no_pattern = prefix("/p", true);
  // A rule without a Regexp writes regexp as null.
  EXPECT_EQ(to_json(no_pattern), R"({"regex":false,"allow":true,"path":"/p","regexp":null})");
  EXPECT_EQ(to_json(pattern("\\.md$", false)),
            R"({"regex":true,"allow":false,"path":"","regexp":{"raw":"\\.md$"}})");
}

// decode sets only the keys present and skips unknown ones, even inside rules. Locale and ViewMode
// keep their old values, filesystem sets Scope, and FileSystem stays non-null. A null password
// leaves Password empty.
TEST(UserJsonTest, DecodeSkipsUnknownKeysAndLeavesMissingFields) {
  User u;
  u.Locale = "de";
  u.ViewMode = "list";
  u.Commands = std::vector<std::string>{"git"};
  u.FileSystem = std::make_shared<Dir>("/keep");
  auto j = nlohmann::json::parse(R"({
    "ID": 3, "admin": true, "username": "ann", "filesystem": "/home/ann", "unknown": [1, {}],
    "password": null, "commands": ["ls"],
    "rules": [{"regex": true, "allow": false, "regexp": {"raw": "^/x"}, "extra": 1},
              {"path": "/y", "allow": true, "regexp": null}]
  })");
  ASSERT_FALSE(decode(j, u));
  EXPECT_EQ(u.ID, 3);
  EXPECT_TRUE(u.Admin);
  EXPECT_EQ(u.Username, "ann");
  EXPECT_EQ(u.Scope, "/home/ann");
  EXPECT_EQ(u.Locale, "de");
  EXPECT_EQ(u.ViewMode, "list");
  EXPECT_EQ(u.Password, "");
  EXPECT_EQ(u.Commands, (std::vector<std::string>{"ls"}));
  ASSERT_NE(u.FileSystem, nullptr);
  ASSERT_TRUE(u.Rules.has_value());
  ASSERT_EQ(u.Rules->size(), 2u);
  EXPECT_TRUE((*u.Rules)[0].Regex);
  ASSERT_TRUE((*u.Rules)[0].Regexp.has_value());
  EXPECT_EQ((*u.Rules)[0].Regexp->Raw, "^/x");
  // A rule whose regexp is null decodes with no Regexp at all.
  EXPECT_FALSE((*u.Rules)[1].Regexp.has_value());
  // The decoded rules act at once: ^/x denies /x/1 and the /y prefix allows /y.
  EXPECT_FALSE(u.Allowed("/x/1"));
  EXPECT_TRUE(u.Allowed("/y"));

  // What was written reads back to the same text.
  std::string written = to_json(u);
  User again;
  ASSERT_FALSE(decode(nlohmann::json::parse(written), again));
  EXPECT_EQ(to_json(again), written);

  // null clears the lists; an empty list stays empty.
  ASSERT_FALSE(decode(nlohmann::json::parse(R"({"commands": null, "rules": []})"), u));
  EXPECT_FALSE(u.Commands.has_value());
  ASSERT_TRUE(u.Rules.has_value());
  EXPECT_TRUE(u.Rules->empty());
}

// Each body must report ErrWrongType: wrong scalar kinds, a negative or fractional ID, non-list
// lists, non-string list items, a null rule, a non-object regexp, a non-string raw, and a
// top-level array.
TEST(UserJsonTest, DecodeRefusesWrongTypes) {
  const char* bodies[] = {
      R"({"admin": "yes"})",
      R"({"ID": -1})",
      R"({"ID": 1.5})",
      R"({"username": 5})",
      R"({"commands": "git"})",
      R"({"commands": ["git", 1]})",
      R"({"rules": {}})",
      R"({"rules": [null]})",
      R"({"rules": [{"path": 1}]})",
      R"({"rules": [{"regexp": "x"}]})",
      R"({"rules": [{"regexp": {"raw": 1}}]})",
      R"([])",
  };
  for (const char* body : bodies) {
    User u;
    Error e = decode(nlohmann::json::parse(body), u);
    EXPECT_TRUE(e.is(ErrWrongType)) << body << " -> " << e.text();
  }
}

// Two hashes of one password differ, yet both verify. A trailing space or an empty password does
// not verify.
TEST(PasswordTest, HashAndCheck) {
  auto first = HashPassword("correct horse");
  auto second = HashPassword("correct horse");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), 60u);
  EXPECT_EQ(first->substr(0, 7), "$2a$10$");
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(CheckPasswordHash("correct horse", *first));
  EXPECT_TRUE(CheckPasswordHash("correct horse", *second));
  EXPECT_FALSE(CheckPasswordHash("correct horse ", *first));
  EXPECT_FALSE(CheckPasswordHash("", *first));

  std::string tampered = *first;
  // Changes only the last character, so the hash keeps its shape but no longer matches.
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  // Empty text, plain text, a hash one character short or long, another prefix format and the
  // tampered hash are all refused.
  const std::string malformed[] = {"",
                                   "plain text",
                                   first->substr(0, 59),
                                   *first + "x",
                                   "$1$abcdefgh$" + std::string(48, 'x'),
                                   tampered};
  for (const std::string& hash : malformed) {
    EXPECT_FALSE(CheckPasswordHash("correct horse", hash)) << hash;
  }
  // Another hashing scheme of the system's crypt is not a bcrypt hash, even when it matches.
  crypt_data data{};
  const char* sha512 = crypt_r("correct horse", "$6$saltsalt$", &data);
  ASSERT_NE(sha512, nullptr);
  EXPECT_FALSE(CheckPasswordHash("correct horse", sha512));
}

TEST(PasswordTest, StandardBcryptVectors) {
  // Published test vectors of the bcrypt algorithm, so hashes from other implementations verify.
  EXPECT_TRUE(
      CheckPasswordHash("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(
      CheckPasswordHash("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_FALSE(
      CheckPasswordHash("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

// Only the first 72 bytes count: any tail after 72 p's verifies. 71 p's, or a different 72nd byte,
// does not.
TEST(PasswordTest, OnlyTheFirst72BytesCount) {
  const std::string base(72, 'p');
  auto hash = HashPassword(base + "tail one");
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(CheckPasswordHash(base + "another tail", *hash));
  EXPECT_TRUE(CheckPasswordHash(base, *hash));
  EXPECT_TRUE(CheckPasswordHash(base + std::string(1000, 'z'), *hash));
  EXPECT_FALSE(CheckPasswordHash(base.substr(0, 71), *hash));
  EXPECT_FALSE(CheckPasswordHash(base.substr(0, 71) + "q" + "tail one", *hash));
}

// Hashing refuses a NUL byte with EINVAL. A password containing NUL never verifies against the
// hash of the text before it.
TEST(PasswordTest, NulBytesAreRefusedNotTruncated) {
  auto refused = HashPassword(std::string("a\0b", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_errno(EINVAL));
  auto hash = HashPassword("a");
  ASSERT_TRUE(hash.has_value());
  EXPECT_FALSE(CheckPasswordHash(std::string("a\0b", 3), *hash));
}

// Each size from 0 to 4096 comes back exact. Outputs of 32 bytes or more must all differ, and two
// separate 32-byte draws must differ too.
TEST(RandomTest, GenerateRandomBytes) {
  std::set<std::vector<uint8_t>> seen;
  for (size_t n : {0u, 1u, 32u, 64u, 4096u}) {
    auto bytes = GenerateRandomBytes(n);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), n);
    if (n >= 32) {
      EXPECT_TRUE(seen.insert(*bytes).second);
    }
  }
  auto a = GenerateRandomBytes(32);
  auto b = GenerateRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vd
