/*
 * Tests loading the configuration. make_config_search turns the --config option into a base name
 * and a list of directories. find_config_file looks for that base name with each known extension
 * in those directories. read_config parses one format into a key map, and merge_config lays that
 * map under the command line. load_configuration chains all four, and the tests check the search
 * order, the precedence of values, key case, how values are coerced and each parser's error
 * messages.
 */
#include "cmd/veldrun/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vd {
namespace {

namespace fs = std::filesystem;

// A temporary directory for these tests, removed with its contents on destruction. write and mkdir
// create any missing parents and return the full path, so a test can compare that path with what
// the search returns.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "veldrun-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

  std::string write(const std::string& relative, std::string_view contents) const {
    fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }
  std::string mkdir(const std::string& relative) const {
    fs::create_directories(fs::path(path_) / relative);
    return (fs::path(path_) / relative).string();
  }

 private:
  std::string path_;
};

// Parses the arguments as a command line would be parsed. A parse error fails the test, and an
// empty CommandLine is returned so the test can still go on.
CommandLine command_line(std::vector<std::string> args) {
  auto line = parse_command_line(args);
  EXPECT_TRUE(line.has_value()) << line.error().text();
  return line.value_or(CommandLine{});
}

// Reads the text from memory instead of from a found file; extension picks the parser. A read
// error is returned as a failed Result, and a good map is merged under the line.
Result<Options> load_text(std::string_view extension, std::string_view text,
                          const CommandLine& line = {}) {
  std::istringstream in{std::string(text)};
  auto map = read_config(in, extension);
  if (!map) return fail(map.error());
  return merge_config(line, *map);
}

// Each row gives an option, the expected base name and the expected directories. The working
// directory always comes first. The option's own directory follows, resolved against /work, with
// $HOME replaced and duplicates dropped. Only the last extension of the file name is stripped,
// together with a leading dot. For example, "../other/x.toml" gives /work/../other, which is
// /other, and the base "x". "." and a trailing slash keep the default base name.
TEST(ConfigSearch, DerivesBaseNameAndDirectories) {
  struct Case {
    const char* option;
    const char* base;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"", "veldrun", {"/work"}},
      {"/srv/site/conf.yaml", "conf", {"/work", "/srv/site"}},
      {"/srv/site/conf", "conf", {"/work", "/srv/site"}},
      {"conf.yaml", "conf", {"/work"}},
      {".site.yaml", "site", {"/work"}},
      {"sub/conf.json", "conf", {"/work", "/work/sub"}},
      {"../other/x.toml", "x", {"/work", "/other"}},
      {"/work/x.json", "x", {"/work"}},  // the same directory is not searched twice
      {"$HOME/cfg/app.hcl", "app", {"/work", "/home/u/cfg"}},
      {"/srv/a.b/conf", "conf", {"/work", "/srv/a.b"}},  // a dot in a directory is no extension
      {"/srv/conf.d.json", "conf.d", {"/work", "/srv"}},
      {".", "veldrun", {"/work"}},
      {"/srv/site/", "veldrun", {"/work", "/srv/site"}},
      {"/conf.yaml", "conf", {"/work", "/"}},
  };
  for (const Case& c : cases) {
    ConfigSearch search = make_config_search(c.option, "/work", "/home/u");
    EXPECT_EQ(search.base_name, c.base) << c.option;
    EXPECT_EQ(search.dirs, c.dirs) << c.option;
  }
}

// cwd_ and home_ are made through tmp_, which works only because members are initialized in
// declaration order: tmp_ must stay declared first.
class ConfigFiles : public ::testing::Test {
 protected:
  std::optional<std::string> find(std::string_view option) {
    return find_config_file(make_config_search(option, cwd_, home_));
  }

  TempDir tmp_;
  std::string cwd_ = tmp_.mkdir("work");
  std::string home_ = tmp_.mkdir("home");
};

