// A core object as start-up builds it, over a fresh database and scope in a temporary directory:
// the administrator "admin" and a plain user "fuzz" whose scope holds a few files and folders.
// Passwords are hashed at bcrypt's lowest cost so that a sign-in the fuzzer stumbles on stays
// quick.
//
// Event and shell commands never start a program here: posix_spawn and posix_spawnp are
// replaced in the fuzz executables by versions that refuse (tests/fuzz/no_spawn.cpp), so whatever
// the inputs set as commands stays harmless.
#pragma once

#include <crypt.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "fileutils/dir.hpp"
#include "http/auth.hpp"
#include "storage/records/store.hpp"
#include "stores/config_store.hpp"
#include "stores/share_store.hpp"
#include "stores/users_store.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "util/logger.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::fuzz {

inline std::string cheap_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char salt[16] = {'v', 'e', 'l', 'd', 'r', 'u', 'n', '-', 'f', 'u', 'z', 'z', '-', 's', 'a', 'l'};
  if (crypt_gensalt_rn("$2a$", 4, salt, sizeof salt, setting, sizeof setting) == nullptr) {
    failure("crypt_gensalt_rn");
  }
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  if (hash == nullptr || hash[0] == '*') failure("crypt_r");
  return hash;
}

struct CoreFixture {
  TempDir dir{"veldrun-fuzz"};
  std::string scope = dir.path() + "/scope";
  std::unique_ptr<Veldrun> core;
  User user;          // the plain user "fuzz"
  std::string token;  // a session token of "fuzz", valid for a week

  CoreFixture() {
    vd::log::set_output("");  // the handlers' log lines would drown the fuzzer's own output
    write_file(scope + "/readme.md", "---\ntitle: Hello\ntags: [a, b]\n---\n\n# Hello\n");
    write_file(scope + "/notes.txt", "plain text\n");
    write_file(scope + "/data.json", "{\"a\": [1, 2, 3]}\n");
    write_file(scope + "/docs/page.html", "<!doctype html><title>x</title>\n");
    write_file(scope + "/docs/deeper/config.toml", "title = \"x\"\n");
    write_file(scope + "/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));

    auto opened = records::Store::open(dir.path() + "/veldrun.db");
    if (!opened) failure("database", opened.error().text());
    std::shared_ptr<records::Store> db(std::move(*opened));

    core = std::make_unique<Veldrun>();
    core->store.Users = std::make_shared<stores::RecordUsersStore>(db);
    core->store.Config = std::make_shared<stores::RecordConfigStore>(db);
    core->store.Share = std::make_shared<stores::RecordShareStore>(db);
    core->new_fs = [](const std::string& s) { return std::make_shared<Dir>(s); };
    core->admin_password = "admin-password";

    User defaults;
    defaults.AllowCommands = true;
    defaults.AllowEdit = true;
    defaults.AllowNew = true;
    defaults.AllowPublish = true;
    defaults.Commands = std::vector<std::string>{"git", "ls"};
    defaults.Scope = scope;
    defaults.ViewMode = "mosaic";
    defaults.Rules = std::vector<Rule>{};
    defaults.FileSystem = std::make_shared<Dir>(scope);
    core->set_default_user(defaults);
    if (Error e = core->Setup()) failure("setup", e.text());

    auto admin = core->store.Users->GetByUsername("admin", core->new_fs);
    if (!admin) failure("admin", admin.error().text());
    admin->Password = cheap_hash("admin-password");
    const std::string password_field[] = {"Password"};
    if (Error e = core->store.Users->Update(*admin, password_field)) failure("admin", e.text());

    user = defaults;
    user.Username = "fuzz";
    user.Password = cheap_hash("fuzz-password");
    user.Rules = std::vector<Rule>{};
    Rule hidden;
    hidden.Allow = false;
    hidden.Path = "/docs/deeper";
    user.Rules->push_back(hidden);
    if (Error e = core->store.Users->Save(user)) failure("user", e.text());
    auto signed_token = http::sign_token(user, core->key, std::time(nullptr) + 7 * 24 * 3600);
    if (!signed_token) failure("token", signed_token.error().text());
    token = *signed_token;
  }
};

}  // namespace vd::fuzz
