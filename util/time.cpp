#include "util/time.hpp"

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace vd {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kNanosPerSecond = 1'000'000'000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm, valid for every
// year an int64 of seconds can reach).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Seconds and nanoseconds, the latter brought into 0..999999999.
Time utc_time(int64_t seconds, int32_t nanos) {
  const int64_t carry = floor_div(nanos, kNanosPerSecond);
  return Time{seconds + carry, static_cast<int32_t>(nanos - carry * kNanosPerSecond), 0};
}

int32_t exact_local_offset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

// localtime_r takes the C library's time-zone lock and walks the zone's rules each time. Instants
// mostly share a few days, so the offset of the last day asked for is kept when its first and last
// second agree (a day with a change is always asked exactly).
int32_t LocalTimes::offset(int64_t unix_seconds) {
  const int64_t day = floor_div(unix_seconds, kSecondsPerDay);
  if (valid_ && day_ == day) return offset_;
  const int32_t first = exact_local_offset(day * kSecondsPerDay);
  if (first != exact_local_offset(day * kSecondsPerDay + kSecondsPerDay - 1)) {
    return exact_local_offset(unix_seconds);
  }
  day_ = day;
  offset_ = first;
  valid_ = true;
  return first;
}

Time LocalTimes::from_unix(int64_t seconds, int32_t nanos) {
  Time t = utc_time(seconds, nanos);
  t.offset_seconds = offset(t.unix_seconds);
  return t;
}

namespace {

// Every thread keeps one LocalTimes. The zone named by TZ is part of the key, so a change of TZ
// (followed by tzset, as the C library needs) is seen at once.
int32_t local_offset(int64_t unix_seconds) {
  thread_local LocalTimes cached;
  thread_local std::string cached_zone = std::string("\0unset", 6);
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz ? std::string_view(tz) : std::string_view("\0unset", 6);
  if (zone != cached_zone) {
    cached = LocalTimes();
    cached_zone.assign(zone);
  }
  return cached.offset(unix_seconds);
}

const TextCategory& time_category() {
  static const TextCategory category("time", {"cannot parse RFC 3339 time"});
  return category;
}

Error parse_error(std::string_view text, std::string_view why) {
  std::string message = "parsing time \"";
  message += text;
  message += "\" as RFC 3339: ";
  message += why;
  return Error(time_category().code(1), std::move(message));
}

// Reads exactly `n` decimal digits at `pos`.
bool read_fixed(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

CivilTime to_civil(const Time& t) {
  const int64_t wall = t.unix_seconds + t.offset_seconds;
  const int64_t days = floor_div(wall, kSecondsPerDay);
  const int64_t sod = wall - days * kSecondsPerDay;
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = t.nanos;
  return c;
}

Time from_civil(const CivilTime& c, int32_t offset_seconds) {
  // Carry an out-of-range month into the year first; days, hours and so on carry by arithmetic.
  const int64_t month0 = c.month - 1;
  const int64_t year = c.year + floor_div(month0, 12);
  const int month = static_cast<int>(month0 - floor_div(month0, 12) * 12) + 1;
  const int64_t days = days_from_civil(year, month, 1) + c.day - 1;
  const int64_t seconds = days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 +
                          c.second - offset_seconds;
  Time t{seconds, 0, offset_seconds};
  const int64_t carry = floor_div(c.nanos, kNanosPerSecond);
  t.unix_seconds += carry;
  t.nanos = static_cast<int32_t>(c.nanos - carry * kNanosPerSecond);
  return t;
}

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::local() const {
  return Time{unix_seconds, nanos, local_offset(unix_seconds)};
}

Time Time::from_unix(int64_t seconds, int32_t nanos) {
  return utc_time(seconds, nanos).local();
}

// Writes `value` as exactly `width` digits (values here are never negative nor wider).
static char* put_digits(char* p, uint64_t value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* put_rfc3339(char* p, const Time& t) {
  const CivilTime c = to_civil(t);
  if (c.year >= 0 && c.year <= 9999) {
    p = put_digits(p, static_cast<uint64_t>(c.year), 4);
  } else {
    // Outside the four-digit years: a sign, or more digits.
    uint64_t year = c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
    if (c.year < 0) *p++ = '-';
    int width = 4;
    for (uint64_t v = year / 10000; v != 0; v /= 10) ++width;
    p = put_digits(p, year, width);
  }
  // The rest has a fixed shape: "-MM-DDTHH:MM:SS", a fraction of up to nine digits, an offset.
  *p++ = '-';
  p = put_digits(p, static_cast<uint64_t>(c.month), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<uint64_t>(c.day), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<uint64_t>(c.hour), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(c.minute), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<uint64_t>(c.second), 2);
  if (t.nanos != 0) {
    *p++ = '.';
    p = put_digits(p, static_cast<uint64_t>(t.nanos), 9);
    while (p[-1] == '0') --p;
  }
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    // Minutes toward zero: an offset with seconds loses them, as RFC 3339 cannot write them.
    int32_t minutes = t.offset_seconds / 60;
    if (minutes < 0) {
      *p++ = '-';
      minutes = -minutes;
    } else {
      *p++ = '+';
    }
    p = put_digits(p, static_cast<uint64_t>(minutes / 60 % 100), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(minutes % 60), 2);
  }
  return p;
}

void append_rfc3339(std::string& out, const Time& t) {
  char buf[kMaxRfc3339];
  out.append(buf, static_cast<size_t>(put_rfc3339(buf, t) - buf));
}

std::string format_rfc3339(const Time& t) {
  std::string out;
  out.reserve(35);
  append_rfc3339(out, t);
  return out;
}

Result<Time> parse_rfc3339(std::string_view text) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  const std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (!read_fixed(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !read_fixed(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !read_fixed(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' ||
      !read_fixed(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' ||
      !read_fixed(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' ||
      !read_fixed(s, 17, 2, second)) {
    return fail(parse_error(text, "not of the form 2006-01-02T15:04:05Z07:00"));
  }
  if (month < 1 || month > 12) return fail(parse_error(text, "month out of range"));
  if (day < 1 || day > days_in_month(year, month))
    return fail(parse_error(text, "day out of range"));
  if (hour > 23) return fail(parse_error(text, "hour out of range"));
  if (minute > 59) return fail(parse_error(text, "minute out of range"));
  if (second > 59) return fail(parse_error(text, "second out of range"));

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail(parse_error(text, "fraction without digits"));
  }

  int32_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zone_hours, zone_minutes;
    if (!read_fixed(zone, 1, 2, zone_hours) || !read_fixed(zone, 4, 2, zone_minutes)) {
      return fail(parse_error(text, "bad time zone offset"));
    }
    if (zone_hours > 23) return fail(parse_error(text, "time zone offset hour out of range"));
    if (zone_minutes > 59) return fail(parse_error(text, "time zone offset minute out of range"));
    offset = (zone_hours * 60 + zone_minutes) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return fail(parse_error(text, zone.empty() ? "missing time zone" : "bad time zone offset"));
  }

  CivilTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nanos = nanos;
  return from_civil(c, offset);
}

}  // namespace vd
