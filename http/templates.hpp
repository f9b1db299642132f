// The page template engine. Every placeholder names the escaping of the place it stands in, so a
// template says explicitly how each value is made safe:
//
//   {{Name | html}}   HTML text or a quoted attribute value
//   {{Name | js}}     inside a quoted script string ("..." or '...'); also valid inside JSON
//   strings
//   {{Name | url}}    a URL in a quoted attribute: characters a URL may not hold are
//   percent-encoded,
//                     a scheme other than http, https or mailto is refused ("#ZgotmplZ")
//   {{Name | query}}  one query-string component, fully percent-encoded
//   {{Name | json}}   an already encoded JSON value inside a script element
//   {{if Name}} ... {{else}} ... {{end}}, {{if not Name}} ...: conditionals, nestable
//
// Values are texts, booleans ("true"/"false") or whole numbers; a name missing from the data
// renders as the empty text and counts as false. A placeholder without an escaping does not parse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vd::http {

using TemplateValue = std::variant<std::string, bool, std::int64_t>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;
// Receives the rendered output piece by piece; an error stops the rendering.
using TemplateSink = std::function<Error(std::string_view)>;

class Template {
 public:
  static Result<Template> parse(std::string_view text);

  Error render(const TemplateData& data, const TemplateSink& out) const;
  std::string render_to_string(const TemplateData& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

std::string escape_html(std::string_view s);
std::string escape_js_string(std::string_view s);
std::string escape_url(std::string_view s);
std::string escape_query(std::string_view s);
std::string escape_json_in_script(std::string_view json);

}  // namespace vd::http
