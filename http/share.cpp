#include "http/share.hpp"

#include <charconv>
#include <limits>

#include "fileutils/fileutils.hpp"
#include "frontend/embed/assets.hpp"
#include "http/download.hpp"
#include "http/render.hpp"
#include "http/router.hpp"
#include "http/router_helpers.hpp"
#include "util/encoding.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/file.hpp"
#include "veldrun/password.hpp"

namespace vd::http {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool expired(const ShareLink& link, const Time& now) {
  return link.Expires && link.ExpireDate < now;
}

// The real path of an item: the scope joined with the cleaned request path ("/docs/" and "/docs"
// name the same item).
std::string item_path(const User& user, std::string_view path) {
  return join_under(user.Scope, path);
}

// Whether a stored real path lies inside the user's scope (the scope itself included).
bool inside_scope(const User& user, std::string_view real_path) {
  std::string scope = clean_path(user.Scope.empty() ? std::string(".") : user.Scope);
  if (real_path == scope) return true;
  if (scope == ".") {
    return !real_path.starts_with('/') && real_path != ".." && !real_path.starts_with("../");
  }
  if (scope == "/") return real_path.starts_with('/');
  return real_path.starts_with(scope) && real_path.size() > scope.size() &&
         real_path[scope.size()] == '/';
}

// The decimal integer of "expires", as a signed 64-bit value.
Result<int64_t> parse_expires(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  std::string quoted = "parsing \"" + std::string(text) + "\": ";
  if (ec == std::errc::result_out_of_range) {
    return fail(
        Error(std::make_error_code(std::errc::result_out_of_range), quoted + "value out of range"));
  }
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.starts_with('+') && digits.starts_with('-'))) {
    return fail(
        Error(std::make_error_code(std::errc::invalid_argument), quoted + "invalid syntax"));
  }
  return value;
}

// now + count units. A duration beyond what a signed 64-bit count of nanoseconds holds (about 292
// years) is held at that limit rather than wrapping around into the past.
Time expiry_after(const Time& now, int64_t count, int64_t unit_seconds) {
  int64_t nanos = 0;
  if (__builtin_mul_overflow(count, unit_seconds * kNanosPerSecond, &nanos)) {
    nanos = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // from_unix carries whole seconds out of the nanoseconds, negative ones included.
  return Time::from_unix(now.unix_seconds + nanos / kNanosPerSecond,
                         static_cast<int32_t>(now.nanos + nanos % kNanosPerSecond));
}

HandlerResult share_get(Context& ctx, ResponseWriter& w, Request& r) {
  auto links = ctx.core.store.Share->GetByPath(item_path(*ctx.user, r.path));
  if (!links) return {links.error().is(ErrResourceMissing) ? 404 : 500, links.error()};
  const Time now = Time::now();
  std::vector<ShareLink> living;
  for (ShareLink& link : *links) {
    if (expired(link, now)) {
      (void)ctx.core.store.Share->Delete(link.Hash);
      continue;
    }
    living.push_back(std::move(link));
  }
  if (living.empty()) return {404, {}};
  return renderJSON(w, [&living](json::Writer& json) {
    json.begin_array();
    for (const ShareLink& link : living) link.write_json(json);
    json.end_array();
  });
}

HandlerResult share_post(Context& ctx, ResponseWriter& w, Request& r) {
  ShareStore& store = *ctx.core.store.Share;
  const std::string path = item_path(*ctx.user, r.path);
  // The public page serves the stored real path as it finds it: a link that leads out of the
  // scope must not be published.
  if (Error e = confine_to(item_path(*ctx.user, "/"), path, true)) {
    return {ErrorToHTTP(e, false), e};
  }
  const std::string expires = r.query("expires");
  const std::string unit = r.query("unit");

  if (expires.empty()) {
    if (auto existing = store.GetPermanent(path)) {
      if (Error err = w.write(ctx.core.RootURL() + "/share/" + existing->Hash)) return {0, err};
      return {0, {}};
    }
  }

  auto bytes = GenerateRandomBytes(32);
  if (!bytes) return {500, bytes.error()};
  ShareLink link;
  link.Hash = hex_encode(*bytes);
  link.Path = path;
  link.Expires = !expires.empty();
  if (link.Expires) {
    auto count = parse_expires(expires);
    if (!count) return {500, count.error()};
    link.ExpireDate = expiry_after(Time::now(), *count, share_unit_seconds(unit));
  }
  if (Error err = store.Save(link)) return {500, err};
  return renderJSON(w, link);
}

HandlerResult share_delete(Context& ctx, ResponseWriter&, Request& r) {
  std::string_view hash = r.path;
  if (hash.starts_with('/')) hash.remove_prefix(1);
  auto link = ctx.core.store.Share->Get(hash);
  if (!link) return {link.error().is(ErrResourceMissing) ? 404 : 500, link.error()};
  // Knowing a hash is not enough to end someone else's link: it must point into the requester's
  // scope. Others' links answer as if they did not exist, so hashes cannot be probed either.
  if (!ctx.user->Admin && !inside_scope(*ctx.user, link->Path)) return {404, {}};
  if (Error err = ctx.core.store.Share->Delete(link->Hash)) return {500, err};
  return {200, {}};
}

std::string_view asset_text(std::string_view name) {
  auto asset = assets::find(name);
  if (!asset) return {};
  return {reinterpret_cast<const char*>(asset->data.data()), asset->data.size()};
}

HandlerResult render_page(ResponseWriter& w, std::string_view asset, const TemplateData& data,
                          int status) {
  std::string_view text = asset_text(asset);
  if (text.empty()) {
    return {500, Error(std::make_error_code(std::errc::no_such_file_or_directory),
                       "missing embedded asset " + std::string(asset))};
  }
  if (status != 200) {
    // The status goes out with the first byte, so the page's type must be in place before it.
    w.header().set("Content-Type", template_content_type(asset));
    w.write_header(status);
  }
  return render_template_file(w, asset, text, data);
}

HandlerResult not_found_page(Context& ctx, ResponseWriter& w) {
  HandlerResult result = render_page(w, "static/share/404.html", page_data(ctx.core), 404);
  return result.code == 0 ? HandlerResult{0, result.err} : result;
}

}  // namespace

