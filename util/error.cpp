/*
 * Builds the program's error values: wrap puts a prefix before an error's text and keeps its code,
 * errno_text turns an errno into lower-cased text, os_error joins an operation, a path and that
 * text under std::system_category() so callers can classify the errno, and TextCategory maps codes
 * 1..N to fixed texts.
 */
#include "util/error.hpp"

#include <cctype>
#include <cstring>

namespace vd {

Error Error::wrap(std::string_view prefix) const {
  std::string t(prefix);
  t += ": ";
  t += text_;
  return Error(code_, std::move(t));
}

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  std::string text(s);
  // Only the first letter is lowered, and only when the second is not a capital, so a leading
  // acronym keeps its case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// With op "open" and path "/srv/x" the text is "open /srv/x: " then the errno text; an empty op
// gives "/srv/x: …", and both empty give the errno text alone.
Error os_error(int e, std::string_view op, std::string_view path) {
  std::string t(op);
  if (!path.empty()) {
    if (!t.empty()) t += ' ';
    t += path;
  }
  if (!t.empty()) t += ": ";
  t += errno_text(e);
  return Error(std::error_code(e, std::system_category()), std::move(t));
}

Error os_error(int e) { return Error(std::error_code(e, std::system_category()), errno_text(e)); }

TextCategory::TextCategory(const char* name, std::initializer_list<const char*> texts)
    : name_(name), texts_(texts) {}

std::string TextCategory::message(int code) const {
  if (code == 0) return "no error";
  // Negative codes and codes past the last text read as "<name> error", e.g. "escape error".
  if (code < 1 || static_cast<size_t>(code) > texts_.size()) return std::string(name_) + " error";
  return texts_[static_cast<size_t>(code) - 1];
}

}  // namespace vd
