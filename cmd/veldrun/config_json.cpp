/*
 * Reads a JSON configuration into a ConfigMap with nlohmann's ordered_json, so keys keep file
 * order and a later key that lower-cases like an earlier one replaces it. read_json parses the
 * whole stream, turning parse exceptions into config errors, and to_value classifies each
 * top-level value.
 */
#include <nlohmann/json.hpp>

#include "cmd/veldrun/config_formats.hpp"

namespace vd::config_formats {
namespace {

using Json = nlohmann::ordered_json;

bool is_scalar(const Json& v) {
  return v.is_string() || v.is_number() || v.is_boolean();
}

// Strings lose their quotes; numbers and booleans use dump, so 8080 gives "8080".
std::string scalar_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

ConfigValue to_value(const Json& v) {
  ConfigValue value;
  if (v.is_string()) {
    value.text = v.get<std::string>();
  } else if (v.is_boolean()) {
    value.kind = ConfigValue::Kind::kBool;
    value.boolean = v.get<bool>();
    value.text = v.dump();
  } else if (v.is_number_integer()) {
    value.kind = ConfigValue::Kind::kInteger;
    value.text = v.dump();
  } else if (v.is_number_float()) {
    value.kind = ConfigValue::Kind::kFloat;
    value.text = v.dump();
  } else if (v.is_array()) {
    value.kind = ConfigValue::Kind::kList;
    for (const Json& item : v) {
      if (is_scalar(item)) {
        value.items.push_back(scalar_text(item));
      } else {
        value.items_scalar = false;
      }
    }
  } else {
    value.kind = ConfigValue::Kind::kOther;
  }
  return value;
}

}  // namespace

Result<ConfigMap> read_json(std::istream& in) {
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::exception& e) {
    return fail(config_error(e.what()));
  }
  if (!doc.is_object()) return fail(config_error("the file holds no mapping of keys to values"));
  ConfigMap map;
  for (const auto& [key, v] : doc.items()) {
    // A null stands for no value, as if the key were missing.
    if (v.is_null()) continue;
    map[lower(key)] = to_value(v);
  }
  return map;
}

}  // namespace vd::config_formats
