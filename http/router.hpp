// The front door: turns the core object into the server's one request handler. It strips the base
// URL, serves the service worker, the embedded assets, the API (authentication, rules, the
// generator's hook, endpoint dispatch), the generator's preview, the public share pages and, for
// every other path, the web client's page.
#pragma once

#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "http/status.hpp"
#include "http/templates.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

inline constexpr std::string_view kVersion = "1.5.5";

// The request handler the server runs for every request.
RequestHandler Handler(Veldrun& core);

HandlerResult serve(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult staticHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult apiHandler(Context& ctx, ResponseWriter& w, Request& r);
// Renders one embedded asset as a page template with the page values of the core object.
HandlerResult renderFile(Context& ctx, ResponseWriter& w, std::string_view asset_name);

// The values the page templates use.
TemplateData page_data(const Veldrun& core);

}  // namespace vd::http
