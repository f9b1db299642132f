// Front matter: the block of page settings that opens a Markdown, AsciiDoc or reStructuredText
// page, written as YAML between "---" lines, TOML between "+++" lines, or a JSON object. The
// splitter separates it from the body and checks that it parses in its own format.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace vd {

struct FrontMatter {
  // The whole block with both delimiters ("---\ntitle: x\n---"); empty when the text has none.
  std::string_view block;
  // Everything after the block and the white space that follows it.
  std::string_view body;
};

// A text that does not open with a block gives an empty block and the whole text as body. A block
// that never closes, a closing delimiter followed by other characters on its line, or a block
// that does not parse is an error. The views point into `text`.
Result<FrontMatter> split_front_matter(std::string_view text);

// The category of splitter errors: 1 front matter not closed, 2 text after the closing
// delimiter, 3 front matter does not parse.
const TextCategory& front_matter_category();

}  // namespace vd
