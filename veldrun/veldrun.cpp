/*
 * Implements the core object. The default-user template sits behind a mutex, while the command map
 * and stylesheet are shared pointers swapped atomically. Setup loads or creates the signing key,
 * stylesheet and event commands in the config store, creates an administrator when there are no
 * users, clears the template's credentials and schedules the hourly ShareCleaner. Attach binds a
 * static generator and reconciles its settings with the config store. The destructor stops the
 * scheduler only if Setup created it.
 */
#include "veldrun/veldrun.hpp"

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"
#include "util/logger.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/password.hpp"

namespace vd {

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Parses with exceptions turned off; invalid JSON yields a discarded value, reported as
// ErrWrongType instead of throwing.
Result<nlohmann::json> parse(std::string_view text) {
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail(Error(ErrWrongType));
  return value;
}

std::string commands_json(const CommandMap& commands) {
  std::string out;
  json::Writer w(out);
  w.string_list_map(commands);
  return out;
}

}  // namespace

// Both snapshots start as non-null empty values, so commands() and css() never return null, even
// before Setup.
Veldrun::Veldrun()
    : commands_(std::make_shared<const CommandMap>()), css_(std::make_shared<const std::string>()) {}

Veldrun::~Veldrun() {
  if (cron) cron->stop();
}

void Veldrun::set_default_user(User user) {
  std::lock_guard lock(default_user_mutex_);
  default_user_ = std::move(user);
}

User Veldrun::default_user() const {
  std::lock_guard lock(default_user_mutex_);
  return default_user_;
}

void Veldrun::set_default_view_mode(std::string mode) {
  std::lock_guard lock(default_user_mutex_);
  default_user_.ViewMode = std::move(mode);
}

// atomic_load hands out the current map or the one a concurrent set_commands stores, never a torn
// one; the caller's pointer keeps its snapshot alive.
std::shared_ptr<const CommandMap> Veldrun::commands() const { return std::atomic_load(&commands_); }

void Veldrun::set_commands(CommandMap commands) {
  std::atomic_store(&commands_, std::shared_ptr<const CommandMap>(
                                    std::make_shared<const CommandMap>(std::move(commands))));
}

std::shared_ptr<const std::string> Veldrun::css() const { return std::atomic_load(&css_); }

void Veldrun::set_css(std::string css) {
  std::atomic_store(&css_, std::shared_ptr<const std::string>(
                               std::make_shared<const std::string>(std::move(css))));
}

