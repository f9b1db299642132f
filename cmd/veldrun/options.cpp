/*
 * Drives the whole command line from one table, kRows, which pairs each option's spec with the
 * Options member it fills; kSpecs copies the specs out for lookup and for option_specs.
 * parse_command_line walks the arguments and hands long and single-dash forms to parse_long and
 * parse_letters. Both end in set_given, which calls set_option and records the long name in given.
 * row_of maps a spec back to its member by name, so default_text and set_option need no per-option
 * code. usage_text and early_exit turn the table and the parse result into start-up output.
 */
#include "cmd/veldrun/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <variant>

namespace vd {
namespace {

using Field =
    std::variant<std::string Options::*, bool Options::*, std::vector<std::string> Options::*>;

// field is the member a value is stored in; its type, not spec.type, decides in set_option whether
// text becomes a bool, a word list or a string.
struct Row {
  OptionSpec spec;
  Field field;
};

constexpr auto S = OptionType::kString;
constexpr auto I = OptionType::kInt;
constexpr auto B = OptionType::kBool;

// The row order is the order option_specs hands out; usage_text sorts its own copy. The `commands`
// row is typed S but bound to a vector, so its text is split into words.
const std::array<Row, 22> kRows = {{
    {{"config", 'c', S, "Configuration file", ""}, &Options::config},
    {{"port", 'p', I, "HTTP Port (default is random)", "Port"}, &Options::port},
    {{"address", 'a', S, "Address to listen to (default is all of them)", "Address"},
     &Options::address},
    {{"database", 'd', S, "Database file", "Database"}, &Options::database},
    {{"log", 'l', S, "Errors logger; can use 'stdout', 'stderr' or file", "Logger"},
     &Options::logger},
    {{"scope", 's', S, "Default scope option for new users", "Scope"}, &Options::scope},
    {{"baseurl", 'b', S, "Base URL", "BaseURL"}, &Options::base_url},
    {{"commands", 0, S, "Default commands option for new users", "Commands"}, &Options::commands},
    {{"prefixurl", 0, S, "Prefix URL", "PrefixURL"}, &Options::prefix_url},
    {{"view-mode", 0, S, "Default view mode for new users", "ViewMode"}, &Options::view_mode},
    {{"recaptcha-key", 0, S, "ReCaptcha site key", "ReCaptchaKey"}, &Options::recaptcha_key},
    {{"recaptcha-secret", 0, S, "ReCaptcha secret", "ReCaptchaSecret"}, &Options::recaptcha_secret},
    {{"recaptcha-verify-url", 0, S, "ReCaptcha verification endpoint", "ReCaptchaVerifyURL"},
     &Options::recaptcha_verify_url},
    {{"allow-commands", 0, B, "Default allow commands option for new users", "AllowCommands"},
     &Options::allow_commands},
    {{"allow-edit", 0, B, "Default allow edit option for new users", "AllowEdit"},
     &Options::allow_edit},
    {{"allow-publish", 0, B, "Default allow publish option for new users", "AllowPublish"},
     &Options::allow_publish},
    {{"allow-new", 0, B, "Default allow new option for new users", "AllowNew"},
     &Options::allow_new},
    {{"no-auth", 0, B, "Disables authentication", "NoAuth"}, &Options::no_auth},
    {{"locale", 0, S,
      "Default locale for new users, set it empty to enable auto detect from browser", "Locale"},
     &Options::locale},
    {{"staticgen", 0, S, "Static Generator you want to enable", "StaticGen"}, &Options::static_gen},
    {{"admin-password", 0, S, "Password of the administrator created on an empty database",
      "AdminPassword"},
     &Options::admin_password},
    {{"version", 'v', B, "Show version", ""}, &Options::version},
}};

// Built once during static initialisation; the specs hold string_views to literals, so the copies
// point at the same text as kRows.
const std::array<OptionSpec, kRows.size()> kSpecs = [] {
  std::array<OptionSpec, kRows.size()> specs{};
  for (size_t i = 0; i < kRows.size(); ++i) specs[i] = kRows[i].spec;
  return specs;
}();

// Matching by long name, which is unique in the table, lets any copy of a spec find its row, not
// only the one in kRows.
const Row& row_of(const OptionSpec& spec) {
  for (const Row& row : kRows) {
    if (row.spec.name == spec.name) return row;
  }
  // Every OptionSpec handed out comes from kRows.
  std::abort();
}

const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& spec : kSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_letter(char letter) {
  for (const OptionSpec& spec : kSpecs) {
    // The letter != 0 test keeps a NUL character from matching every option without a shorthand.
    if (spec.letter != 0 && spec.letter == letter) return &spec;
  }
  return nullptr;
}

const TextCategory& category() {
  // Built on first call, so the category exists whenever make_error_code is first used, whatever
  // the order of static initialisation.
  static const TextCategory c("command line", {"bad option", "help requested"});
  return c;
}

Error bad_option(std::string text) {
  return Error(make_error_code(CommandLineError::kBadOption), std::move(text));
}

// Help carries no text; early_exit recognises it by its code alone.
std::unexpected<Error> help_requested() {
  return fail(Error(make_error_code(CommandLineError::kHelpRequested)));
}

// The option as the messages name it: "-p, --port" or "--commands".
std::string display_name(const OptionSpec& spec) {
  std::string name;
  if (spec.letter != 0) {
    name += '-';
    name += spec.letter;
    name += ", ";
  }
  name += "--";
  name += spec.name;
  return name;
}

std::optional<long long> parse_integer(std::string_view text) {
  // std::from_chars accepts a leading '-' but not '+', so the '+' is removed first: "+8080" gives
  // 8080.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The empty test comes after the '+' is removed, so a lone "+" is rejected too; "80x" fails
  // because the parse stops before the end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Values are limited to int: "3000000000" parses as long long but is refused here.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return value;
}

// Wraps the text in double quotes, escaping quotes and backslashes: a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The six white-space characters of the C locale, tested directly so the result never depends on
// the current locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Sets one option from the command line and records it as given explicitly.
Result<void> set_given(CommandLine& line, const OptionSpec& spec, std::string_view text) {
  auto set = set_option(line.options, spec, text);
  if (!set) return set;
  // The name is recorded in given only after the value was accepted.
  line.given.emplace(spec.name);
  return {};
}

// "--name", "--name=value" or "--name value"; `i` is advanced past a consumed value.
Result<void> parse_long(CommandLine& line, std::span<const std::string> args, size_t& i) {
  std::string_view arg = args[i];
  std::string_view body = arg.substr(2);
  // A bare "--" never reaches here, since parse_command_line handles it; this refuses "---name"
  // and "--=value".
  if (body.empty() || body.front() == '-' || body.front() == '=') {
    return fail(bad_option("bad flag syntax: " + std::string(arg)));
  }
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  const OptionSpec* spec = find_long(name);
  if (spec == nullptr) {
    // help is not in the table, so it is checked only after the lookup fails; "--help=x" still
    // asks for help.
    if (name == "help") return help_requested();
    return fail(bad_option("unknown flag: --" + std::string(name)));
  }
  // After '=' the rest is the value even when empty: "--scope=" sets scope to "", while
  // "--allow-edit=" fails as no boolean.
  if (eq != std::string_view::npos) return set_given(line, *spec, body.substr(eq + 1));
  // A bare boolean means true and never takes the next argument: "--no-auth false" sets true and
  // leaves "false" positional.
  if (spec->type == OptionType::kBool) return set_given(line, *spec, "true");
  if (i + 1 >= args.size()) {
    return fail(bad_option("flag needs an argument: --" + std::string(name)));
  }
  // The next argument is consumed even when it starts with a dash ("--scope -v" sets scope to
  // "-v"); advancing i makes the caller's loop skip it.
  return set_given(line, *spec, args[++i]);
}

// One or more letters after a single dash: "-v", "-p 8080", "-p8080", "-p=8080", "-v=false".
Result<void> parse_letters(CommandLine& line, std::span<const std::string> args, size_t& i) {
  std::string_view arg = args[i];
  std::string_view letters = arg.substr(1);
  // Booleans may be clustered; the first letter that takes a value ends the cluster: "-vp8080"
  // sets version, then port to 8080.
  while (!letters.empty()) {
    char letter = letters.front();
    const OptionSpec* spec = find_letter(letter);
    if (spec == nullptr) {
      // 'h' only reaches this test because no option uses that letter.
      if (letter == 'h') return help_requested();
      return fail(bad_option(std::string("unknown shorthand flag: '") + letter + "' in " +
                             std::string(arg)));
    }
    std::string_view rest = letters.substr(1);
    // '=' after any letter takes the rest of the argument as the value and ends the cluster:
    // "-v=false" sets version to false.
    if (!rest.empty() && rest.front() == '=') return set_given(line, *spec, rest.substr(1));
    if (spec->type == OptionType::kBool) {
      if (auto set = set_given(line, *spec, "true"); !set) return set;
      letters = rest;
      continue;
    }
    if (!rest.empty()) return set_given(line, *spec, rest);
    if (i + 1 >= args.size()) {
      return fail(bad_option(std::string("flag needs an argument: '") + letter + "' in " +
                             std::string(arg)));
    }
    return set_given(line, *spec, args[++i]);
  }
  return {};
}

}  // namespace

std::error_code make_error_code(CommandLineError e) {
  return category().code(static_cast<int>(e));
}

std::span<const OptionSpec> option_specs() {
  return kSpecs;
}

std::string default_text(const OptionSpec& spec) {
  // A default-constructed Options, built once, so the defaults are exactly the member
  // initialisers.
  static const Options defaults;
  // The vector alternative is joined with single spaces, giving "git svn hg", which split_words
  // turns back into the same list.
  return std::visit(
      [](auto member) -> std::string {
        const auto& value = defaults.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          return value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else {
          std::string joined;
          for (const std::string& word : value) {
            if (!joined.empty()) joined += ' ';
            joined += word;
          }
          return joined;
        }
      },
      row_of(spec).field);
}

std::optional<bool> parse_bool(std::string_view text) {
  // Only these twelve spellings are accepted; "yes" or "TrUe" give nullopt.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves start equal to i, so no empty word is added; all-space text
    // gives an empty vector.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

Result<void> set_option(Options& options, const OptionSpec& spec, std::string_view text) {
  // Messages read: invalid argument "x" for "-p, --port" flag: not a whole number.
  auto invalid = [&](std::string_view why) {
    return fail(bad_option("invalid argument " + quoted(text) + " for " +
                           quoted(display_name(spec)) + " flag: " + std::string(why)));
  };
  const Field& field = row_of(spec).field;
  if (auto* member = std::get_if<bool Options::*>(&field)) {
    auto value = parse_bool(text);
    if (!value) return invalid("not a boolean (true or false)");
    options.*(*member) = *value;
  } else if (auto* words = std::get_if<std::vector<std::string> Options::*>(&field)) {
    options.*(*words) = split_words(text);
  } else {
    // The remaining alternative is a string member; integers are stored as the decimal text of the
    // parsed value, so "+0080" becomes "80".
    auto* member = std::get_if<std::string Options::*>(&field);
    if (spec.type == OptionType::kInt) {
      auto value = parse_integer(text);
      if (!value) return invalid("not a whole number");
      options.*(*member) = std::to_string(*value);
    } else {
      options.*(*member) = std::string(text);
    }
  }
  return {};
}

Result<CommandLine> parse_command_line(std::span<const std::string> args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" ends option parsing; every later argument is positional, dashes included.
    if (arg == "--") {
      line.positional.insert(line.positional.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    Result<void> step;
    if (arg.starts_with("--")) {
      step = parse_long(line, args, i);
    } else if (arg.size() > 1 && arg.front() == '-') {
      step = parse_letters(line, args, i);
    } else {
      line.positional.push_back(arg);
    }
    // step stays a default success for positionals; the first failure ends parsing and the partly
    // filled line is discarded.
    if (!step) return fail(step.error());
  }
  return line;
}

std::string usage_text(std::string_view program) {
  struct Entry {
    std::string left;
    std::string right;
    std::string_view name;
  };
  std::vector<Entry> entries;
  size_t width = 0;
  for (const OptionSpec& spec : kSpecs) {
    // The no-letter prefix is eight characters like "  -c, --", so every "--" lines up.
    Entry entry{spec.letter != 0 ? std::string("  -") + spec.letter + ", --" : "      --", "",
                spec.name};
    entry.left += spec.name;
    // A boolean takes no argument, so only the other types name theirs.
    if (spec.type == OptionType::kString) entry.left += " string";
    if (spec.type == OptionType::kInt) entry.left += " int";
    entry.right = spec.help;
    std::string def = default_text(spec);
    // Zero-like defaults are left out: empty text, port "0", false booleans; --database shows
    // (default "./veldrun.db"), --commands shows (default "git svn hg").
    bool zero = def.empty() || (spec.type == OptionType::kInt && def == "0") ||
                (spec.type == OptionType::kBool && def == "false");
    if (!zero) {
      entry.right += " (default " + (spec.type == OptionType::kString ? quoted(def) : def) + ")";
    }
    width = std::max(width, entry.left.size());
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Entry& entry : entries) {
    text += entry.left;
    // width is the longest left column, so the gap is always at least two spaces.
    text.append(width - entry.left.size() + 2, ' ');
    text += entry.right;
    text += '\n';
  }
  return text;
}

std::string version_line() {
  return "veldrun version " + std::string(kVersion);
}

std::optional<int> early_exit(const Result<CommandLine>& parsed, std::string_view program,
                              std::ostream& out, std::ostream& err) {
  // Help and errors both return 2; help puts the usage on err and "help requested" on out, an
  // error puts its text on both and the usage on err.
  if (!parsed) {
    const Error& e = parsed.error();
    if (e.is(make_error_code(CommandLineError::kHelpRequested))) {
      err << usage_text(program);
      out << "help requested\n";
    } else {
      err << e.text() << '\n' << usage_text(program);
      out << e.text() << '\n';
    }
    out.flush();
    err.flush();
    return 2;
  }
  // The version is checked only after a successful parse, so "-v --bogus" fails with the usage
  // instead of printing the version.
  if (parsed->options.version) {
    out << version_line() << '\n';
    out.flush();
    return 0;
  }
  return std::nullopt;
}

}  // namespace vd
