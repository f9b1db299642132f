/*
 * Serves the settings endpoint: settingsHandler sends the endpoint's root to the GET or PUT
 * handler by method, and both answer 403 unless the context has an administrator. GET snapshots
 * the stylesheet, the command map and the generator's public fields and renders them as one JSON
 * object. PUT parses and type-checks the body with parsePutSettingsRequest, then, under one
 * process-wide mutex, saves the entry that "which" names to the config store before swapping it
 * into the core. Generator changes decode over the generator's own field list, apply through
 * set_fields and save its full settings record under "staticgen_" plus its name.
 */
#include "http/settings.hpp"

#include <cctype>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "http/json_body.hpp"
#include "http/render.hpp"
#include "util/json_writer.hpp"
#include "veldrun/errors.hpp"

namespace vd::http {

namespace {

// Changes are stored first and then applied in memory; one change at a time keeps the two in
// agreement (two racing changes could otherwise store one value and leave the other in memory)
// and keeps a generator change, read from the adapter and written back, from undoing another.
std::mutex& change_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A name is public when lower-casing its first byte changes it, so only an upper-case first letter
// counts; empty names and names starting with a digit or underscore stay internal.
bool is_public_field(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name.front());
  return std::tolower(first) != first;
}

// Used only for error texts; any kind not tested here is reported as "null".
std::string_view json_type_name(const nlohmann::json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

Error wrong_type(std::string_view what, std::string_view expected, const nlohmann::json& got) {
  std::string text = "\"";
  text += what;
  text += "\" must be ";
  text += expected;
  text += ", not ";
  text += json_type_name(got);
  return Error(ErrWrongType, std::move(text));
}

// A list of texts; null is an empty list.
Error read_string_list(const nlohmann::json& v, std::string_view what,
                       std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return wrong_type(what, "a list of texts", v);
  for (const auto& item : v) {
    // The message names the type of the whole value, not the bad item: ["a", 1] gives "must be a
    // list of texts, not a list".
    if (!item.is_string()) return wrong_type(what, "a list of texts", v);
    out.push_back(item.get<std::string>());
  }
  return {};
}

// A missing or null map gives an empty one: a null stored under "commands" would stop the next
// start, which expects a map there.
Error read_commands(const nlohmann::json& v, CommandMap& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return wrong_type("commands", "an object", v);
  for (const auto& [event, list] : v.items()) {
    // out[event] creates the entry first, so a key whose list is null keeps an empty list under
    // that event; errors name the key as "commands.<event>".
    if (Error e = read_string_list(list, "commands." + event, out[event])) return e;
  }
  return {};
}

// Decodes one value into a field of the same type.
Error decode_value(const std::string& name, const nlohmann::json& v, StaticGenValue& value) {
  // The alternative the field already holds decides the accepted JSON type; on a mismatch the
  // field keeps its old value.
  return std::visit(
      [&](auto& current) -> Error {
        using T = std::decay_t<decltype(current)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return wrong_type(name, "a text", v);
          current = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return wrong_type(name, "a boolean", v);
          current = v.get<bool>();
        } else {
          std::vector<std::string> list;
          // read_string_list would take null as an empty list, so this check keeps list fields to
          // arrays alone.
          if (!v.is_array()) return wrong_type(name, "a list of texts", v);
          if (Error e = read_string_list(v, name, list)) return e;
          current = std::move(list);
        }
        return {};
      },
      value);
}

void write_value(json::Writer& w, const StaticGenValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else {
          w.string_list(v);
        }
      },
      value);
}

std::string commands_json(const CommandMap& commands) {
  std::string out;
  json::Writer w(out);
  w.string_list_map(commands);
  return out;
}

HandlerResult put_static_gen(Context& ctx, const nlohmann::json& data) {
  // The local shared_ptr holds the generator for the whole call, even if the core replaces it
  // meanwhile.
  std::shared_ptr<StaticGen> gen = ctx.core.static_gen;
  if (!gen) {
    return {500, Error(std::make_error_code(std::errc::operation_not_supported),
                       "no static generator is attached")};
  }
  // Values that decode are applied even when another one fails: they stay in memory unsaved
  // until the next successful change.
  std::vector<StaticGenField> fields = gen->fields();
  Error decoded = decode_static_gen(data, fields);
  // Internal fields go back untouched: handing over their old values could undo a change the
  // generator made to them meanwhile.
  std::erase_if(fields, [](const StaticGenField& f) { return !is_public_field(f.name); });
  if (!fields.empty()) {
    if (Error e = gen->set_fields(fields)) return {500, e};
  }
  if (decoded) return {500, decoded};

  std::string record;
  json::Writer w(record);
  // The record is built after set_fields, so it holds whatever the generator now reports, internal
  // fields included.
  gen->write_settings_json(w);
  if (Error e = ctx.core.store.Config->Save("staticgen_" + gen->Name(), record)) return {500, e};
  return {200, {}};
}

}  // namespace

Error decode_static_gen(const nlohmann::json& data, std::vector<StaticGenField>& fields) {
  // Null changes nothing; any other non-object fails before a single field is touched.
  if (data.is_null()) return {};
  if (!data.is_object()) return wrong_type("staticGen", "an object", data);
  std::string failures;
  for (auto& field : fields) {
    if (!is_public_field(field.name)) continue;
    auto it = data.find(field.name);
    if (it == data.end()) {
      // Without an exact key, the first key equal ignoring case wins in the object's key order:
      // for field "Title" with keys "TITLE" and "title", "TITLE" sorts first and is used.
      for (it = data.begin(); it != data.end(); ++it) {
        if (equal_fold(it.key(), field.name)) break;
      }
      if (it == data.end()) continue;
    }
    if (it->is_null()) continue;
    if (Error e = decode_value(field.name, *it, field.value)) {
      // Every bad value adds its own wrong_type text, joined by "; ", so one error lists them all.
      if (!failures.empty()) failures += "; ";
      failures += e.text();
    }
  }
  if (!failures.empty()) return Error(ErrWrongType, std::move(failures));
  return {};
}

