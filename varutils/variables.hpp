// Small helpers over lists of values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vd {

// Whether `text` is an element of `list` (compared exactly), and the index of its first
// occurrence; {false, -1} when absent.
std::pair<bool, int> StringInSlice(std::string_view text, std::span<const std::string> list);

}  // namespace vd
