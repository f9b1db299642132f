// Splitting a command line into words with shell-like quoting, and nothing else of a shell: no
// variables, globbing, pipes or redirection ("$HOME", "*" and "|" stay as written).
//
// Words are separated by spaces, tabs, CRs and LFs. Double quotes group text (a backslash inside
// makes the next character literal), single quotes group text literally, a backslash outside
// quotes makes the next character literal, and a "#" that begins a word comments out the rest of
// the line. Outside quotes only ASCII letters, digits and ._-,/@$*()+=><:;&^%~|!?[]{} may appear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vd {

// The words of `text`. Errors read "error parsing command: " followed by
// "EOF found when expecting closing quote.", "EOF found after escape character" or the unsupported
// character's message; a text without words fails with "no command contained in '<text>'".
Result<std::vector<std::string>> split_command(std::string_view text);

// The category of splitting errors: 1 parse error, 2 no command.
const TextCategory& shellwords_category();

}  // namespace vd
