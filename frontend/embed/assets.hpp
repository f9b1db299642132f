// The web client's built files, compiled into the executable as a read-only tree.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace vd::assets {

struct Asset {
  std::string_view path;            // relative to the tree's root, "/" separated, e.g. "js/app.js"
  std::span<const unsigned char> data;
};

// The asset stored under `path` (without a leading "/"), if any.
std::optional<Asset> find(std::string_view path);
// Every asset, in ascending byte order of their paths.
std::span<const Asset> all();
// The one modification time every asset reports: the time the tree was built.
Time build_time();

}  // namespace vd::assets
