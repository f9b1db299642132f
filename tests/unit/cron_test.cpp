/*
 * Tests CronSchedule, which parses six-field specifications with seconds first (or @hourly-style
 * shorthands), matches them against local broken-down time and finds the next activation,
 * including across daylight-saving changes under a fixed POSIX zone. It then tests the Cron
 * scheduler through a hand-set FakeClock: the fixture's step() moves the clock, calls run_pending
 * to start due jobs on their own threads and waits for them with wait_idle, so each test sees
 * settled counts. The CronLoop tests instead let the background thread started by start() notice
 * due jobs by itself, once with the fake clock and once with the real one.
 */
#include "veldrun/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>

namespace vd {
namespace {

using std::chrono::system_clock;

// Local wall-clock times; the tests stay clear of daylight-saving changes so that they hold in
// any time zone.
std::time_t local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide from the zone rules whether daylight saving applies to this date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  // localtime_r fills a caller-owned struct instead of a shared static one.
  localtime_r(&t, &tm);
  return tm;
}

TEST(CronSchedule, RejectsMalformedSpecifications) {
  // Five and seven fields are rejected because the format needs exactly six; the rest are
  // unsupported shorthands, values out of a field's range, a reversed range, a zero step, repeated
  // dashes or slashes, a trailing comma and a negative number.
  const char* cases[] = {
      "",
      "* * * * *",
      "* * * * * * *",
      "@every 5m",
      "@hourlyx",
      "60 * * * * *",
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 0 *",
      "* * * * 13 *",
      "* * * * * 7",
      "5-1 * * * * *",
      "*/0 * * * * *",
      "a * * * * *",
      "1-2-3 * * * * *",
      "*/2/3 * * * * *",
      "1, * * * * *",
      "-1 * * * * *",
  };
  for (const char* spec : cases) {
    auto parsed = CronSchedule::parse(spec);
    EXPECT_FALSE(parsed.has_value()) << spec;
  }
  auto parsed = CronSchedule::parse("* * * * 13 *");
  ASSERT_FALSE(parsed.has_value());
  // The message names the whole specification, the failing field and its allowed range.
  EXPECT_EQ(parsed.error().text(),
            "invalid schedule \"* * * * 13 *\": month field \"13\": out of range 1-12");
}

TEST(CronSchedule, MatchesLocalTime) {
  struct Case {
    const char* spec;
    std::time_t at;
    bool match;
  };
  // 2024-01-12 is a Friday, 2024-01-13 a Saturday, 2024-01-15 a Monday.
  const Case cases[] = {
      {"@hourly", local(2024, 1, 15, 10, 0, 0), true},
      {"@hourly", local(2024, 1, 15, 0, 0, 0), true},
      {"@hourly", local(2024, 1, 15, 10, 0, 1), false},
      {"@hourly", local(2024, 1, 15, 10, 1, 0), false},
      {"@daily", local(2024, 1, 15, 0, 0, 0), true},
      {"@daily", local(2024, 1, 15, 1, 0, 0), false},
      {"@weekly", local(2024, 1, 14, 0, 0, 0), true},
      {"@weekly", local(2024, 1, 15, 0, 0, 0), false},
      {"@monthly", local(2024, 2, 1, 0, 0, 0), true},
      {"@yearly", local(2024, 1, 1, 0, 0, 0), true},
      {"@yearly", local(2024, 2, 1, 0, 0, 0), false},
      // The form scheduled publications use: leading zeros, any weekday.
      {"00 30 14 05 03 *", local(2018, 3, 5, 14, 30, 0), true},
      {"00 30 14 05 03 *", local(2019, 3, 5, 14, 30, 0), true},
      {"00 30 14 05 03 *", local(2018, 3, 5, 14, 30, 1), false},
      {"00 30 14 05 03 *", local(2018, 3, 6, 14, 30, 0), false},
      {"00 30 14 05 03 *", local(2018, 4, 5, 14, 30, 0), false},
      {"*/15 * * * * *", local(2024, 1, 15, 10, 0, 45), true},
      {"*/15 * * * * *", local(2024, 1, 15, 10, 0, 10), false},
      {"5/20 * * * * *", local(2024, 1, 15, 10, 0, 25), true},
      {"5/20 * * * * *", local(2024, 1, 15, 10, 0, 0), false},
      {"0 0 9-17/2 * * 1-5", local(2024, 1, 15, 11, 0, 0), true},
      {"0 0 9-17/2 * * 1-5", local(2024, 1, 15, 10, 0, 0), false},
      {"0 0 9-17/2 * * 1-5", local(2024, 1, 13, 9, 0, 0), false},
      {"0 0 0 1,15 * *", local(2024, 1, 15, 0, 0, 0), true},
      {"0 0 0 1,15 * *", local(2024, 1, 2, 0, 0, 0), false},
      {"0 0 12 ? * 3", local(2024, 1, 17, 12, 0, 0), true},
      {"0 0 12 ? * 3", local(2024, 1, 18, 12, 0, 0), false},
      // Both day fields restricted: either one matching is enough.
      {"0 0 0 13 * 5", local(2024, 1, 13, 0, 0, 0), true},
      {"0 0 0 13 * 5", local(2024, 1, 12, 0, 0, 0), true},
      {"0 0 0 13 * 5", local(2024, 1, 14, 0, 0, 0), false},
      // One of them unrestricted: both must match.
      {"0 0 0 13 * *", local(2024, 1, 12, 0, 0, 0), false},
      {"0 0 0 */2 * 5", local(2024, 1, 12, 0, 0, 0), false},
      {"0 0 0 */2 * 5", local(2024, 1, 13, 0, 0, 0), false},
      {"0 0 0 */2 * 5", local(2024, 1, 19, 0, 0, 0), true},
  };
  for (const Case& c : cases) {
    auto schedule = CronSchedule::parse(c.spec);
    // If parsing fails, the message shows the parser's error text alongside the specification.
    ASSERT_TRUE(schedule.has_value()) << c.spec << ": " << schedule.error().text();
    EXPECT_EQ(schedule->matches(local_tm(c.at)), c.match) << c.spec << " at " << c.at;
  }
}

TEST(CronSchedule, NextActivation) {
  struct Case {
    const char* spec;
    std::time_t after;
    std::optional<std::time_t> next;
  };
  // next_after is strictly later than its argument: @hourly at exactly 10:00:00 gives 11:00:00. "0
  // 0 0 29 2 *" from March 2024 skips to 2028, the next year with a 29 February, and "31 2" never
  // occurs, so the expected result is nullopt.
  const Case cases[] = {
      {"@hourly", local(2024, 1, 15, 10, 0, 0), local(2024, 1, 15, 11, 0, 0)},
      {"@hourly", local(2024, 1, 15, 10, 59, 59), local(2024, 1, 15, 11, 0, 0)},
      {"@hourly", local(2024, 12, 31, 23, 30, 0), local(2025, 1, 1, 0, 0, 0)},
      {"* * * * * *", local(2024, 1, 15, 10, 0, 0), local(2024, 1, 15, 10, 0, 1)},
      {"00 30 14 05 03 *", local(2018, 3, 5, 14, 30, 0), local(2019, 3, 5, 14, 30, 0)},
      {"00 30 14 05 03 *", local(2018, 1, 20, 9, 0, 0), local(2018, 3, 5, 14, 30, 0)},
      {"0 0 0 1 * *", local(2024, 12, 15, 8, 0, 0), local(2025, 1, 1, 0, 0, 0)},
      {"0 0 0 29 2 *", local(2024, 3, 1, 0, 0, 0), local(2028, 2, 29, 0, 0, 0)},
      {"30 15 4 * * 1", local(2024, 1, 15, 4, 15, 30), local(2024, 1, 22, 4, 15, 30)},
      {"0 0 0 31 2 *", local(2024, 1, 1, 0, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    auto schedule = CronSchedule::parse(c.spec);
    ASSERT_TRUE(schedule.has_value()) << c.spec;
    EXPECT_EQ(schedule->next_after(c.after), c.next) << c.spec << " after " << c.after;
  }
}

// Sets the process's time zone for one test, from a POSIX rule so that no zone files are needed.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The previous value is remembered only if TZ was set, so the destructor can restore or unset
    // it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset before the test.
  std::optional<std::string> old_;
};

std::time_t utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // timegm reads the fields as UTC, so these expectations hold whatever the process zone is.
  return ::timegm(&tm);
}

TEST(CronSchedule, NextActivationAcrossDaylightSavingChanges) {
  // Central European time: on 2024-03-31 02:00 becomes 03:00, on 2024-10-27 03:00 becomes 02:00.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto hourly = CronSchedule::parse("@hourly");
  auto half_past_two = CronSchedule::parse("0 30 2 * * *");
  ASSERT_TRUE(hourly && half_past_two);
  // 01:00 CET is followed by 03:00 CEST, one real hour later.
  EXPECT_EQ(hourly->next_after(utc(2024, 3, 31, 0, 0)), utc(2024, 3, 31, 1, 0));
  // 02:30 does not exist on the day of the change, so the next one is a day later.
  EXPECT_EQ(half_past_two->next_after(utc(2024, 3, 30, 1, 30)), utc(2024, 4, 1, 0, 30));
  // 02:00 CEST is followed by 02:00 CET, again one real hour later.
  EXPECT_EQ(hourly->next_after(utc(2024, 10, 27, 0, 0)), utc(2024, 10, 27, 1, 0));
  // 01:00 UTC is the repeated 02:00 CET; the next top of the hour is 03:00 CET, which is 02:00
  // UTC, so the repeated wall-clock hour fires twice.
  EXPECT_EQ(hourly->next_after(utc(2024, 10, 27, 1, 0)), utc(2024, 10, 27, 2, 0));
}

// A clock the test sets by hand.
class FakeClock {
 public:
  void set(std::time_t t) { now_ = system_clock::from_time_t(t); }
  void set(system_clock::time_point t) { now_ = t; }
  system_clock::time_point now() const { return now_.load(); }
  Cron::Clock as_clock() {
    // The lambda captures this, so the FakeClock must outlive every Cron that uses it.
    return [this] { return now(); };
  }

