#include "frontend/embed/assets.hpp"

#include <algorithm>

namespace vd::assets {

// Provided by the generated source: the table, sorted by path, and the build time.
extern const Asset kGeneratedAssets[];
extern const size_t kGeneratedAssetCount;
extern const long long kGeneratedBuildTime;

std::span<const Asset> all() { return {kGeneratedAssets, kGeneratedAssetCount}; }

std::optional<Asset> find(std::string_view path) {
  auto table = all();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  return *it;
}

Time build_time() { return Time::from_unix(kGeneratedBuildTime); }

}  // namespace vd::assets
