// The core object: the one long-lived object of the server. It joins the signing key, the stores,
// the URLs, the authentication switches, the attached static generator, the default-user template,
// the event commands and the global stylesheet. Start-up fills it and calls Setup once; every
// request then reaches it through its Context.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veldrun/cron.hpp"
#include "veldrun/staticgen.hpp"
#include "veldrun/store.hpp"
#include "veldrun/user.hpp"

namespace vd {

struct File;

inline constexpr std::string_view kReCaptchaVerifyURL =
    "https://www.google.com/recaptcha/api/siteverify";

// Event name → command lines, keys in byte order.
using CommandMap = std::map<std::string, std::vector<std::string>>;

class Veldrun {
 public:
  Veldrun();
  ~Veldrun();
  Veldrun(const Veldrun&) = delete;
  Veldrun& operator=(const Veldrun&) = delete;

  std::unique_ptr<Cron> cron;
  std::vector<uint8_t> key;  // 64 bytes once set up
  Store store;
  std::string prefix_url;
  std::string base_url;
  bool no_auth = false;
  std::string recaptcha_key;
  std::string recaptcha_secret;
  // Where sign-in asks the reCAPTCHA service to verify a challenge (a setting so that it can be
  // pointed at a stand-in).
  std::string recaptcha_verify_url = std::string(kReCaptchaVerifyURL);
  std::shared_ptr<StaticGen> static_gen;
  FSBuilder new_fs;
  // Read by Setup only, when it creates the first administrator.
  std::string admin_password = "wexom";

  // The template new users take their settings from; also the user of the mode without
  // authentication. Only its view mode changes after start-up, and that change appears whole.
  void set_default_user(User user);
  User default_user() const;
  void set_default_view_mode(std::string mode);

  // Values replaced at run time by the settings API: readers see the old or the new value whole.
  std::shared_ptr<const CommandMap> commands() const;
  void set_commands(CommandMap commands);
  std::shared_ptr<const std::string> css() const;
  void set_css(std::string css);

  // Creates the signing key, the stored settings and, on an empty database, the first
  // administrator, then starts the scheduler with the hourly share cleaner.
  Error Setup();
  std::string RootURL() const { return prefix_url + base_url; }
  void SetBaseURL(std::string_view url);
  void SetPrefixURL(std::string_view url);
  // Binds a generator: its own setup, then its stored settings over the start-up ones (or, on a
  // first run, the start-up ones stored).
  Error Attach(std::shared_ptr<StaticGen> generator);
  // Deletes the share links whose expiry date has passed; errors go to the log only.
  void ShareCleaner();

 private:
  mutable std::mutex default_user_mutex_;
  User default_user_;
  std::shared_ptr<const CommandMap> commands_;
  std::shared_ptr<const std::string> css_;
};

// The URL normalisation of SetBaseURL/SetPrefixURL: "files", "/files" and "/files/" give "/files";
// "" and "/" give "".
std::string normalize_url(std::string_view url);

// Per-request state: the core object, the signed-in user, the file worked on and the API router
// name ("resource", "users", ...).
struct Context {
  Veldrun& core;
  std::optional<User> user;
  std::shared_ptr<File> file;
  std::string router;
};

}  // namespace vd
