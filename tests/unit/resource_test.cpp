// The resource endpoint's publication paths, driven directly with a stand-in generator: publishing
// at once, scheduling a one-time publication on a stepped scheduler clock, refusals and failures,
// and the parsing of the schedule text.
#include "http/resource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "tests/unit/files_fixture.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/staticgen.hpp"

namespace vd::testing {
namespace {

using http::HandlerResult;
using http::Request;
using http::ResponseRecorder;
using http::ResponseWriter;

// One entry per Publish call: the request path, the user's name (empty when the context has no
// user), and the address of the writer it was given. Tests compare that address with response_ to
// tell an immediate publication from a scheduled one.
struct PublishCall {
  std::string path;
  std::string username;
  const ResponseWriter* response;
};

// Only Publish does anything here. It records each call under mutex_ and returns whatever `result`
// holds at that moment, so one fake serves both the success and the failure cases.
class FakeGenerator : public StaticGen {
 public:
  HandlerResult Hook(Context&, ResponseWriter&, Request&) override { return {0, {}}; }
  std::string Name() const override { return "fake"; }
  HandlerResult Preview(Context&, ResponseWriter&, Request&) override { return {404, {}}; }
  HandlerResult Publish(Context& ctx, ResponseWriter& w, Request& r) override {
    std::lock_guard lock(mutex_);
    // A context without a user is recorded with an empty name rather than being dereferenced.
    calls_.push_back({r.path, ctx.user ? ctx.user->Username : "", &w});
    return result;
  }
  std::string SettingsPath() const override { return "/config.toml"; }
  Error Setup() override { return {}; }
  void write_settings_json(json::Writer& w) const override {
    w.begin_object();
    w.end_object();
  }
  Error decode_settings(const nlohmann::json&) override { return {}; }

  std::vector<PublishCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Each case assigns this before its request, and every later Publish returns it. For example,
  // {500, io_error} makes the generator fail.
  HandlerResult result{0, {}};

 private:
  // Mutable so the const calls() can lock it. The lock covers publications the scheduler runs as
  // well as those the test thread runs.
  mutable std::mutex mutex_;
  std::vector<PublishCall> calls_;
};

class ResourcePublishTest : public ScopeTest {
 protected:
  // Grants the edit, new and publish rights, and puts the fake in place as the generator. It
  // builds the scheduler with a clock that reads now_ under clock_mutex_, so tests move time with
  // set_clock instead of waiting.
  void SetUp() override {
    ScopeTest::SetUp();
    user_.AllowEdit = user_.AllowNew = user_.AllowPublish = true;
    generator_ = std::make_shared<FakeGenerator>();
    core_.static_gen = generator_;
    core_.cron = std::make_unique<Cron>([this] {
      std::lock_guard lock(clock_mutex_);
      return now_;
    });
    // Starting at the real time keeps schedules made from system_clock::now() in line with the
    // scheduler's clock.
    set_clock(std::chrono::system_clock::now());
    // Every event appends its name and FILE to one log, so a test sees which ran, in order.
    events_log_ = path(".events");
    CommandMap commands;
    for (auto event : kEventNames) {
      // ">>" appends, so the log keeps every event in the order it ran. The save and publish
      // events log the file's real path, while the upload events log the virtual path, as the
      // tests below expect.
      commands[std::string(event)] = {"sh -c 'echo \"$TRIGGER $FILE\" >> " + events_log_ + "'"};
    }
    core_.set_commands(std::move(commands));
  }

  void set_clock(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(clock_mutex_);
    now_ = t;
  }
  // Copies the live command map and replaces one event's command with `false`, which exits
  // non-zero and makes that event fail. set_commands takes the whole map, which is why the copy is
  // needed.
  void fail_event(const std::string& event) {
    CommandMap commands = *core_.commands();
    commands[event] = {"false"};
    core_.set_commands(std::move(commands));
  }

  // Builds a PUT from the path, headers and body and runs resourceHandler for user_. It writes
  // into the shared response_, so a test can read the ETag header afterwards.
  HandlerResult put(const std::string& virtual_path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    Request r;
    r.method = "PUT";
    r.path = virtual_path;
    for (const auto& [name, value] : headers) r.headers.set(name, value);
    r.set_body(std::make_unique<http::StringBody>(body));
    Context ctx{core_, user_, nullptr, "resource"};
    return http::resourceHandler(ctx, response_, r);
  }