 private:
  // Atomic because the scheduler's background thread reads the time while the test thread sets it.
  std::atomic<system_clock::time_point> now_{};
};

class CronTest : public ::testing::Test {
 protected:
  // Moves the clock and runs what is due, waiting for the jobs' threads to finish.
  void step(std::time_t t) {
    clock_.set(t);
    cron_.run_pending();
    cron_.wait_idle();
  }

  FakeClock clock_;
  // Declared after clock_, so the clock is constructed first and destroyed last.
  Cron cron_{clock_.as_clock()};
  std::atomic<int> runs_{0};
  // The counter is atomic because jobs run on threads other than the test's.
  Cron::Job count_ = [this] { ++runs_; };
};

TEST_F(CronTest, HourlyJobRunsAtTheTopOfEachHour) {
  // The clock is set before add, so the first activation is computed from 10:59:58.
  clock_.set(local(2024, 1, 15, 10, 59, 58));
  ASSERT_TRUE(cron_.add("@hourly", count_).has_value());
  step(local(2024, 1, 15, 10, 59, 59));
  EXPECT_EQ(runs_, 0);
  step(local(2024, 1, 15, 11, 0, 0));
  EXPECT_EQ(runs_, 1);
  // Running twice in the same second must not start the job again.
  step(local(2024, 1, 15, 11, 0, 0));  // the same second again
  step(local(2024, 1, 15, 11, 0, 1));
  EXPECT_EQ(runs_, 1);
  step(local(2024, 1, 15, 12, 0, 0));
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(cron_.size(), 1u);
}

TEST_F(CronTest, MissedActivationRunsOnceWhenTheClockJumps) {
  clock_.set(local(2024, 1, 15, 10, 30, 0));
  ASSERT_TRUE(cron_.add("@hourly", count_).has_value());
  // The activations at 11:00 through 14:00 are missed, yet the job runs once; the next activation
  // is then computed from 14:10, which gives 15:00.
  step(local(2024, 1, 15, 14, 10, 0));  // several hours went by unnoticed
  EXPECT_EQ(runs_, 1);
  step(local(2024, 1, 15, 14, 59, 59));
  EXPECT_EQ(runs_, 1);
  step(local(2024, 1, 15, 15, 0, 0));
  EXPECT_EQ(runs_, 2);
}

TEST_F(CronTest, OnceJobRunsAtItsTimeAndIsRemoved) {
  clock_.set(local(2024, 1, 15, 10, 0, 0));
  // The time is a local wall-clock date and time, like those built with local().
  cron_.add_once(LocalDateTime{2024, 1, 15, 10, 0, 5}, count_);
  EXPECT_EQ(cron_.size(), 1u);
  step(local(2024, 1, 15, 10, 0, 4));
  EXPECT_EQ(runs_, 0);
  step(local(2024, 1, 15, 10, 0, 5));
  EXPECT_EQ(runs_, 1);
  // A one-shot job is dropped from the scheduler once it has run, so it cannot run again even when
  // the same date recurs a year later.
  EXPECT_EQ(cron_.size(), 0u);
  step(local(2024, 1, 15, 10, 0, 6));
  step(local(2025, 1, 15, 10, 0, 5));
  EXPECT_EQ(runs_, 1);
}

TEST_F(CronTest, OnceJobInThePastRunsAtTheNextStep) {
  clock_.set(local(2024, 1, 15, 10, 0, 0));
  // A one-shot time already in the past is due at the next run_pending.
  Cron::JobId id = cron_.add_once(LocalDateTime{2024, 1, 15, 9, 0, 0}, count_);
  step(local(2024, 1, 15, 10, 0, 0));
  EXPECT_EQ(runs_, 1);
  // remove returns false because the job was already taken out after it ran.
  EXPECT_FALSE(cron_.remove(id));
}

TEST_F(CronTest, OnceJobBetweenSecondsWaitsForTheFollowingSecond) {
  // One millisecond after 10:00:05, so a check at exactly 10:00:05 is still too early.
  auto at = system_clock::from_time_t(local(2024, 1, 15, 10, 0, 5)) + std::chrono::milliseconds(1);
  clock_.set(local(2024, 1, 15, 10, 0, 0));
  cron_.add_once(at, count_);
  step(local(2024, 1, 15, 10, 0, 5));
  EXPECT_EQ(runs_, 0);
  step(local(2024, 1, 15, 10, 0, 6));
  EXPECT_EQ(runs_, 1);
}

TEST_F(CronTest, RemovedJobsDoNotRun) {
  clock_.set(local(2024, 1, 15, 10, 0, 0));
  auto hourly = cron_.add("@hourly", count_);
  ASSERT_TRUE(hourly.has_value());
  Cron::JobId once = cron_.add_once(LocalDateTime{2024, 1, 15, 10, 30, 0}, count_);
  // remove returns true the first time and false for an id that is no longer scheduled.
  EXPECT_TRUE(cron_.remove(*hourly));
  EXPECT_TRUE(cron_.remove(once));
  EXPECT_FALSE(cron_.remove(once));
  step(local(2024, 1, 15, 11, 0, 0));
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(cron_.size(), 0u);
}

TEST_F(CronTest, RejectedSpecificationAddsNothing) {
  // 61 is outside the seconds field's range, so nothing is scheduled.
  auto added = cron_.add("61 * * * * *", count_);
  EXPECT_FALSE(added.has_value());
  EXPECT_EQ(cron_.size(), 0u);
}

TEST_F(CronTest, EachRunHasAThreadOfItsOwn) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  auto record = [&] {
    std::lock_guard lock(mutex);
    ids.insert(std::this_thread::get_id());
  };
  clock_.set(local(2024, 1, 15, 10, 0, 0));
  cron_.add_once(LocalDateTime{2024, 1, 15, 10, 0, 0}, record);
  cron_.add_once(LocalDateTime{2024, 1, 15, 10, 0, 0}, record);
  step(local(2024, 1, 15, 10, 0, 0));
  EXPECT_EQ(ids.size(), 2u);
  // Two due jobs in the same step run on two distinct threads, neither of them the caller's.
  EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
}

