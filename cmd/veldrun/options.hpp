// The program's command line: the option table (long name, letter, type, default, help text and
// the configuration key each option is bound to), the parser, the usage text, and the early exits
// of start-up (an unknown option or a bad value, -h/--help, --version).
//
// Parsing yields the options with their built-in defaults replaced by what the command line gave,
// plus the set of options given explicitly, so that the configuration file can fill in the rest
// without overriding the command line.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vd {

inline constexpr std::string_view kVersion = "1.5.5";

// Every setting start-up knows, holding the built-in defaults until parsing and the configuration
// file change them.
struct Options {
  std::string config;
  std::string port = "0";  // an integer on the command line; kept as text for the listen address
  std::string address;
  std::string database = "./veldrun.db";
  std::string logger = "stdout";
  std::string scope = ".";
  std::string base_url;
  std::vector<std::string> commands = {"git", "svn", "hg"};
  std::string prefix_url;
  std::string view_mode = "mosaic";
  std::string recaptcha_key;
  std::string recaptcha_secret;
  std::string recaptcha_verify_url = "https://www.google.com/recaptcha/api/siteverify";
  bool allow_commands = true;
  bool allow_edit = true;
  bool allow_publish = true;
  bool allow_new = true;
  bool no_auth = false;
  std::string locale;
  std::string static_gen;
  std::string admin_password = "wexom";
  bool version = false;
};

enum class OptionType { kString, kInt, kBool };

// One row of the option table.
struct OptionSpec {
  std::string_view name;  // long name, written after "--"
  char letter;            // short letter written after "-", 0 when there is none
  OptionType type;
  std::string_view help;
  std::string_view key;  // configuration key; empty for options the file cannot set
};

// The options in the order of the table the program documents.
std::span<const OptionSpec> option_specs();

// The built-in default of an option in its command-line form ("true", "git svn hg", "0").
std::string default_text(const OptionSpec& spec);

struct CommandLine {
  Options options;
  std::set<std::string, std::less<>> given;  // long names of the options set explicitly
  std::vector<std::string> positional;       // accepted and otherwise ignored
};

// Codes of the option parser; a bad option carries its own message as the error's text.
enum class CommandLineError { kBadOption = 1, kHelpRequested };
std::error_code make_error_code(CommandLineError e);

// Parses the arguments that follow the program path. Fails with kHelpRequested for -h and --help
// (neither is an option of ours) and with kBadOption, whose text says what was wrong, otherwise.
Result<CommandLine> parse_command_line(std::span<const std::string> args);

// "Usage of <program>:" and one line per option in alphabetical order of the long names.
std::string usage_text(std::string_view program);

// "veldrun version 1.5.5"
std::string version_line();

// What start-up does right after parsing: prints the help or the error with the usage text and
// returns 2, or prints the version line and returns 0; nullopt when start-up goes on.
std::optional<int> early_exit(const Result<CommandLine>& parsed, std::string_view program,
                              std::ostream& out, std::ostream& err);

// Sets an option from its command-line text: an integer option takes a whole number, a boolean
// one the forms of parse_bool, `commands` a white-space separated list. Fails with kBadOption
// and the reason when the text is no value of the option's type.
Result<void> set_option(Options& options, const OptionSpec& spec, std::string_view text);

// Text to boolean in the forms "1", "t", "T", "true", "TRUE", "True" and their false counterparts.
std::optional<bool> parse_bool(std::string_view text);

// Splits on white space, dropping empty words ("git  svn\thg" gives three words).
std::vector<std::string> split_words(std::string_view text);

}  // namespace vd

template <>
struct std::is_error_code_enum<vd::CommandLineError> : std::true_type {};
