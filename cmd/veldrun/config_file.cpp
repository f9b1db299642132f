/*
 * Finds, reads and merges the optional configuration file into the start-up options.
 * load_configuration drives the path: make_config_search builds the directory list and base name,
 * find_config_file probes each directory with each format extension, read_config_file picks a
 * format reader by extension, and merge_config applies each file value through apply_value unless
 * the command line already gave that option. Keys meet because the readers and merge_config both
 * lower-case them with lower, and all errors share the config category.
 */
#include "cmd/veldrun/config_file.hpp"

#include "fileutils/fileutils.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "cmd/veldrun/config_formats.hpp"

namespace vd {
namespace config_formats {

// The category is built once, on the first call, and every configuration error carries its code 1.
Error config_error(std::string text) {
  static const TextCategory category("config", {"invalid configuration file"});
  return Error(category.code(1), std::move(text));
}

// ASCII only: bytes outside A to Z, including those of UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace config_formats

namespace {

using config_formats::config_error;
using Kind = ConfigValue::Kind;

std::string absolute_dir(std::string_view dir, std::string_view cwd, std::string_view home) {
  std::string path(dir);
  // substr(5) drops "$HOME" and keeps the rest, so with home "/u" the dir "$HOME/conf" becomes
  // "/u/conf"; a name such as "$HOMEX" is not substituted.
  if (dir == "$HOME" || dir.starts_with("$HOME/")) path = std::string(home) + path.substr(5);
  // A path that is still relative goes under cwd: "conf" with cwd "/w" becomes "/w/conf" before
  // clean_path.
  if (!path.starts_with('/')) path = std::string(cwd) + "/" + path;
  return clean_path(path);
}

// Returns the extension with its dot, or nothing: "a/b.yaml" gives ".yaml", while "a.d/b" gives
// nothing because the last dot lies before the last slash.
std::string_view extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool is_scalar(Kind kind) {
  return kind == Kind::kString || kind == Kind::kInteger || kind == Kind::kFloat ||
         kind == Kind::kBool;
}

Error wrong_kind(const OptionSpec& spec, std::string_view expected) {
  return config_error("key " + std::string(spec.key) + ": expected " + std::string(expected));
}

// The commands option takes a list of scalars as it is, or splits a scalar's text into words;
// every other option needs a scalar whose text set_option can parse.
Result<void> apply_value(Options& options, const OptionSpec& spec, const ConfigValue& value) {
  if (spec.name == "commands") {
    if (value.kind == Kind::kList && value.items_scalar) {
      options.commands = value.items;
      return {};
    }
    if (!is_scalar(value.kind)) return fail(wrong_kind(spec, "a list of commands or a string"));
    options.commands = split_words(value.text);
    return {};
  }
  if (!is_scalar(value.kind)) return fail(wrong_kind(spec, "a single value"));
  std::string_view text = value.text;
  if (spec.type == OptionType::kBool) {
    // Native booleans, and the usual spellings of true and false as text or 0/1.
    if (value.kind == Kind::kBool) {
      // A native boolean is passed on as its text, so set_option sees the same "true" or "false" a
      // string value would give; a float is refused outright.
      text = value.boolean ? "true" : "false";
    } else if (value.kind == Kind::kFloat) {
      return fail(wrong_kind(spec, "true or false"));
    }
  }
  if (!set_option(options, spec, text)) {
    // For every option that is not boolean, the failure message says "a whole number".
    return fail(
        wrong_kind(spec, spec.type == OptionType::kBool ? "true or false" : "a whole number"));
  }
  return {};
}

}  // namespace

ConfigSearch make_config_search(std::string_view config_option, std::string_view cwd,
                                std::string_view home) {
  ConfigSearch search;
  // Directories are compared only after being made absolute, so "." and a config file named in the
  // working directory collapse into one entry.
  auto add_dir = [&](std::string_view dir) {
    std::string abs = absolute_dir(dir, cwd, home);
    if (std::find(search.dirs.begin(), search.dirs.end(), abs) == search.dirs.end()) {
      search.dirs.push_back(std::move(abs));
    }
  };
  // The working directory always comes first; without a config option the base name stays
  // "veldrun".
  add_dir(".");
  if (config_option.empty()) return search;

  std::string_view value = config_option;
  std::string_view ext = extension_of(value);
  size_t slash = value.rfind('/');
  // "site.toml" has no slash, so dir is "." and base is "site", and the prefix test below leaves
  // base as it is.
  std::string dir = slash == std::string_view::npos ? "." : clean_path(value.substr(0, slash + 1));
  std::string_view base = value.substr(0, value.size() - ext.size());
  add_dir(dir);
  // The directory is cut off the front together with the separator after it; ".site.yaml" thus
  // loses its leading dot with the "." and searches for "site".
  if (base.starts_with(dir)) {
    base.remove_prefix(dir.size());
    if (base.starts_with('/')) base.remove_prefix(1);
  }
  // An empty base keeps the default name.
  if (!base.empty()) search.base_name = std::string(base);
  return search;
}

// Directory-major order: every extension is tried in the first directory before any in the second.
// stat follows links, and anything that is not a directory is accepted.
std::optional<std::string> find_config_file(const ConfigSearch& search) {
  for (const std::string& dir : search.dirs) {
    for (std::string_view ext : kConfigExtensions) {
      std::string path = clean_path(dir + "/" + search.base_name + "." + std::string(ext));
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  return std::nullopt;
}

Result<ConfigMap> read_config(std::istream& in, std::string_view extension) {
  if (extension == "json") return config_formats::read_json(in);
  if (extension == "toml") return config_formats::read_toml(in);
  if (extension == "yaml" || extension == "yml") return config_formats::read_yaml(in);
  if (extension == "properties" || extension == "props" || extension == "prop") {
    return config_formats::read_properties(in);
  }
  if (extension == "hcl") return config_formats::read_hcl(in);
  return fail(config_error("unsupported configuration format \"" + std::string(extension) + "\""));
}

Result<ConfigMap> read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigMap{};  // unreadable: start-up runs on options and defaults
  std::string_view ext = extension_of(path);
  // "/w/veldrun.toml" hands "toml" to read_config; a path without an extension hands "" and gets
  // the unsupported-format error.
  if (!ext.empty()) ext.remove_prefix(1);
  return read_config(in, ext);
}

Result<Options> merge_config(const CommandLine& line, const ConfigMap& file) {
  Options options = line.options;
  for (const OptionSpec& spec : option_specs()) {
    // Options without a file key, and options named on the command line, keep their command-line
    // value; for the rest, the command-line options act as defaults the file may override.
    if (spec.key.empty() || line.given.contains(spec.name)) continue;
    auto found = file.find(config_formats::lower(spec.key));
    if (found == file.end()) continue;
    // The first bad value ends the merge, and later keys are not looked at.
    if (auto applied = apply_value(options, spec, found->second); !applied) {
      return fail(applied.error());
    }
  }
  return options;
}

Result<Options> load_configuration(const CommandLine& line, std::string_view cwd,
                                   std::string_view home) {
  auto path = find_config_file(make_config_search(line.options.config, cwd, home));
  // No file found: the command-line options are used unchanged.
  if (!path) return line.options;
  // The prefix keeps the original error code; only the text changes.
  auto prefixed = [](const Error& e) {
    return fail(Error(e.code(), "While parsing config: " + e.text()));
  };
  auto file = read_config_file(*path);
  if (!file) return prefixed(file.error());
  auto merged = merge_config(line, *file);
  if (!merged) return prefixed(merged.error());
  return merged;
}

std::string current_directory() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles from 4096 to 8192
  // and on; any other failure falls back to ".".
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string home_directory() {
  // An empty HOME counts as unset; then the password entry of the real user id is tried, and ""
  // comes back if there is none.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace vd
