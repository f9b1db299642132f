/*
 * Converts a share link to and from JSON under the keys "hash", "path", "expires" and
 * "expireDate"; write_json always writes all four, while decode changes only the fields whose keys
 * are present and not null.
 */
#include "veldrun/share_link.hpp"

#include <nlohmann/json.hpp>

#include "veldrun/errors.hpp"

namespace vd {

void ShareLink::write_json(json::Writer& w) const {
  w.begin_object();
  w.field("hash", Hash);
  w.field("path", Path);
  w.field("expires", Expires);
  w.field("expireDate", ExpireDate);
  w.end_object();
}

Error decode(const nlohmann::json& value, ShareLink& link) {
  if (!value.is_object()) return Error(ErrWrongType);
  // A key matching none of the branches below is ignored.
  for (const auto& [key, v] : value.items()) {
    if (v.is_null()) continue;  // null leaves a field as it was
    if (key == "hash" || key == "path") {
      if (!v.is_string()) return Error(ErrWrongType);
      (key == "hash" ? link.Hash : link.Path) = v.get<std::string>();
    } else if (key == "expires") {
      if (!v.is_boolean()) return Error(ErrWrongType);
      link.Expires = v.get<bool>();
    } else if (key == "expireDate") {
      if (!v.is_string()) return Error(ErrWrongType);
      auto t = parse_rfc3339(v.get_ref<const std::string&>());
      // An unparsable date ends decoding with the parser's error; keys handled before it are
      // already applied to link.
      if (!t) return t.error();
      link.ExpireDate = *t;
    }
  }
  return {};
}

}  // namespace vd
