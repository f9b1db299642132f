// Editor preparation of a text File: the editor language from the extension (File::GetEditor,
// declared with File), and for page formats the front matter split from the body.
#pragma once

#include <string>
#include <string_view>

#include "veldrun/file.hpp"

namespace vd {

// The web client's editor mode for an extension such as ".md" (one leading "." is dropped):
// "markdown", "asciidoc", "rst", "htmlmixed", "javascript", "golang", "yaml", "text" for none,
// else the extension itself. Case-sensitive.
std::string editorLanguage(std::string_view extension);

// Whether files of this language keep front matter that the editor shows apart from the body.
bool editor_splits_metadata(std::string_view language);

}  // namespace vd