  // If no event has run, the log file does not exist; the stream fails to open and the result is
  // an empty list.
  std::vector<std::string> events() const {
    std::ifstream in(events_log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Reads a file of the scope in full. A missing file reads as empty text.
  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs what the scheduler finds due at the current clock and waits for it to finish.
  void tick() {
    core_.cron->run_pending();
    core_.cron->wait_idle();
  }

  // "YYYY-MM-DDTHH:MM" of a time, read on the local clock, and that minute as a time point.
  static std::pair<std::string, std::chrono::system_clock::time_point> local_minute(
      std::chrono::system_clock::time_point t) {
    // Example: 14:37:52 local time becomes "…T14:37" and the time point of 14:37:00. localtime_r
    // takes the time apart on the local clock, and zeroing the seconds puts it on the minute.
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    tm.tm_sec = 0;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &tm);
    // With -1, mktime works out for itself whether daylight time applies to that minute when it
    // turns the fields back into a time.
    tm.tm_isdst = -1;
    return {text, std::chrono::system_clock::from_time_t(std::mktime(&tm))};
  }

  std::shared_ptr<FakeGenerator> generator_;
  ResponseRecorder response_;
  std::string events_log_;
  std::mutex clock_mutex_;
  // Guarded by clock_mutex_, because the scheduler's clock lambda reads it while tests write it.
  std::chrono::system_clock::time_point now_;
};

// Publish "true" publishes inside the upload, which sits inside the save, and leaves nothing
// scheduled. The generator is given the handler's own writer.
TEST_F(ResourcePublishTest, PublishNowRunsBetweenTheUploadEvents) {
  HandlerResult result = put("/post.md", "hello", {{"Publish", "true"}});
  ASSERT_EQ(result.code, 200) << result.err.text();
  EXPECT_EQ(read("post.md"), "hello");
  EXPECT_FALSE(response_.header().get("ETag").empty());

  const std::string real = path("post.md");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "before_save " + real,
                          "before_upload /post.md",
                          "before_publish " + real,
                          "after_publish " + real,
                          "after_upload /post.md",
                          "after_save " + real,
                      }));
  auto calls = generator_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/post.md");
  EXPECT_EQ(calls[0].response, &response_);
  EXPECT_EQ(core_.cron->size(), 0u);
}

// The four events are the save pair and the upload pair, with no publish pair between them.
TEST_F(ResourcePublishTest, NoHeadersMeansNoPublication) {
  ASSERT_EQ(put("/post.md", "hello", {}).code, 200);
  EXPECT_TRUE(generator_->calls().empty());
  EXPECT_EQ(core_.cron->size(), 0u);
  EXPECT_EQ(events().size(), 4u);
}

// The schedule text is the local minute 49 hours ahead. The scheduler must run the job exactly at
// that minute, once, and never again.
TEST_F(ResourcePublishTest, ScheduledPublicationRunsOnceAtTheLocalMinute) {
  auto [text, at] = local_minute(std::chrono::system_clock::now() + std::chrono::hours(49));
  HandlerResult result = put("/post.md", "draft", {{"Schedule", text}});
  ASSERT_EQ(result.code, 200) << result.err.text();
  // The save is done, its upload is not reported as finished and no tag is given.
  EXPECT_EQ(read("post.md"), "draft");
  EXPECT_TRUE(response_.header().get("ETag").empty());
  const std::string real = path("post.md");
  EXPECT_EQ(events(), (std::vector<std::string>{"before_save " + real, "before_upload /post.md",
                                                "after_save " + real}));
  EXPECT_EQ(core_.cron->size(), 1u);

  // One second before the minute, the job is not yet due.
  set_clock(at - std::chrono::seconds(1));
  tick();
  EXPECT_TRUE(generator_->calls().empty());

  set_clock(at);
  tick();
  auto calls = generator_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/post.md");
  EXPECT_EQ(calls[0].username, "alice");
  // A scheduled run gets its own writer rather than the writer of the request that scheduled it.
  EXPECT_NE(calls[0].response, &response_);
  EXPECT_EQ(core_.cron->size(), 0u);
  auto all = events();
  // Five lines: the three from the request, then the publish pair. after_upload never follows.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], "before_publish " + real);
  EXPECT_EQ(all[4], "after_publish " + real);

  // A year on, the same date and time comes again; the publication does not.
  set_clock(at + std::chrono::hours(24 * 365));
  tick();
  set_clock(at + std::chrono::hours(24 * 366));
  tick();
  EXPECT_EQ(generator_->calls().size(), 1u);
}