std::string normalize_url(std::string_view url) {
  if (url.starts_with('/')) url.remove_prefix(1);
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string out = "/" + std::string(url);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

void Veldrun::SetBaseURL(std::string_view url) { base_url = normalize_url(url); }
void Veldrun::SetPrefixURL(std::string_view url) { prefix_url = normalize_url(url); }

Error Veldrun::Setup() {
  // The web client is compiled into the executable, so there is nothing to bind at run time.
  cron = std::make_unique<Cron>();
  ConfigStore& config = *store.Config;

  // The signing key: made once and kept, so tokens stay valid across restarts.
  if (auto stored = config.Get("key")) {
    // The key is stored as a JSON string holding base64; a parse, type or decode failure aborts
    // Setup rather than making a new key.
    auto value = parse(*stored);
    if (!value) return value.error();
    if (!value->is_string()) return Error(ErrWrongType);
    auto bytes = base64_decode(value->get_ref<const std::string&>());
    if (!bytes) return bytes.error();
    key.assign(bytes->begin(), bytes->end());
  } else if (stored.error().is(ErrResourceMissing)) {
    // A missing key gets 64 random bytes, saved at once as base64 inside a JSON string.
    auto random = GenerateRandomBytes(64);
    if (!random) return random.error();
    key = std::move(*random);
    if (Error e = config.Save("key", json_string(base64_encode(key)))) return e;
  } else {
    return stored.error();
  }

  if (auto stored = config.Get("css")) {
    auto value = parse(*stored);
    if (!value) return value.error();
    if (!value->is_string()) return Error(ErrWrongType);
    set_css(value->get<std::string>());
  } else if (stored.error().is(ErrResourceMissing)) {
    // Saved as a JSON empty-string literal so the next start parses it as a string.
    if (Error e = config.Save("css", "\"\"")) return e;
    set_css("");
  } else {
    return stored.error();
  }

  CommandMap commands;
  if (auto stored = config.Get("commands")) {
    auto value = parse(*stored);
    if (!value) return value.error();
    if (!value->is_object()) return Error(ErrWrongType);
    for (const auto& [event, list] : value->items()) {
      // operator[] creates the event's entry before the null check, so a null list keeps the event
      // with no lines.
      auto& lines = commands[event];
      if (list.is_null()) continue;
      if (!list.is_array()) return Error(ErrWrongType);
      for (const auto& line : list) {
        if (!line.is_string()) return Error(ErrWrongType);
        lines.push_back(line.get<std::string>());
      }
    }
    // Events the stored map lacks are added in memory only; they reach the database with the
    // next save of the settings.
    for (auto event : kEventNames) commands.try_emplace(std::string(event));
  } else if (stored.error().is(ErrResourceMissing)) {
    for (auto event : kEventNames) commands.try_emplace(std::string(event));
    if (Error e = config.Save("commands", commands_json(commands))) return e;
  } else {
    return stored.error();
  }
  set_commands(std::move(commands));

  // A missing-resource error is treated like an empty user list; any other error aborts Setup.
  auto users = store.Users->Gets(new_fs);
  if (!users && !users.error().is(ErrResourceMissing)) return users.error();
  if (!users || users->empty()) {
    // The administrator starts as a copy of the template, keeping its other settings, with every
    // permission switch then forced on.
    User admin = default_user();
    admin.ID = 0;
    admin.Username = "admin";
    auto hash = HashPassword(admin_password);
    if (!hash) return hash.error();
    admin.Password = std::move(*hash);
    admin.Admin = admin.AllowCommands = admin.AllowEdit = admin.AllowNew = admin.AllowPublish = true;
    admin.LockPassword = false;
    if (Error e = store.Users->Save(admin)) return e;
  }

  {
    // Cleared after the administrator is saved, so later copies from default_user() carry no
    // username or password hash.
    std::lock_guard lock(default_user_mutex_);
    default_user_.Username.clear();
    default_user_.Password.clear();
  }

  // The job is added before start; if adding fails, the scheduler exists unstarted and the
  // destructor still calls stop.
  auto job = cron->add("@hourly", [this] { ShareCleaner(); });
  if (!job) return job.error();
  cron->start();
  return {};
}

Error Veldrun::Attach(std::shared_ptr<StaticGen> generator) {
  if (!generator) return Error(ErrWrongType, "data should be a pointer to interface, not interface");
  if (Error e = generator->Setup()) return e;
  // Set only after the generator's own Setup succeeds, but before its settings load, so a settings
  // error leaves it attached.
  static_gen = generator;
  std::string name = "staticgen_" + generator->Name();
  auto stored = store.Config->Get(name);
  if (stored) {
    auto value = parse(*stored);
    if (!value) return value.error();
    return generator->decode_settings(*value);
  }
  if (!stored.error().is(ErrResourceMissing)) return stored.error();
  std::string out;
  json::Writer w(out);
  generator->write_settings_json(w);
  // First run: the generator's current settings become the stored ones.
  return store.Config->Save(name, out);
}

void Veldrun::ShareCleaner() {
  auto links = store.Share->Gets();
  if (!links) {
    log::line(links.error().text());
    return;
  }
  Time now = Time::now();
  for (const auto& link : *links) {
    // Links without expiry, or whose date is not yet strictly before now, are kept.
    if (!link.Expires || !(link.ExpireDate < now)) continue;
    // A failed delete is logged and the loop goes on to the next link.
    if (Error e = store.Share->Delete(link.Hash)) log::line(e.text());
  }
}

}  // namespace vd