Result<PutSettingsRequest> parsePutSettingsRequest(Request& r) {
  auto body = read_json_body(r);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail(wrong_type("request", "an object", *body));

  PutSettingsRequest req;
  auto what = body->find("what");
  if (what != body->end() && !what->is_null()) {
    if (!what->is_string()) return fail(wrong_type("what", "a text", *what));
    req.what = what->get<std::string>();
  }
  // A missing or null "what" leaves the text empty and fails here too, with an error carrying no
  // text.
  if (req.what != "settings") return fail(Error(ErrWrongType));
  auto which = body->find("which");
  if (which != body->end() && !which->is_null()) {
    if (!which->is_string()) return fail(wrong_type("which", "a text", *which));
    req.which = which->get<std::string>();
  }

  // The static null stands in for absent keys so the references returned by the lambda below stay
  // valid after it returns.
  static const nlohmann::json kNull;
  auto data_it = body->find("data");
  const nlohmann::json& data = data_it == body->end() ? kNull : *data_it;
  // A body without "data" passes with empty commands and stylesheet and a null static_gen; a PUT
  // with "which" "css" then stores an empty stylesheet.
  if (data.is_null()) return req;
  if (!data.is_object()) return fail(wrong_type("data", "an object", data));
  auto entry = [&](const char* key) -> const nlohmann::json& {
    auto it = data.find(key);
    return it == data.end() ? kNull : *it;
  };
  // Every entry present is type-checked, whichever one "which" names.
  if (Error e = read_commands(entry("commands"), req.commands)) return fail(e);
  const auto& css = entry("css");
  if (!css.is_null()) {
    if (!css.is_string()) return fail(wrong_type("css", "a text", css));
    req.css = css.get<std::string>();
  }
  const auto& static_gen = entry("staticGen");
  if (!static_gen.is_null() && !static_gen.is_object()) {
    return fail(wrong_type("staticGen", "an object", static_gen));
  }
  // The object is only shape-checked here; its values meet the generator's field types later in
  // decode_static_gen.
  req.static_gen = static_gen;
  return req;
}

HandlerResult settingsHandler(Context& ctx, ResponseWriter& w, Request& r) {
  // Only the root of the endpoint is served; any deeper path is 404.
  if (r.path != "/" && !r.path.empty()) return {404, {}};
  if (r.method == "GET") return settingsGetHandler(ctx, w, r);
  if (r.method == "PUT") return settingsPutHandler(ctx, w, r);
  return {405, {}};
}

HandlerResult settingsGetHandler(Context& ctx, ResponseWriter& w, Request& /*r*/) {
  if (!ctx.user || !ctx.user->Admin) return {403, {}};
  // The shared pointers keep these snapshots alive while rendering, even if a concurrent PUT
  // replaces the values in the core.
  std::shared_ptr<const std::string> css = ctx.core.css();
  std::shared_ptr<const CommandMap> commands = ctx.core.commands();
  std::vector<StaticGenField> fields;
  if (std::shared_ptr<StaticGen> gen = ctx.core.static_gen) fields = gen->fields();

  return renderJSON(w, [&](json::Writer& jw) {
    jw.begin_object();
    jw.field("css", css ? *css : std::string());
    jw.key("commands");
    if (commands) {
      jw.string_list_map(*commands);
    } else {
      jw.null();
    }
    jw.key("staticGen");
    jw.begin_array();
    // Internal fields are left out; each entry gives the field name as "variable", its label as
    // "name" and its value in the field's own type.
    for (const auto& field : fields) {
      if (!is_public_field(field.name)) continue;
      jw.begin_object();
      jw.field("variable", field.name);
      jw.field("name", field.label);
      jw.key("value");
      write_value(jw, field.value);
      jw.end_object();
    }
    jw.end_array();
    jw.end_object();
  });
}

HandlerResult settingsPutHandler(Context& ctx, ResponseWriter& /*w*/, Request& r) {
  if (!ctx.user || !ctx.user->Admin) return {403, {}};
  auto req = parsePutSettingsRequest(r);
  if (!req) return {400, req.error()};

  // The lock covers the save and the in-memory update together, including the whole generator path
  // in put_static_gen.
  std::lock_guard lock(change_mutex());
  ConfigStore& config = *ctx.core.store.Config;
  if (req->which == "commands") {
    // Saving first means a failed save returns 500 with the in-memory commands unchanged.
    if (Error e = config.Save("commands", commands_json(req->commands))) return {500, e};
    ctx.core.set_commands(std::move(req->commands));
    return {200, {}};
  }
  if (req->which == "css") {
    std::string text;
    // The stylesheet is stored as a quoted, escaped JSON string, so every stored entry is JSON.
    json::append_string(text, req->css);
    if (Error e = config.Save("css", text)) return {500, e};
    ctx.core.set_css(std::move(req->css));
    return {200, {}};
  }
  if (req->which == "staticGen") return put_static_gen(ctx, req->static_gen);
  // Any other "which", empty included, is 405, given only after the body has been parsed and
  // checked.
  return {405, {}};
}

}  // namespace vd::http
