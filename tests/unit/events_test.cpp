/*
 * Tests the command splitter, the event-command parser and Runner, which runs the commands
 * configured for one event. The splitter cases check quoting, escapes, comment stripping and that
 * shell metacharacters pass through literally, and the error cases pin exact message texts.
 * RunnerTest installs a memory log sink in SetUp and restores the previous sink in TearDown, so
 * logged() sees only what the runner wrote during the test. Commands append to files inside the
 * scope, so a test can read back what ran, in what order and with which environment. Background
 * commands are checked by polling, including that no zombie children remain.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/files_fixture.hpp"
#include "util/logger.hpp"
#include "veldrun/events.hpp"
#include "veldrun/shellwords.hpp"

namespace vd {
namespace {

using testing::ScopeTest;
using Words = std::vector<std::string>;

// ---- The splitter ----------------------------------------------------------------------------

TEST(SplitCommand, QuotingAndLiterals) {
  struct Case {
    const char* text;
    Words words;
  };
  // A backslash outside quotes escapes the next character, and quoted pieces touching unquoted
  // text join into one word, so "pre\"mid dle\"post" becomes "premid dlepost". "#" starts a
  // comment only at the start of a word: "a#b" stays whole, while "# a comment" is dropped up to
  // the newline. "$HOME", "*" and the like come back unexpanded.
  const Case cases[] = {
      {"git status", {"git", "status"}},
      {"  a \t b\r\nc  ", {"a", "b", "c"}},
      {"echo \"two words\" x", {"echo", "two words", "x"}},
      {"echo \"say \\\"hi\\\" \\\\ \"", {"echo", "say \"hi\" \\ "}},
      {"echo 'single \"quoted\" \\n'", {"echo", "single \"quoted\" \\n"}},
      {"echo a\\ b", {"echo", "a b"}},
      {"echo pre\"mid dle\"post", {"echo", "premid dlepost"}},
      {"echo \"\" ''", {"echo", "", ""}},
      {"echo $HOME * | ; > < & ~ ! ? [x] {y} (z) a=b c:d e@f 1%2^3",
       {"echo", "$HOME", "*", "|", ";", ">", "<", "&", "~", "!", "?", "[x]", "{y}", "(z)", "a=b",
        "c:d", "e@f", "1%2^3"}},
      {"echo a#b # a comment\nnext", {"echo", "a#b", "next"}},
      {"echo \"caf\xC3\xA9\"", {"echo", "caf\xC3\xA9"}},
      {"echo caf\\\xC3\xA9", {"echo", "caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // On failure the ASSERT prints the splitter's own error text, so a broken case shows why it
    // was rejected.
    auto words = split_command(c.text);
    ASSERT_TRUE(words) << words.error().text();
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SplitCommand, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An unclosed double or single quote, and a trailing escape inside double quotes, all give the
  // same message. A bare trailing escape has a message of its own. Non-ASCII bytes and backticks
  // outside quotes are rejected by code point, and blank or comment-only input quotes the whole
  // input back.
  const Case cases[] = {
      {"echo \"open", "error parsing command: EOF found when expecting closing quote."},
      {"echo 'open", "error parsing command: EOF found when expecting closing quote."},
      {"echo \"ends in escape\\", "error parsing command: EOF found when expecting closing quote."},
      {"echo trailing\\", "error parsing command: EOF found after escape character"},
      {"echo caf\xC3\xA9", "error parsing command: unsupported character with code point 233"},
      {"echo a`b`", "error parsing command: unsupported character with code point 96"},
      {"", "no command contained in ''"},
      {"   ", "no command contained in '   '"},
      {"# only a comment", "no command contained in '# only a comment'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = split_command(c.text);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().text(), c.error);
  }
}

TEST(ParseEventCommand, OnlyATrailingSpaceAndAmpersandRunsInTheBackground) {
  struct Case {
    const char* line;
    Words argv;
    bool wait;
  };
  // A line runs in the background only when it ends in whitespace followed by "&": "x&" keeps the
  // ampersand inside the word, a space after the "&" cancels it, two spaces still count, and a
  // lone "&" or "&&" is an ordinary word.
  const Case cases[] = {
      {"touch x &", {"touch", "x"}, false},
      {"touch x&", {"touch", "x&"}, true},
      {"touch x & ", {"touch", "x", "&"}, true},
      {"touch x  &", {"touch", "x"}, false},
      {"&", {"&"}, true},
      {"touch && x", {"touch", "&&", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto command = parse_event_command(c.line);
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_EQ(command->argv, c.argv);
    EXPECT_EQ(command->wait, c.wait);
  }
  // The " &" suffix is removed before splitting, so the empty remainder is reported as '' rather
  // than as the original line.
  auto empty = parse_event_command(" &");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no command contained in ''");
}

// ---- Runner ----------------------------------------------------------------------------------

class RunnerTest : public ScopeTest {
 protected:
  // The sink is swapped only after the base fixture is set up, and previous_ keeps the old sink so
  // TearDown can reinstate it.
  void SetUp() override {
    ScopeTest::SetUp();
    sink_ = std::make_shared<log::MemorySink>();
    previous_ = log::set_sink(sink_);
  }
  void TearDown() override {
    log::set_sink(previous_);
    ScopeTest::TearDown();
  }

  // Each call replaces the whole command map with a single event, so commands set by an earlier
  // call are dropped.
  void set(const std::string& event, std::vector<std::string> commands) {
    CommandMap map;
    map[event] = std::move(commands);
    core_.set_commands(std::move(map));
  }
  // A command line that appends `word` to the file "trace" in the scope.
  std::string trace(const std::string& word) const {
    // The splitter strips the outer double quotes, so sh gets the script "echo word >> 'path'" as
    // one argument; the single quotes keep a scope path containing spaces intact.
    return "sh -c \"echo " + word + " >> '" + path("trace") + "'\"";
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only lines containing "[INFO]" are kept, cut from that marker onward with the final character
  // removed, so the text can be compared exactly.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const std::string& line : sink_->lines()) {
      const size_t at = line.find("[INFO]");
      if (at != std::string::npos) lines.push_back(line.substr(at, line.size() - at - 1));
    }
    return lines;
  }
  // Polls until `done` holds; gives up (and fails) only after a very long bound.
  template <class F>
  bool eventually(F done) {
    // The bound is two minutes, polling every 5 ms; it only has to be long enough that a slow
    // machine does not fail the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

TEST_F(RunnerTest, NoCommandsRunsNothing) {
  // A missing event, an empty command list and commands registered only for another event all
  // return no error and log nothing.
  EXPECT_FALSE(Runner(core_, "before_save", "/a", "", user_));
  set("before_save", {});
  EXPECT_FALSE(Runner(core_, "before_save", "/a", "", user_));
  set("after_save", {"false"});
  EXPECT_FALSE(Runner(core_, "before_save", "/a", "", user_));
  EXPECT_TRUE(logged().empty());
}

TEST_F(RunnerTest, CommandsRunInOrderAndAFailureStopsTheRest) {
  set("after_delete", {trace("one"), "false", trace("three")});
  // "false" exits with status 1, so the third command never runs and the trace holds only "one".
  // The error is not a system-category code, because an exit status is not an errno.
  Error err = Runner(core_, "after_delete", "/a.txt", "", user_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "exit status 1");
  EXPECT_FALSE(err.code().category() == std::system_category());
  EXPECT_EQ(read("trace"), "one\n");

  set("after_delete", {trace("one"), trace("two"), "sh -c \"exit 7\""});
  err = Runner(core_, "after_delete", "/a.txt", "", user_);
  EXPECT_EQ(err.text(), "exit status 7");
  // The trace file accumulates across runs: "one" from the first run, then "one" and "two" from
  // the second, before exit 7 stops it.
  EXPECT_EQ(read("trace"), "one\none\ntwo\n");
}

TEST_F(RunnerTest, EnvironmentDescribesTheOperationAndOverridesInheritedValues) {
  // These values are put into the test process's own environment, so the child inherits them
  // unless Runner overrides them.
  ASSERT_EQ(setenv("FILE", "inherited", 1), 0);
  ASSERT_EQ(setenv("DESTINATION", "inherited-destination", 1), 0);
  ASSERT_EQ(setenv("VELDRUN_TEST_KEPT", "kept", 1), 0);
  const std::string dump = "sh -c \"env > '" + path("env") + "'\"";
  set("before_copy", {dump});
  ASSERT_FALSE(Runner(core_, "before_copy", "/from dir/a.txt", "/to/b.txt", user_));

  // A name may appear more than once in env output; collecting values into vectors lets each check
  // require exactly one entry.
  std::map<std::string, std::vector<std::string>> vars;
  std::istringstream lines(read("env"));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  EXPECT_EQ(vars["FILE"], Words{"/from dir/a.txt"});
  EXPECT_EQ(vars["DESTINATION"], Words{"/to/b.txt"});
  EXPECT_EQ(vars["ROOT"], Words{root_});
  EXPECT_EQ(vars["TRIGGER"], Words{"before_copy"});
  EXPECT_EQ(vars["USERNAME"], Words{"alice"});
  EXPECT_EQ(vars["VELDRUN_TEST_KEPT"], Words{"kept"});

  // Without a destination the variable is not set by the event, so the inherited one stays.
  set("after_save", {dump});
  // after_save with an empty destination leaves the inherited DESTINATION visible to the command.
  ASSERT_FALSE(Runner(core_, "after_save", "/x", "", user_));
  EXPECT_NE(read("env").find("DESTINATION=inherited-destination\n"), std::string::npos);
  unsetenv("FILE");
  unsetenv("DESTINATION");
  unsetenv("VELDRUN_TEST_KEPT");
}

TEST_F(RunnerTest, QuotedArgumentReachesTheProgramWhole) {
  set("before_upload",
      {"sh -c \"printf '%s|' \\\"$@\\\" > '" + path("args") + "'\" sh \"two words\" $HOME '*'"});
  // The line splits into sh, -c, the script, "sh" (taken as $0), then "two words", $HOME and '*'
  // as $@. No shell parses the outer line, so printf receives them unexpanded and writes each
  // followed by "|".
  ASSERT_FALSE(Runner(core_, "before_upload", "/a", "", user_));
  EXPECT_EQ(read("args"), "two words|$HOME|*|");
}

TEST_F(RunnerTest, StartFailuresAndParseErrorsAreReturned) {
  struct Case {
    const char* command;
    const char* error;
  };
  // A program missing from PATH, a missing absolute path, a background command that cannot start,
  // and a parse error. Each is followed by trace("never") to show that the remaining commands are
  // skipped.
  const Case cases[] = {
      {"veldrun-no-such-program-xyz arg",
       "exec: \"veldrun-no-such-program-xyz\": executable file not found in $PATH"},
      {"/nonexistent/dir/prog", "fork/exec /nonexistent/dir/prog: no such file or directory"},
      {"veldrun-no-such-program-xyz &",
       "exec: \"veldrun-no-such-program-xyz\": executable file not found in $PATH"},
      {"echo caf\xC3\xA9", "error parsing command: unsupported character with code point 233"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    set("before_delete", {c.command, trace("never")});
    Error err = Runner(core_, "before_delete", "/a", "", user_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_FALSE(err.code().category() == std::system_category());
  }
  // After all four cases the trace is still empty, so no case ran the command that followed the
  // failure.
  EXPECT_EQ(read("trace"), "");
}

TEST_F(RunnerTest, BackgroundCommandStartsBlockingOneIsWaitedForAndBothAreLogged) {
  const std::string marker = path("background-done");
  set("after_upload", {"sh -c \"echo bg > '" + marker + "'\" &", trace("fg")});
  ASSERT_FALSE(Runner(core_, "after_upload", "/a", "", user_));
  // The waited-for command has finished by the time Runner returns.
  EXPECT_EQ(read("trace"), "fg\n");
  // The background command may still be running when Runner returns, so its marker file is polled
  // for instead of read once.
  EXPECT_TRUE(eventually([&] { return read("background-done") == "bg\n"; }));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  // Log lines show the split argv joined by spaces, so the double quotes around the sh script are
  // gone. The nonblocking command is logged first because it is listed first.
  EXPECT_EQ(lines[0], "[INFO] Nonblocking Command:\"sh -c echo bg > '" + marker + "'\"");
  EXPECT_EQ(lines[1], "[INFO] Blocking Command:\"sh -c echo fg >> '" + path("trace") + "'\"");
}

TEST_F(RunnerTest, CommandsStartWithDefaultSignalsWhateverTheServerIgnores) {
  // SIGPIPE is set to ignored in the test process, standing in for a server that ignores it. The
  // previous action is restored before the assertions, so a failing check cannot leave it ignored.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  // A shell that inherited SIGPIPE ignored would survive this and exit with 0.
  set("before_save", {"sh -c \"kill -s PIPE $$\""});
  Error err = Runner(core_, "before_save", "/a", "", user_);
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(err);
  // A child killed by a signal is reported by the signal's name rather than by an exit status.
  EXPECT_EQ(err.text(), "signal: broken pipe");
}

// The children of this process that the kernel still lists (zombies included).
std::vector<std::string> children() {
  // Each thread's "children" file under /proc lists the processes that thread started, so all
  // threads are read. The result is empty when /proc is not readable.
  std::vector<std::string> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return pids;
  while (const dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (std::string pid; in >> pid;) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

TEST_F(RunnerTest, FinishedBackgroundCommandsLeaveNoZombies) {
  // Without /proc the check below would always pass, so the test is skipped instead.
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
  set("after_save", {"true &", "true &", "true &"});
  ASSERT_FALSE(Runner(core_, "after_save", "/a", "", user_));
  // A finished child that is never reaped stays listed as a zombie, so an empty list means every
  // background child was waited for.
  EXPECT_TRUE(eventually([] { return children().empty(); }));
}

}  // namespace
}  // namespace vd
