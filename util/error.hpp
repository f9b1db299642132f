// Errors are values: every fallible operation returns std::expected<T, Error> (Result<T>), or an
// Error alone when it has no value (an Error is "set" when it holds a code).
//
// An Error carries a std::error_code and the full text for the log. Operating-system failures keep
// their errno in std::system_category() so callers can classify them by kind (permission, absence,
// presence); the program's own errors and each storage layer's errors are codes of their own
// categories whose messages are the exact texts of those layers.
#pragma once

#include <cerrno>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vd {

class Error {
 public:
  Error() = default;
  // An error whose text is its code's message.
  explicit Error(std::error_code code) : code_(code), text_(code ? code.message() : std::string()) {}
  // An error with its own text (e.g. "open /srv/x: no such file or directory").
  Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  explicit operator bool() const { return static_cast<bool>(code_); }
  const std::error_code& code() const { return code_; }
  const std::string& text() const { return text_; }

  // True when this error has the same code as `code` (identity comparison of error values).
  bool is(std::error_code code) const { return code_ == code; }
  bool is_errno(int e) const { return code_.category() == std::system_category() && code_.value() == e; }

  // Classification of operating-system errors, as the HTTP layer maps them.
  bool is_permission() const { return is_errno(EACCES) || is_errno(EPERM); }
  bool is_not_exist() const { return is_errno(ENOENT); }
  bool is_exist() const { return is_errno(EEXIST) || is_errno(ENOTEMPTY); }

  // The same error with "prefix: " in front of its text.
  Error wrap(std::string_view prefix) const;

 private:
  std::error_code code_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The lower-case text of an errno value, as "no such file or directory".
std::string errno_text(int e);

// An operating-system error: "<op> <path>: <errno text>", keeping errno for classification.
Error os_error(int e, std::string_view op, std::string_view path);
// An operating-system error without operation or path: just the errno text.
Error os_error(int e);

// A category whose codes are 1..N with fixed texts (code 0 is "no error"). Modules define one
// instance each for their own error values:
//   const vd::TextCategory& kv_category() { static vd::TextCategory c("kv", {"key required", ...}); return c; }
class TextCategory : public std::error_category {
 public:
  TextCategory(const char* name, std::initializer_list<const char*> texts);
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override;
  std::error_code code(int value) const { return {value, *this}; }

 private:
  const char* name_;
  std::vector<const char*> texts_;
};

}  // namespace vd
