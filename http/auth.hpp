// Sign-in, session tokens and the token check every API request goes through.
//
// A session token is a JSON web token signed with HMAC-SHA256 under the core object's key; its
// payload is the user record (password emptied) followed by "exp" and "iss". Only the token's "ID"
// and its time claims are trusted: the user is reloaded from the store on every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

inline constexpr std::string_view kTokenIssuer = "Tessvane";
inline constexpr int64_t kTokenLifetimeSeconds = 24 * 3600;

// The token of a request: the "Authorization" header (an optional "Bearer " removed; only a text
// with exactly two dots counts), else the "auth" cookie. Fails with "no token present in request".
Result<std::string> ExtractToken(const Request& r);

// Signs a token for `user` (password left out) expiring at `expires` (seconds since 1970).
Result<std::string> sign_token(const User& user, std::span<const uint8_t> key, int64_t expires);

// The "ID" claim of a token whose signature verifies under `key` with HS256, HS384 or HS512 and
// whose "exp", "iat" and "nbf" claims (those present) hold at `now`; nullopt otherwise.
std::optional<int64_t> verify_token(std::string_view token, std::span<const uint8_t> key,
                                    int64_t now);

// Loads the request's user into the context: the default user without authentication, else the
// stored user named by a valid token. False when the request is refused.
bool validateAuth(Context& ctx, const Request& r);

HandlerResult authHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult renewAuthHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult printToken(Context& ctx, ResponseWriter& w);

// Asks the reCAPTCHA service at `verify_url` whether `response` passed the challenge.
Result<bool> reCaptcha(const std::string& verify_url, std::string_view secret,
                       std::string_view response);

}  // namespace vd::http
