// The interface of a static site generator adapter (Hugo, Jekyll). The adapters live in
// staticgen/; the core object only attaches one and hands requests to it.
//
// Besides its stored form, an adapter describes its settings record field by field (fields()) and
// takes changed values back all at once (set_fields()); the settings API builds on these two, so
// an adapter needs no JSON decoding of its own for it.
#pragma once

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace vd {

namespace http {
struct HandlerResult;
class ResponseWriter;
class Request;
}  // namespace http

struct Context;

// A setting's value: text, a list of texts or a boolean.
using StaticGenValue = std::variant<std::string, std::vector<std::string>, bool>;

// One field of a generator's settings record.
struct StaticGenField {
  std::string name;   // the field name, "Root"; a name starting with a lower-case letter is internal
  std::string label;  // what the settings page shows, "Website Root"
  StaticGenValue value;
};

class StaticGen {
 public:
  virtual ~StaticGen() = default;

  // A first look at every API request; code 0 lets the request go on.
  virtual http::HandlerResult Hook(Context& ctx, http::ResponseWriter& w, http::Request& r) = 0;
  virtual std::string Name() const = 0;
  virtual http::HandlerResult Preview(Context& ctx, http::ResponseWriter& w, http::Request& r) = 0;
  virtual http::HandlerResult Publish(Context& ctx, http::ResponseWriter& w, http::Request& r) = 0;
  virtual std::string SettingsPath() const = 0;
  virtual Error Setup() = 0;

  // The stored settings: an object with the settings' field names as keys, in field order.
  virtual void write_settings_json(json::Writer& w) const = 0;
  // Reads stored settings over the current ones; unknown keys are skipped, missing ones kept.
  virtual Error decode_settings(const nlohmann::json& value) = 0;

  // Every field of the settings record in declaration order, with its label and current value.
  // Internal fields (such as a preview directory) may be listed too; they are never shown or
  // changed.
  virtual std::vector<StaticGenField> fields() const { return {}; }
  // Takes the values of the named fields (labels are ignored; unknown names too) in one step, under
  // the adapter's own lock, so that a concurrent publication or preview sees either the old
  // settings or the new ones, never a mix. An adapter that lists fields must implement this.
  virtual Error set_fields(const std::vector<StaticGenField>& /*fields*/) {
    return Error(std::make_error_code(std::errc::operation_not_supported),
                 "the " + Name() + " settings cannot be changed");
  }
};

}  // namespace vd