TEST_F(ResourcePublishTest, PastScheduleRunsAtTheNextTick) {
  // A minute 30 hours in the past is still accepted. The job is due at once, and the second tick
  // shows it was removed after it ran.
  auto [text, at] = local_minute(std::chrono::system_clock::now() - std::chrono::hours(30));
  (void)at;
  ASSERT_EQ(put("/post.md", "late", {{"Schedule", text}}).code, 200);
  tick();
  EXPECT_EQ(generator_->calls().size(), 1u);
  EXPECT_EQ(core_.cron->size(), 0u);
  tick();
  EXPECT_EQ(generator_->calls().size(), 1u);
}

TEST_F(ResourcePublishTest, PublishTrueWinsOverSchedule) {
  // With both headers, only the immediate publication happens and nothing is scheduled.
  auto [text, at] = local_minute(std::chrono::system_clock::now() + std::chrono::hours(5));
  (void)at;
  ASSERT_EQ(put("/post.md", "x", {{"Publish", "true"}, {"Schedule", text}}).code, 200);
  EXPECT_EQ(generator_->calls().size(), 1u);
  EXPECT_EQ(core_.cron->size(), 0u);
}

TEST_F(ResourcePublishTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allow_publish;
    // Names the event whose command is swapped for `false` before the request.
    const char* failing_event;  // nullptr: none
    HandlerResult generator_result;
    int code;
    // For example, "after_publish fails" expects one call: the generator has already run when the
    // later event fails.
    size_t publish_calls;
  };
  // Only the exact lowercase "true" publishes; "TRUE" saves with 200 and publishes nothing. A
  // malformed schedule gives 500, and the file is still written.
  const Case cases[] = {
      {"publish without the right", {{"Publish", "true"}}, false, nullptr, {0, {}}, 403, 0},
      {"schedule without the right",
       {{"Schedule", "2030-01-01T10:00"}},
       false,
       nullptr,
       {0, {}},
       403,
       0},
      {"malformed schedule", {{"Schedule", "2030-01-01 10:00"}}, true, nullptr, {0, {}}, 500, 0},
      {"before_publish fails", {{"Publish", "true"}}, true, "before_publish", {0, {}}, 500, 0},
      {"after_publish fails", {{"Publish", "true"}}, true, "after_publish", {0, {}}, 500, 1},
      {"generator fails",
       {{"Publish", "true"}},
       true,
       nullptr,
       {500, Error(std::make_error_code(std::errc::io_error), "build failed")},
       500,
       1},
      {"\"Publish\" other than true", {{"Publish", "TRUE"}}, true, nullptr, {0, {}}, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_.AllowPublish = c.allow_publish;
    if (c.failing_event) fail_event(c.failing_event);
    generator_->result = c.generator_result;
    HandlerResult result = put("/post.md", "body", c.headers);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(generator_->calls().size(), c.publish_calls);
    EXPECT_EQ(core_.cron->size(), 0u);
    // The file was written before publication was looked at.
    EXPECT_EQ(read("post.md"), "body");
    if (c.code != 200) {
      EXPECT_TRUE(response_.header().get("ETag").empty());
      for (const auto& line : events()) EXPECT_FALSE(line.starts_with("after_upload")) << line;
    }
    // A fresh scope, scheduler and command list for the next case.
    TearDown();
    SetUp();
    response_ = ResponseRecorder();
  }
}

// Only the exact form "YYYY-MM-DDTHH:MM" parses, and seconds are always 0. Day ranges follow the
// calendar: 2024-02-29 is valid, 2018-02-29 and 04-31 are not. Each error text has to quote the
// rejected input.
TEST(ParseSchedule, AcceptsOnlyTheExactForm) {
  auto ok = http::parse_schedule("2018-03-05T14:30");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->year, 2018);
  EXPECT_EQ(ok->month, 3);
  EXPECT_EQ(ok->day, 5);
  EXPECT_EQ(ok->hour, 14);
  EXPECT_EQ(ok->minute, 30);
  EXPECT_EQ(ok->second, 0);
  EXPECT_TRUE(http::parse_schedule("2024-02-29T23:59").has_value());
  EXPECT_TRUE(http::parse_schedule("2024-12-31T00:00").has_value());

  for (const char* bad :
       {"", "2018-3-05T14:30", "2018-03-05 14:30", "2018-03-05T14:30:00", "2018-03-05T24:00",
        "2018-03-05T14:60", "2018-13-01T00:00", "2018-00-01T00:00", "2018-02-29T10:00",
        "2018-04-31T10:00", "2018-03-00T10:00", "18-03-05T14:30Z", "2018-03-05t14:30",
        "2018-03-05T14:3x", "+018-03-05T14:30"}) {
    auto parsed = http::parse_schedule(bad);
    EXPECT_FALSE(parsed.has_value()) << bad;
    if (!parsed) {
      EXPECT_NE(parsed.error().text().find(bad), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vd::testing
