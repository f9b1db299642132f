// Users and their path rules: the User record with its JSON form (the same in API answers, session
// tokens and the database), the allow/deny Rule list evaluated by User::Allowed, and Regexp, an
// RE2 pattern compiled once per record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fileutils/fileutils.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace vd {

// A pattern in RE2 syntax. It is compiled on first use and the compiled form kept with the record;
// the compilation is safe to race from several threads. A copy starts uncompiled.
class Regexp {
 public:
  std::string Raw;

  Regexp();
  explicit Regexp(std::string raw);
  Regexp(const Regexp& other);
  Regexp& operator=(const Regexp& other);
  ~Regexp();

  // True when the pattern matches anywhere in `text` (not anchored). A pattern that does not
  // compile matches nothing.
  bool MatchString(std::string_view text) const;
  // Whether Raw compiles; the compiler's message when it does not.
  bool compiles() const;
  std::string compile_error() const;

  void write_json(json::Writer& w) const;

 private:
  struct Compiled;
  const Compiled& compiled() const;

  std::unique_ptr<Compiled> compiled_;
};

struct Rule {
  bool Regex = false;  // match by Regexp instead of by the Path prefix
  bool Allow = false;
  std::string Path;
  std::optional<vd::Regexp> Regexp;  // absent is JSON null

  // Whether this rule decides for `path`. A regular-expression rule without a usable pattern
  // matches every path (and then denies, see User::Allowed).
  bool matches(std::string_view path) const;

  void write_json(json::Writer& w) const;
};

struct User {
  int64_t ID = 0;
  bool Admin = false;
  bool AllowCommands = false;
  bool AllowEdit = false;
  bool AllowNew = false;
  bool AllowPublish = false;
  bool LockPassword = false;
  std::optional<std::vector<std::string>> Commands;  // never set is JSON null, empty is []
  std::string CSS;
  // The user's confined file system, rebuilt from Scope on every load; never serialised.
  std::shared_ptr<vd::FileSystem> FileSystem;
  std::string Locale;
  std::string Password;  // bcrypt hash
  std::optional<std::vector<Rule>> Rules;
  std::string Scope;  // JSON "filesystem"
  std::string Username;
  std::string ViewMode;

  // Whether the user may reach `path` (written as inside the scope, starting with "/"): the last
  // rule in list order that matches decides; no match allows. A regular-expression rule whose
  // pattern is missing or does not compile denies every path rather than letting one through.
  bool Allowed(std::string_view path) const;

  void write_json(json::Writer& w) const;
};

// Read the keys they know from a parsed JSON object: unknown keys are skipped, missing keys leave
// their field as it was, null clears a list or the pattern and leaves any other field as it was.
// A value of the wrong JSON type is ErrWrongType.
Error decode(const nlohmann::json& value, Regexp& regexp);
Error decode(const nlohmann::json& value, Rule& rule);
Error decode(const nlohmann::json& value, User& user);

}  // namespace vd
