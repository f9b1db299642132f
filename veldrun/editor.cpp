/*
 * Picks the editor mode from a file's extension. For markdown, asciidoc and rst text opening with
 * "---", "+++" or "{", it moves the front matter into Metadata and keeps the trimmed body in
 * Content. GetEditor returns an empty Error on every path.
 */
#include "veldrun/editor.hpp"

#include "veldrun/frontmatter.hpp"

namespace vd {

namespace {

// An all-whitespace string gives an empty view.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string editorLanguage(std::string_view extension) {
  // Only one dot is dropped, so "..md" is returned as ".md". ".md" maps to "markdown", while
  // ".tsx" comes back as "tsx".
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty()) return "text";
  if (extension == "md" || extension == "markdown" || extension == "mdown" ||
      extension == "mmark") {
    return "markdown";
  }
  if (extension == "ad" || extension == "adoc" || extension == "asciidoc") return "asciidoc";
  if (extension == "rst") return "rst";
  if (extension == "htm" || extension == "html" || extension == "xml") return "htmlmixed";
  if (extension == "js") return "javascript";
  if (extension == "go") return "golang";
  if (extension == "yml") return "yaml";
  return std::string(extension);
}

bool editor_splits_metadata(std::string_view language) {
  return language == "markdown" || language == "asciidoc" || language == "rst";
}

Error File::GetEditor() {
  Language = editorLanguage(Extension);
  if (!editor_splits_metadata(Language)) return {};
  // A cheap test on the first characters; other text is left whole without attempting a split.
  if (!(Content.starts_with("---") || Content.starts_with("+++") || Content.starts_with('{'))) {
    return {};
  }
  // A malformed block leaves the text whole: the user still gets to edit (and fix) it.
  auto split = split_front_matter(Content);
  if (!split) return {};
  // Both strings are copied before Content is assigned, so the views from trim_space never outlive
  // what they point into.
  std::string metadata(trim_space(split->block));
  std::string body(trim_space(split->body));
  Metadata = std::move(metadata);
  Content = std::move(body);
  return {};
}

}  // namespace vd
