/*
 * Formats and parses HTTP dates in UTC. format_http_date fills a struct tm with gmtime_r and
 * prints the preferred form from the fixed English tables, so the output does not depend on the
 * locale. parse_http_date tries the three accepted forms in turn, each with a fresh Scanner over
 * the whole text, and a form matches only if the whole text is consumed. to_unix then range-checks
 * the fields and converts them with timegm.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace vd::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails (returns false) on a mismatch.
struct Scanner {
  // The text not yet read; each successful step removes what it matched from the front.
  std::string_view s;

  bool literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits; a leading space stands for a zero when `space_pad` is set.
  bool number(int width, int& out, bool space_pad = false) {
    // Fails on short input before any s[i] is read. With space_pad, " 2" reads as 2, as the day
    // appears in the asctime form.
    if (s.size() < static_cast<std::size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      char c = s[i];
      if (c == ' ' && space_pad && i == 0) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(width);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return number(2, tm.tm_hour) && literal(":") && number(2, tm.tm_min) && literal(":") &&
           number(2, tm.tm_sec);
  }
};

std::optional<std::int64_t> to_unix(std::tm tm) {
  // Rejects values that timegm would otherwise silently carry over into the next field, such as
  // hour 24 or second 60. tm_mon needs no check because it is always a table index, 0 to 11.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The fixed form fits easily in 64 bytes. tm_year counts from 1900, so 106 prints as 2006.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  int day = 0;
  int year = 0;
  std::tm tm{};
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  Scanner a{text};
  if (a.name(kDays, day) && a.literal(", ") && a.number(2, tm.tm_mday) && a.literal(" ") &&
      a.name(kMonths, tm.tm_mon) && a.literal(" ") && a.number(4, year) && a.literal(" ") &&
      a.clock(tm) && a.literal(" GMT") && a.s.empty()) {
    tm.tm_year = year - 1900;
    return to_unix(tm);
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"; two-digit years follow the usual 69/70 pivot.
  tm = {};
  Scanner b{text};
  if (b.name(kLongDays, day) && b.literal(", ") && b.number(2, tm.tm_mday) && b.literal("-") &&
      b.name(kMonths, tm.tm_mon) && b.literal("-") && b.number(2, year) && b.literal(" ") &&
      b.clock(tm) && b.literal(" GMT") && b.s.empty()) {
    // Two-digit years 00–68 mean 2000–2068, and 69–99 mean 1969–1999. For example, "06" gives
    // 2006, stored as tm_year 106.
    tm.tm_year = (year < 69 ? year + 2000 : year + 1900) - 1900;
    return to_unix(tm);
  }
  // "Mon Jan  2 15:04:05 2006"
  tm = {};
  Scanner c{text};
  // In the asctime form the day is two characters and may start with a space, so "Jan  2" matches.
  // The form carries no zone, so the time is read as UTC.
  if (c.name(kDays, day) && c.literal(" ") && c.name(kMonths, tm.tm_mon) && c.literal(" ") &&
      c.number(2, tm.tm_mday, true) && c.literal(" ") && c.clock(tm) && c.literal(" ") &&
      c.number(4, year) && c.s.empty()) {
    tm.tm_year = year - 1900;
    return to_unix(tm);
  }
  return std::nullopt;
}

}  // namespace vd::http
