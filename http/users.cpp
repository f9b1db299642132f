/*
 * Serves the user-management API. usersHandler checks the caller and dispatches on the method. The
 * per-method handlers parse a numeric id from the path and a JSON envelope {"what": "user",
 * "which": ..., "data": {...}} from the body, then read or write through ctx.core.store.Users.
 * Passwords are hashed before storing and cleared from every user sent back, and scopes go through
 * checkFS, which creates missing directories. Results follow the HandlerResult code convention;
 * POST writes its own status and returns 0.
 */
#include "http/users.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/json_body.hpp"
#include "http/render.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/password.hpp"

namespace vd::http {

namespace {

// Creates `path` and its missing parents. A directory without execute bits could not be entered,
// so scopes are made with 0755, not with the bits of a regular file.
Error mkdir_all(const std::string& path, mode_t mode) {
  // stat follows links, so a link to a directory counts as an existing directory; any other
  // existing file gives ENOTDIR.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error(ENOTDIR, "mkdir", path);
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos) {
    parent.resize(slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (Error e = mkdir_all(parent, mode)) return e;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(err, "mkdir", path);
  }
  return {};
}

// Lists that were never set become empty ones, so that the stored record and the answers show
// [] rather than null.
void fill_lists(User& user) {
  if (!user.Rules) user.Rules.emplace();
  if (!user.Commands) user.Commands.emplace();
}

// A missing record gives 404; every other store error gives 500.
int store_status(const Error& e) {
  return e.is(ErrResourceMissing) ? 404 : 500;
}

// Copies only three fields onto the caller's own record and names them to Update, so only those
// are written.
HandlerResult update_partial(Context& ctx, const User& data) {
  User& me = *ctx.user;
  me.CSS = data.CSS;
  me.Locale = data.Locale;
  me.ViewMode = data.ViewMode;
  static const std::vector<std::string> kFields = {"CSS", "Locale", "ViewMode"};
  if (Error e = ctx.core.store.Users->Update(me, kFields)) return {500, e};
  return {200, {}};
}

HandlerResult update_password(Context& ctx, const User& data) {
  if (data.Password.empty()) return {400, Error(ErrPasswordEmpty)};
  User& me = *ctx.user;
  // A locked password is refused before any hashing.
  if (me.LockPassword) return {403, {}};
  auto hash = HashPassword(data.Password);
  if (!hash) return {500, hash.error()};
  me.Password = std::move(*hash);
  static const std::vector<std::string> kFields = {"Password"};
  if (Error e = ctx.core.store.Users->Update(me, kFields)) return {500, e};
  return {200, {}};
}

// Only for admins. It replaces the record at `id` with the request data, keeping the stored hash
// when no new password is sent.
HandlerResult update_all(Context& ctx, int64_t id, User data) {
  if (!ctx.user->Admin) return {403, {}};
  if (data.Username.empty()) return {400, Error(ErrUsernameEmpty)};
  if (data.Scope.empty()) return {400, Error(ErrScopeEmpty)};
  // checkFS returns {0, {}} on success; any code or error it gives is passed on as the answer.
  if (HandlerResult fs = checkFS(data.Scope); fs.code != 0 || fs.err) return fs;
  fill_lists(data);

  // Loaded to check that the user exists (404 otherwise) and to keep its password hash.
  auto stored = ctx.core.store.Users->Get(id, ctx.core.new_fs);
  if (!stored) return {store_status(stored.error()), stored.error()};
  data.ID = id;
  if (data.Password.empty()) {
    data.Password = stored->Password;
  } else {
    auto hash = HashPassword(data.Password);
    if (!hash) return {500, hash.error()};
    data.Password = std::move(*hash);
  }
  if (Error e = ctx.core.store.Users->Update(data, {})) return {500, e};
  return {200, {}};
}

}  // namespace

// Removes one leading and one trailing slash and requires the remainder to be a decimal number.
// "/12/" gives 12, "/+7" gives 7, and "/" or "/abc" is invalid syntax.
Result<int64_t> getUserID(const Request& r) {
  std::string_view text = r.path;
  if (text.starts_with('/')) text.remove_prefix(1);
  if (text.ends_with('/')) text.remove_suffix(1);
  std::string_view digits = text;
  // from_chars takes a minus sign but not a plus.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this, "+-7" would parse as -7.
    if (digits.starts_with('-')) digits = {};
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Checking `end` catches trailing text such as "12x". An out-of-range number consumes all its
  // digits, so it passes here and is caught below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return fail(Error(std::make_error_code(std::errc::invalid_argument),
                      "parsing \"" + std::string(text) + "\": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) {
    return fail(Error(std::make_error_code(std::errc::result_out_of_range),
                      "parsing \"" + std::string(text) + "\": value out of range"));
  }
  return id;
}

// "which" may be absent or null and then stays as ModifyRequest holds it; "data" is required and
// decoded into the user.
Result<ModifyRequest> getUser(Context& ctx, Request& r) {
  auto body = read_json_body(r);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail(Error(ErrWrongType, "request: not an object"));

  ModifyRequest req;
  auto what = body->find("what");
  if (what == body->end() || !what->is_string() || what->get<std::string>() != "user") {
    return fail(Error(ErrWrongType));
  }
  auto which = body->find("which");
  if (which != body->end() && !which->is_null()) {
    if (!which->is_string()) return fail(Error(ErrWrongType, "request: \"which\" is not a text"));
    req.which = which->get<std::string>();
  }
  auto data = body->find("data");
  if (data == body->end() || data->is_null()) {
    return fail(Error(ErrWrongType, "request: \"data\" is missing"));
  }
  if (Error e = decode(*data, req.user)) return fail(e);
  if (ctx.core.new_fs) req.user.FileSystem = ctx.core.new_fs(req.user.Scope);
  return req;
}

