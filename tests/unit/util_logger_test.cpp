/*
 * Unit tests for the logger and the rotating file under it. log::line and logf give each line a
 * 20-character local-time prefix and hand it to a process-wide sink. The tests swap that sink
 * through SinkGuard: a MemorySink to read lines back, an FdSink on a pipe or standard output, or a
 * FileSink writing through a RotatingFile. The RotatingFile tests drive size-based rotation with a
 * FakeClock and check backup names stamped in UTC, the byte limit, the permissions of created
 * files, and pruning of backups by count and by age. Each file test runs in its own mkdtemp
 * directory.
 */
#include "util/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/rotating_file.hpp"

#include "tests/unit/time_zone_fixture.hpp"

namespace vd {
namespace {

using testing::ScopedTimeZone;
using testing::wall_seconds;

// A fresh temporary directory per test, removed afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the buffer must be writable, and the name
    // is only known after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "veldrun-util-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order, so sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// Restores the process-wide sink when the test ends.
class SinkGuard {
 public:
  // set_sink returns the sink it replaced. That sink is kept and restored by the destructor, even
  // when an ASSERT ends the test early.
  explicit SinkGuard(std::shared_ptr<log::Sink> sink) : old_(log::set_sink(std::move(sink))) {}
  ~SinkGuard() { log::set_sink(old_); }

 private:
  std::shared_ptr<log::Sink> old_;
};

// A clock the test moves by hand.
struct FakeClock {
  Time now{1797308551, 123456789, 0};  // 2026-12-15T04:22:31.123456789Z
  // The lambda captures this, so the FakeClock must outlive every RotatingFile or sink built from
  // fn(); each change to now is seen at their next reading.
  std::function<Time()> fn() {
    return [this] { return now; };
  }
  void advance_ms(int64_t ms) {
    // Carries whole seconds out of the nanosecond sum. From 123456789 ns, advancing 1500 ms gives
    // 1623456789 ns, so one second is added and nanos becomes 623456789.
    int64_t total = now.nanos + ms * 1'000'000;
    now.unix_seconds += total / 1'000'000'000;
    now.nanos = static_cast<int32_t>(total % 1'000'000'000);
  }
};

// ---- prefix and lines --------------------------------------------------------------------------

TEST(LoggerTest, PrefixTable) {
  struct Case {
    Time time;
    const char* prefix;
  };
  // The prefix is the wall clock shifted by the time's offset, with nanoseconds dropped. The -7
  // hour row shows 08 where the UTC row shows 15, and the +10 hour row rolls into the next day.
  const Case cases[] = {
      {Time{1136214245, 0, 0}, "2006/01/02 15:04:05 "},
      {Time{1136214245, 999999999, 0}, "2006/01/02 15:04:05 "},
      {Time{1136214245, 0, -7 * 3600}, "2006/01/02 08:04:05 "},
      {Time{1136214245, 0, 10 * 3600}, "2006/01/03 01:04:05 "},
      {Time{}, "0001/01/01 00:00:00 "},
      {Time{253402300799, 0, 0}, "9999/12/31 23:59:59 "},
  };
  for (const Case& c : cases) EXPECT_EQ(log::prefix(c.time), c.prefix);
}

TEST(LoggerTest, LinesCarryTheLocalTimePrefix) {
  // A fixed zone with a half-hour offset makes the local prefix differ from UTC, whatever zone the
  // machine is set to.
  ScopedTimeZone tz("<+0530>-5:30");
  auto memory = std::make_shared<log::MemorySink>();
  SinkGuard guard(memory);

  // Lines are logged between the before and after readings, so each prefix must equal one of them
  // even if the second ticks over meanwhile.
  const std::string before = log::prefix(Time::now());
  log::line("hello");
  log::line("ends with newline\n");
  log::line("");
  log::line("two\nlines");
  logf("{}: {} {}", "/api/x", 404, "Not Found");
  const std::string after = log::prefix(Time::now());

  const auto lines = memory->lines();
  ASSERT_EQ(lines.size(), 5u);
  // Every line ends in exactly one newline. A newline already present is not doubled, an empty
  // line becomes a bare newline, and inner newlines stay in place.
  const std::string bodies[] = {"hello\n", "ends with newline\n", "\n", "two\nlines\n",
                                "/api/x: 404 Not Found\n"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_GE(line.size(), 20u);
    // 20 characters: a 10-character date, a space, an 8-character time and the trailing space.
    const std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(prefix == before || prefix == after) << prefix << " vs " << before;
    EXPECT_EQ(line.substr(20), bodies[i]);
  }
  // The prefix is the local wall clock: compare with the C library's reading of the same zone.
  const time_t now = wall_seconds();
  struct tm tm {};
  localtime_r(&now, &tm);
  char expected[32];
  strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &tm);
  const std::string got = log::prefix(Time::now());
  const time_t later = wall_seconds();
  // The check is made only if the second did not change between the two clock readings, so a tick
  // cannot fail the test.
  if (later == now) {
    EXPECT_EQ(got, expected);
  }
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)")));
}

TEST(LoggerTest, NullSinkDiscards) {
  auto memory = std::make_shared<log::MemorySink>();
  SinkGuard guard(memory);
  // With a null sink, lines are dropped and sink() reports null. Once the memory sink is set
  // again, only the line logged after that is stored.
  auto previous = log::set_sink(nullptr);
  EXPECT_EQ(previous, memory);
  log::line("nobody hears this");
  EXPECT_EQ(log::sink(), nullptr);
  log::set_sink(memory);
  log::line("heard");
  ASSERT_EQ(memory->lines().size(), 1u);
  EXPECT_NE(memory->lines()[0].find("heard"), std::string::npos);
}

TEST(LoggerTest, DefaultOutputIsStandardOutput) {
  // This test installs no sink, so it sees the default; the other tests put back the sink they
  // replaced through SinkGuard.
  auto sink = std::dynamic_pointer_cast<log::FdSink>(log::sink());
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->fd(), STDOUT_FILENO);
}