int64_t share_unit_seconds(std::string_view unit) {
  if (unit == "days") return 24 * 3600;
  if (unit == "minutes") return 60;
  if (unit == "seconds") return 1;
  return 3600;
}

HandlerResult shareHandler(Context& ctx, ResponseWriter& w, Request& r) {
  r.path = sanitizeURL(r.path);
  if (r.method == "GET") return share_get(ctx, w, r);
  if (r.method == "POST") return share_post(ctx, w, r);
  if (r.method == "DELETE") return share_delete(ctx, w, r);
  return {501, {}};
}

HandlerResult sharePage(Context& ctx, ResponseWriter& w, Request& r) {
  ShareStore& store = *ctx.core.store.Share;
  auto link = store.Get(r.path);
  if (!link) {
    if (!link.error().is(ErrResourceMissing)) return {500, link.error()};
    return not_found_page(ctx, w);
  }
  if (expired(*link, Time::now())) {
    (void)store.Delete(link->Hash);
    return not_found_page(ctx, w);
  }

  auto info = stat_path(link->Path);
  if (!info) {
    (void)store.Delete(link->Hash);
    return {ErrorToHTTP(info.error(), false), info.error()};
  }
  auto file = std::make_shared<File>();
  file->Path = link->Path;
  file->Name = info->name;
  file->ModTime = info->mod_time;
  file->Mode = mode_bits(info->mode);
  file->IsDir = info->is_dir;
  file->Size = info->size;
  ctx.file = file;

  const std::string dl = r.query("dl");
  if (!dl.empty() && dl != "0") {
    ctx.user.reset();
    return downloadHandler(ctx, w, r);
  }

  w.header().set("Content-Type", "text/html; charset=utf-8");
  TemplateData data = page_data(ctx.core);
  data["File.Name"] = file->Name;
  data["File.IsDir"] = file->IsDir;
  data["File.Size"] = file->Size;
  return render_page(w, "static/share/index.html", data, 200);
}

}  // namespace vd::http
