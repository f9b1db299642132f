/*
 * Checks the command-line layer. parse_command_line turns an argument vector into a CommandLine
 * holding the options, the set of names given explicitly and the positional arguments, or an error
 * tagged kBadOption or kHelpRequested. option_specs lists each option's name, shorthand letter,
 * type and key. usage_text renders help from that list, and early_exit takes a parse result and
 * decides whether the program stops, with which status and which text. parse_bool is tested on its
 * own for the spellings that boolean flags accept.
 */
#include "cmd/veldrun/options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vd {
namespace {

// Thin wrapper so each test passes an argument vector by value.
Result<CommandLine> parse(std::vector<std::string> args) {
  return parse_command_line(args);
}

// The value of one option as text, read field by field so that a wrong binding in the option
// table shows up.
std::string field_text(const Options& o, std::string_view name) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  if (name == "config") return o.config;
  if (name == "port") return o.port;
  if (name == "address") return o.address;
  if (name == "database") return o.database;
  if (name == "log") return o.logger;
  if (name == "scope") return o.scope;
  if (name == "baseurl") return o.base_url;
  // Commands are wrapped in brackets, so word splitting is visible and an empty list reads as "".
  if (name == "commands") {
    std::string joined;
    for (const auto& c : o.commands) joined += "[" + c + "]";
    return joined;
  }
  if (name == "prefixurl") return o.prefix_url;
  if (name == "view-mode") return o.view_mode;
  if (name == "recaptcha-key") return o.recaptcha_key;
  if (name == "recaptcha-secret") return o.recaptcha_secret;
  if (name == "recaptcha-verify-url") return o.recaptcha_verify_url;
  if (name == "allow-commands") return b(o.allow_commands);
  if (name == "allow-edit") return b(o.allow_edit);
  if (name == "allow-publish") return b(o.allow_publish);
  if (name == "allow-new") return b(o.allow_new);
  if (name == "no-auth") return b(o.no_auth);
  if (name == "locale") return o.locale;
  if (name == "staticgen") return o.static_gen;
  if (name == "admin-password") return o.admin_password;
  if (name == "version") return b(o.version);
  // Reached only for a name with no branch above, which fails the test instead of quietly
  // returning a wrong value.
  ADD_FAILURE() << "no field for " << name;
  return "";
}

// With no arguments, no option counts as given and every field holds its default.
TEST(Options, DefaultsWithoutArguments) {
  auto line = parse({});
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->given.empty());
  const std::pair<const char*, const char*> defaults[] = {
      {"config", ""},
      {"port", "0"},
      {"address", ""},
      {"database", "./veldrun.db"},
      {"log", "stdout"},
      {"scope", "."},
      {"baseurl", ""},
      {"commands", "[git][svn][hg]"},
      {"prefixurl", ""},
      {"view-mode", "mosaic"},
      {"recaptcha-key", ""},
      {"recaptcha-secret", ""},
      {"recaptcha-verify-url", "https://www.google.com/recaptcha/api/siteverify"},
      {"allow-commands", "true"},
      {"allow-edit", "true"},
      {"allow-publish", "true"},
      {"allow-new", "true"},
      {"no-auth", "false"},
      {"locale", ""},
      {"staticgen", ""},
      {"admin-password", "wexom"},
      {"version", "false"},
  };
  // Boolean fields are compared through field_text as "true" or "false".
  for (auto [name, value] : defaults) EXPECT_EQ(field_text(line->options, name), value) << name;
  // Comparing the counts makes a new option without a default row here fail the test.
  EXPECT_EQ(option_specs().size(), std::size(defaults));
}

// The table is compared row by row, so order matters; letter 0 means no shorthand, and config and
// version have empty keys.
TEST(Options, TableOfNamesLettersAndKeys) {
  struct Expected {
    const char* name;
    char letter;
    OptionType type;
    const char* key;
  };
  const Expected expected[] = {
      {"config", 'c', OptionType::kString, ""},
      {"port", 'p', OptionType::kInt, "Port"},
      {"address", 'a', OptionType::kString, "Address"},
      {"database", 'd', OptionType::kString, "Database"},
      {"log", 'l', OptionType::kString, "Logger"},
      {"scope", 's', OptionType::kString, "Scope"},
      {"baseurl", 'b', OptionType::kString, "BaseURL"},
      {"commands", 0, OptionType::kString, "Commands"},
      {"prefixurl", 0, OptionType::kString, "PrefixURL"},
      {"view-mode", 0, OptionType::kString, "ViewMode"},
      {"recaptcha-key", 0, OptionType::kString, "ReCaptchaKey"},
      {"recaptcha-secret", 0, OptionType::kString, "ReCaptchaSecret"},
      {"recaptcha-verify-url", 0, OptionType::kString, "ReCaptchaVerifyURL"},
      {"allow-commands", 0, OptionType::kBool, "AllowCommands"},
      {"allow-edit", 0, OptionType::kBool, "AllowEdit"},
      {"allow-publish", 0, OptionType::kBool, "AllowPublish"},
      {"allow-new", 0, OptionType::kBool, "AllowNew"},
      {"no-auth", 0, OptionType::kBool, "NoAuth"},
      {"locale", 0, OptionType::kString, "Locale"},
      {"staticgen", 0, OptionType::kString, "StaticGen"},
      {"admin-password", 0, OptionType::kString, "AdminPassword"},
      {"version", 'v', OptionType::kBool, ""},
  };
  auto specs = option_specs();
  ASSERT_EQ(specs.size(), std::size(expected));
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, expected[i].name);
    EXPECT_EQ(specs[i].letter, expected[i].letter) << expected[i].name;
    EXPECT_EQ(specs[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(specs[i].key, expected[i].key) << expected[i].name;
  }
}

