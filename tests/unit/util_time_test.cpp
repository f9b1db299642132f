/*
 * Checks the time value type and its helpers against fixed expected text and numbers: RFC 3339
 * formatting and parsing, the zero value, conversion to the local zone from POSIX TZ rules,
 * nanosecond carrying, ordering and civil-field conversion. Each table case goes through one call
 * and, where a reverse call exists, back again, so a change to either direction shows up.
 * Local-zone tests set the zone with a ScopedTimeZone object, so each expectation holds only
 * inside that object's scope. Equality of two times compares the instant and not the offset, which
 * is why several tests check offset_seconds on its own.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/unit/time_zone_fixture.hpp"

namespace vd {
namespace {

using testing::ScopedTimeZone;
using testing::wall_seconds;

// One formatting expectation: a time and the exact text format_rfc3339 must produce for it.
struct FormatCase {
  Time time;
  const char* text;
};

// Fractions keep only the digits they need, with trailing zeros cut, so 900000000 nanoseconds
// prints as .9 and 100 prints as .0000001. A zero offset prints Z. Any other offset prints the
// local wall time and a signed hh:mm, so 1136214245 at offset 19800 moves the clock 5h30 ahead to
// 20:34:05. An offset of -30 moves the clock back to 15:03:35 but still writes +00:00, not Z.
TEST(TimeTest, FormatRfc3339) {
  const FormatCase cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {Time{1136214245, 0, 0}, "2006-01-02T15:04:05Z"},
      {Time{1136214245, 900000000, 0}, "2006-01-02T15:04:05.9Z"},
      {Time{1136214245, 123456789, 0}, "2006-01-02T15:04:05.123456789Z"},
      {Time{1136214245, 120000000, 0}, "2006-01-02T15:04:05.12Z"},
      {Time{1136214245, 1, 0}, "2006-01-02T15:04:05.000000001Z"},
      {Time{1136214245, 100, 0}, "2006-01-02T15:04:05.0000001Z"},
      {Time{1136214245, 0, -7 * 3600}, "2006-01-02T08:04:05-07:00"},
      {Time{1136214245, 0, 3600}, "2006-01-02T16:04:05+01:00"},
      {Time{1136214245, 500000000, 19800}, "2006-01-02T20:34:05.5+05:30"},
      {Time{1136214245, 0, -9000}, "2006-01-02T12:34:05-02:30"},
      {Time{1136214245, 0, 14 * 3600}, "2006-01-03T05:04:05+14:00"},
      // Seconds of an offset cannot be written; the minutes are kept, rounded toward zero.
      {Time{1136214245, 0, 3600 + 30}, "2006-01-02T16:04:35+01:00"},
      {Time{1136214245, 0, -30}, "2006-01-02T15:03:35+00:00"},
      {Time{1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
      {Time{951868800, 0, 0}, "2000-03-01T00:00:00Z"},
      {Time{-2203891201, 0, 0}, "1900-02-28T23:59:59Z"},
      {Time{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {Time{Time::kZeroUnixSeconds, 0, 3600}, "0001-01-01T01:00:00+01:00"},
      {Time{Time::kZeroUnixSeconds, 0, -3600}, "0000-12-31T23:00:00-01:00"},
      // Years beyond four digits take a sign or more digits.
      {Time{-62167305600, 0, 0}, "-0001-12-31T00:00:00Z"},
      {Time{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
  };
  // Several cases share one instant, so the streamed seconds and nanos identify the failing case.
  for (const FormatCase& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text) << c.time.unix_seconds << " " << c.time.nanos;
  }
}

// The default-constructed time is the zero value, at kZeroUnixSeconds. is_zero also needs zero
// nanos, so one nanosecond later is not zero, and neither is the Unix epoch.
TEST(TimeTest, ZeroTime) {
  EXPECT_TRUE(Time{}.is_zero());
  EXPECT_EQ(Time{}.unix_seconds, -62135596800);
  EXPECT_FALSE((Time{0, 0, 0}.is_zero()));
  EXPECT_FALSE((Time{Time::kZeroUnixSeconds, 1, 0}.is_zero()));
}

struct ParseCase {
  const char* text;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset_seconds;
};

// Parsing keeps the written offset in offset_seconds, while unix_seconds holds the instant. For
// example, 08:04:05-07:00 is 25200 seconds behind UTC and reaches the same 1136214245 as the Z
// form. Both +00:00 and -00:00 yield offset 0.
TEST(TimeTest, ParseRfc3339) {
  const ParseCase cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.9Z", 1136214245, 900000000, 0},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789, 0},
      {"2006-01-02T15:04:05.000000001Z", 1136214245, 1, 0},
      // Digits below a nanosecond are dropped.
      {"2006-01-02T15:04:05.1234567891Z", 1136214245, 123456789, 0},
      {"2006-01-02T08:04:05-07:00", 1136214245, 0, -25200},
      {"2006-01-02T20:34:05.5+05:30", 1136214245, 500000000, 19800},
      {"2006-01-02T15:04:05+00:00", 1136214245, 0, 0},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2026-12-15T04:22:31Z", 1797308551, 0, 0},
  };
  for (const ParseCase& c : cases) {
    auto t = parse_rfc3339(c.text);
    // ASSERT ends the test on the first failure because the lines below dereference t, and the
    // streamed error text says why parsing failed.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset_seconds) << c.text;
  }
}

// Each text breaks one rule of the strict format: exact digit counts, upper-case T and Z, a colon
// in the offset, at least one fraction digit, a real calendar day including leap years, hour below
// 24, minute and second below 60, and no surrounding spaces.
TEST(TimeTest, ParseRefusesMalformedText) {
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",   // no zone
      "2006-01-02 15:04:05Z",  // space for T
      "2006-01-02t15:04:05Z",  // lower-case t
      "2006-01-02T15:04:05z",  // lower-case z
      "2006-01-02T15:04:05UTC",
      "2006-01-02T15:04:05+0100",
      "2006-01-02T15:04:05+01",
      "2006-01-02T15:04:05+1:00",
      "2006-01-02T15:04:05.Z",  // fraction without digits
      "2006-01-02T15:04:05,5Z",
      "06-01-02T15:04:05Z",
      "2006-1-02T15:04:05Z",
      "2006-01-02T15:4:05Z",
      "2006-13-02T15:04:05Z",  // month
      "2006-00-02T15:04:05Z",
      "2006-01-00T15:04:05Z",  // day
      "2006-01-32T15:04:05Z",
      "2006-02-29T15:04:05Z",  // not a leap year
      "1900-02-29T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "2006-01-02T24:00:00Z",       // hour
      "2006-01-02T15:60:05Z",       // minute
      "2006-01-02T15:04:60Z",       // second
      "2006-01-02T15:04:05+24:00",  // zone hour
      "2006-01-02T15:04:05+01:60",  // zone minute
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "+006-01-02T15:04:05Z",
  };
  for (const char* text : cases) {
    auto t = parse_rfc3339(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t) {
      EXPECT_TRUE(t.error()) << text;
      // rfind starting at position 0 only matches at the start, so this checks that the message
      // begins with parsing time followed by the quoted input.
      EXPECT_EQ(t.error().text().rfind(std::string("parsing time \"") + text + "\"", 0), 0u)
          << t.error().text();
    }
  }
}

// Formatting then parsing must give back the same instant. Because == ignores the offset, the
// offset is compared separately.
TEST(TimeTest, FormatThenParseIsIdentity) {
  const Time times[] = {
      Time{},
      Time{1136214245, 123456789, 0},
      Time{1136214245, 10, -25200},
      Time{-1, 999999999, 3600},
      Time{1709208000, 500, 19800},
  };
  for (const Time& t : times) {
    auto back = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->offset_seconds, t.offset_seconds);
  }
}

// The TZ string follows POSIX, where the sign is inverted: CET-1 means one hour east of UTC.
// from_unix converts into the local zone, so 1136214245 gets +3600 and shows 16:04:05.
TEST(TimeTest, LocalZoneFromTzRules) {
  // Central European time: +01:00 in winter, +02:00 in summer.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time winter = Time::from_unix(1136214245, 5);
  EXPECT_EQ(winter.offset_seconds, 3600);
  EXPECT_EQ(winter.nanos, 5);
  EXPECT_EQ(format_rfc3339(winter), "2006-01-02T16:04:05.000000005+01:00");

  // local() keeps the instant and only replaces the offset, so the result still equals the
  // offset-zero time it came from.
  const Time summer = Time{1720000000, 0, 0}.local();
  EXPECT_EQ(summer.offset_seconds, 7200);
  EXPECT_EQ(format_rfc3339(summer), "2024-07-03T11:46:40+02:00");
  EXPECT_EQ(summer, (Time{1720000000, 0, 0}));

  // utc() returns to offset zero, which formats with Z: 11:46:40 at +02:00 is 09:46:40Z.
  EXPECT_EQ(format_rfc3339(summer.utc()), "2024-07-03T09:46:40Z");
}

TEST(TimeTest, LocalZoneNegativeAndHalfHour) {
  {
    // In POSIX rules a positive 3:30 lies west of UTC, so 15:04:05Z shows as 11:34:05 with offset
    // -03:30.
    ScopedTimeZone tz("<-0330>3:30");
    EXPECT_EQ(format_rfc3339(Time::from_unix(1136214245)), "2006-01-02T11:34:05-03:30");
  }
  {
    // A zone with zero offset formats as Z, not +00:00.
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(format_rfc3339(Time::from_unix(1136214245)), "2006-01-02T15:04:05Z");
  }
}

TEST(TimeTest, OffsetsFollowATransitionWithinTheDay) {
  // Clocks in this zone go forward at 01:00 UTC on 2024-03-31; the offset of other times of the
  // same day, asked first, must not stand in for the times before the change.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t day = 1711843200;  // 2024-03-31T00:00:00Z
  EXPECT_EQ(Time::from_unix(day + 12 * 3600).offset_seconds, 7200);
  // 00:30 UTC falls before the change, so it must get +01:00 even after noon of the same day was
  // looked up with +02:00.
  EXPECT_EQ(Time::from_unix(day + 1800).offset_seconds, 3600);
  EXPECT_EQ(Time::from_unix(day + 3600).offset_seconds, 7200);
  EXPECT_EQ(Time::from_unix(day - 1).offset_seconds, 3600);
  // The same call is made twice, so any answer remembered from the first call must still be
  // correct.
  EXPECT_EQ(Time::from_unix(day - 1).offset_seconds, 3600);
  EXPECT_EQ(format_rfc3339(Time::from_unix(day + 1800)), "2024-03-31T01:30:00+01:00");

  // The same for the converter a folder listing keeps for its entries.
  LocalTimes times;
  EXPECT_EQ(times.from_unix(day + 12 * 3600).offset_seconds, 7200);
  EXPECT_EQ(times.from_unix(day + 1800).offset_seconds, 3600);
  EXPECT_EQ(times.from_unix(day + 3600).offset_seconds, 7200);
  EXPECT_EQ(times.from_unix(day - 1).offset_seconds, 3600);
  // A nanos of -1 borrows a second, giving 4 seconds plus 999999999 nanoseconds past the start of
  // the previous day, which is still in winter time.
  EXPECT_EQ(times.from_unix(day - 86400 + 5, -1), (Time{day - 86400 + 4, 999'999'999, 3600}));
  EXPECT_EQ(times.from_unix(day - 86400 + 5, -1).offset_seconds, 3600);
  // These days lie far from the previous lookups and on both sides of the autumn change, so
  // neither may reuse the spring offset.
  EXPECT_EQ(times.from_unix(day + 86400 * 250).offset_seconds, 3600);  // 2024-12-06, winter
  EXPECT_EQ(times.from_unix(day + 86400 * 200).offset_seconds, 7200);  // 2024-10-17, summer
}

TEST(TimeTest, FromUnixCarriesNanoseconds) {
  ScopedTimeZone tz("UTC0");
  // Nanoseconds outside 0..999999999 carry into the seconds: 10 s plus 1.5e9 ns becomes 11 s plus
  // 500000000 ns, and -1 ns borrows to 9 s plus 999999999 ns.
  const Time t = Time::from_unix(10, 1'500'000'000);
  EXPECT_EQ(t.unix_seconds, 11);
  EXPECT_EQ(t.nanos, 500'000'000);
  const Time u = Time::from_unix(10, -1);
  EXPECT_EQ(u.unix_seconds, 9);
  EXPECT_EQ(u.nanos, 999'999'999);
}

TEST(TimeTest, NowIsInTheLocalZoneAndCurrent) {
  // The POSIX rule -5:30 lies east of UTC, which gives offset 19800. now() is bracketed by two
  // wall-clock readings, so its seconds must fall between them.
  ScopedTimeZone tz("<+0530>-5:30");
  const int64_t before = wall_seconds();
  const Time t = Time::now();
  const int64_t after = wall_seconds();
  EXPECT_GE(t.unix_seconds, before);
  EXPECT_LE(t.unix_seconds, after);
  EXPECT_EQ(t.offset_seconds, 19800);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1'000'000'000);
}

// Ordering compares seconds first, then nanos; the offset plays no part.
TEST(TimeTest, Ordering) {
  EXPECT_LT((Time{1, 0, 0}), (Time{1, 1, 0}));
  EXPECT_LT((Time{0, 999999999, 0}), (Time{1, 0, 0}));
  // The same instant written at two offsets is equal.
  EXPECT_EQ((Time{5, 7, 0}), (Time{5, 7, 3600}));
}

struct CivilCase {
  Time time;
  CivilTime civil;
};

// to_civil yields the wall-clock fields at the time's own offset, so the -25200 case reads
// 08:04:05. from_civil with that same offset must return the same instant and offset.
TEST(TimeTest, CivilFields) {
  const CivilCase cases[] = {
      {Time{1136214245, 42, 0}, {2006, 1, 2, 15, 4, 5, 42}},
      {Time{1136214245, 0, -25200}, {2006, 1, 2, 8, 4, 5, 0}},
      {Time{}, {1, 1, 1, 0, 0, 0, 0}},
      {Time{-1, 0, 0}, {1969, 12, 31, 23, 59, 59, 0}},
  };
  for (const CivilCase& c : cases) {
    const CivilTime got = to_civil(c.time);
    EXPECT_EQ(got.year, c.civil.year);
    EXPECT_EQ(got.month, c.civil.month);
    EXPECT_EQ(got.day, c.civil.day);
    EXPECT_EQ(got.hour, c.civil.hour);
    EXPECT_EQ(got.minute, c.civil.minute);
    EXPECT_EQ(got.second, c.civil.second);
    EXPECT_EQ(got.nanos, c.civil.nanos);
    const Time back = from_civil(got, c.time.offset_seconds);
    EXPECT_EQ(back, c.time);
    EXPECT_EQ(back.offset_seconds, c.time.offset_seconds);
  }
  // Out-of-range fields carry over.
  EXPECT_EQ(from_civil(CivilTime{2006, 13, 1, 0, 0, 0, 0}, 0),
            from_civil(CivilTime{2007, 1, 1, 0, 0, 0, 0}, 0));
  // 2006 is not a leap year, so day 29 of month 2 rolls over into day 1 of month 3.
  EXPECT_EQ(from_civil(CivilTime{2006, 2, 29, 0, 0, 0, 0}, 0),
            from_civil(CivilTime{2006, 3, 1, 0, 0, 0, 0}, 0));
  // The Gregorian leap rule applies: 2000 and 2024 give month 2 29 days, 1900 only 28.
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 12), 31);
}

}  // namespace
}  // namespace vd
