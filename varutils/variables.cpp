/*
 * Linear search over the list, returning the index of the first exact match as an int, or {false,
 * -1}.
 */
#include "varutils/variables.hpp"

namespace vd {

std::pair<bool, int> StringInSlice(std::string_view text, std::span<const std::string> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

}  // namespace vd