// Each case parses one command line, then checks one field and whether its name landed in given.
TEST(Options, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    const char* name;   // option whose value is checked
    const char* value;  // its expected value
    bool given;         // whether it counts as given explicitly
  };
  // A value may follow as the next argument, after =, or glued to a shorthand. "+080" reads as 80
  // and the later of two settings wins. Booleans take a value only after =, so a following "false"
  // stays positional. In "-vp 80" the last letter takes the next argument, and in "-vp80" it takes
  // the rest of the argument. Commands split on spaces and tabs. "--" ends option parsing and a
  // lone "-" is positional, so neither sets given.
  const Case cases[] = {
      {{"--port", "8080"}, "port", "8080", true},
      {{"--port=8080"}, "port", "8080", true},
      {{"-p", "8080"}, "port", "8080", true},
      {{"-p8080"}, "port", "8080", true},
      {{"-p=8080"}, "port", "8080", true},
      {{"-p", "-1"}, "port", "-1", true},
      {{"--port", "+080"}, "port", "80", true},
      {{"-p", "1", "--port", "2"}, "port", "2", true},
      {{"--no-auth"}, "no-auth", "true", true},
      {{"--no-auth=true"}, "no-auth", "true", true},
      {{"--allow-new=false"}, "allow-new", "false", true},
      {{"--allow-new=0"}, "allow-new", "false", true},
      {{"--allow-new=FALSE"}, "allow-new", "false", true},
      {{"--allow-new=true"}, "allow-new", "true", true},
      {{"--allow-new", "false"}, "allow-new", "true", true},  // "false" is a positional argument
      {{"-v"}, "version", "true", true},
      {{"-v=false"}, "version", "false", true},
      {{"-vp", "80"}, "port", "80", true},
      {{"-vp80"}, "version", "true", true},
      {{"--commands", "git  ls\tcat"}, "commands", "[git][ls][cat]", true},
      {{"--commands="}, "commands", "", true},
      {{"-a", "127.0.0.1"}, "address", "127.0.0.1", true},
      {{"-c", "conf.yaml"}, "config", "conf.yaml", true},
      {{"-d", "/tmp/x.db"}, "database", "/tmp/x.db", true},
      {{"-l", ""}, "log", "", true},
      {{"--log="}, "log", "", true},
      {{"-s", "-dash"}, "scope", "-dash", true},  // a value may start with a dash
      {{"-b", "/base"}, "baseurl", "/base", true},
      {{"--prefixurl", "/p"}, "prefixurl", "/p", true},
      {{"--view-mode", "list"}, "view-mode", "list", true},
      {{"--recaptcha-key", "k"}, "recaptcha-key", "k", true},
      {{"--recaptcha-secret=s=t"}, "recaptcha-secret", "s=t", true},
      {{"--locale", "fr"}, "locale", "fr", true},
      {{"--staticgen", "hugo"}, "staticgen", "hugo", true},
      {{"--admin-password", "s3cret"}, "admin-password", "s3cret", true},
      {{"serve", "--port", "1", "extra"}, "port", "1", true},
      {{"--", "--port", "1"}, "port", "0", false},
      {{"-"}, "port", "0", false},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto line = parse(c.args);
    // ASSERT stops at the first case that fails to parse and prints its label with the parser's
    // text.
    ASSERT_TRUE(line.has_value()) << label << ": " << line.error().text();
    EXPECT_EQ(field_text(line->options, c.name), c.value) << label;
    // given records explicit use by name, even when the value equals the default.
    EXPECT_EQ(line->given.contains(c.name), c.given) << label;
  }
}

