// The one JSON writer for API answers, tokens and database values.
//
// Output is compact and byte-exact: object keys in the order written, strings escaped as JSON
// requires plus '<' '>' '&' as \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029, invalid
// UTF-8 bytes replaced by U+FFFD, byte strings as standard Base64 with padding, times as RFC 3339
// with nanoseconds. Commas are placed by the writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace vd::json {

class Writer {
 public:
  // Appends to `out`, which the caller owns.
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void number(int64_t n);
  void number(uint64_t n);
  void number(int n) { number(static_cast<int64_t>(n)); }
  void number(double d);  // shortest form that reads back, as JavaScript prints it
  void null();
  void bytes(std::span<const uint8_t> data);  // Base64 with padding, as a string
  void time(const Time& t);                   // RFC 3339 string
  void raw(std::string_view json);            // an already encoded value

  // A list that was never set is null; an empty one is [].
  void string_list(const std::optional<std::vector<std::string>>& list);
  void string_list(const std::vector<std::string>& list);
  // A map with its keys in ascending byte order; values are lists of strings.
  void string_list_map(const std::map<std::string, std::vector<std::string>>& map);

  // Members of the open object (or elements of the open array) written in place, for hot paths
  // that can bound their text: `fill(char* p)` writes at most `max` bytes at p, comma-separated
  // from each other but not from what came before, and returns the end of what it wrote.
  template <class Fill>
  void members_in_place(size_t max, const Fill& fill) {
    members_in_place(max, [](char* p, const void* f) { return (*static_cast<const Fill*>(f))(p); },
                     &fill);
  }

  // key + value in one call.
  template <class V>
  void field(std::string_view name, const V& value) {
    key(name);
    write_value(value);
  }

 private:
  void write_value(std::string_view s) { string(s); }
  void write_value(const std::string& s) { string(s); }
  void write_value(const char* s) { string(s); }
  void write_value(bool b) { boolean(b); }
  void write_value(int64_t n) { number(n); }
  void write_value(uint64_t n) { number(n); }
  void write_value(int n) { number(n); }
  void write_value(double d) { number(d); }
  void write_value(const Time& t) { time(t); }
  void write_value(const std::vector<std::string>& l) { string_list(l); }
  void write_value(const std::optional<std::vector<std::string>>& l) { string_list(l); }

  void before_value();
  void members_in_place(size_t max, char* (*fill)(char*, const void*), const void* arg);

  std::string& out_;
  // One entry per open container: true once it holds an element (so the next one needs a comma).
  std::vector<bool> nonempty_;
  bool after_key_ = false;
  std::vector<char> scratch_;  // for members_in_place
};

// Appends the quoted, escaped form of `s` to `out`.
void append_string(std::string& out, std::string_view s);

// The most bytes one input byte can take once escaped ("\u003c" for "<").
inline constexpr size_t kMaxEscapedPerByte = 6;
// Writes the quoted, escaped form of `s` at `p` (at most kMaxEscapedPerByte * s.size() + 2 bytes)
// and returns its end.
char* put_string(char* p, std::string_view s);

// Writes `"name":` for a key that needs no escaping, and returns its end.
template <size_t N>
char* put_key(char* p, const char (&name)[N]) {
  *p++ = '"';
  for (size_t i = 0; i + 1 < N; ++i) *p++ = name[i];
  *p++ = '"';
  *p++ = ':';
  return p;
}

}  // namespace vd::json
