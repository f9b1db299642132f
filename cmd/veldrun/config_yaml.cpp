#include <yaml-cpp/yaml.h>

#include "cmd/veldrun/config_formats.hpp"

namespace vd::config_formats {
namespace {

// An unquoted scalar that YAML reads as a boolean ("true", "no", "On", ...). Quoted scalars stay
// text; the key's type decides what they mean.
bool plain_boolean(const YAML::Node& node, bool& out) {
  return node.Tag() == "?" && YAML::convert<bool>::decode(node, out);
}

ConfigValue to_value(const YAML::Node& node) {
  ConfigValue value;
  if (node.IsScalar()) {
    value.text = node.Scalar();
    if (plain_boolean(node, value.boolean)) value.kind = ConfigValue::Kind::kBool;
  } else if (node.IsSequence()) {
    value.kind = ConfigValue::Kind::kList;
    for (const YAML::Node& item : node) {
      if (item.IsScalar()) {
        value.items.push_back(item.Scalar());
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

Result<ConfigMap> read_yaml(std::istream& in) {
  try {
    YAML::Node doc = YAML::Load(in);
    ConfigMap map;
    if (doc.IsNull()) return map;  // an empty document
    if (!doc.IsMap()) return fail(config_error("the file holds no mapping of keys to values"));
    for (const auto& pair : doc) {
      if (!pair.first.IsScalar()) continue;
      // A null ("Locale:" with nothing after it) stands for no value, as if the key were missing.
      if (pair.second.IsNull()) continue;
      map[lower(pair.first.Scalar())] = to_value(pair.second);
    }
    return map;
  } catch (const YAML::Exception& e) {
    return fail(config_error(e.what()));
  }
}

}  // namespace vd::config_formats
