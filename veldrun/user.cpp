/*
 * Holds a user's permission data and its JSON form. Regexp compiles its pattern lazily, once per
 * object, on the first call that needs it; Rule matches a path either by prefix or by that
 * pattern, and User::Allowed walks the rules from last to first so that the last matching rule
 * decides. The write_json methods and the decode overloads use the same keys. Each decode updates
 * its target in place: absent keys keep their values, and an error stops at the failing key with
 * the keys before it already applied.
 */
#include "veldrun/user.hpp"

#include <re2/re2.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/logger.hpp"
#include "veldrun/errors.hpp"

namespace vd {

// Kept behind a pointer so that const methods can fill it and the once_flag, which cannot be
// copied, never has to be.
struct Regexp::Compiled {
  std::once_flag once;
  std::unique_ptr<RE2> re;  // null when the pattern does not compile
  std::string error;
};

Regexp::Regexp() : compiled_(std::make_unique<Compiled>()) {}
Regexp::Regexp(std::string raw) : Raw(std::move(raw)), compiled_(std::make_unique<Compiled>()) {}
// A copy takes only the pattern text and gets fresh, uncompiled state, so it compiles again on
// first use; an invalid pattern is logged again for each copy that is used.
Regexp::Regexp(const Regexp& other) : Raw(other.Raw), compiled_(std::make_unique<Compiled>()) {}
Regexp& Regexp::operator=(const Regexp& other) {
  if (this != &other) {
    Raw = other.Raw;
    // The old compiled state belonged to the previous Raw, so it is dropped.
    compiled_ = std::make_unique<Compiled>();
  }
  return *this;
}
Regexp::~Regexp() = default;

const Regexp::Compiled& Regexp::compiled() const {
  // call_once makes concurrent first callers wait for a single compilation; after it, re or error
  // stays fixed until the pattern is reassigned.
  std::call_once(compiled_->once, [this] {
    RE2::Options options;
    options.set_log_errors(false);  // the failure is reported once below, through our logger
    auto re = std::make_unique<RE2>(Raw, options);
    if (re->ok()) {
      compiled_->re = std::move(re);
    } else {
      compiled_->error = re->error();
      // Quoted and escaped: the pattern is user data and must not break the log into lines.
      std::string quoted;
      json::append_string(quoted, Raw);
      logf("invalid rule pattern {}: {}; the rule denies every path", quoted, compiled_->error);
    }
  });
  return *compiled_;
}

bool Regexp::MatchString(std::string_view text) const {
  const Compiled& c = compiled();
  // PartialMatch finds the pattern anywhere in the text unless the pattern carries its own
  // anchors; a pattern that did not compile matches nothing here.
  return c.re != nullptr && RE2::PartialMatch(text, *c.re);
}

bool Regexp::compiles() const {
  return compiled().re != nullptr;
}

std::string Regexp::compile_error() const {
  return compiled().error;
}

void Regexp::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("raw", Raw);
  w.end_object();
}

bool Rule::matches(std::string_view path) const {
  // A plain rule is a prefix test: Path "/docs" matches "/docs/a.md", and an empty Path matches
  // every path.
  if (!Regex) return path.starts_with(Path);
  // A pattern rule without a usable pattern matches every path, so Allowed reaches it and denies.
  if (!Regexp || !Regexp->compiles()) return true;
  return Regexp->MatchString(path);
}

void Rule::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("regex", Regex);
  w.field("allow", Allow);
  w.field("path", Path);
  w.key("regexp");
  if (Regexp) {
    Regexp->write_json(w);
  } else {
    w.null();
  }
  w.end_object();
}

bool User::Allowed(std::string_view path) const {
  if (!Rules) return true;
  // Scanning from the back lets later rules override earlier ones: with deny "/" then allow
  // "/pub", "/pub/x" meets the allow first and passes, while "/priv" falls through to the deny. A
  // path no rule matches, and a user without rules, is allowed.
  for (auto rule = Rules->rbegin(); rule != Rules->rend(); ++rule) {
    if (!rule->matches(path)) continue;
    // A pattern rule that cannot be evaluated must not let anything through, whatever it says.
    if (rule->Regex && (!rule->Regexp || !rule->Regexp->compiles())) return false;
    return rule->Allow;
  }
  return true;
}

void User::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("ID", ID);
  w.field("admin", Admin);
  w.field("allowCommands", AllowCommands);
  w.field("allowEdit", AllowEdit);
  w.field("allowNew", AllowNew);
  w.field("allowPublish", AllowPublish);
  w.field("lockPassword", LockPassword);
  w.field("commands", Commands);
  w.field("css", CSS);
  w.field("locale", Locale);
  w.field("password", Password);
  w.key("rules");
  if (Rules) {
    w.begin_array();
    for (const Rule& rule : *Rules) rule.write_json(w);
    w.end_array();
  } else {
    w.null();
  }
  // Scope goes out under "filesystem", the key decode reads it from.
  w.field("filesystem", Scope);
  w.field("username", Username);
  w.field("viewMode", ViewMode);
  w.end_object();
}

