// The Hugo and Jekyll adapters: a website kept by an outside generator program inside the scope.
// Both keep the same settings record (site root, public directory, executable, build arguments,
// whether to empty the public directory before a build) and share how the program is run and how
// the live preview is built and served; they differ in how content is created and published.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "veldrun/staticgen.hpp"

namespace vd::staticgen {

struct Settings {
  std::string Root;
  std::string Public;
  std::string Exe;
  std::vector<std::string> Args;
  bool CleanPublic = true;
};

// Runs `exe` with `args` in `dir` without a shell and no standard input, collecting standard output
// and standard error together. A program that cannot start or exits with a status other than 0
// gives an error whose text is what it wrote.
Error runCommand(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& dir);

// The path of the program `name` looked up through PATH (a name holding "/" is taken as a path).
Result<std::string> find_program(const std::string& name);

class Generator : public StaticGen {
 public:
  Generator(Settings settings, std::vector<std::string> labels);

  Settings settings() const;

  void write_settings_json(json::Writer& w) const override;
  Error decode_settings(const nlohmann::json& value) override;
  std::vector<StaticGenField> fields() const override;
  Error set_fields(const std::vector<StaticGenField>& fields) override;

  http::HandlerResult Preview(Context& ctx, http::ResponseWriter& w, http::Request& r) override;

 protected:
  // The arguments a preview build adds after the configured ones.
  virtual std::vector<std::string> preview_args(const std::string& base_url,
                                                const std::string& dir) const = 0;
  // Runs a publishing build: the public directory emptied first when configured; failures only
  // logged. With `honour_watch`, arguments that keep the generator watching (see builds_with)
  // skip the build.
  void build(const Settings& s, bool honour_watch) const;
  void set_exe(std::string exe);
  void set_args(std::vector<std::string> args);

 private:
  Result<std::string> preview_dir();

  mutable std::shared_mutex mutex_;
  Settings settings_;
  std::vector<std::string> labels_;  // of Root, Public, Exe, Args, CleanPublic
  std::mutex preview_mutex_;
  std::string preview_dir_;
};

class Hugo final : public Generator {
 public:
  // Start-up values: root = scope, public = scope/public, no arguments, CleanPublic on.
  explicit Hugo(const std::string& scope);
  std::string Name() const override { return "hugo"; }
  std::string SettingsPath() const override;
  Error Setup() override;
  http::HandlerResult Hook(Context& ctx, http::ResponseWriter& w, http::Request& r) override;
  http::HandlerResult Publish(Context& ctx, http::ResponseWriter& w, http::Request& r) override;

 protected:
  std::vector<std::string> preview_args(const std::string& base_url,
                                        const std::string& dir) const override;
};

class Jekyll final : public Generator {
 public:
  // Start-up values: root = scope, public = scope/_site, the argument "build", CleanPublic on.
  explicit Jekyll(const std::string& scope);
  std::string Name() const override { return "jekyll"; }
  std::string SettingsPath() const override { return "/_config.yml"; }
  Error Setup() override;
  http::HandlerResult Hook(Context& ctx, http::ResponseWriter& w, http::Request& r) override;
  http::HandlerResult Publish(Context& ctx, http::ResponseWriter& w, http::Request& r) override;

 protected:
  std::vector<std::string> preview_args(const std::string& base_url,
                                        const std::string& dir) const override;
};

// Whether a publishing build runs with these arguments: not when "--watch" (its first occurrence)
// is last or followed by anything but "false".
bool builds_with(const std::vector<std::string>& args);

}  // namespace vd::staticgen
