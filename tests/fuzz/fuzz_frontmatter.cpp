// The front-matter splitter (and the YAML, TOML and JSON parsers it checks the block with) on
// arbitrary page texts. The parts it returns must be views into the text: the block at its start,
// the body at its end, nothing but white space (and
// the end of an HTML comment) between them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.hpp"
#include "veldrun/frontmatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = vd::split_front_matter(text);
  if (!split) return 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  std::string_view block = split->block;
  std::string_view body = split->body;
  if (block.empty()) {
    FUZZ_CHECK(body == text, text);
    return 0;
  }
  FUZZ_CHECK(block.data() == begin && block.size() <= text.size(), text);
  FUZZ_CHECK(body.data() >= begin + block.size() && body.data() + body.size() == end, text);
  // Between them: white space, and at most the "-->" that closes an HTML comment around the block.
  std::string between(begin + block.size(), body.data());
  if (size_t arrow = between.find("-->"); arrow != std::string::npos) between.erase(arrow, 3);
  FUZZ_CHECK(between.find_first_not_of(" \t\r\n\v\f") == std::string::npos, text);
  return 0;
}