namespace {

Error wrong_type(std::string_view record, std::string_view key, std::string_view expected) {
  std::string text(record);
  text += ": \"";
  text += key;
  text += "\" is not ";
  text += expected;
  return Error(ErrWrongType, std::move(text));
}

Error read_string(const nlohmann::json& v, std::string_view record, std::string_view key,
                  std::string& out) {
  if (!v.is_string()) return wrong_type(record, key, "a string");
  out = v.get<std::string>();
  return {};
}

Error read_bool(const nlohmann::json& v, std::string_view record, std::string_view key, bool& out) {
  if (!v.is_boolean()) return wrong_type(record, key, "a boolean");
  out = v.get<bool>();
  return {};
}

// Only unsigned JSON integers up to INT64_MAX pass; -1, 2.5 and 2^63 all fail.
Error read_id(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return wrong_type("user", "ID", "a non-negative whole number");
}

Error read_strings(const nlohmann::json& v, std::optional<std::vector<std::string>>& out) {
  // For the list fields null clears the optional instead of keeping it, unlike the scalar keys.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return wrong_type("user", "commands", "a list of strings");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return wrong_type("user", "commands", "a list of strings");
    list.push_back(item.get<std::string>());
  }
  // The list is assigned only after every item passed, so a bad item leaves the field unchanged.
  out = std::move(list);
  return {};
}

Error read_rules(const nlohmann::json& v, std::optional<std::vector<Rule>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return wrong_type("user", "rules", "a list of rules");
  std::vector<Rule> rules;
  rules.reserve(v.size());
  for (const auto& item : v) {
    // Each item is decoded over a default Rule, so its absent keys take defaults rather than
    // values of an existing rule.
    Rule rule;
    if (Error e = decode(item, rule)) return e;
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return {};
}

}  // namespace

Error decode(const nlohmann::json& value, Regexp& regexp) {
  if (!value.is_object()) return wrong_type("regexp", "", "an object");
  auto raw = value.find("raw");
  // A missing or null "raw" leaves regexp untouched.
  if (raw == value.end() || raw->is_null()) return {};
  std::string text;
  if (Error e = read_string(*raw, "regexp", "raw", text)) return e;
  // Assigning a new Regexp resets the compiled state, so the new pattern compiles on its first
  // use.
  regexp = Regexp(std::move(text));
  return {};
}

Error decode(const nlohmann::json& value, Rule& rule) {
  if (!value.is_object()) return wrong_type("rule", "", "an object");
  for (const auto& [key, v] : value.items()) {
    Error e;
    if (key == "regexp") {
      if (v.is_null()) {
        rule.Regexp.reset();
        continue;
      }
      // Decoding over a copy of the current pattern keeps it when the object has no "raw", and a
      // failure leaves rule.Regexp as it was.
      vd::Regexp regexp = rule.Regexp.value_or(vd::Regexp());
      e = decode(v, regexp);
      if (!e) rule.Regexp = std::move(regexp);
    } else if (v.is_null()) {
      continue;
    } else if (key == "regex") {
      e = read_bool(v, "rule", key, rule.Regex);
    } else if (key == "allow") {
      e = read_bool(v, "rule", key, rule.Allow);
    } else if (key == "path") {
      e = read_string(v, "rule", key, rule.Path);
    }
    // The first failing key ends decoding; keys read before it stay applied to rule.
    if (e) return e;
  }
  return {};
}

Error decode(const nlohmann::json& value, User& user) {
  if (!value.is_object()) return wrong_type("user", "", "an object");
  for (const auto& [key, v] : value.items()) {
    Error e;
    // "commands" and "rules" come before the null check because null clears them.
    if (key == "commands") {
      e = read_strings(v, user.Commands);
    } else if (key == "rules") {
      e = read_rules(v, user.Rules);
    } else if (v.is_null()) {
      continue;
    } else if (key == "ID") {
      e = read_id(v, user.ID);
    } else if (key == "admin") {
      e = read_bool(v, "user", key, user.Admin);
    } else if (key == "allowCommands") {
      e = read_bool(v, "user", key, user.AllowCommands);
    } else if (key == "allowEdit") {
      e = read_bool(v, "user", key, user.AllowEdit);
    } else if (key == "allowNew") {
      e = read_bool(v, "user", key, user.AllowNew);
    } else if (key == "allowPublish") {
      e = read_bool(v, "user", key, user.AllowPublish);
    } else if (key == "lockPassword") {
      e = read_bool(v, "user", key, user.LockPassword);
    } else if (key == "css") {
      e = read_string(v, "user", key, user.CSS);
    } else if (key == "locale") {
      e = read_string(v, "user", key, user.Locale);
    } else if (key == "password") {
      e = read_string(v, "user", key, user.Password);
    } else if (key == "filesystem") {
      e = read_string(v, "user", key, user.Scope);
    } else if (key == "username") {
      e = read_string(v, "user", key, user.Username);
    } else if (key == "viewMode") {
      e = read_string(v, "user", key, user.ViewMode);
    }
    // An unknown key leaves e empty and is skipped.
    if (e) return e;
  }
  return {};
}

}  // namespace vd
