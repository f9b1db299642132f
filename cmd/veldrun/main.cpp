// Start-up: command line, configuration file, log output, database, core object, setup, generator,
// listening socket, then serving until the process is killed.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/veldrun/config_file.hpp"
#include "cmd/veldrun/options.hpp"
#include "fileutils/dir.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "staticgen/generator.hpp"
#include "storage/records/store.hpp"
#include "stores/config_store.hpp"
#include "stores/share_store.hpp"
#include "stores/users_store.hpp"
#include "util/logger.hpp"
#include "veldrun/veldrun.hpp"

namespace {

[[noreturn]] void fatal(const vd::Error& e) {
  vd::log::line(e.text());
  std::exit(1);
}

vd::User default_user(const vd::Options& o) {
  vd::User user;
  user.AllowCommands = o.allow_commands;
  user.AllowEdit = o.allow_edit;
  user.AllowNew = o.allow_new;
  user.AllowPublish = o.allow_publish;
  user.Commands = o.commands;
  user.Locale = o.locale;
  user.Scope = o.scope;
  user.ViewMode = o.view_mode;
  user.Rules = std::vector<vd::Rule>{};
  user.FileSystem = std::make_shared<vd::Dir>(o.scope);
  return user;
}

// Every connection holds a descriptor while it waits for its head, so the soft limit (often 1024)
// rather than memory would cap how many clients, slow ones included, can be connected at once.
// Raising it to the hard limit needs no privilege.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A listing or a page of JSON takes a few megabytes for the length of one request, on whichever
// connection thread serves it. By default the C library maps such blocks afresh and returns them
// on free, so every request pays again for faulting in every page. Blocks up to this size come
// from the heap instead, and freed memory is kept up to this much before it is given back.
void keep_request_memory() {
  constexpr int kLargeBlock = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = vd::parse_command_line(args);
  if (auto code = vd::early_exit(line, argv[0], std::cout, std::cerr)) return *code;

  auto loaded = vd::load_configuration(*line, vd::current_directory(), vd::home_directory());
  if (!loaded) {
    std::cerr << loaded.error().text() << std::endl;
    return 2;
  }
  const vd::Options& options = *loaded;
  vd::log::set_output(options.logger);

  auto opened = vd::records::Store::open(options.database);
  if (!opened) fatal(opened.error());
  std::shared_ptr<vd::records::Store> db(std::move(*opened));

  auto core = std::make_unique<vd::Veldrun>();
  core->no_auth = options.no_auth;
  core->base_url = options.base_url;
  core->prefix_url = options.prefix_url;
  core->recaptcha_key = options.recaptcha_key;
  core->recaptcha_secret = options.recaptcha_secret;
  core->recaptcha_verify_url = options.recaptcha_verify_url;
  core->store.Users = std::make_shared<vd::stores::RecordUsersStore>(db);
  core->store.Config = std::make_shared<vd::stores::RecordConfigStore>(db);
  core->store.Share = std::make_shared<vd::stores::RecordShareStore>(db);
  core->new_fs = [](const std::string& scope) { return std::make_shared<vd::Dir>(scope); };
  core->admin_password = options.admin_password;
  core->set_default_user(default_user(options));

  if (vd::Error e = core->Setup()) fatal(e);

  std::shared_ptr<vd::StaticGen> generator;
  if (options.static_gen == "hugo") generator = std::make_shared<vd::staticgen::Hugo>(options.scope);
  if (options.static_gen == "jekyll") {
    generator = std::make_shared<vd::staticgen::Jekyll>(options.scope);
  }
  if (generator) {
    if (vd::Error e = core->Attach(generator)) fatal(e);
  }

  raise_open_file_limit();
  keep_request_memory();
  std::string address = options.address + ":" + options.port;
  auto server = vd::http::Server::listen(address, vd::http::Handler(*core));
  if (!server) fatal(server.error());
  std::cout << "Listening on " << (*server)->address() << std::endl;

  vd::Error e = (*server)->serve();
  fatal(e ? e : vd::Error(std::make_error_code(std::errc::connection_aborted), "server stopped"));
}
