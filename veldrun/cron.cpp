/*
 * Parses six-field schedules into one bitmask per field and searches forward, second by second at
 * worst, for the next matching local time. Cron keeps its jobs in an id-ordered map guarded by one
 * mutex, each entry holding its next due second. Each step launches every due entry on a thread of
 * its own, erases run-once entries and recomputes recurring ones from the current second. Finished
 * threads are joined on a later step, in wait_idle or in the destructor. The loop thread repeats
 * the step and sleeps on changed_ until the earliest due time, at most one second; add, remove and
 * stop wake it early.
 */
#include "veldrun/cron.hpp"

#include <algorithm>
#include <charconv>

namespace vd {
namespace {

const TextCategory& cron_category() {
  static const TextCategory c("cron", {"invalid schedule specification"});
  return c;
}

Error invalid(std::string_view spec, std::string_view why) {
  return Error(cron_category().code(1),
               "invalid schedule \"" + std::string(spec) + "\": " + std::string(why));
}

// Values outside 0-63 count as absent, so the shift never reaches the mask width; bit 0 of days_
// is never set because day of month starts at 1.
bool has(uint64_t bits, int value) {
  return value >= 0 && value < 64 && ((bits >> value) & 1) != 0;
}

// Always yields at least one piece: "" gives one empty piece and "1,,2" gives "1", "", "2". An
// empty piece later fails as not a number. When no separator is found, substr clamps npos minus
// start to the rest of the text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Runs of spaces and tabs separate fields, and leading or trailing blanks produce no empty field.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The whole text must parse: "", "5x" and "+5" fail. from_chars accepts a leading minus, so "-1"
// gives -1, which the range check later rejects.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct FieldRange {
  const char* name;
  int min;
  int max;
};

// Indexed by field position, so its order must match the order of the targets array in parse.
constexpr FieldRange kFields[] = {
    {"second", 0, 59},       {"minute", 0, 59}, {"hour", 0, 23},
    {"day of month", 1, 31}, {"month", 1, 12},  {"day of week", 0, 6},
};

// One field: a comma-separated list of "*", "?", "n", "a-b", each optionally followed by "/step".
Result<uint64_t> parse_field(std::string_view spec, std::string_view field, const FieldRange& r) {
  uint64_t bits = 0;
  auto bad = [&](std::string_view what) {
    return fail(invalid(
        spec, std::string(r.name) + " field \"" + std::string(field) + "\": " + std::string(what)));
  };
  for (std::string_view item : split(field, ',')) {
    auto range_and_step = split(item, '/');
    if (range_and_step.size() > 2) return bad("more than one step");
    std::string_view range = range_and_step[0];
    int first = r.min;
    int last = r.max;
    int step = 1;
    bool single = false;
    if (range != "*" && range != "?") {
      auto bounds = split(range, '-');
      if (bounds.size() > 2) return bad("malformed range");
      auto a = number(bounds[0]);
      auto b = bounds.size() == 2 ? number(bounds[1]) : a;
      if (!a || !b) return bad("not a number");
      first = *a;
      last = *b;
      single = bounds.size() == 1;
    }
    if (range_and_step.size() == 2) {
      auto s = number(range_and_step[1]);
      if (!s || *s < 1) return bad("step must be a positive number");
      step = *s;
      if (single) last = r.max;  // "5/15" means from 5 to the end, every 15
    }
    // Checked before any shift, so every shift amount stays at 59 or below.
    if (first < r.min || last > r.max) {
      return bad("out of range " + std::to_string(r.min) + "-" + std::to_string(r.max));
    }
    if (first > last) return bad("range runs backwards");
    // v may step past last, which simply ends the loop. Month bits sit at positions 1-12.
    for (int v = first; v <= last; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

// The start of day `day` of month `month` (0-based, may overflow into the next year) in the
// year of `tm`, local time; never earlier than `after` + 1 even across a daylight-saving gap.
std::time_t local_day_start(const std::tm& tm, int month, int day, std::time_t after) {
  // mktime normalises overflowing fields: month 12 becomes January of the next year, and day 32
  // becomes a day of the following month. tm_isdst -1 lets mktime decide whether daylight saving
  // applies.
  std::tm start{};
  start.tm_year = tm.tm_year;
  start.tm_mon = month;
  start.tm_mday = day;
  start.tm_isdst = -1;
  std::time_t t = std::mktime(&start);
  // Where midnight does not exist mktime may land before it; move on by the hour instead.
  if (t <= after) t = after + 3600 - tm.tm_min * 60 - tm.tm_sec;
  return t;
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view spec) {
  // A descriptor must equal the whole specification, case included; "@daily " with a trailing
  // space is rejected as unknown.
  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  std::string_view fields_text = spec;
  if (spec.starts_with('@')) {
    auto found = std::find_if(std::begin(kDescriptors), std::end(kDescriptors),
                              [&](const auto& d) { return d.first == spec; });
    if (found == std::end(kDescriptors)) return fail(invalid(spec, "unknown descriptor"));
    fields_text = found->second;
  }
  auto fields = split_fields(fields_text);
  if (fields.size() != 6) {
    return fail(invalid(spec, "expected 6 fields, found " + std::to_string(fields.size())));
  }
  CronSchedule schedule;
  uint64_t* targets[] = {&schedule.seconds_, &schedule.minutes_, &schedule.hours_,
                         &schedule.days_,    &schedule.months_,  &schedule.weekdays_};
  for (size_t i = 0; i < 6; ++i) {
    auto bits = parse_field(spec, fields[i], kFields[i]);
    if (!bits) return fail(bits.error());
    *targets[i] = *bits;
  }
  // As in cron, a day field starting with "*" or "?" ("*/2" included) leaves the choice of day
  // to the other one.
  auto unrestricted = [](std::string_view f) { return f.starts_with('*') || f.starts_with('?'); };
  schedule.any_day_ = unrestricted(fields[3]);
  schedule.any_weekday_ = unrestricted(fields[5]);
  return schedule;
}

// With "0 0 0 1 * 1" both fields are restricted, so the job runs on the 1st and on every Monday.
// With "0 0 0 1 * *" the weekday mask is full and the test reduces to day 1.
bool CronSchedule::day_matches(const std::tm& tm) const {
  bool day = has(days_, tm.tm_mday);
  bool weekday = has(weekdays_, tm.tm_wday);
  if (any_day_ || any_weekday_) return day && weekday;
  return day || weekday;
}

// tm_mon is 0-based while the month bits are 1-12, hence the +1.
bool CronSchedule::matches(const std::tm& tm) const {
  return has(seconds_, tm.tm_sec) && has(minutes_, tm.tm_min) && has(hours_, tm.tm_hour) &&
         has(months_, tm.tm_mon + 1) && day_matches(tm);
}

std::optional<std::time_t> CronSchedule::next_after(std::time_t after) const {
  // Skips forward by the coarsest field that does not match; every step moves strictly forward,
  // and the local fields are read afresh each time so daylight-saving shifts are honoured.
  std::time_t t = after + 1;
  std::tm tm{};
  localtime_r(&t, &tm);
  // Every branch moves t strictly forward, so an impossible date such as the 30th of February ends
  // at the horizon with nullopt.
  const int last_year = tm.tm_year + 5;
  while (tm.tm_year <= last_year) {
    if (!has(months_, tm.tm_mon + 1)) {
      // A month of 12 rolls into January of the next year through mktime.
      t = local_day_start(tm, tm.tm_mon + 1, 1, t);
    } else if (!day_matches(tm)) {
      t = local_day_start(tm, tm.tm_mon, tm.tm_mday + 1, t);
    } else if (!has(hours_, tm.tm_hour)) {
      // Goes to the start of the next hour: from 10:17:30 it adds 3600 - 1020 - 30 = 2550 seconds,
      // reaching 11:00:00.
      t += 3600 - tm.tm_min * 60 - tm.tm_sec;
    } else if (!has(minutes_, tm.tm_min)) {
      t += 60 - tm.tm_sec;
    } else if (!has(seconds_, tm.tm_sec)) {
      t += 1;
    } else {
      return t;
    }
    localtime_r(&t, &tm);
  }
  return std::nullopt;
}

Cron::Cron(Clock clock) : clock_(std::move(clock)) {}

// stop() runs first, so the loop launches nothing new. running_ is swapped out under the lock but
// joined outside it, because a finishing job must take mutex_ to mark itself done.
Cron::~Cron() {
  stop();
  std::vector<std::unique_ptr<Running>> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
  }
  for (auto& r : running) r->thread.join();
}

// Fractions are floored: 12:00:00.7 counts as second 12:00:00.
std::time_t Cron::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Result<Cron::JobId> Cron::add(std::string_view spec, Job job) {
  auto schedule = CronSchedule::parse(spec);
  if (!schedule) return fail(schedule.error());
  std::lock_guard lock(mutex_);
  JobId id = next_id_++;
  // Counted from the current second: a job on "* * * * * *" added at 12:00:00.5 first runs at
  // 12:00:01.
  auto next = schedule->next_after(now_seconds());
  entries_.emplace(id, Entry{std::move(*schedule), std::move(job), next});
  changed_.notify_all();
  return id;
}

Cron::JobId Cron::add_once(std::chrono::system_clock::time_point at, Job job) {
  // Rounded up so the job never runs early: a time 10.2 s past the epoch becomes second 11.
  std::time_t due = std::chrono::ceil<std::chrono::seconds>(at.time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  JobId id = next_id_++;
  entries_.emplace(id, Entry{std::nullopt, std::move(job), due});
  changed_.notify_all();
  return id;
}

Cron::JobId Cron::add_once(const LocalDateTime& at, Job job) {
  std::tm tm{};
  tm.tm_year = at.year - 1900;
  tm.tm_mon = at.month - 1;
  tm.tm_mday = at.day;
  tm.tm_hour = at.hour;
  tm.tm_min = at.minute;
  tm.tm_sec = at.second;
  tm.tm_isdst = -1;
  return add_once(std::chrono::system_clock::from_time_t(std::mktime(&tm)), std::move(job));
}

bool Cron::remove(JobId id) {
  std::lock_guard lock(mutex_);
  // A run already launched keeps going on its thread; only future runs are dropped.
  bool removed = entries_.erase(id) > 0;
  if (removed) changed_.notify_all();
  return removed;
}

size_t Cron::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Cron::run_pending() {
  std::unique_lock lock(mutex_);
  run_pending_locked();
}

// Precondition: mutex_ is held. Jobs run on their own threads without the lock, so a job may
// itself call add or remove.
void Cron::run_pending_locked() {
  reap_finished_locked();
  std::time_t now = now_seconds();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    // An entry whose next is absent stays in the map, still counted by size(), but never runs.
    if (!entry.next || *entry.next > now) {
      ++it;
      continue;
    }
    // Nothing checks for an earlier run of the same job still going, so runs of a slow job can
    // overlap.
    launch(entry.job);
    if (!entry.schedule) {
      it = entries_.erase(it);
      continue;
    }
    // Rescheduled from now rather than from the missed time, so missed seconds are skipped, not
    // replayed. A per-second job due since 12:00:01 but stepped at 12:00:05 runs once, then at
    // 12:00:06.
    entry.next = entry.schedule->next_after(now);
    ++it;
  }
}

void Cron::launch(const Job& job) {
  auto running = std::make_unique<Running>();
  Running* r = running.get();
  // The new thread cannot mark itself done before it is listed: that needs the mutex we hold.
  r->thread = std::thread([this, r, job] {
    job();
    {
      std::lock_guard lock(mutex_);
      r->done = true;
    }
    idle_.notify_all();
  });
  running_.push_back(std::move(running));
}

void Cron::reap_finished_locked() {
  // Not stable, which does no harm: running_ has no meaningful order, and the finished threads end
  // up at the back.
  auto finished =
      std::partition(running_.begin(), running_.end(), [](const auto& r) { return !r->done; });
  // A finished job's thread has only its return left; joining it here cannot block for long.
  for (auto it = finished; it != running_.end(); ++it) (*it)->thread.join();
  running_.erase(finished, running_.end());
}

void Cron::wait_idle() {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked under the lock after each notification, so a run launched meanwhile
  // by the loop thread is waited for too.
  idle_.wait(lock, [&] {
    return std::all_of(running_.begin(), running_.end(), [](const auto& r) { return r->done; });
  });
  reap_finished_locked();
}

void Cron::start() {
  std::lock_guard lock(mutex_);
  // Once stop() has joined the loop thread it is no longer joinable, so start() can launch a fresh
  // one.
  if (loop_thread_.joinable()) return;
  stopping_ = false;
  loop_thread_ = std::thread([this] { loop(); });
}

void Cron::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the loop cannot test stopping_ and then miss this notification while
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  if (loop_thread_.joinable()) loop_thread_.join();
}

void Cron::loop() {
  using namespace std::chrono;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    run_pending_locked();
    std::optional<std::time_t> earliest;
    for (const auto& [id, entry] : entries_) {
      if (entry.next && (!earliest || *entry.next < *earliest)) earliest = entry.next;
    }
    // Sleep until the next job is due by our clock, but never more than a second, so that a
    // clock set forward (or an injected one) is noticed.
    auto wait = duration_cast<nanoseconds>(seconds(1));
    if (earliest) {
      // Due in 0.4 s waits 0.4 s, and due in 30 s waits the 1 s cap. A time already past clamps to
      // 0 and the next step follows at once.
      auto until_due = system_clock::from_time_t(*earliest) - clock_();
      wait = std::clamp(duration_cast<nanoseconds>(until_due), nanoseconds(0), wait);
    }
    // A spurious or early wakeup only causes an extra step, which launches nothing that is not
    // due.
    changed_.wait_for(lock, wait);
  }
}

}  // namespace vd