TEST_F(LogFileTest, SetOutputChoosesTheSink) {
  SinkGuard guard(nullptr);

  // An empty output name turns logging off, stdout and stderr pick the matching descriptors, and
  // other text is taken as a file path.
  log::set_output("");
  EXPECT_EQ(log::sink(), nullptr);

  log::set_output("stdout");
  auto out = std::dynamic_pointer_cast<log::FdSink>(log::sink());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->fd(), STDOUT_FILENO);

  log::set_output("stderr");
  auto err = std::dynamic_pointer_cast<log::FdSink>(log::sink());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->fd(), STDERR_FILENO);

  // Neither logs/ nor the file exists yet; both must appear when the first line is written.
  const std::string file = path("logs/veldrun.log");
  log::set_output(file);
  auto file_sink = std::dynamic_pointer_cast<log::FileSink>(log::sink());
  ASSERT_NE(file_sink, nullptr);
  EXPECT_EQ(file_sink->file().path(), file);
  // Nothing is created before the first line.
  EXPECT_FALSE(std::filesystem::exists(file));
  log::line("to the file");
  const std::string content = read(file);
  EXPECT_TRUE(
      std::regex_match(content, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} to the file\n)")))
      << content;
}

TEST(LoggerTest, FdSinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner block ends the guard first, so the sink is released before the write end of the
    // pipe is closed.
    SinkGuard guard(std::make_shared<log::FdSink>(fds[1]));
    log::line("through a pipe");
  }
  ::close(fds[1]);
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<size_t>(n));
  EXPECT_TRUE(
      std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} through a pipe\n)")))
      << got;
}

TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
  const std::string file = path("veldrun.log");
  SinkGuard guard(std::make_shared<log::FileSink>(file));
  // 8 threads each write 300 lines, 2400 in all. A torn or interleaved line fails the regex, and a
  // counter per thread checks each thread's order.
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own filler length (100 to 170) and letter (a to h), so a line mixing
      // two threads cannot match its own filler.
      const std::string filler(100 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(read(file));
  std::string line;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) ([a-z]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(m[3].str(), std::string(100 + t * 10, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- the rotating file -------------------------------------------------------------------------

TEST(RotatingFileTest, BackupNames) {
  struct Case {
    const char* path;
    Time time;
    const char* backup;
  };
  // The stamp goes before the last extension of the file name, with dashes between the time fields
  // and milliseconds truncated: 999999999 ns gives .999 and 9000000 gives .009. A dot in a
  // directory name is not taken as an extension.
  const Case cases[] = {
      {"/var/log/veldrun.log", Time{1797308551, 123456789, 0},
       "/var/log/veldrun-2026-12-15T04-22-31.123.log"},
      // The stamp is in UTC whatever the time's offset.
      {"/var/log/veldrun.log", Time{1797308551, 123456789, 3600},
       "/var/log/veldrun-2026-12-15T04-22-31.123.log"},
      {"veldrun.log", Time{1136214245, 0, 0}, "veldrun-2006-01-02T15-04-05.000.log"},
      {"logs/server", Time{1136214245, 9000000, 0}, "logs/server-2006-01-02T15-04-05.009"},
      {"a.b.txt", Time{1136214245, 999999999, 0}, "a.b-2006-01-02T15-04-05.999.txt"},
      {"dir.d/file", Time{1136214245, 0, 0}, "dir.d/file-2006-01-02T15-04-05.000"},
  };
  for (const Case& c : cases) {
    RotatingFile file(c.path);
    EXPECT_EQ(file.backup_path(c.time), c.backup);
  }
}

TEST_F(LogFileTest, RotatesBeforeALineWouldExceedTheLimit) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 100, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  // The sizes meet the limit exactly: 60 + 40 = 100 fits, and one more byte would make 101.
  const std::string a(60, 'a'), b(40, 'b'), c(1, 'c'), d(100, 'd');
  ASSERT_FALSE(log.write(a));
  ASSERT_FALSE(log.write(b));  // exactly 100 bytes: still fits
  EXPECT_EQ(read(file), a + b);
  EXPECT_EQ(names(), std::vector<std::string>{"veldrun.log"});

  ASSERT_FALSE(log.write(c));  // 101 would exceed: rotate first
  EXPECT_EQ(names(),
            (std::vector<std::string>{"veldrun-2026-12-15T04-22-31.123.log", "veldrun.log"}));
  EXPECT_EQ(read(path("veldrun-2026-12-15T04-22-31.123.log")), a + b);
  EXPECT_EQ(read(file), c);

  clock.advance_ms(1500);
  ASSERT_FALSE(log.write(d));  // a whole-limit write goes into a new file of its own
  EXPECT_EQ(read(file), d);
  // The backup of c is stamped with the clock at that rotation: 31.123 plus 1500 ms gives 32.623.
  EXPECT_EQ(read(path("veldrun-2026-12-15T04-22-32.623.log")), c);
}

TEST_F(LogFileTest, RefusesAWriteLargerThanTheLimit) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 10, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  ASSERT_FALSE(log.write("12345"));
  // A write longer than max_bytes is refused with an Error; nothing is written or rotated, and one
  // file remains.
  Error err = log.write("12345678901");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(read(file), "12345");
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(LogFileTest, AppendsToAnExistingFileThatHasRoom) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  write(file, std::string(80, 'x'));
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 100, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  ASSERT_FALSE(log.write("0123456789"));
  EXPECT_EQ(read(file), std::string(80, 'x') + "0123456789");
  EXPECT_EQ(names().size(), 1u);
  // The size of what was there counts.
  ASSERT_FALSE(log.write(std::string(11, 'y')));
  // 80 + 10 + 11 = 101 would exceed 100, so the file is rotated and the new one holds only the
  // y's.
  EXPECT_EQ(read(file), std::string(11, 'y'));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(LogFileTest, RotatesAnExistingFileThatWouldFillUp) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  write(file, std::string(90, 'x'));
  ::chmod(file.c_str(), 0640);
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 100, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  ASSERT_FALSE(log.write("0123456789"));  // 90 + 10 reaches the limit on opening: rotate
  EXPECT_EQ(read(file), "0123456789");
  EXPECT_EQ(read(path("veldrun-2026-12-15T04-22-31.123.log")), std::string(90, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file keeps the old one's permissions
}

TEST_F(LogFileTest, CreatesMissingDirectoriesAndNewFilesPrivate) {
  FakeClock clock;
  const std::string file = path("a/b/c/veldrun.log");
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 100, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  ASSERT_FALSE(log.write("x\n"));
  EXPECT_EQ(read(file), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A file created where none existed gets 0600, readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, KeepsAtMostTenOldFiles) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  RotatingFile log(
      file,
      RotateOptions{.max_bytes = 10, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  std::vector<std::string> expected_old;
  // Each 10-byte write fills a file, so every write from the second on rotates first. The backup
  // is stamped with clock.now at that write, which is why backup_path(clock.now) names it.
  for (int i = 0; i < 14; ++i) {
    ASSERT_FALSE(log.write("0123456789"));  // each write fills a file
    if (i > 0) expected_old.push_back(log.backup_path(clock.now));
    clock.advance_ms(1000);
  }
  // 13 rotations happened; the 10 newest old files remain.
  std::vector<std::string> want;
  // Keeps the last 10 of the 13 expected names. Stamps advance by a second each, so these are the
  // newest.
  for (size_t i = expected_old.size() - 10; i < expected_old.size(); ++i) {
    want.push_back(std::filesystem::path(expected_old[i]).filename().string());
  }
  want.push_back("veldrun.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

TEST_F(LogFileTest, DeletesOldFilesOlderThanFourteenDays) {
  FakeClock clock;  // 2026-12-15T04:22:31.123Z
  // Age is measured from the clock to the stamp in the name, to the millisecond. The .000 file on
  // the fourteen-day mark is 14 days and 123 ms old and is removed, while the .200 one is 77 ms
  // short and stays.
  write(path("veldrun-2026-11-30T04-22-31.000.log"), "15 days\n");
  write(path("veldrun-2026-12-01T04-22-31.000.log"), "14 days and 123 ms\n");
  write(path("veldrun-2026-12-01T04-22-31.200.log"), "just under 14 days\n");
  write(path("veldrun-2026-12-10T00-00-00.000.log"), "5 days\n");
  write(path("veldrun-2020-01-01T00-00-00.000.txt"), "other extension\n");
  write(path("other-2020-01-01T00-00-00.000.log"), "other base name\n");
  write(path("veldrun-2020-01-01.log"), "not a stamp\n");
  write(path("veldrun-2020-13-01T00-00-00.000.log"), "no such month\n");
  // A directory with a backup-shaped name is left in place, as are names that do not parse as
  // stamped backups of this base name and extension.
  std::filesystem::create_directory(path("veldrun-2020-01-01T00-00-00.000.log"));

  RotatingFile log(
      path("veldrun.log"),
      RotateOptions{.max_bytes = 1000, .max_backups = 10, .max_age_days = 14, .clock = clock.fn()});
  ASSERT_FALSE(log.write("first\n"));  // opening the file cleans up
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "other-2020-01-01T00-00-00.000.log",
                         "veldrun-2020-01-01.log",
                         "veldrun-2020-01-01T00-00-00.000.log",
                         "veldrun-2020-01-01T00-00-00.000.txt",
                         "veldrun-2020-13-01T00-00-00.000.log",
                         "veldrun-2026-12-01T04-22-31.200.log",
                         "veldrun-2026-12-10T00-00-00.000.log",
                         "veldrun.log",
                     }));

  // A day later, the next rotation removes the file that has now aged out.
  clock.advance_ms(24 * 3600 * 1000LL);
  // rotate() can be called directly. A day later the .200 file is past 14 days and is pruned, and
  // the rotation adds a backup stamped with the advanced clock.
  ASSERT_FALSE(log.rotate());
  const auto now = names();
  EXPECT_EQ(std::count(now.begin(), now.end(), "veldrun-2026-12-01T04-22-31.200.log"), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), "veldrun-2026-12-10T00-00-00.000.log"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "veldrun-2026-12-16T04-22-31.123.log"), 1);
}

TEST_F(LogFileTest, LoggerRotatesThroughAFileSink) {
  FakeClock clock;
  const std::string file = path("veldrun.log");
  // Only two backups are kept, so at most three files remain after the ten lines.
  SinkGuard guard(std::make_shared<log::FileSink>(
      file,
      RotateOptions{.max_bytes = 64, .max_backups = 2, .max_age_days = 14, .clock = clock.fn()}));
  // Each line is 27 bytes. Two make 54, and a third would make 81, over 64, so each file holds at
  // most two lines. The 10 ms step gives every backup its own stamp.
  for (int i = 0; i < 10; ++i) {
    logf("line {}", i);  // 20 + 7 bytes: two lines per file
    clock.advance_ms(10);
  }
  const auto all = names();
  ASSERT_EQ(all.size(), 3u);  // the current file and two old ones
  EXPECT_EQ(all.back(), "veldrun.log");
  const std::regex shape(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line \d\n){1,2})");
  for (const std::string& name : all) {
    EXPECT_TRUE(std::regex_match(read(path(name)), shape)) << name;
  }
  const std::string current = read(file);
  EXPECT_NE(current.find("line 8\n"), std::string::npos);
  EXPECT_NE(current.find("line 9\n"), std::string::npos);
}

}  // namespace
}  // namespace vd
