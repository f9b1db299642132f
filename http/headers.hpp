// HTTP header fields: an ordered list of (name, value) pairs looked up without regard to letter
// case, with the set/add/get/del operations of a Go-style header map. Names are stored in their
// canonical form ("content-type" becomes "Content-Type") so that responses look the same whatever
// spelling a handler used.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` by `value`.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, or "" when there is none.
  std::string_view get(std::string_view name) const;
  // True when `name` is present at all (even with an empty value).
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type"; names holding characters outside the token set are kept as
// they are.
std::string canonical_header_name(std::string_view name);
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace vd::http
