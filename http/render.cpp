/*
 * Writes JSON values and parsed templates to a ResponseWriter. Each function reports through a
 * HandlerResult, where code 0 means success and 500 carries the error.
 */
#include "http/render.hpp"

#include <string>

namespace vd::http {

HandlerResult renderJSON(ResponseWriter& w, const std::function<void(json::Writer&)>& write_value) {
  std::string body;
  // The whole JSON text is built in memory first, so the content type is set before any byte is
  // written.
  json::Writer writer(body);
  write_value(writer);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  if (Error err = w.write(body)) return {500, err};
  return {0, {}};
}

std::string template_content_type(std::string_view name) {
  std::string type = "text";
  if (name.ends_with(".js")) {
    type = "application/javascript";
  } else if (name.ends_with(".html")) {
    type = "text/html";
  } else if (name.ends_with(".json")) {
    type = "application/json";
  }
  // For example, "app.js" gives "application/javascript; charset=utf-8", and an unknown name gives
  // "text; charset=utf-8".
  return type + "; charset=utf-8";
}

HandlerResult render_template_file(ResponseWriter& w, std::string_view name, std::string_view text,
                                   const TemplateData& data) {
  // The template is parsed before the header is set, so one that does not parse leaves the
  // response untouched.
  auto tmpl = Template::parse(text);
  if (!tmpl) return {500, tmpl.error().wrap(std::string(name))};
  w.header().set("Content-Type", template_content_type(name));
  // Each rendered piece is written as soon as it is produced; the first write error stops
  // rendering.
  if (Error err = tmpl->render(data, [&](std::string_view piece) { return w.write(piece); })) {
    return {500, err};
  }
  return {0, {}};
}

}  // namespace vd::http
