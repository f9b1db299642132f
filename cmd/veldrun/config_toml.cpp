// toml++ is heavy on templates; it is included by this file only.
#include <toml++/toml.h>
#include <sstream>

#include "cmd/veldrun/config_formats.hpp"

namespace vd::config_formats {
namespace {

// The text form of a scalar node, or nullopt for arrays and tables.
std::optional<std::string> scalar_text(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return std::to_string(i->get());
  if (auto b = node.as_boolean()) return std::string(b->get() ? "true" : "false");
  // Floats, dates and times are written through visit with the toml++ stream operator, so their
  // text is the library's own rendering of the value.
  if (node.is_floating_point() || node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream text;
    node.visit([&](const auto& n) { text << n; });
    return text.str();
  }
  return std::nullopt;
}

ConfigValue to_value(const toml::node& node) {
  ConfigValue value;
  // An array becomes a list of its scalar items' text; a nested array or table inside it is
  // dropped and only clears items_scalar, so [1, [2], "x"] gives items "1" and "x" with
  // items_scalar false.
  if (auto array = node.as_array()) {
    value.kind = ConfigValue::Kind::kList;
    for (const toml::node& item : *array) {
      if (auto text = scalar_text(item)) {
        value.items.push_back(*text);
      } else {
        value.items_scalar = false;
      }
    }
    return value;
  }
  auto text = scalar_text(node);
  if (!text) {
    // A table used as a value has no text and comes out as kOther.
    value.kind = ConfigValue::Kind::kOther;
    return value;
  }
  value.text = *text;
  // The kind follows the node's TOML type; a boolean also keeps its value in boolean beside its
  // "true" or "false" text.
  if (node.is_string()) {
    value.kind = ConfigValue::Kind::kString;
  } else if (node.is_integer()) {
    value.kind = ConfigValue::Kind::kInteger;
  } else if (auto b = node.as_boolean()) {
    value.kind = ConfigValue::Kind::kBool;
    value.boolean = b->get();
  } else if (node.is_floating_point()) {
    value.kind = ConfigValue::Kind::kFloat;
  } else {
    value.kind = ConfigValue::Kind::kOther;  // dates and times
  }
  return value;
}

}  // namespace

Result<ConfigMap> read_toml(std::istream& in) {
  toml::table table;
  try {
    table = toml::parse(in);
  } catch (const toml::parse_error& e) {
    std::ostringstream text;
    // A parse error becomes a config_error naming the position where the faulty text begins.
    text << e.description() << " (line " << e.source().begin.line << ", column "
         << e.source().begin.column << ")";
    return fail(config_error(text.str()));
  }
  ConfigMap map;
  // Keys are lowered, so "Port" and "port" map to one entry, and whichever of them is assigned
  // last wins.
  for (const auto& [key, node] : table) map[lower(key.str())] = to_value(node);
  return map;
}

}  // namespace vd::config_formats
