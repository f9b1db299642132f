// The readers behind read_config, one per format, each turning the top-level mapping of a
// file into a ConfigMap. Third-party parsers are wrapped here: their exceptions become errors
// whose text is the parser's message.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "cmd/veldrun/config_file.hpp"

namespace vd::config_formats {

Result<ConfigMap> read_json(std::istream& in);
Result<ConfigMap> read_toml(std::istream& in);
Result<ConfigMap> read_yaml(std::istream& in);
Result<ConfigMap> read_properties(std::istream& in);
Result<ConfigMap> read_hcl(std::istream& in);

// An error of the configuration file with the given text.
Error config_error(std::string text);

// ASCII lower case, for keys.
std::string lower(std::string_view key);

}  // namespace vd::config_formats