// The extension written in the option is not the one looked for. Within one directory json is
// tried before toml, so conf.json wins while it exists. A directory with a file's name is skipped.
TEST_F(ConfigFiles, ExtensionsAreTriedInOrderWithinADirectory) {
  std::string json = tmp_.write("site/conf.json", "{}");
  std::string toml = tmp_.write("site/conf.toml", "");
  EXPECT_EQ(find(tmp_.path() + "/site/conf.toml"), json);
  fs::remove(json);
  EXPECT_EQ(find(tmp_.path() + "/site/conf.toml"), toml);
  // A directory of that name is no configuration file.
  tmp_.mkdir("site/conf.json");
  EXPECT_EQ(find(tmp_.path() + "/site/conf.toml"), toml);
}

// The working directory is searched before the option's directory, so work/conf.yaml wins over
// site/conf.json.
TEST_F(ConfigFiles, WorkingDirectoryComesFirst) {
  tmp_.write("site/conf.json", "{}");
  std::string here = tmp_.write("work/conf.yaml", "");
  EXPECT_EQ(find(tmp_.path() + "/site/conf.toml"), here);
}

// Without an option the base name is "veldrun", and .props is among the accepted extensions. The
// option ".site.yaml" searches for "site", so the dot file itself is never found. $HOME resolves
// to home_.
TEST_F(ConfigFiles, DefaultBaseNameDotFilesAndHome) {
  EXPECT_EQ(find(""), std::nullopt);
  std::string props = tmp_.write("work/veldrun.props", "");
  EXPECT_EQ(find(""), props);
  // ".site.yaml" in the working directory searches for "site".
  tmp_.write("work/.site.yaml", "");
  EXPECT_EQ(find(".site.yaml"), std::nullopt);
  std::string site = tmp_.write("work/site.hcl", "");
  EXPECT_EQ(find(".site.yaml"), site);
  std::string in_home = tmp_.write("home/cfg/app.properties", "");
  EXPECT_EQ(find("$HOME/cfg/app.json"), in_home);
  // Relative directories are resolved against the working directory.
  std::string sub = tmp_.write("work/sub/x.yml", "");
  EXPECT_EQ(find("sub/x"), sub);
}

// A configuration file that does not exist is no error: the command line's port 7 stays and the
// database keeps its default, "./veldrun.db".
TEST_F(ConfigFiles, MissingFileLeavesTheCommandLineAndDefaults) {
  CommandLine line = command_line({"-c", tmp_.path() + "/nowhere/conf.json", "-p", "7"});
  auto options = load_configuration(line, cwd_, home_);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->port, "7");
  EXPECT_EQ(options->database, "./veldrun.db");
}

// The file sets Port 8080, AllowNew false and Scope /srv. The explicit --port and --allow-new
// override the first two, while Scope comes through from the file. The file's Version and Config
// are ignored, and the unknown nested key is accepted silently.
TEST_F(ConfigFiles, ExplicitOptionBeatsFileBeatsDefault) {
  tmp_.write("site/conf.json",
             R"({"Port": 8080, "AllowNew": false, "Scope": "/srv", "Version": true,
                 "Config": "elsewhere.json", "Unknown": {"x": 1}})");
  CommandLine line = command_line(
      {"--config", tmp_.path() + "/site/conf.json", "--port", "9090", "--allow-new=true"});
  auto options = load_configuration(line, cwd_, home_);
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_EQ(options->port, "9090");
  EXPECT_TRUE(options->allow_new);
  EXPECT_EQ(options->scope, "/srv");
  EXPECT_EQ(options->database, "./veldrun.db");
  // Options without a key cannot be set from the file.
  EXPECT_FALSE(options->version);
  // The config option keeps the path given on the command line, not the file's "elsewhere.json".
  EXPECT_EQ(options->config, tmp_.path() + "/site/conf.json");

  // Without the explicit option the file's value wins over the default.
  line = command_line({"--config", tmp_.path() + "/site/conf.json"});
  options = load_configuration(line, cwd_, home_);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->port, "8080");
  EXPECT_FALSE(options->allow_new);
}

TEST_F(ConfigFiles, UnparsableFileIsAnError) {
  tmp_.write("work/veldrun.hcl", "Port = \n");
  auto options = load_configuration(CommandLine{}, cwd_, home_);
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(options.error().text(),
            "While parsing config: hcl: line 2, column 1: expected a value");
}

