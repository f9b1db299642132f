/*
 * Tests for the settings endpoint and for decoding generator settings, run against an in-memory
 * config store and a fake generator. decode_static_gen takes a JSON object and writes values onto
 * the generator's field list. It matches exact names first, then names ignoring case, and leaves
 * the internal field alone. The handler tests build a "what/which/data" envelope, call
 * settingsHandler through call or put, and check three things: the status code, what reached the
 * store, and what became live in core_.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/settings.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {
namespace {

// Settings kept in memory; Save fails while `fail_saves` is set.
class MemoryConfig : public ConfigStore {
 public:
  // std::less<> lets Get look up a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> values;
  bool fail_saves = false;

  Result<std::string> Get(std::string_view name) override {
    auto it = values.find(name);
    // An unknown name reports ErrResourceMissing.
    if (it == values.end()) return fail(Error(ErrResourceMissing));
    return it->second;
  }
  Error Save(std::string_view name, std::string_view json) override {
    // While saves fail, nothing is stored, so tests can check that the old value survives.
    if (fail_saves) return Error(std::make_error_code(std::errc::io_error), "disk full");
    values[std::string(name)] = std::string(json);
    return {};
  }
};

// A generator with a Hugo-like settings record and one internal field.
class FakeGen : public StaticGen {
 public:
  HandlerResult Hook(Context&, ResponseWriter&, Request&) override { return {}; }
  std::string Name() const override { return "fake"; }
  HandlerResult Preview(Context&, ResponseWriter&, Request&) override { return {}; }
  HandlerResult Publish(Context&, ResponseWriter&, Request&) override { return {}; }
  std::string SettingsPath() const override { return "/config.toml"; }
  Error Setup() override { return {}; }

  // This is the record that gets stored: the five public fields, in order, without previewDir.
  void write_settings_json(json::Writer& w) const override {
    std::lock_guard lock(mutex_);
    w.begin_object();
    w.field("Root", root);
    w.field("Public", public_dir);
    w.field("Exe", exe);
    w.field("Args", args);
    w.field("CleanPublic", clean_public);
    w.end_object();
  }
  Error decode_settings(const nlohmann::json&) override { return {}; }

  // Six fields. previewDir has an empty display name, and the tests expect it never to be listed,
  // decoded or handed back through set_fields.
  std::vector<StaticGenField> fields() const override {
    std::lock_guard lock(mutex_);
    return {{"Root", "Website Root", root},
            {"Public", "Public Directory", public_dir},
            {"Exe", "Fake Executable", exe},
            {"Args", "Fake Arguments", args},
            {"CleanPublic", "Clean Public", clean_public},
            {"previewDir", "", preview_dir}};
  }
  Error set_fields(const std::vector<StaticGenField>& fields) override {
    std::lock_guard lock(mutex_);
    set_names.clear();
    for (const auto& f : fields) {
      set_names.push_back(f.name);
      // std::get needs the variant to hold the type each name expects; another type throws.
      if (f.name == "Root") root = std::get<std::string>(f.value);
      if (f.name == "Public") public_dir = std::get<std::string>(f.value);
      if (f.name == "Exe") exe = std::get<std::string>(f.value);
      if (f.name == "Args") args = std::get<std::vector<std::string>>(f.value);
      if (f.name == "CleanPublic") clean_public = std::get<bool>(f.value);
      if (f.name == "previewDir") preview_dir = std::get<std::string>(f.value);
    }
    return {};
  }

  std::string root = "/site";
  std::string public_dir = "/site/public";
  std::string exe = "/usr/bin/fake";
  std::vector<std::string> args;
  bool clean_public = true;
  std::string preview_dir = "/tmp/preview";
  std::vector<std::string> set_names;  // the fields handed to the last set_fields

 private:
  mutable std::mutex mutex_;
};

// Looks a field up by exact name. A missing name records a non-fatal test failure and returns a
// default value.
StaticGenValue value_of(const std::vector<StaticGenField>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

TEST(DecodeStaticGen, MatchesNamesExactlyThenIgnoringCase) {
  FakeGen gen;
  struct Case {
    const char* data;
    const char* field;
    StaticGenValue want;
  };
  // Example: with "ROOT", "Root" and "root" all present, "/exact" is taken; a key that matches
  // only ignoring case is used when no exact key exists.
  const Case cases[] = {
      {R"({"Root": "/a"})", "Root", std::string("/a")},
      {R"({"root": "/b"})", "Root", std::string("/b")},
      {R"({"cLEANpUBLIC": false})", "CleanPublic", false},
      // The exact name wins over a key that only matches ignoring case.
      {R"({"ROOT": "/folded", "Root": "/exact", "root": "/lower"})", "Root", std::string("/exact")},
      {R"({"args": ["server", "-D"]})", "Args", std::vector<std::string>{"server", "-D"}},
      // Null and missing keys leave the value alone; unknown keys are ignored.
      {R"({"Root": null, "Nope": 5})", "Root", std::string("/site")},
      {R"({})", "Exe", std::string("/usr/bin/fake")},
  };
  for (const auto& c : cases) {
    auto fields = gen.fields();
    Error e = decode_static_gen(nlohmann::json::parse(c.data), fields);
    EXPECT_FALSE(e) << c.data << ": " << e.text();
    EXPECT_EQ(value_of(fields, c.field), c.want) << c.data;
  }
}

TEST(DecodeStaticGen, InternalFieldsAreNeverChanged) {
  FakeGen gen;
  auto fields = gen.fields();
  EXPECT_FALSE(decode_static_gen(
      nlohmann::json::parse(R"({"previewDir": "/etc", "PreviewDir": "/etc"})"), fields));
  // Neither the exact key nor the case-folded key changes previewDir.
  EXPECT_EQ(value_of(fields, "previewDir"), StaticGenValue(std::string("/tmp/preview")));
}

TEST(DecodeStaticGen, WrongTypesFailButTheOtherValuesAreTaken) {
  FakeGen gen;
  // Each of these holds a value of the wrong JSON type, such as a string for Args, a number in an
  // array, or 0 for a bool. All of them report ErrWrongType, and the field list keeps all six
  // entries.
  const char* bad[] = {
      R"({"Args": "--minify"})",    R"({"Args": ["ok", 3]})", R"({"Root": ["/a"]})",
      R"({"CleanPublic": "true"})", R"({"Exe": 1})",          R"({"CleanPublic": 0})",
  };
  for (const char* data : bad) {
    auto fields = gen.fields();
    Error e = decode_static_gen(nlohmann::json::parse(data), fields);
    EXPECT_TRUE(e.is(ErrWrongType)) << data;
    EXPECT_EQ(fields.size(), 6u);
  }

  auto fields = gen.fields();
  Error e = decode_static_gen(
      nlohmann::json::parse(R"({"Args": "x", "public": "/out", "Exe": true})"), fields);
  ASSERT_TRUE(e.is(ErrWrongType));
  // One error names every field that failed. "public" still decodes to Public, and Args keeps its
  // empty default.
  EXPECT_NE(e.text().find("Args"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("Exe"), std::string::npos) << e.text();
  EXPECT_EQ(value_of(fields, "Public"), StaticGenValue(std::string("/out")));
  EXPECT_EQ(value_of(fields, "Args"), StaticGenValue(std::vector<std::string>{}));

  fields = gen.fields();
  // A top-level array is not an object, so it is refused with the same error.
  EXPECT_TRUE(decode_static_gen(nlohmann::json::parse(R"(["Root"])"), fields).is(ErrWrongType));
}

class SettingsHandlerTest : public ::testing::Test {
 protected:
  SettingsHandlerTest() {
    // The handler saves through core_.store.Config, so the memory store sees everything that is
    // stored.
    core_.store.Config = config_;
    admin_.ID = 1;
    admin_.Admin = true;
  }

  HandlerResult call(const std::string& method, const std::string& path, std::string body = "",
                     bool admin = true) {
    Request r;
    r.method = method;
    r.path = path;
    r.set_body(std::make_unique<StringBody>(std::move(body)));
    User user = admin_;
    user.Admin = admin;
    Context ctx{core_, user, nullptr, "settings"};
    // Each call resets the recorder, so its headers and body belong to this request only. `admin`
    // overrides the admin_ flag for that call alone.
    recorder_ = ResponseRecorder();
    return settingsHandler(ctx, recorder_, r);
  }
  // `data` is raw JSON spliced into the envelope as it stands.
  HandlerResult put(const std::string& which, const std::string& data) {
    return call("PUT", "/",
                R"({"what":"settings","which":")" + which + R"(","data":)" + data + "}");
  }

  Veldrun core_;
  std::shared_ptr<MemoryConfig> config_ = std::make_shared<MemoryConfig>();
  User admin_;
  ResponseRecorder recorder_;
};

TEST_F(SettingsHandlerTest, DocumentListsPublicGeneratorFieldsInOrder) {
  auto gen = std::make_shared<FakeGen>();
  gen->args = {"--minify"};
  core_.static_gen = gen;
  core_.set_css("a<b");
  core_.set_commands({{"before_save", {"echo 1"}}, {"after_copy", {}}});
  HandlerResult res = call("GET", "/");
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(recorder_.sent_headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(recorder_.body(),
            R"({"css":"a\u003cb","commands":{"after_copy":[],"before_save":["echo 1"]},)"
            R"("staticGen":[{"variable":"Root","name":"Website Root","value":"/site"},)"
            R"({"variable":"Public","name":"Public Directory","value":"/site/public"},)"
            R"({"variable":"Exe","name":"Fake Executable","value":"/usr/bin/fake"},)"
            R"({"variable":"Args","name":"Fake Arguments","value":["--minify"]},)"
            R"({"variable":"CleanPublic","name":"Clean Public","value":true}]})");
}

// The whole record is stored under "staticgen_" plus the generator's Name. set_names shows that
// previewDir was not handed back.
TEST_F(SettingsHandlerTest, StaticGenChangeIsAppliedThenStoredWhole) {
  auto gen = std::make_shared<FakeGen>();
  core_.static_gen = gen;
  HandlerResult res = put("staticGen", R"({"staticGen":{"root":"/srv/www","Args":["-D"]}})");
  EXPECT_EQ(res.code, 200) << res.err.text();
  EXPECT_EQ(gen->root, "/srv/www");
  EXPECT_EQ(gen->args, std::vector<std::string>{"-D"});
  // Internal fields are not handed back, so nothing the generator did to them is undone.
  EXPECT_EQ(gen->set_names,
            (std::vector<std::string>{"Root", "Public", "Exe", "Args", "CleanPublic"}));
  EXPECT_EQ(config_->values["staticgen_fake"],
            R"({"Root":"/srv/www","Public":"/site/public","Exe":"/usr/bin/fake",)"
            R"("Args":["-D"],"CleanPublic":true})");
}

// Public decoded before Args failed, so the generator already holds "/out" while the store holds
// nothing. The next successful change stores that value too.
TEST_F(SettingsHandlerTest, StaticGenWrongTypeIs500AndNothingIsStored) {
  auto gen = std::make_shared<FakeGen>();
  core_.static_gen = gen;
  HandlerResult res = put("staticGen", R"({"staticGen":{"Args":"--minify","Public":"/out"}})");
  EXPECT_EQ(res.code, 500);
  EXPECT_TRUE(res.err.is(ErrWrongType));
  // The value that decoded stays in memory until the next successful change stores it.
  EXPECT_EQ(gen->public_dir, "/out");
  EXPECT_TRUE(gen->args.empty());
  EXPECT_FALSE(config_->values.contains("staticgen_fake"));

  EXPECT_EQ(put("staticGen", R"({"staticGen":{"CleanPublic":false}})").code, 200);
  EXPECT_EQ(
      config_->values["staticgen_fake"],
      R"({"Root":"/site","Public":"/out","Exe":"/usr/bin/fake","Args":[],"CleanPublic":false})");
}

TEST_F(SettingsHandlerTest, StaticGenWithoutGeneratorOrFailingStoreIs500) {
  // No generator is set yet, so the change is refused.
  HandlerResult res = put("staticGen", R"({"staticGen":{"Root":"/a"}})");
  EXPECT_EQ(res.code, 500);
  EXPECT_TRUE(res.err);

  auto gen = std::make_shared<FakeGen>();
  core_.static_gen = gen;
  config_->fail_saves = true;
  EXPECT_EQ(put("staticGen", R"({"staticGen":{"Root":"/a"}})").code, 500);
}

// While saves fail, both changes get 500 and the live css and commands keep their old values.
// After that, css is stored as a JSON string and commands as an object.
TEST_F(SettingsHandlerTest, CommandsAndCSSAreStoredBeforeTheyApply) {
  core_.set_css("old");
  core_.set_commands({{"after_save", {"x"}}});
  config_->fail_saves = true;
  EXPECT_EQ(put("css", R"({"css":"new"})").code, 500);
  EXPECT_EQ(put("commands", R"({"commands":{"before_save":["y"]}})").code, 500);
  EXPECT_EQ(*core_.css(), "old");
  EXPECT_EQ(*core_.commands(), (CommandMap{{"after_save", {"x"}}}));

  config_->fail_saves = false;
  EXPECT_EQ(put("css", R"({"css":"body{}"})").code, 200);
  EXPECT_EQ(config_->values["css"], R"("body{}")");
  EXPECT_EQ(*core_.css(), "body{}");
  EXPECT_EQ(put("commands", R"({"commands":{"before_save":["y"]}})").code, 200);
  EXPECT_EQ(config_->values["commands"], R"({"before_save":["y"]})");
  EXPECT_EQ(*core_.commands(), (CommandMap{{"before_save", {"y"}}}));
  // A missing map is stored as an empty one, which the next start can read back.
  EXPECT_EQ(put("commands", R"({})").code, 200);
  EXPECT_EQ(config_->values["commands"], "{}");
  EXPECT_TRUE(core_.commands()->empty());
}

TEST_F(SettingsHandlerTest, StatusTable) {
  struct Case {
    std::string method, path, body;
    bool admin;
    int want;
  };
  const std::string css = R"({"what":"settings","which":"css","data":{"css":"x"}})";
  // 404 for a path other than root, 403 for non-admins, 405 for POST and DELETE and for an unknown
  // `which`, and 400 for bad or mistyped bodies. A GET with an empty path is served like "/" and
  // returns 0.
  const Case cases[] = {
      {"GET", "/x", "", true, 404},
      {"GET", "/", "", false, 403},
      {"PUT", "/", css, false, 403},
      {"POST", "/", css, true, 405},
      {"DELETE", "/", "", true, 405},
      {"PUT", "/", "", true, 400},
      {"PUT", "/", "{nope", true, 400},
      {"PUT", "/", R"({"what":"user","which":"css","data":{"css":"x"}})", true, 400},
      {"PUT", "/", R"({"which":"css","data":{"css":"x"}})", true, 400},
      {"PUT", "/", R"({"what":"settings","which":"css","data":{"css":5}})", true, 400},
      {"PUT", "/", R"({"what":"settings","which":"commands","data":{"commands":[]}})", true, 400},
      {"PUT", "/", R"({"what":"settings","which":"commands","data":{"commands":{"a":[1]}}})", true,
       400},
      {"PUT", "/", R"({"what":"settings","which":"name","data":{}})", true, 405},
      {"GET", "", "", true, 0},
      {"PUT", "/", css, true, 200},
  };
  for (const auto& c : cases) {
    HandlerResult res = call(c.method, c.path, c.body, c.admin);
    EXPECT_EQ(res.code, c.want) << c.method << " " << c.path << " " << c.body;
  }
  // Only the last case gets through, so css ends as "x".
  EXPECT_EQ(*core_.css(), "x");
  EXPECT_TRUE(call("PUT", "/", "", true).err.is(ErrEmptyBody));
}

TEST_F(SettingsHandlerTest, BodyIsCapped) {
  // Just over 5 MiB of body is refused with 400 and css keeps its empty value.
  std::string huge = R"({"what":"settings","which":"css","data":{"css":")" +
                     std::string(5 * 1024 * 1024, 'a') + "\"}}";
  EXPECT_EQ(call("PUT", "/", huge).code, 400);
  EXPECT_EQ(*core_.css(), "");
}

}  // namespace
}  // namespace vd::http
