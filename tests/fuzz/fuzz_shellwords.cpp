// The command splitter on arbitrary text. Besides crashes it checks a round trip: the words it
// returns, each put back between single quotes, must split into the same words again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"
#include "veldrun/shellwords.hpp"

namespace {

std::string quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto words = vd::split_command(text);
  if (!words) {
    const std::string& message = words.error().text();
    FUZZ_CHECK(message.starts_with("error parsing command: ") ||
                   message.starts_with("no command contained in '"),
               message);
    return 0;
  }
  FUZZ_CHECK(!words->empty(), text);
  std::string requoted;
  for (const std::string& w : *words) {
    if (!requoted.empty()) requoted += ' ';
    requoted += quote(w);
  }
  auto again = vd::split_command(requoted);
  FUZZ_CHECK(again.has_value(), requoted);
  FUZZ_CHECK(*again == *words, requoted);
  return 0;
}
