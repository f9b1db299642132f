/*
 * Tests the core object's start-up and settings handling: Setup over a new or reused record
 * database, the stored command events, URL normalisation, attaching a static generator, and the
 * share-link cleaner. Each call to the fixture's start() drops the previous core and reopens the
 * same per-test database file, so calling it twice acts as a restart over kept data. FakeGen
 * stands in for a generator and lets a test count Setup calls, force a Setup error and check that
 * its settings are written and read back. Tests call start() and then Setup() before they touch
 * the stores or key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fileutils/dir.hpp"
#include "http/status.hpp"
#include "storage/records/store.hpp"
#include "stores/config_store.hpp"
#include "stores/share_store.hpp"
#include "stores/users_store.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/password.hpp"
#include "veldrun/veldrun.hpp"

namespace {

namespace fs = std::filesystem;

// A generator that records what the core asks of it.
class FakeGen : public vd::StaticGen {
 public:
  // exe and args are the generator settings that write_settings_json serialises and
  // decode_settings overwrites; these defaults are what the first Attach is expected to store.
  std::string exe = "/usr/bin/fake";
  std::vector<std::string> args = {"build"};
  // Counts Setup calls so a test can check that Attach runs Setup exactly once.
  int setups = 0;
  // Returned as is from Setup; the tests read a default Error as falsy, meaning success.
  vd::Error setup_error;

  vd::http::HandlerResult Hook(vd::Context&, vd::http::ResponseWriter&, vd::http::Request&) override {
    return {};
  }
  std::string Name() const override { return "fake"; }
  vd::http::HandlerResult Preview(vd::Context&, vd::http::ResponseWriter&, vd::http::Request&) override {
    return {};
  }
  vd::http::HandlerResult Publish(vd::Context&, vd::http::ResponseWriter&, vd::http::Request&) override {
    return {};
  }
  std::string SettingsPath() const override { return ""; }
  vd::Error Setup() override {
    ++setups;
    return setup_error;
  }
  void write_settings_json(vd::json::Writer& w) const override {
    w.begin_object();
    w.field("Exe", exe);
    w.field("Args", args);
    w.end_object();
  }
  // Only keys that are present are overwritten, so a partial object keeps the current values for
  // the rest.
  vd::Error decode_settings(const nlohmann::json& v) override {
    if (v.contains("Exe")) exe = v["Exe"].get<std::string>();
    if (v.contains("Args")) args = v["Args"].get<std::vector<std::string>>();
    return {};
  }
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique, so parallel runs and separate tests
    // never share a database file.
    dir_ = fs::temp_directory_path() /
           ("veldrun-core-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run left behind under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The core goes first because its stores hold copies of the database pointer; resetting db_
    // afterwards then releases the last owner before the directory is deleted.
    core_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // A fresh core object over the test's database, as start-up builds it.
  vd::Veldrun& start(std::string admin_password = "wexom") {
    core_.reset();
    db_.reset();
    // Reopening the same file on every call is what lets a second start() see the first one's
    // data.
    auto s = vd::records::Store::open((dir_ / "veldrun.db").string());
    EXPECT_TRUE(s) << s.error().text();
    // Shared ownership because the three record stores below all use this one database.
    db_ = std::shared_ptr<vd::records::Store>(std::move(*s));
    core_ = std::make_unique<vd::Veldrun>();
    core_->store.Users = std::make_shared<vd::stores::RecordUsersStore>(db_);
    core_->store.Config = std::make_shared<vd::stores::RecordConfigStore>(db_);
    core_->store.Share = std::make_shared<vd::stores::RecordShareStore>(db_);
    core_->new_fs = [](const std::string& scope) { return std::make_shared<vd::Dir>(scope); };
    core_->admin_password = std::move(admin_password);
    // A template user whose scope, locale and view mode the created administrator is expected to
    // inherit; its username and password are expected to be blanked when it is stored.
    vd::User def;
    def.Scope = "/srv/site";
    def.Commands = std::vector<std::string>{"git", "svn"};
    def.Rules = std::vector<vd::Rule>{};
    def.ViewMode = "list";
    def.Locale = "de";
    def.AllowNew = false;
    def.Username = "template";
    def.Password = "template-secret";
    core_->set_default_user(def);
    return *core_;
  }

  // Reads the raw stored string; a missing setting records a test failure and yields an empty
  // string.
  std::string setting(const std::string& name) {
    auto v = core_->store.Config->Get(name);
    EXPECT_TRUE(v) << name;
    return v ? *v : "";
  }

  fs::path dir_;
  std::shared_ptr<vd::records::Store> db_;
  std::unique_ptr<vd::Veldrun> core_;
};

TEST_F(CoreTest, FirstStartLeavesKeySettingsAndAnAdministrator) {
  vd::Veldrun& core = start("s3cret");
  ASSERT_FALSE(core.Setup());
  // The generated key is expected to be 64 bytes long.
  EXPECT_EQ(core.key.size(), 64u);
  // The css setting is stored as JSON text, so an empty value is the two-character string of
  // quotes.
  EXPECT_EQ(setting("css"), "\"\"");
  auto commands = nlohmann::json::parse(setting("commands"));
  // Twelve entries, one for each name in kEventNames, each with an empty command list.
  ASSERT_EQ(commands.size(), 12u);
  for (auto event : vd::kEventNames) EXPECT_EQ(commands[std::string(event)], nlohmann::json::array());
  EXPECT_EQ(core.commands()->size(), 12u);

  auto users = core.store.Users->Gets(core.new_fs);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  const vd::User& admin = (*users)[0];
  EXPECT_EQ(admin.ID, 1);
  EXPECT_EQ(admin.Username, "admin");
  EXPECT_TRUE(admin.Admin && admin.AllowCommands && admin.AllowEdit && admin.AllowNew &&
              admin.AllowPublish);
  EXPECT_FALSE(admin.LockPassword);
  EXPECT_EQ(admin.Scope, "/srv/site");
  EXPECT_EQ(admin.Locale, "de");
  EXPECT_EQ(admin.ViewMode, "list");
  // The hash comes from the password passed to start(), not from its default.
  EXPECT_TRUE(vd::CheckPasswordHash("s3cret", admin.Password));
  EXPECT_FALSE(vd::CheckPasswordHash("wexom", admin.Password));

  vd::User def = core.default_user();
  EXPECT_EQ(def.Username, "");
  EXPECT_EQ(def.Password, "");
}

TEST_F(CoreTest, SecondStartKeepsTheKeyAndAddsNoAdministrator) {
  ASSERT_FALSE(start().Setup());
  auto key = core_->key;
  auto admin = core_->store.Users->GetByUsername("admin", nullptr);
  ASSERT_TRUE(admin);
  admin->Username = "root";
  ASSERT_FALSE(core_->store.Users->Save(*admin));

  // The same key is expected back after a restart, and a renamed administrator counts as an
  // existing user, so no second one is added.
  ASSERT_FALSE(start().Setup());
  EXPECT_EQ(core_->key, key);
  auto users = core_->store.Users->Gets(nullptr);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Username, "root");

  ASSERT_FALSE(core_->store.Users->Delete((*users)[0].ID));
  // With no users left, Setup creates a new administrator; it gets ID 2, so the deleted user's ID
  // 1 is not reused.
  ASSERT_FALSE(start().Setup());
  auto again = core_->store.Users->Gets(nullptr);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Username, "admin");
  EXPECT_EQ((*again)[0].ID, 2);
}

TEST_F(CoreTest, MissingEventsAreAddedInMemoryOnly) {
  start();
  // Only two of the twelve events are stored here.
  std::string stored = R"({"after_save":["echo hi"],"before_save":[]})";
  ASSERT_FALSE(core_->store.Config->Save("commands", stored));
  // Setup is expected to fill in the ten missing events in memory, while the stored string stays
  // byte for byte as saved.
  ASSERT_FALSE(core_->Setup());
  auto commands = core_->commands();
  EXPECT_EQ(commands->size(), 12u);
  EXPECT_EQ(commands->at("after_save"), std::vector<std::string>{"echo hi"});
  EXPECT_TRUE(commands->at("after_delete").empty());
  EXPECT_EQ(setting("commands"), stored);
}

TEST_F(CoreTest, UrlNormalisation) {
  // A leading slash is added and a trailing one dropped; "/" and "" both become empty.
  const std::map<std::string, std::string> cases = {
      {"/", ""}, {"", ""}, {"a", "/a"}, {"/a/", "/a"}, {"a/b/", "/a/b"}, {"files", "/files"},
      {"/files", "/files"}, {"/files/", "/files"},
  };
  // A plain core with no Setup is enough for URL handling.
  vd::Veldrun core;
  for (const auto& [in, out] : cases) {
    core.SetBaseURL(in);
    EXPECT_EQ(core.base_url, out) << in;
  }
  core.SetPrefixURL("p/");
  core.SetBaseURL("/b");
  // The prefix "p/" is normalised to "/p" and joined with the base "/b".
  EXPECT_EQ(core.RootURL(), "/p/b");
  core.SetPrefixURL("");
  core.SetBaseURL("");
  EXPECT_EQ(core.RootURL(), "");
}

TEST_F(CoreTest, AttachStoresSettingsOnceAndPrefersThemLater) {
  ASSERT_FALSE(start().Setup());
  auto gen = std::make_shared<FakeGen>();
  ASSERT_FALSE(core_->Attach(gen));
  EXPECT_EQ(gen->setups, 1);
  EXPECT_EQ(core_->static_gen, gen);
  // The settings are stored under "staticgen_" followed by the generator's Name().
  EXPECT_EQ(setting("staticgen_fake"), R"({"Exe":"/usr/bin/fake","Args":["build"]})");

  ASSERT_FALSE(core_->store.Config->Save("staticgen_fake", R"({"Exe":"/opt/x","Args":["a","b"]})"));
  // After a restart, already stored settings are decoded into the new generator instead of being
  // overwritten with its defaults.
  ASSERT_FALSE(start().Setup());
  auto second = std::make_shared<FakeGen>();
  ASSERT_FALSE(core_->Attach(second));
  EXPECT_EQ(second->exe, "/opt/x");
  EXPECT_EQ(second->args, (std::vector<std::string>{"a", "b"}));

  auto broken = std::make_shared<FakeGen>();
  // When Setup fails, Attach returns the error and keeps the previously attached generator.
  broken->setup_error = vd::Error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(core_->Attach(broken));
  EXPECT_EQ(core_->static_gen, second);
  EXPECT_TRUE(core_->Attach(nullptr));
}

TEST_F(CoreTest, ShareCleanerDeletesOnlyExpiredLinks) {
  ASSERT_FALSE(start().Setup());
  auto& shares = *core_->store.Share;
  // Expired one second ago, so the cleaner must remove it.
  vd::Time past = vd::Time::now();
  past.unix_seconds -= 1;
  vd::Time future = vd::Time::now();
  future.unix_seconds += 3600;
  vd::ShareLink expired{std::string(64, 'a'), "/srv/x", true, past};
  vd::ShareLink alive{std::string(64, 'b'), "/srv/x", true, future};
  // The flag is false, so this link is kept even though its time is zero.
  vd::ShareLink permanent{std::string(64, 'c'), "/srv/x", false, vd::Time{0, 0, 0}};
  for (const auto& l : {expired, alive, permanent}) ASSERT_FALSE(shares.Save(l));
  core_->ShareCleaner();
  auto left = shares.Gets();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  // The test relies on Gets listing the survivors in this order.
  EXPECT_EQ((*left)[0].Hash, alive.Hash);
  EXPECT_EQ((*left)[1].Hash, permanent.Hash);
}

}  // namespace
