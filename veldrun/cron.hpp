// The scheduler: jobs on six-field specifications (second minute hour day-of-month month
// day-of-week) or descriptors such as "@hourly", matched against the server's local time, and jobs
// that run once at a given moment and are then forgotten. Every run gets a thread of its own.
//
// The clock is injectable and run_pending() can be driven directly, so tests step through time
// without waiting; start() runs the same step on a background thread. Destroying the scheduler
// stops that thread and waits for the jobs still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace vd {

// A parsed specification. Fields accept "*", "?" (day fields), numbers, ranges "a-b", steps
// "*/n", "a/n" and "a-b/n", and comma-separated lists of these. Ranges: second and minute 0-59,
// hour 0-23, day of month 1-31, month 1-12, day of week 0-6 with 0 for Sunday. When both day
// fields are restricted (neither starts with "*" or "?") a day matching either one counts, as
// in cron; otherwise a day must match both.
class CronSchedule {
 public:
  // Six fields, or one of "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight",
  // "@hourly".
  static Result<CronSchedule> parse(std::string_view spec);

  // Whether the local date and time `tm` (as localtime_r fills it) matches.
  bool matches(const std::tm& tm) const;

  // The first matching second strictly after `after`, in local time; nullopt when none comes
  // within five years (such as the 30th of February).
  std::optional<std::time_t> next_after(std::time_t after) const;

 private:
  uint64_t seconds_ = 0, minutes_ = 0, hours_ = 0, days_ = 0, months_ = 0, weekdays_ = 0;
  bool any_day_ = false, any_weekday_ = false;  // the field starts with "*" or "?"
  bool day_matches(const std::tm& tm) const;
};

// A local wall-clock date and time.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Cron {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // A job reports its own failures (to the log); like any thread body it must not throw.
  using Job = std::function<void()>;
  using JobId = uint64_t;

  explicit Cron(Clock clock = [] { return std::chrono::system_clock::now(); });
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a recurring job; fails when the schedule does not parse. The first run is at the
  // first matching second after now.
  Result<JobId> add(std::string_view spec, Job job);
  // Adds a job that runs once, at the first step at or after `at` (a time already past runs at
  // the next step), and is then removed.
  JobId add_once(std::chrono::system_clock::time_point at, Job job);
  JobId add_once(const LocalDateTime& at, Job job);
  // Removes a job; false when there is none by that id (a run-once job that already ran).
  bool remove(JobId id);
  size_t size() const;

  // Starts the background thread that calls run_pending() whenever a job falls due.
  void start();
  // Stops the background thread; jobs already running finish on their own threads.
  void stop();

  // Runs, each on a new thread, every job due at the clock's current second.
  void run_pending();
  // Blocks until no job started by run_pending() is still running.
  void wait_idle();

 private:
  struct Entry {
    std::optional<CronSchedule> schedule;  // absent for a run-once job
    Job job;
    std::optional<std::time_t> next;  // absent: never due
  };
  struct Running {
    std::thread thread;
    bool done = false;
  };

  std::time_t now_seconds() const;
  void run_pending_locked();
  void launch(const Job& job);
  void reap_finished_locked();
  void loop();

  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::map<JobId, Entry> entries_;
  JobId next_id_ = 1;
  std::vector<std::unique_ptr<Running>> running_;
  std::thread loop_thread_;
  bool stopping_ = false;
};

}  // namespace vd
