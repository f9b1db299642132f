/*
 * Implements the header list so that every lookup, replacement and removal compares names with
 * equal_fold. That comparison folds ASCII letters only, so "content-type" matches "Content-Type".
 * Only add writes a new name, and it stores the canonical spelling. set keeps the position of the
 * first match and removes later duplicates, so field order survives a replacement.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace vd::http {

namespace {

// ASCII-only case mapping: bytes outside A–Z and a–z, UTF-8 bytes included, pass through
// unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The token characters of an HTTP field name. A name holding any other byte, such as a space, a
// colon or a non-ASCII byte, is left as it is by canonical_header_name.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), is_token_char)) return out;
  bool start = true;
  for (char& c : out) {
    // Upper-cases the first character and each one after a hyphen and lower-cases the rest, so
    // "x-FORWARDED-for" becomes "X-Forwarded-For".
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equal_fold(f.first, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  // The first match keeps its place and takes the new value. Every later field of the same name is
  // then removed, so a name added twice ends with one value.
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return equal_fold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonical_header_name(name), std::string(value));
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equal_fold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equal_fold(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (equal_fold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equal_fold(f.first, name); }),
                fields_.end());
}

}  // namespace vd::http
