// Points in time with nanoseconds and a fixed UTC offset, and their RFC 3339 text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vd {

struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z (may be negative)
  int32_t nanos = 0;                        // 0..999999999
  int32_t offset_seconds = 0;               // east of UTC; 0 is written as "Z"

  // The zero time: 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool is_zero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  static Time now();  // in the server's local zone
  // The same instant expressed in the server's local zone (offset taken for that instant).
  Time local() const;
  Time utc() const { return Time{unix_seconds, nanos, 0}; }
  static Time from_unix(int64_t seconds, int32_t nanos = 0);  // in the local zone

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
  }
};

// Local times for many instants in a row, as a folder's entries need: the zone is asked once per
// day seen rather than once per instant. Meant for one task: a later change of TZ is not seen.
class LocalTimes {
 public:
  // Time::from_unix, with the offset from this object.
  Time from_unix(int64_t seconds, int32_t nanos = 0);
  int32_t offset(int64_t unix_seconds);

 private:
  int64_t day_ = 0;
  int32_t offset_ = 0;
  bool valid_ = false;
};

// The wall-clock reading of a time at its own offset (proleptic Gregorian calendar).
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};
CivilTime to_civil(const Time& t);
// The instant whose reading at `offset_seconds` east of UTC is `c` (fields are not range-checked;
// out-of-range values carry over as in mktime).
Time from_civil(const CivilTime& c, int32_t offset_seconds);
// Days in `month` (1..12) of `year`.
int days_in_month(int64_t year, int month);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (no fraction when zero),
// "Z" for offset 0 and "+hh:mm"/"-hh:mm" otherwise: "2006-01-02T15:04:05.9Z".
std::string format_rfc3339(const Time& t);
// The same, appended to `out`.
void append_rfc3339(std::string& out, const Time& t);
// The same, written at `p` (at most kMaxRfc3339 bytes); returns its end.
inline constexpr size_t kMaxRfc3339 = 64;
char* put_rfc3339(char* p, const Time& t);
// Parses RFC 3339 with an optional fraction of up to nine digits; keeps the written offset.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace vd