// An existing directory gives code 0 and an existing non-directory gives 400. A missing path is
// created with 0755, and any other stat failure gives 500.
HandlerResult checkFS(std::string_view scope) {
  std::string path(scope);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {0, {}};
    return {400, Error(std::make_error_code(std::errc::not_a_directory), "Scope is not a dir")};
  }
  int err = errno;
  if (err != ENOENT) return {500, os_error(err, "stat", path)};
  if (Error e = mkdir_all(path, 0755)) return {500, e};
  return {0, {}};
}

// Without a user the answer is 403. A non-admin may only PUT, and usersPutHandler limits that to
// the caller's own id. Unknown methods answer 501.
HandlerResult usersHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (!ctx.user) return {403, {}};
  if (!ctx.user->Admin && r.method != "PUT") return {403, {}};
  if (r.method == "GET") return usersGetHandler(ctx, w, r);
  if (r.method == "POST") return usersPostHandler(ctx, w, r);
  if (r.method == "PUT") return usersPutHandler(ctx, w, r);
  if (r.method == "DELETE") return usersDeleteHandler(ctx, w, r);
  return {501, {}};
}

HandlerResult usersGetHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (r.path == "/base") {
    User base = ctx.core.default_user();
    base.Password.clear();
    return renderJSON(w, base);
  }
  if (r.path == "/") {
    auto users = ctx.core.store.Users->Gets(ctx.core.new_fs);
    if (!users) return {500, users.error()};
    // Sorted by ID, so the listing order does not depend on the store.
    std::sort(users->begin(), users->end(),
              [](const User& a, const User& b) { return a.ID < b.ID; });
    for (auto& user : *users) user.Password.clear();
    return renderJSON(w, [&](json::Writer& jw) {
      jw.begin_array();
      for (const auto& user : *users) user.write_json(jw);
      jw.end_array();
    });
  }
  auto id = getUserID(r);
  // An id that does not parse answers 500 here, as in PUT and DELETE.
  if (!id) return {500, id.error()};
  auto user = ctx.core.store.Users->Get(*id, ctx.core.new_fs);
  if (!user) return {store_status(user.error()), user.error()};
  user->Password.clear();
  return renderJSON(w, *user);
}

// Required fields are checked before the scope directory is made; that directory is created before
// hashing and saving, so it can remain after a failed save.
HandlerResult usersPostHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (r.path != "/") return {405, {}};
  auto req = getUser(ctx, r);
  if (!req) return {400, req.error()};
  User& user = req->user;
  if (user.Username.empty()) return {400, Error(ErrUsernameEmpty)};
  if (user.Scope.empty()) return {400, Error(ErrScopeEmpty)};
  if (user.Password.empty()) return {400, Error(ErrPasswordEmpty)};
  fill_lists(user);
  // The ID is reset to 0 before saving; the Location header uses whatever ID the user holds after
  // Save.
  user.ID = 0;
  if (HandlerResult fs = checkFS(user.Scope); fs.code != 0 || fs.err) return fs;

  auto hash = HashPassword(user.Password);
  if (!hash) return {500, hash.error()};
  user.Password = std::move(*hash);
  // The view mode is set here, whatever the request sent.
  user.ViewMode = "mosaic";

  if (Error e = ctx.core.store.Users->Save(user)) {
    // A name already stored gives 409.
    return {e.is(ErrResourceExists) ? 409 : 500, e};
  }
  w.header().set("Location", "/settings/users/" + std::to_string(user.ID));
  w.write_header(201);
  // Code 0 because the 201 status and the Location header were written here.
  return {0, {}};
}

HandlerResult usersPutHandler(Context& ctx, ResponseWriter& /*w*/, Request& r) {
  if (r.path == "/") return {405, {}};
  auto id = getUserID(r);
  if (!id) return {500, id.error()};
  // Non-admins may change only their own record.
  if (!ctx.user->Admin && *id != ctx.user->ID) return {403, {}};
  auto req = getUser(ctx, r);
  if (!req) return {400, req.error()};

  // Without authentication everyone is the default user, which lives in memory only: the one
  // thing it keeps is the view mode, for as long as the process runs.
  if (ctx.core.no_auth && *id == 0) {
    ctx.core.set_default_view_mode(req->user.ViewMode);
    return {200, {}};
  }
  if (req->which == "partial") return update_partial(ctx, req->user);
  if (req->which == "password") return update_password(ctx, req->user);
  // "all" still checks Admin inside update_all, so a non-admin gets 403 there.
  if (req->which == "all") return update_all(ctx, *id, std::move(req->user));
  return {400, Error(ErrBadUpdateField)};
}

HandlerResult usersDeleteHandler(Context& ctx, ResponseWriter& /*w*/, Request& r) {
  if (r.path == "/") return {405, {}};
  auto id = getUserID(r);
  if (!id) return {500, id.error()};
  // A missing user gives 404.
  if (Error e = ctx.core.store.Users->Delete(*id)) return {store_status(e), e};
  return {200, {}};
}

}  // namespace vd::http
