/*
 * Tests the Hugo and Jekyll generator wrappers by placing a shell script named hugo and jekyll
 * first on PATH. The script logs each run's working directory and arguments to calls.log, fails
 * with the text of a fail file when one exists, and writes an index page into any --destination.
 * Each test builds a generator over a per-test site directory and calls Setup so it resolves the
 * script. It then drives Hook, Publish or Preview through the fixture's call helper and compares
 * the logged runs and HTTP results. calls() reads and clears the log, so each check sees only the
 * runs made since the previous one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "staticgen/generator.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/veldrun.hpp"

namespace {

namespace fs = std::filesystem;
using vd::staticgen::Hugo;
using vd::staticgen::Jekyll;

// A stand-in generator: records "working directory|arguments" per run, fails with the text of a
// file named "fail" beside it when that file exists, and writes an index page into --destination.
constexpr const char* kFakeGenerator = R"SH(#!/bin/sh
here="$(dirname "$0")"
printf '%s|%s\n' "$(pwd)" "$*" >> "$here/calls.log"
if [ -f "$here/fail" ]; then cat "$here/fail"; exit 1; fi
dest=""; prev=""
for a in "$@"; do [ "$prev" = "--destination" ] && dest="$a"; prev="$a"; done
[ -n "$dest" ] && echo "<h1>preview</h1>" > "$dest/index.html"
exit 0
)SH";

// Gives each test its own directory under the system temp path, with bin, site and tmp folders
// inside. It swaps PATH and TMPDIR so that program lookups and temporary directories land there,
// and TearDown puts both back.
class StaticGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories of concurrent runs and of different tests
    // apart.
    dir_ = fs::temp_directory_path() /
           ("veldrun-staticgen-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same process id and test name.
    fs::remove_all(dir_);
    bin_ = dir_ / "bin";
    site_ = dir_ / "site";
    tmp_ = dir_ / "tmp";
    for (const auto& d : {bin_, site_, tmp_}) fs::create_directories(d);
    for (const char* name : {"hugo", "jekyll"}) {
      std::ofstream(bin_ / name) << kFakeGenerator;
      // owner_all gives the owner read, write and execute; the script must be executable for the
      // generators to run it.
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    // An unset PATH is saved as empty, so TearDown sets PATH to an empty string rather than
    // unsetting it.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_tmp = std::getenv("TMPDIR");
    // Kept as optional so TearDown can tell an unset TMPDIR from an empty one and unset it again.
    old_tmpdir_ = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    // Prepending bin_ makes the scripts win over any other hugo or jekyll found later on PATH.
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    // Preview's build directory is created under tmp_; PreviewBuildsIntoOneDirectoryEveryTime
    // counts the entries there.
    setenv("TMPDIR", tmp_.c_str(), 1);
    // Preview builds pass base_url followed by /preview/, which gives /base/preview/ in the
    // expected arguments.
    core_.base_url = "/base";
    // Scope is the site root, and AllowNew permits the archetype hook until ArchetypeHook turns it
    // off.
    user_.Scope = site_.string();
    user_.AllowNew = true;
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  // Returns the logged runs in order and deletes the log. A missing log yields an empty list.
  std::vector<std::string> calls() {
    std::ifstream in(bin_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(bin_ / "calls.log");
    return out;
  }
  // While the fail file exists, every script run prints its text and exits with 1. The tests
  // expect that text back as the error.
  void fail_with(const std::string& text) { std::ofstream(bin_ / "fail") << text; }
  void succeed() { fs::remove(bin_ / "fail"); }

  // Sets the Archetype header only when one is given, and routes by op to Publish or Preview; any
  // other op goes to Hook. The context is rebuilt from core_ and user_ on each call, so changes to
  // user_ between calls take effect.
  vd::http::HandlerResult call(vd::StaticGen& gen, std::string method, std::string path,
                               std::string archetype, vd::http::ResponseRecorder& w,
                               const std::string& op = "hook") {
    vd::Context ctx{core_, user_, nullptr, "resource"};
    vd::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!archetype.empty()) r.headers.set("Archetype", archetype);
    if (op == "publish") return gen.Publish(ctx, w, r);
    if (op == "preview") return gen.Preview(ctx, w, r);
    return gen.Hook(ctx, w, r);
  }

  fs::path dir_, bin_, site_, tmp_;
  std::string old_path_;
  std::optional<std::string> old_tmpdir_;
  vd::Veldrun core_;
  vd::User user_;
};

// The same Hugo object answers differently as files appear, so the lookup checks the disk on each
// call. With no config file it reports /settings. toml wins over json and yaml, and json wins over
// yaml.
TEST_F(StaticGenTest, HugoSettingsPathPrefersTomlThenJsonThenYaml) {
  Hugo hugo(site_.string());
  EXPECT_EQ(hugo.SettingsPath(), "/settings");
  std::ofstream(site_ / "config.yaml") << "";
  EXPECT_EQ(hugo.SettingsPath(), "/config.yaml");
  std::ofstream(site_ / "config.toml") << "";
  EXPECT_EQ(hugo.SettingsPath(), "/config.toml");
  std::ofstream(site_ / "config.json") << "";
  EXPECT_EQ(hugo.SettingsPath(), "/config.toml");
  fs::remove(site_ / "config.toml");
  EXPECT_EQ(hugo.SettingsPath(), "/config.json");
  EXPECT_EQ(Jekyll(site_.string()).SettingsPath(), "/_config.yml");
}

// Setup resolves the executable through PATH to the script in bin_. It derives Public from the
// root: public for Hugo and _site for Jekyll. Hugo's Args stay empty.
TEST_F(StaticGenTest, SetupFindsTheProgramAndFixesJekyllArguments) {
  Hugo hugo(site_.string());
  ASSERT_FALSE(hugo.Setup());
  EXPECT_EQ(hugo.settings().Exe, (bin_ / "hugo").string());
  EXPECT_EQ(hugo.settings().Public, (site_ / "public").string());
  EXPECT_TRUE(hugo.settings().Args.empty());

  // Jekyll arguments gain a leading build unless the first one already is build. An empty list
  // gives {build}, {--verbose} gives {build, --verbose}, and {build, --trace} is kept as is.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"build"}},
      {{"--verbose"}, {"build", "--verbose"}},
      {{"build", "--trace"}, {"build", "--trace"}},
  };
  for (const auto& [given, expected] : cases) {
    Jekyll jekyll(site_.string());
    ASSERT_FALSE(jekyll.set_fields({{"Args", "", given}}));
    ASSERT_FALSE(jekyll.Setup());
    EXPECT_EQ(jekyll.settings().Args, expected);
  }
  EXPECT_EQ(Jekyll(site_.string()).settings().Public, (site_ / "_site").string());

  // With no hugo on PATH, Setup returns an error carrying exactly this lookup message.
  setenv("PATH", "/nonexistent", 1);
  vd::Error missing = Hugo(site_.string()).Setup();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "exec: \"hugo\": executable file not found in $PATH");
}

// The hook answers 400 with ErrUnsupportedFile and runs nothing for paths that do not end in
// lowercase .md; .MD counts as another extension.
TEST_F(StaticGenTest, ArchetypeHook) {
  Hugo hugo(site_.string());
  ASSERT_FALSE(hugo.Setup());

  vd::http::ResponseRecorder w1;
  auto not_markdown = call(hugo, "POST", "/posts/a", "default", w1);
  EXPECT_EQ(not_markdown.code, 400);
  EXPECT_TRUE(not_markdown.err.is(vd::ErrUnsupportedFile));
  vd::http::ResponseRecorder w_upper;
  EXPECT_EQ(call(hugo, "POST", "/posts/a.MD", "default", w_upper).code, 400);
  EXPECT_TRUE(calls().empty());

  vd::http::ResponseRecorder w2;
  // The path is cleaned before use, so /posts/./x/../a.md becomes posts/a.md. It is run as new
  // posts/a.md --kind default in the site root, and Location points under /files/content.
  auto made = call(hugo, "POST", "/posts/./x/../a.md", "default", w2);
  EXPECT_EQ(made.code, 201);
  EXPECT_FALSE(made.err);
  EXPECT_EQ(w2.header().get("Location"), "/files/content/posts/a.md");
  EXPECT_EQ(calls(), std::vector<std::string>{site_.string() + "|new posts/a.md --kind default"});

  // A POST without an Archetype header, or a GET, passes through with code 0 and no run.
  for (auto [method, archetype] : {std::pair{"POST", ""}, std::pair{"GET", "default"}}) {
    vd::http::ResponseRecorder w;
    auto passed = call(hugo, method, "/posts/b.md", archetype, w);
    EXPECT_EQ(passed.code, 0);
    EXPECT_FALSE(passed.err);
  }
  EXPECT_TRUE(calls().empty());

  // A failed run gives 500, with the program's output as the error text.
  fail_with("Error: archetype missing");
  vd::http::ResponseRecorder w3;
  auto failed = call(hugo, "POST", "/posts/c.md", "nope", w3);
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.err.text(), "Error: archetype missing");
  succeed();

  // Without AllowNew the same kind of request is refused with 403.
  user_.AllowNew = false;
  vd::http::ResponseRecorder w4;
  EXPECT_EQ(call(hugo, "POST", "/posts/d.md", "default", w4).code, 403);

  // A Jekyll generator returns 0 for this request, so no archetype handling takes place for it.
  Jekyll jekyll(site_.string());
  vd::http::ResponseRecorder w5;
  EXPECT_EQ(call(jekyll, "POST", "/posts/e.md", "default", w5).code, 0);
}

// Publishing a .md file runs undraft on its full path and then a build with no arguments. public
// is removed, since CleanPublic defaults to true.
TEST_F(StaticGenTest, HugoPublishUndraftsAndBuildsUnlessWatching) {
  Hugo hugo(site_.string());
  ASSERT_FALSE(hugo.Setup());
  calls();
  fs::create_directories(site_ / "public");

  vd::http::ResponseRecorder w;
  auto r = call(hugo, "PUT", "/content/post.md", "", w, "publish");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         site_.string() + "|undraft " + (site_ / "content/post.md").string(),
                         site_.string() + "|"}));
  EXPECT_FALSE(fs::exists(site_ / "public"));

  // Output saying the file is not a draft counts as success. Any other failure gives 500 with the
  // output.
  fail_with("Error: not a Draft: nothing to do");
  auto already = call(hugo, "PUT", "/content/post.md", "", w, "publish");
  EXPECT_EQ(already.code, 0);
  fail_with("Error: file not found");
  auto broken = call(hugo, "PUT", "/content/post.md", "", w, "publish");
  EXPECT_EQ(broken.code, 500);
  EXPECT_EQ(broken.err.text(), "Error: file not found");
  succeed();
  calls();

  // Publish skips its build when Args turn watching on: a bare --watch or --watch true does,
  // --watch false does not. /page.html gets no undraft run, so the build is the only run that can
  // be logged. public is removed in every case.
  const std::vector<std::pair<std::vector<std::string>, bool>> watch_cases = {
      {{}, true},
      {{"--watch"}, false},
      {{"--watch", "false"}, true},
      {{"--watch", "true"}, false},
      {{"-D", "--watch", "--minify"}, false},
  };
  for (const auto& [args, builds] : watch_cases) {
    ASSERT_FALSE(hugo.set_fields({{"Args", "", args}}));
    fs::create_directories(site_ / "public");
    EXPECT_EQ(call(hugo, "PUT", "/page.html", "", w, "publish").code, 0);
    // The streamed last argument names the failing case.
    EXPECT_EQ(calls().size(), builds ? 1u : 0u) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(fs::exists(site_ / "public"));
  }
}

// Publishing a file under _drafts moves it to _posts under the same name and then runs build.
// Other paths only build. A draft that does not exist gives 500 with a not-exist error.
TEST_F(StaticGenTest, JekyllPublishMovesTheFirstDraftsFolder) {
  Jekyll jekyll(site_.string());
  ASSERT_FALSE(jekyll.Setup());
  ASSERT_FALSE(jekyll.set_fields({{"CleanPublic", "", false}}));
  fs::create_directories(site_ / "_drafts");
  fs::create_directories(site_ / "_posts");
  std::ofstream(site_ / "_drafts/x.md") << "draft";

  vd::http::ResponseRecorder w;
  EXPECT_EQ(call(jekyll, "PUT", "/_drafts/x.md", "", w, "publish").code, 0);
  EXPECT_TRUE(fs::exists(site_ / "_posts/x.md"));
  EXPECT_FALSE(fs::exists(site_ / "_drafts/x.md"));
  EXPECT_EQ(calls(), std::vector<std::string>{site_.string() + "|build"});

  EXPECT_EQ(call(jekyll, "PUT", "/about.md", "", w, "publish").code, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{site_.string() + "|build"});

  auto missing = call(jekyll, "PUT", "/_drafts/none.md", "", w, "publish");
  EXPECT_EQ(missing.code, 500);
  EXPECT_TRUE(missing.err.is_not_exist());
}

// Preview runs the user's Args followed by --baseURL, --buildDrafts and --destination with a
// directory under TMPDIR. It then serves the requested path from that directory.
TEST_F(StaticGenTest, PreviewBuildsIntoOneDirectoryEveryTime) {
  Hugo hugo(site_.string());
  ASSERT_FALSE(hugo.Setup());
  ASSERT_FALSE(hugo.set_fields({{"Args", "", std::vector<std::string>{"-v"}}}));
  calls();

  vd::http::ResponseRecorder w1;
  EXPECT_EQ(call(hugo, "GET", "/", "", w1, "preview").code, 0);
  EXPECT_EQ(w1.status(), 200);
  EXPECT_EQ(w1.body(), "<h1>preview</h1>\n");
  // Exactly one entry must exist in tmp_ after the first preview; its path must match the
  // --destination argument.
  std::vector<fs::path> made{fs::directory_iterator(tmp_), fs::directory_iterator()};
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{site_.string() + "|-v --baseURL /base/preview/ " +
                                              "--buildDrafts --destination " + made[0].string()});

  vd::http::ResponseRecorder w2;
  // A missing file is still answered with code 0 but status 404. It costs one more run, and tmp_
  // still holds one entry, so each preview rebuilds into the same directory.
  EXPECT_EQ(call(hugo, "GET", "/missing.css", "", w2, "preview").code, 0);
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);

  fail_with("build broke");
  vd::http::ResponseRecorder w3;
  auto failed = call(hugo, "GET", "/", "", w3, "preview");
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.err.text(), "build broke");

  succeed();
  Jekyll jekyll(site_.string());
  ASSERT_FALSE(jekyll.Setup());
  calls();
  vd::http::ResponseRecorder w4;
  // Jekyll's preview uses build, --baseurl and --drafts. An empty request path is accepted.
  EXPECT_EQ(call(jekyll, "GET", "", "", w4, "preview").code, 0);
  auto jekyll_calls = calls();
  ASSERT_EQ(jekyll_calls.size(), 1u);
  EXPECT_TRUE(jekyll_calls[0].starts_with(site_.string() +
                                          "|build --baseurl /base/preview/ --drafts --destination "));
}

// Settings are written in the order Root, Public, Exe, Args, CleanPublic, with Public derived from
// Root and CleanPublic true by default. decode_settings ignores unknown keys and leaves Root
// alone. A string where Args expects a list is an error.
TEST_F(StaticGenTest, SettingsRecordRoundTrip) {
  Hugo hugo("/srv/site");
  std::string out;
  vd::json::Writer w(out);
  hugo.write_settings_json(w);
  EXPECT_EQ(out,
            R"({"Root":"/srv/site","Public":"/srv/site/public","Exe":"","Args":[],"CleanPublic":true})");
  ASSERT_FALSE(hugo.decode_settings(nlohmann::json::parse(
      R"({"Exe":"/opt/hugo","Args":["--minify"],"Other":1,"CleanPublic":false})")));
  auto s = hugo.settings();
  EXPECT_EQ(s.Exe, "/opt/hugo");
  EXPECT_EQ(s.Args, std::vector<std::string>{"--minify"});
  EXPECT_FALSE(s.CleanPublic);
  EXPECT_EQ(s.Root, "/srv/site");
  EXPECT_TRUE(hugo.decode_settings(nlohmann::json::parse(R"({"Args":"--minify"})")));
  auto fields = hugo.fields();
  // Five fields are listed. Index 2 is Hugo's executable and index 3 is Jekyll's arguments.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2].label, "Hugo Executable");
  EXPECT_EQ(Jekyll("/x").fields()[3].label, "Arguments");
}

}  // namespace

namespace vd::staticgen {
namespace {

// runCommand returns an error when the program exits nonzero, as the failing script runs above
// show. So an error from test -e, and none from test ! -e, both mean fd 200 is absent in the child
// while this process holds it. The /proc path needs Linux.
TEST(RunCommand, TheProgramGetsNoDescriptorBeyondItsStandardStreams) {
  // A descriptor the server holds without close-on-exec must not reach the generator.
  constexpr int kHeld = 200;
  ASSERT_EQ(::dup2(STDERR_FILENO, kHeld), kHeld);
  const std::string probe = "/proc/self/fd/" + std::to_string(kHeld);
  Error seen = runCommand("sh", {"-c", "test -e " + probe}, "");
  Error unseen = runCommand("sh", {"-c", "test ! -e " + probe}, "");
  ::close(kHeld);
  EXPECT_TRUE(seen) << "the program found descriptor " << kHeld;
  EXPECT_FALSE(unseen) << unseen.text();
}

}  // namespace
}  // namespace vd::staticgen
