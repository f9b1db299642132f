// The interface of a static site generator adapter (Hugo, Jekyll). The adapters live in
// staticgen/; the core object only attaches one and hands requests to it.
#pragma once

#include <string>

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
};

}  // namespace vd