// The same seven settings in every format. The yml case uses a flow mapping, and the properties
// case mixes "=", ":" and white space as separators. In both properties forms Commands is one
// string split into words.
TEST(ConfigFormats, EachFormatReadsTheSameSettings) {
  const std::pair<const char*, const char*> cases[] = {
      {"json", R"({"Port": 8080, "Database": "/data/v.db", "AllowNew": false, "NoAuth": true,
                   "Commands": ["ls", "cat"], "ViewMode": "list", "BaseURL": "/b"})"},
      {"toml",
       "Port = 8080\nDatabase = \"/data/v.db\"\nAllowNew = false\nNoAuth = true\n"
       "Commands = [\"ls\", \"cat\"]\nViewMode = 'list'\nBaseURL = \"/b\"\n"},
      {"yaml",
       "Port: 8080\nDatabase: /data/v.db\nAllowNew: false\nNoAuth: true\n"
       "Commands:\n  - ls\n  - cat\nViewMode: list\nBaseURL: \"/b\"\n"},
      {"yml",
       "{Port: 8080, Database: /data/v.db, AllowNew: false, NoAuth: true, "
       "Commands: [ls, cat], ViewMode: list, BaseURL: /b}\n"},
      {"properties",
       "Port=8080\nDatabase = /data/v.db\nAllowNew: false\nNoAuth true\n"
       "Commands=ls cat\nViewMode=list\nBaseURL=/b\n"},
      {"props",
       "Port=8080\nDatabase=/data/v.db\nAllowNew=false\nNoAuth=true\nCommands=ls cat\n"
       "ViewMode=list\nBaseURL=/b\n"},
      {"prop",
       "Port=8080\nDatabase=/data/v.db\nAllowNew=false\nNoAuth=true\nCommands=ls cat\n"
       "ViewMode=list\nBaseURL=/b\n"},
      {"hcl",
       "Port = 8080\nDatabase = \"/data/v.db\"\nAllowNew = false\nNoAuth = true\n"
       "Commands = [\"ls\", \"cat\"]\nViewMode = \"list\"\nBaseURL = \"/b\"\n"},
  };
  for (auto [ext, text] : cases) {
    auto options = load_text(ext, text);
    ASSERT_TRUE(options.has_value()) << ext << ": " << options.error().text();
    EXPECT_EQ(options->port, "8080") << ext;
    EXPECT_EQ(options->database, "/data/v.db") << ext;
    EXPECT_FALSE(options->allow_new) << ext;
    EXPECT_TRUE(options->no_auth) << ext;
    EXPECT_EQ(options->commands, (std::vector<std::string>{"ls", "cat"})) << ext;
    EXPECT_EQ(options->view_mode, "list") << ext;
    EXPECT_EQ(options->base_url, "/b") << ext;
    // Untouched keys keep their defaults.
    EXPECT_TRUE(options->allow_edit) << ext;
    EXPECT_EQ(options->scope, ".") << ext;
  }
}

// Quoted numbers and booleans are coerced to their types. A Commands string is split on white
// space, and the double space in "git  ls" yields no empty word.
TEST(ConfigFormats, NumbersAndBooleansAsStringsCommandsAsString) {
  const std::pair<const char*, const char*> cases[] = {
      {"json",
       R"({"Port": "8081", "NoAuth": "true", "AllowEdit": "false", "Commands": "git  ls"})"},
      {"toml",
       "Port = \"8081\"\nNoAuth = \"true\"\nAllowEdit = \"false\"\nCommands = \"git  ls\"\n"},
      {"yaml", "Port: \"8081\"\nNoAuth: \"true\"\nAllowEdit: \"false\"\nCommands: git  ls\n"},
      {"hcl",
       "Port = \"8081\"\nNoAuth = \"true\"\nAllowEdit = \"false\"\nCommands = \"git  ls\"\n"},
  };
  for (auto [ext, text] : cases) {
    auto options = load_text(ext, text);
    ASSERT_TRUE(options.has_value()) << ext << ": " << options.error().text();
    EXPECT_EQ(options->port, "8081") << ext;
    EXPECT_TRUE(options->no_auth) << ext;
    EXPECT_FALSE(options->allow_edit) << ext;
    EXPECT_EQ(options->commands, (std::vector<std::string>{"git", "ls"})) << ext;
  }
}

