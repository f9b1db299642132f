/*
 * Signs and checks HMAC JSON Web Tokens that carry a user, and serves the sign-in and renewal
 * handlers. authHandler reads JSON credentials, may check a reCAPTCHA answer through libcurl, and
 * compares the password hash. On success it answers with a fresh token from printToken.
 * renewAuthHandler issues one after validateAuth accepts the current token. validateAuth takes the
 * token from the Authorization header or the "auth" cookie, checks its signature and time claims
 * with the server key, and loads the user named by the token's ID. With no_auth set, every request
 * runs as the default user.
 */
#include "http/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "http/headers.hpp"
#include "http/router_helpers.hpp"
#include "util/encoding.hpp"
#include "util/json_writer.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/password.hpp"

namespace vd::http {

namespace {

// Every token this file issues carries this fixed header, so issued tokens are always signed with
// HS256.
constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"JWT"})";
// Sign-in bodies are a few short strings; anything far larger is not a credentials document.
constexpr size_t kMaxCredentialsBytes = 64 * 1024;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tokens naming HS384 or HS512 are verified as well. Any other alg yields null, and verify_token
// then refuses the token.
const EVP_MD* hmac_digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string hmac(const EVP_MD* md, std::span<const uint8_t> key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // On failure the result is an empty string, which both callers treat as an error.
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::optional<nlohmann::json> decode_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  // Parsing with exceptions off turns invalid JSON into a discarded value, so bad input is refused
  // without throwing.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A numeric registered claim; absent is nullopt, a claim of another type fails the token.
bool read_time_claim(const nlohmann::json& payload, const char* name, std::optional<int64_t>& out) {
  auto it = payload.find(name);
  // A null claim is treated like an absent one.
  if (it == payload.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    // A fractional time is truncated toward zero: 1700000000.9 becomes 1700000000.
    out = static_cast<int64_t>(it->get<double>());
    return true;
  }
  return false;
}

// Form encoding keeps unreserved characters, turns a space into '+' and percent-encodes everything
// else. Example: "a b&c" becomes "a+b%26c".
std::string form_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A verification answer is a small JSON object; refuse to buffer anything huge.
  if (body->size() + size * n > 1024 * 1024) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

namespace {

// The token of the "Authorization" header, when it holds one.
std::optional<std::string> header_token(const Request& r) {
  if (auto header = r.headers.get("Authorization"); !header.empty()) {
    std::string_view token = header;
    // The "Bearer " prefix is matched ignoring case, and a bare token is also accepted. A value
    // without exactly two dots is ignored, so the cookie is tried instead.
    if (token.size() >= 7 && strncasecmp(token.data(), "bearer ", 7) == 0) token.remove_prefix(7);
    if (!token.empty() && std::count(token.begin(), token.end(), '.') == 2)
      return std::string(token);
  }
  return std::nullopt;
}

// Browsers attach the "auth" cookie to requests that other sites' pages make, too. Such a request
// may read (a download link on another page delivers to the visitor, not to that page), but one
// that changes something must come from a page of this server. The web client itself sends its
// changes with the "Authorization" header, which no other page can set.
bool cookie_may_act(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  // The header value is compared ignoring case. When the header is absent, the decision falls to
  // same_origin.
  if (equal_fold(r.headers.get("Sec-Fetch-Site"), "cross-site")) return false;
  return same_origin(r);
}

}  // namespace

Result<std::string> ExtractToken(const Request& r) {
  // The header takes precedence, so a request carrying both header and cookie is judged by its
  // header token.
  if (auto token = header_token(r)) return *token;
  if (auto cookie = r.cookie("auth")) return *cookie;
  return fail(
      Error(std::make_error_code(std::errc::invalid_argument), "no token present in request"));
}

Result<std::string> sign_token(const User& user, std::span<const uint8_t> key, int64_t expires) {
  // The user is copied so the caller's user keeps its password; only the copy is cleared before it
  // goes into the payload.
  User claims = user;
  claims.Password.clear();
  std::string payload;
  json::Writer w(payload);
  claims.write_json(w);
  // The registered claims follow the user's own keys in the same object.
  payload.pop_back();
  payload += ",\"exp\":" + std::to_string(expires) + ",\"iss\":";
  json::append_string(payload, kTokenIssuer);
  payload += '}';

  std::string signing_input = base64url_encode(kTokenHeader) + "." + base64url_encode(payload);
  std::string signature = hmac(EVP_sha256(), key, signing_input);
  if (signature.empty())
    return fail(Error(std::make_error_code(std::errc::io_error), "signing failed"));
  return signing_input + "." + base64url_encode(signature);
}

std::optional<int64_t> verify_token(std::string_view token, std::span<const uint8_t> key,
                                    int64_t now) {
  // The token must split into exactly three segments; fewer than two dots or a third dot refuses
  // it.
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = decode_segment(token.substr(0, first));
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return std::nullopt;
  const EVP_MD* md = hmac_digest(alg->get_ref<const std::string&>());
  // An empty key refuses every token.
  if (!md || key.empty()) return std::nullopt;

  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return std::nullopt;
  // The MAC is computed over the first two segments exactly as received, not over a re-encoding of
  // them.
  std::string expected = hmac(md, key, token.substr(0, second));
  // The length is checked first because CRYPTO_memcmp compares only expected.size() bytes. The
  // comparison itself takes the same time wherever the bytes differ.
  if (expected.empty() || expected.size() != signature->size() ||
      CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
    return std::nullopt;
  }

  // The payload is only parsed after the signature matches.
  auto payload = decode_segment(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  std::optional<int64_t> exp, iat, nbf;
  if (!read_time_claim(*payload, "exp", exp) || !read_time_claim(*payload, "iat", iat) ||
      !read_time_claim(*payload, "nbf", nbf)) {
    return std::nullopt;
  }
  // Expiry is inclusive: a token with exp 100 passes at now 100 and fails at 101. An iat or nbf
  // still in the future refuses the token.
  if ((exp && now > *exp) || (iat && now < *iat) || (nbf && now < *nbf)) return std::nullopt;
  auto id = payload->find("ID");
  if (id == payload->end() || !id->is_number_integer()) return std::nullopt;
  return id->get<int64_t>();
}

bool validateAuth(Context& ctx, const Request& r) {
  Veldrun& core = ctx.core;
  if (core.no_auth) {
    ctx.user = core.default_user();
    return true;
  }
  auto token = ExtractToken(r);
  if (!token) return false;
  // A token taken from the cookie must also pass cookie_may_act; a header token needs no such
  // check.
  if (!header_token(r) && !cookie_may_act(r)) return false;
  auto id = verify_token(*token, core.key, now_seconds());
  if (!id) return false;
  // The user is reloaded from the store on every request, so the token's ID alone does not grant
  // access if the store no longer returns that user.
  auto user = core.store.Users->Get(*id, core.new_fs);
  if (!user) return false;
  ctx.user = std::move(*user);
  return true;
}

HandlerResult printToken(Context& ctx, ResponseWriter& w) {
  if (!ctx.user) return {500, Error(std::make_error_code(std::errc::invalid_argument), "no user")};
  auto token = sign_token(*ctx.user, ctx.core.key, now_seconds() + kTokenLifetimeSeconds);
  if (!token) return {500, token.error()};
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(200);
  // Once the 200 header is written, a failed write is reported with status 0 instead of a new
  // status.
  if (Error e = w.write(*token)) return {0, e};
  return {0, {}};
}

HandlerResult authHandler(Context& ctx, ResponseWriter& w, Request& r) {
  Veldrun& core = ctx.core;
  if (core.no_auth) return {0, {}};

  std::string body;
  std::array<char, 4096> chunk{};
  while (true) {
    // The body is read in 4 KiB chunks, and the limit is checked after each append. At most one
    // chunk beyond the limit is buffered before refusing.
    auto n = r.read_body(chunk);
    if (!n) return {403, {}};
    if (*n == 0) break;
    body.append(chunk.data(), *n);
    if (body.size() > kMaxCredentialsBytes) return {403, {}};
  }
  auto credentials = nlohmann::json::parse(body, nullptr, false);
  if (credentials.is_discarded() || !credentials.is_object()) return {403, {}};
  // A missing or null field leaves its string empty, while a field of any other type fails the
  // sign-in.
  auto text = [&](const char* key, std::string& out) {
    auto it = credentials.find(key);
    if (it == credentials.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string username, password, recaptcha;
  if (!text("username", username) || !text("password", password) || !text("recaptcha", recaptcha)) {
    return {403, {}};
  }

  // An empty secret turns the reCAPTCHA check off.
  if (!core.recaptcha_secret.empty()) {
    auto passed = reCaptcha(core.recaptcha_verify_url, core.recaptcha_secret, recaptcha);
    // A failure to reach the service gives 403 with the error; a negative answer gives a plain
    // 403.
    if (!passed) return {403, passed.error()};
    if (!*passed) return {403, {}};
  }

  auto user = core.store.Users->GetByUsername(username, core.new_fs);
  // An unknown user and a wrong password both give the same bare 403.
  if (!user) return {403, {}};
  if (!CheckPasswordHash(password, user->Password)) return {403, {}};
  ctx.user = std::move(*user);
  return printToken(ctx, w);
}

HandlerResult renewAuthHandler(Context& ctx, ResponseWriter& w, Request& r) {
  if (!validateAuth(ctx, r)) return {403, {}};
  return printToken(ctx, w);
}

Result<bool> reCaptcha(const std::string& verify_url, std::string_view secret,
                       std::string_view response) {
  // The function-local static runs curl_global_init once, even with concurrent callers. Its result
  // is kept, so a failed initialisation is never retried.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised)
    return fail(Error(std::make_error_code(std::errc::io_error), "curl initialisation failed"));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return fail(Error(std::make_error_code(std::errc::io_error), "curl initialisation failed"));
  std::string form = "response=" + form_escape(response) + "&secret=" + form_escape(secret);
  std::string body;
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  // The list is freed when this function returns, after curl_easy_perform has used it through
  // CURLOPT_HTTPHEADER.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, verify_url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl does not copy CURLOPT_POSTFIELDS, so form must stay alive until the transfer ends,
  // which it does as a local.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // A sign-in must not hang on an unreachable service.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // Without CURLOPT_NOSIGNAL, libcurl may use signals to enforce the timeout, which does not suit
  // a threaded server.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return fail(Error(std::make_error_code(std::errc::io_error),
                      std::string("Post \"") + verify_url + "\": " + curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A status other than 200 is taken as a failed check, not as an error.
  if (status != 200) return false;
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) {
    return fail(Error(std::make_error_code(std::errc::bad_message), "invalid reCAPTCHA answer"));
  }
  auto success = answer.is_object() ? answer.find("success") : answer.end();
  // Only a JSON boolean true passes. A missing field, or a string such as "true", counts as a
  // failed check.
  return answer.is_object() && success != answer.end() && success->is_boolean() &&
         success->get<bool>();
}

}  // namespace vd::http
