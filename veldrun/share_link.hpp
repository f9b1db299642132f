// A share link: a public, unguessable link to one file or folder of a user's scope.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/time.hpp"

namespace vd {

struct ShareLink {
  std::string Hash;  // 64 lower-case hex characters; the store's key
  std::string Path;  // real path of the shared item
  bool Expires = false;
  Time ExpireDate;  // the zero time for a permanent link

  void write_json(json::Writer& w) const;
};

// Reads the keys it knows from a parsed JSON object; unknown keys are skipped and missing ones
// leave the field as it was.
Error decode(const nlohmann::json& value, ShareLink& link);

}  // namespace vd