// Keys match regardless of case. A JSON number for Port becomes the text "1".
TEST(ConfigFormats, KeysIgnoreCase) {
  auto options = load_text("json", R"({"PORT": 1, "allownew": false, "bAsEuRl": "/x",
                                       "recaptchasecret": "s", "adminpassword": "pw"})");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->port, "1");
  EXPECT_FALSE(options->allow_new);
  EXPECT_EQ(options->base_url, "/x");
  EXPECT_EQ(options->recaptcha_secret, "s");
  EXPECT_EQ(options->admin_password, "pw");
}

// Sets every key once in TOML, to show that each key reaches its own option and no other.
TEST(ConfigFormats, EveryKeyReachesItsOption) {
  auto options = load_text("toml", R"(
    Address = "127.0.0.1"
    Port = 1
    Database = "d.db"
    Scope = "/s"
    Logger = "stderr"
    Commands = ["a"]
    AllowCommands = false
    AllowEdit = false
    AllowNew = false
    AllowPublish = false
    StaticGen = "hugo"
    Locale = "de"
    NoAuth = true
    BaseURL = "/b"
    PrefixURL = "/p"
    ViewMode = "list"
    ReCaptchaKey = "k"
    ReCaptchaSecret = "s"
    AdminPassword = "pw"
  )");
  ASSERT_TRUE(options.has_value()) << options.error().text();
  const Options& o = *options;
  EXPECT_EQ(o.address, "127.0.0.1");
  EXPECT_EQ(o.port, "1");
  EXPECT_EQ(o.database, "d.db");
  EXPECT_EQ(o.scope, "/s");
  EXPECT_EQ(o.logger, "stderr");
  EXPECT_EQ(o.commands, std::vector<std::string>{"a"});
  EXPECT_FALSE(o.allow_commands);
  EXPECT_FALSE(o.allow_edit);
  EXPECT_FALSE(o.allow_new);
  EXPECT_FALSE(o.allow_publish);
  EXPECT_EQ(o.static_gen, "hugo");
  EXPECT_EQ(o.locale, "de");
  EXPECT_TRUE(o.no_auth);
  EXPECT_EQ(o.base_url, "/b");
  EXPECT_EQ(o.prefix_url, "/p");
  EXPECT_EQ(o.view_mode, "list");
  EXPECT_EQ(o.recaptcha_key, "k");
  EXPECT_EQ(o.recaptcha_secret, "s");
  EXPECT_EQ(o.admin_password, "pw");
}

// Unquoted off and No are false, but the quoted 'yes' stays the text "yes", which is not an
// accepted boolean, so the whole load fails.
TEST(ConfigFormats, YamlBooleansNullsAndQuotedText) {
  auto options = load_text("yaml",
                           "AllowNew: off\nAllowEdit: No\nLocale: no\nScope:\n"
                           "NoAuth: 'yes'\n");
  ASSERT_FALSE(options.has_value());  // a quoted 'yes' is text, and no boolean spelling of ours
  EXPECT_EQ(options.error().text(), "key NoAuth: expected true or false");

  // Locale is a text option, so an unquoted no stays the text "no". An empty Scope: is null and
  // leaves the default.
  options = load_text("yaml", "AllowNew: off\nAllowEdit: No\nLocale: no\nScope:\n");
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_FALSE(options->allow_new);
  EXPECT_FALSE(options->allow_edit);
  EXPECT_EQ(options->locale, "no");  // a text key keeps the text as written
  EXPECT_EQ(options->scope, ".");    // nothing given: the default stays

  // An empty YAML document is accepted and leaves every default, including port "0".
  options = load_text("yaml", "");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->port, "0");
}