// The background thread, driven by the injected clock: setting the clock to a job's time makes
// the loop run it without anyone calling run_pending().
TEST(CronLoop, RunsDueJobsByItsClock) {
  FakeClock clock;
  clock.set(local(2024, 1, 15, 10, 0, 0));
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  {
    Cron cron(clock.as_clock());
    cron.add_once(LocalDateTime{2024, 1, 15, 10, 0, 3}, [&] {
      std::lock_guard lock(mutex);
      ++runs;
      ran.notify_all();
    });
    cron.start();
    // Only the clock moves; the background loop must notice by itself that the job is due.
    clock.set(local(2024, 1, 15, 10, 0, 3));
    std::unique_lock lock(mutex);
    // The predicate guards against spurious wakeups and against the job finishing before the wait
    // begins.
    ran.wait(lock, [&] { return runs > 0; });
    EXPECT_EQ(cron.size(), 0u);
  }  // destruction stops the loop and joins every thread
  EXPECT_EQ(runs, 1);
}

TEST(CronLoop, RealClockEverySecond) {
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  // A default-constructed Cron reads the real system clock.
  Cron cron;
  ASSERT_TRUE(cron.add("* * * * * *",
                       [&] {
                         std::lock_guard lock(mutex);
                         ++runs;
                         ran.notify_all();
                       })
                  .has_value());
  cron.start();
  std::unique_lock lock(mutex);
  // "* * * * * *" is due every second, so this returns within about a second; the test passes once
  // any run has happened.
  ran.wait(lock, [&] { return runs > 0; });
}

}  // namespace
}  // namespace vd
