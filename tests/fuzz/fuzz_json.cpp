// JSON request bodies, in memory: the first byte picks the reader, the rest is the body.
//   0  a user change {"what":"user","which":...,"data":{user}}: decoded, then written as the API
//      and the database write it; that JSON must decode and write again to the very same bytes,
//      and the decoded rules (regular expressions included) are asked about a few paths
//   1  a settings change {"what":"settings","which":...,"data":{...}}, the generator's fields
//      decoded over one field of each type
//   2  a sign-in body {"username":...,"password":...,"recaptcha":...} through the sign-in handler
//      over a real users store
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/auth.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/settings.hpp"
#include "http/users.hpp"
#include "tests/fuzz/core_fixture.hpp"
#include "util/json_writer.hpp"

namespace {

using vd::fuzz::failure;

vd::fuzz::CoreFixture* fixture = nullptr;

vd::http::Request request_with_body(std::string_view body) {
  vd::http::Request r;
  r.method = "PUT";
  r.path = "/";
  r.set_body(std::make_unique<vd::http::StringBody>(std::string(body)));
  return r;
}

std::string written(const vd::User& user) {
  std::string out;
  vd::json::Writer w(out);
  user.write_json(w);
  return out;
}

void user_body(std::string_view body) {
  auto r = request_with_body(body);
  vd::Context ctx{*fixture->core, std::nullopt, nullptr, "users"};
  auto req = vd::http::getUser(ctx, r);
  if (!req) return;
  std::string first = written(req->user);
  auto parsed = nlohmann::json::parse(first, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded(), first);
  vd::User again;
  vd::Error e = vd::decode(parsed, again);
  FUZZ_CHECK(!e, first);
  FUZZ_CHECK(written(again) == first, first);
  for (std::string_view path : {"/", "/docs", "/docs/deeper/x", "/.git/config", "/a b/é"}) {
    (void)req->user.Allowed(path);
  }
}

void settings_body(std::string_view body) {
  auto r = request_with_body(body);
  auto req = vd::http::parsePutSettingsRequest(r);
  if (!req || req->static_gen.is_null()) return;
  std::vector<vd::StaticGenField> fields = {
      {"Root", "Website Root", std::string("public")},
      {"Args", "Arguments", std::vector<std::string>{"--minify"}},
      {"Drafts", "Drafts", false},
      {"internal", "Internal", std::string("kept")},
  };
  (void)vd::http::decode_static_gen(req->static_gen, fields);
}

void login_body(std::string_view body) {
  auto r = request_with_body(body);
  r.method = "POST";
  vd::Context ctx{*fixture->core, std::nullopt, nullptr, ""};
  vd::http::ResponseRecorder w;
  auto result = vd::http::authHandler(ctx, w, r);
  // A token comes only with the right password, and the fuzzer does not know it.
  FUZZ_CHECK(result.code != 0 || w.status() != 200, body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new vd::fuzz::CoreFixture();
  std::atexit([] { delete fixture; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: user_body(body); break;
    case 1: settings_body(body); break;
    case 2: login_body(body); break;
  }
  return 0;
}
