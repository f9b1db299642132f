/*
 * Routes each request by path: serve() strips the base URL and picks the service worker, embedded
 * assets, the API, the generator's preview, share pages or the client's page. apiHandler()
 * authenticates, splits off the router name, checks the user's rules on the rest, lets an attached
 * generator hook in, then dispatches through a fixed table.
 */
#include "http/router.hpp"

#include <map>

#include "frontend/embed/assets.hpp"
#include "http/auth.hpp"
#include "http/download.hpp"
#include "http/render.hpp"
#include "http/resource.hpp"
#include "http/router_helpers.hpp"
#include "http/settings.hpp"
#include "http/share.hpp"
#include "http/static_files.hpp"
#include "http/users.hpp"
#include "http/websockets.hpp"
#include "util/logger.hpp"
#include "veldrun/file.hpp"

namespace vd::http {

namespace {

using ApiEndpoint = HandlerResult (*)(Context&, ResponseWriter&, Request&);

// The API's endpoints by router name. Names not listed answer 404.
const std::map<std::string, ApiEndpoint, std::less<>>& endpoints() {
  static const std::map<std::string, ApiEndpoint, std::less<>> table = {
      {"checksum", checksumHandler},
      {"command", command},
      {"download", downloadHandler},
      {"resource", resourceHandler},
      {"search", search},
      {"settings", settingsHandler},
      {"share", shareHandler},
      {"users", usersHandler},
  };
  return table;
}

// Paths are copied into the tree, while contents are string_views over the embedded asset bytes;
// the tree is built once, on first call, and shared by every static request.
MemoryTree& asset_tree() {
  static MemoryTree tree = [] {
    std::vector<std::pair<std::string, std::string_view>> files;
    for (const auto& asset : assets::all()) {
      files.emplace_back(
          std::string(asset.path),
          std::string_view(reinterpret_cast<const char*>(asset.data.data()), asset.data.size()));
    }
    return MemoryTree(std::move(files), assets::build_time());
  }();
  return tree;
}

}  // namespace

TemplateData page_data(const Veldrun& core) {
  TemplateData data;
  data["BaseURL"] = core.RootURL();
  data["NoAuth"] = core.no_auth;
  data["Version"] = std::string(kVersion);
  data["CSS"] = *core.css();
  // The flag needs both key and secret, and only the key is passed to the templates.
  data["ReCaptcha"] = !core.recaptcha_key.empty() && !core.recaptcha_secret.empty();
  data["ReCaptchaKey"] = core.recaptcha_key;
  if (core.static_gen) data["StaticGen"] = core.static_gen->Name();
  return data;
}

HandlerResult renderFile(Context& ctx, ResponseWriter& w, std::string_view asset_name) {
  auto asset = assets::find(asset_name);
  if (!asset) {
    return {500, Error(std::make_error_code(std::errc::no_such_file_or_directory),
                       "missing embedded asset " + std::string(asset_name))};
  }
  std::string_view text(reinterpret_cast<const char*>(asset->data.data()), asset->data.size());
  return render_template_file(w, asset_name, text, page_data(ctx.core));
}

HandlerResult staticHandler(Context& ctx, ResponseWriter& w, Request& r) {
  // Only the manifest goes through the template renderer with page values; other assets are sent
  // as stored by serve_files, which writes its own answer, hence code 0.
  if (r.path == "/static/manifest.json") return renderFile(ctx, w, "static/manifest.json");
  serve_files(w, r, asset_tree());
  return {0, {}};
}

HandlerResult apiHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (r.path == "/auth/get") return authHandler(ctx, w, r);
  if (r.path == "/auth/renew") return renewAuthHandler(ctx, w, r);
  if (!validateAuth(ctx, r)) return {403, {}};

  // Example: "/resource/a/b" sets router "resource" and path "/a/b"; "/resource" gives router ""
  // and path "resource", which passes the rule check as "/resource" but ends in 404 at the table.
  auto [router, rest] = splitURL(r.path);
  ctx.router = router;
  r.path = rest;
  if (!ctx.user->Allowed(sanitizeURL(r.path))) return {403, {}};

  if (auto gen = ctx.core.static_gen) {
    // The rewritten path is checked against the rules again, since the first check saw only
    // "/settings".
    if (r.path == "/settings") {
      r.path = gen->SettingsPath();
      if (!ctx.user->Allowed(sanitizeURL(r.path))) return {403, {}};
    }
    HandlerResult hook = gen->Hook(ctx, w, r);
    if (hook.code != 0 || hook.err) return hook;
  }

  // These two endpoints get the file's info ready in ctx.file; a lookup error maps with gone
  // false, so a missing file answers 404, not 410.
  if (ctx.router == "checksum" || ctx.router == "download") {
    auto file = GetInfo(r.path, ctx.core, *ctx.user);
    if (!file) return {ErrorToHTTP(file.error(), false), file.error()};
    ctx.file = std::make_shared<File>(std::move(*file));
  }

  const auto& table = endpoints();
  auto it = table.find(ctx.router);
  if (it == table.end()) return {404, {}};
  return it->second(ctx, w, r);
}

HandlerResult serve(Context& ctx, ResponseWriter& w, Request& r) {
  std::string_view base = ctx.core.base_url;
  // An empty base matches every path and removes nothing; a non-empty base that does not start the
  // path answers 404.
  if (r.path.starts_with(base)) {
    r.path.erase(0, base.size());
  } else if (!base.empty()) {
    return {404, {}};
  }
  const std::string& p = r.path;
  if (p == "/sw.js") return renderFile(ctx, w, "sw.js");
  if (matchURL(p, "/static")) {
    if (r.method != "GET") return {501, {}};
    return staticHandler(ctx, w, r);
  }
  if (matchURL(p, "/api")) {
    if (p.starts_with("/api")) r.path.erase(0, 4);
    return apiHandler(ctx, w, r);
  }
  // The 8 and the 7 erased below are the lengths of "/preview" and "/share/", so the share page
  // sees its path without a leading slash.
  if (auto gen = ctx.core.static_gen; gen && p.starts_with("/preview")) {
    r.path.erase(0, 8);
    return gen->Preview(ctx, w, r);
  }
  if (p.starts_with("/share/")) {
    r.path.erase(0, 7);
    return sharePage(ctx, w, r);
  }
  w.header().set("x-frame-options", "SAMEORIGIN");
  w.header().set("x-content-type-options", "nosniff");
  w.header().set("x-xss-protection", "1; mode=block");
  return renderFile(ctx, w, "index.html");
}

RequestHandler Handler(Veldrun& core) {
  // core is captured by reference and must outlive the returned handler.
  return [&core](ResponseWriter& w, Request& r) {
    Context ctx{core, std::nullopt, nullptr, ""};
    HandlerResult result = serve(ctx, w, r);
    finish_handler_result(w, result, r.path, [](std::string_view line) { log::line(line); });
  };
}

}  // namespace vd::http
