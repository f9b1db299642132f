// The settings endpoint, "/api/settings/": administrators read and change the global stylesheet,
// the event commands and the attached static generator's settings. Every change is stored first
// and then replaces the value in the core object whole, so concurrent readers see the old or the
// new value, never a mix.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"
#include "veldrun/staticgen.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

// A PUT body: {"what": "settings", "which": ..., "data": {...}}.
struct PutSettingsRequest {
  std::string what;
  std::string which;  // "commands", "css" or "staticGen"
  // Only the entry that "which" names is read from "data".
  CommandMap commands;
  std::string css;
  nlohmann::json static_gen;  // field name -> value; null when not given
};

HandlerResult settingsHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult settingsGetHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult settingsPutHandler(Context& ctx, ResponseWriter& w, Request& r);

// Reads and checks a PUT body: empty is ErrEmptyBody, "what" other than "settings" ErrWrongType,
// a value of the wrong type for "css" or "commands" ErrWrongType.
Result<PutSettingsRequest> parsePutSettingsRequest(Request& r);

// Decodes `data` (field name -> value) over `fields`. For every field whose name starts with an
// upper-case letter the key with exactly its name is used, else one equal to it ignoring letter
// case; keys matching no such field are ignored and fields without a key keep their value. A value
// must have the field's type (null leaves the field alone). Decoding goes on past a bad value:
// the good ones are taken, and the returned error (ErrWrongType) names every bad one.
Error decode_static_gen(const nlohmann::json& data, std::vector<StaticGenField>& fields);

}  // namespace vd::http