TEST(ConfigFormats, PropertiesSyntax) {
  auto options = load_text("properties",
                           "# comment\n"
                           "! another comment\n"
                           "   \n"
                           "BaseURL = /a\\\n"
                           "          /b\n"
                           "Locale\\ X = ignored\n"
                           "Scope:/srv/caf\\u00e9\\t\r\n"
                           "ViewMode      list\n"
                           "ReCaptchaKey=k\\=v\\\\\n"
                           "Address=\n");
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_EQ(options->base_url, "/a/b");
  EXPECT_EQ(options->locale, "");
  EXPECT_EQ(options->scope, "/srv/caf\xC3\xA9\t");
  EXPECT_EQ(options->view_mode, "list");
  EXPECT_EQ(options->recaptcha_key, "k=v\\");
  EXPECT_EQ(options->address, "");

  auto bad = load_text("properties", "Port=1\nScope=\\u00zz\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "malformed \\uxxxx escape on line 2");
}

// HCL syntax covered here: three comment styles, two pairs on one line separated by a comma,
// escapes in strings, a quoted key and a list with a trailing comma. The Port = 1 inside the
// nested, labelled blocks does not replace the top-level 80.
TEST(ConfigFormats, HclSyntax) {
  auto options = load_text("hcl",
                           "# comment\n"
                           "// another\n"
                           "/* block\n comment */\n"
                           "Port = 80, Scope = \"/s \\\"q\\\" \\u00e9\"\n"
                           "\"Locale\" = \"fr\"\n"
                           "Commands = [\n  \"a\",\n  \"b\",\n]\n"
                           "nested { Port = 1 inner \"label\" { x = [1, {y = 2}] } }\n"
                           "AllowNew = false\n");
  ASSERT_TRUE(options.has_value()) << options.error().text();
  EXPECT_EQ(options->port, "80");
  EXPECT_EQ(options->scope, "/s \"q\" \xC3\xA9");
  EXPECT_EQ(options->locale, "fr");
  EXPECT_EQ(options->commands, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(options->allow_new);

  // Columns count from 1. In "Port 80" the 8 is column 6, and "Scope = \"open" is 13 characters,
  // so its end is column 14.
  const std::pair<const char*, const char*> errors[] = {
      {"Port 80", "hcl: line 1, column 6: expected '=' or '{' after the key"},
      {"Scope = \"open", "hcl: line 1, column 14: unterminated string"},
      {"Commands = [\"a\" \"b\"]", "hcl: line 1, column 17: expected ',' or ']' in a list"},
      {"Scope = nope", "hcl: line 1, column 13: unknown value 'nope'"},
      {"/* open", "hcl: line 1, column 8: unterminated comment"},
      {"x { y = 1", "hcl: line 1, column 10: unterminated object"},
  };
  for (auto [text, message] : errors) {
    auto bad = load_text("hcl", text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().text(), message) << text;
  }
}

// Errors from the parsers themselves. A top-level JSON array and a YAML sequence are rejected like
// broken syntax, since the settings must be a mapping. Only a non-empty message is required.
TEST(ConfigFormats, ParserErrorsOfEachFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"json", "{\"Port\": }"}, {"json", "[1, 2]"},     {"toml", "Port = = 1"},
      {"yaml", "Port: [1, 2"},  {"yaml", "- a\n- b\n"}, {"hcl", "= 1"},
  };
  for (auto [ext, text] : cases) {
    std::istringstream in(text);
    auto map = read_config(in, ext);
    ASSERT_FALSE(map.has_value()) << ext << ": " << text;
    EXPECT_FALSE(map.error().text().empty()) << ext;
  }
}

// Values of the wrong kind are caught per key after parsing, and the message names the key.
TEST(ConfigFormats, ValuesOfTheWrongKind) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Port": [1]})", "key Port: expected a single value"},
      {R"({"Port": "abc"})", "key Port: expected a whole number"},
      {R"({"Port": 80.5})", "key Port: expected a whole number"},
      {R"({"AllowNew": "maybe"})", "key AllowNew: expected true or false"},
      {R"({"AllowNew": 2})", "key AllowNew: expected true or false"},
      {R"({"Scope": {"a": 1}})", "key Scope: expected a single value"},
      {R"({"Commands": [["a"]]})", "key Commands: expected a list of commands or a string"},
  };
  for (auto [text, message] : cases) {
    auto options = load_text("json", text);
    ASSERT_FALSE(options.has_value()) << text;
    EXPECT_EQ(options.error().text(), message) << text;
  }
  // 0 and 1 are booleans too; null is no value at all.
  auto options = load_text("json", R"({"AllowNew": 0, "NoAuth": 1, "Scope": null})");
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->allow_new);
  EXPECT_TRUE(options->no_auth);
  EXPECT_EQ(options->scope, ".");
}

}  // namespace
}  // namespace vd
