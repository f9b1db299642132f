// The users endpoint, "/api/users/" followed by nothing, "base" or a user ID: administrators list,
// read, create, replace and delete accounts; every user changes their own stylesheet, language,
// view mode and password. Password hashes never leave the server: every user answered here has
// its password emptied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"
#include "veldrun/user.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

HandlerResult usersHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult usersGetHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult usersPostHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult usersPutHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult usersDeleteHandler(Context& ctx, ResponseWriter& w, Request& r);

// The user ID of the request path: one leading and one trailing "/" removed, the rest a decimal
// integer with an optional sign ("/7" and "/7/" both give 7).
Result<int64_t> getUserID(const Request& r);

// A decoded modify request {"what": "user", "which": ..., "data": {user}}.
struct ModifyRequest {
  User user;  // absent keys empty; FileSystem built from its Scope
  std::string which;
};

// Reads a modify request: empty body ErrEmptyBody, "what" other than "user" ErrWrongType, no
// "data" object an error.
Result<ModifyRequest> getUser(Context& ctx, Request& r);

// Makes sure the scope directory (absolute, or relative to the working directory) exists,
// creating it and its missing parents with mode 0755 (before the creation mask) when it does not.
// Code 0 when the scope is usable; a scope that exists but is no directory is 400 "Scope is not a
// dir"; other failures 500.
HandlerResult checkFS(std::string_view scope);

}  // namespace vd::http
