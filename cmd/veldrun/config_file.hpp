// The optional configuration file: where start-up looks for it, the readers of its formats (json,
// toml, yaml/yml, properties/props/prop and flat hcl), and the merging of its values into the
// options: an option given on the command line beats the file, the file beats the built-in default.
//
// A file that is missing or cannot be opened is no error; one that does not parse is, and its
// error text is what start-up prints after "While parsing config: " before exiting with status 2.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/veldrun/options.hpp"
#include "util/error.hpp"

namespace vd {

// One value of the file as its format wrote it.
struct ConfigValue {
  enum class Kind { kString, kInteger, kFloat, kBool, kList, kOther };
  Kind kind = Kind::kString;
  std::string text;                // scalars as written ("8080", "true", "no"); empty otherwise
  bool boolean = false;            // the value of a kBool
  std::vector<std::string> items;  // the elements of a kList, scalars in their text form
  bool items_scalar = true;        // false when a list holds lists or mappings
};

// The file's top-level mapping, keys lower-cased so that "Port", "port" and "PORT" meet.
using ConfigMap = std::map<std::string, ConfigValue>;

// The formats in the order they are searched.
inline constexpr std::string_view kConfigExtensions[] = {"json",       "toml",  "yaml", "yml",
                                                         "properties", "props", "prop", "hcl"};

// Where to look: the base name and the absolute, distinct directories in search order.
struct ConfigSearch {
  std::string base_name = "veldrun";
  std::vector<std::string> dirs;
};

// The search for a given value of the `config` option ("" when not given): the working directory
// first, then the directory of the named file, whose name without extension becomes the base name.
// Relative directories are made absolute against `cwd`; a leading "$HOME" stands for `home`.
ConfigSearch make_config_search(std::string_view config_option, std::string_view cwd,
                                std::string_view home);

// The first regular file named <base>.<extension> in the search order, if any.
std::optional<std::string> find_config_file(const ConfigSearch& search);

// Reads one file in the format its extension names. Fails only when the contents do not parse
// (or are no mapping); a file that cannot be opened reads as an empty mapping.
Result<ConfigMap> read_config_file(const std::string& path);

// The format readers, over a stream; `extension` is one of kConfigExtensions.
Result<ConfigMap> read_config(std::istream& in, std::string_view extension);

// Fills every option that has a configuration key and was not given on the command line from
// the file. Fails when a value is of the wrong kind for its key (a list for `Port`, "maybe" for
// `AllowNew`), naming the key.
Result<Options> merge_config(const CommandLine& line, const ConfigMap& file);

// Steps 4-5 of start-up in one call: search, read, merge. The error text is the whole message
// start-up prints ("While parsing config: ...").
Result<Options> load_configuration(const CommandLine& line, std::string_view cwd,
                                   std::string_view home);

// The directory start-up resolves against: the working directory and the user's home ($HOME,
// else the password database).
std::string current_directory();
std::string home_directory();

}  // namespace vd
