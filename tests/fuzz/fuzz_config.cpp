// The configuration file readers as start-up uses them: the first byte picks the format (json,
// toml, yaml, yml, properties, props, prop, hcl), the rest is the file. What parses is then merged
// into the options, which converts every value to its option's type.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/veldrun/config_file.hpp"
#include "cmd/veldrun/options.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kFormats = std::size(vd::kConfigExtensions);
  std::string_view extension = vd::kConfigExtensions[data[0] % kFormats];
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto map = vd::read_config(in, extension);
  if (!map) {
    FUZZ_CHECK(!map.error().text().empty(), extension);
    return 0;
  }
  for (const auto& [key, value] : *map) {
    // Keys meet without regard to case: the reader hands them over in lower case.
    FUZZ_CHECK(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos, key);
    (void)value;
  }
  static const vd::CommandLine no_arguments = [] {
    auto line = vd::parse_command_line(std::span<const std::string>());
    if (!line) vd::fuzz::failure("empty command line does not parse");
    return *line;
  }();
  auto merged = vd::merge_config(no_arguments, *map);
  if (!merged) FUZZ_CHECK(!merged.error().text().empty(), extension);
  return 0;
}