// Non-option arguments keep their order, and everything after "--" is positional even if it looks
// like an option, so port keeps its default.
TEST(Options, PositionalArgumentsAreKeptAside) {
  auto line = parse({"a", "--no-auth", "b", "--", "-p", "9"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->positional, (std::vector<std::string>{"a", "b", "-p", "9"}));
  EXPECT_EQ(line->given, (std::set<std::string, std::less<>>{"no-auth"}));
  EXPECT_EQ(line->options.port, "0");
}

TEST(Options, RejectsBadOptionsWithTheirReason) {
  // Each text names the flag as written, and for a shorthand it gives the letter and the whole
  // argument. Overflow gets the same "not a whole number" reason as letters. An empty value after
  // = is refused for an int, while string options accept it. Three dashes or an empty long name
  // are bad syntax.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"--port=abc"}, "invalid argument \"abc\" for \"-p, --port\" flag: not a whole number"},
      {{"-p", "80x"}, "invalid argument \"80x\" for \"-p, --port\" flag: not a whole number"},
      {{"--port=99999999999"},
       "invalid argument \"99999999999\" for \"-p, --port\" flag: not a whole number"},
      {{"--port="}, "invalid argument \"\" for \"-p, --port\" flag: not a whole number"},
      {{"--no-auth=maybe"},
       "invalid argument \"maybe\" for \"--no-auth\" flag: not a boolean (true or false)"},
      {{"-v=yes"},
       "invalid argument \"yes\" for \"-v, --version\" flag: not a boolean (true or false)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, text] : cases) {
    auto line = parse(args);
    ASSERT_FALSE(line.has_value()) << ::testing::PrintToString(args);
    // Every rejection carries kBadOption, whatever the reason text.
    EXPECT_TRUE(line.error().is(make_error_code(CommandLineError::kBadOption)));
    EXPECT_EQ(line.error().text(), text);
  }
}

// Help wins wherever -h or --help appears: inside a shorthand group, with a value after =, after
// other options, or ahead of an unknown flag.
TEST(Options, HelpIsRequestedByHOrHelpAnywhere) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"--help=1"}, {"-vh"}, {"--port", "1", "-h"}, {"x", "--help", "--bogus"},
  };
  for (const auto& args : cases) {
    auto line = parse(args);
    ASSERT_FALSE(line.has_value()) << ::testing::PrintToString(args);
    EXPECT_TRUE(line.error().is(make_error_code(CommandLineError::kHelpRequested)))
        << ::testing::PrintToString(args);
  }
}

// Options are sorted by long name, not in table order, and descriptions are padded to one column.
// "string" and "int" mark options that take a value, and a boolean default is shown only when it
// is true.
const char kUsage[] =
    "Usage of ./veldrun:\n"
    "  -a, --address string               Address to listen to (default is all of them)\n"
    "      --admin-password string        Password of the administrator created on an empty "
    "database (default \"wexom\")\n"
    "      --allow-commands               Default allow commands option for new users "
    "(default true)\n"
    "      --allow-edit                   Default allow edit option for new users (default "
    "true)\n"
    "      --allow-new                    Default allow new option for new users (default "
    "true)\n"
    "      --allow-publish                Default allow publish option for new users "
    "(default true)\n"
    "  -b, --baseurl string               Base URL\n"
    "      --commands string              Default commands option for new users (default "
    "\"git svn hg\")\n"
    "  -c, --config string                Configuration file\n"
    "  -d, --database string              Database file (default \"./veldrun.db\")\n"
    "      --locale string                Default locale for new users, set it empty to "
    "enable auto detect from browser\n"
    "  -l, --log string                   Errors logger; can use 'stdout', 'stderr' or file "
    "(default \"stdout\")\n"
    "      --no-auth                      Disables authentication\n"
    "  -p, --port int                     HTTP Port (default is random)\n"
    "      --prefixurl string             Prefix URL\n"
    "      --recaptcha-key string         ReCaptcha site key\n"
    "      --recaptcha-secret string      ReCaptcha secret\n"
    "      --recaptcha-verify-url string  ReCaptcha verification endpoint (default "
    "\"https://www.google.com/recaptcha/api/siteverify\")\n"
    "  -s, --scope string                 Default scope option for new users (default "
    "\".\")\n"
    "      --staticgen string             Static Generator you want to enable\n"
    "  -v, --version                      Show version\n"
    "      --view-mode string             Default view mode for new users (default "
    "\"mosaic\")\n";

TEST(Options, UsageText) {
  // The program name passed in appears in the first line.
  EXPECT_EQ(usage_text("./veldrun"), kUsage);
}

// A status of nullopt means the program goes on running; any value means it exits with that
// status.
TEST(Options, EarlyExitStatusesAndOutputs) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  // Parse errors and help exit with 2, writing a one-line reason to out and the reason plus usage
  // to err. Version exits 0 and writes only to out. "--version=false" turns version off, so
  // nothing is printed and the program continues.
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown flag: --bogus\n", std::string("unknown flag: --bogus\n") + kUsage},
      {{"-h"}, 2, "help requested\n", kUsage},
      {{"--help"}, 2, "help requested\n", kUsage},
      {{"--version"}, 0, "veldrun version 1.5.5\n", ""},
      {{"-v", "--port", "1"}, 0, "veldrun version 1.5.5\n", ""},
      // The whole command line is parsed before the version is looked at.
      {{"-v", "--bogus"},
       2,
       "unknown flag: --bogus\n",
       std::string("unknown flag: --bogus\n") + kUsage},
      {{"--version=false", "-p", "1"}, std::nullopt, "", ""},
      {{}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    // early_exit receives the parse result whether it holds options or an error.
    auto status = early_exit(parse(c.args), "./veldrun", out, err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.err) << label;
  }
}

// Besides 1/0 and t/f, each word is accepted all lowercase, all uppercase or with a leading
// capital only; any other mix, surrounding whitespace, empty text and other digits give nullopt.
TEST(Options, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(parse_bool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "no", "tRuE", " true", "2"}) {
    EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vd
