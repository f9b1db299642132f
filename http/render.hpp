// Writing whole answers: a JSON value, or a page template rendered straight into the response.
#pragma once

#include <concepts>
#include <functional>
#include <string_view>

#include "http/response.hpp"
#include "http/status.hpp"
#include "http/templates.hpp"
#include "util/json_writer.hpp"

namespace vd::http {

// Writes the value that `write_value` produces as compact JSON with
// "application/json; charset=utf-8". Code 0 on success, 500 with the error when writing fails.
HandlerResult renderJSON(ResponseWriter& w, const std::function<void(json::Writer&)>& write_value);

template <class T>
requires requires(const T& value, json::Writer& writer) {
  value.write_json(writer);
}
HandlerResult renderJSON(ResponseWriter& w, const T& value) {
  return renderJSON(w, [&](json::Writer& writer) { value.write_json(writer); });
}

// The content type of a rendered page by its asset name: ".js" "application/javascript", ".html"
// "text/html", ".json" "application/json", else "text"; each with "; charset=utf-8".
std::string template_content_type(std::string_view name);

// Parses `text` as the template `name`, sets the content type by the name and renders `data` into
// the response. 500 with the error when the template does not parse or rendering fails (whatever
// was already written stays written).
HandlerResult render_template_file(ResponseWriter& w, std::string_view name, std::string_view text,
                                   const TemplateData& data);

}  // namespace vd::http
