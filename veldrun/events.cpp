#include "veldrun/events.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <thread>

#include "util/logger.hpp"
#include "util/spawn.hpp"
#include "veldrun/shellwords.hpp"
#include "veldrun/veldrun.hpp"

extern char** environ;

namespace vd {

const TextCategory& events_category() {
  static const TextCategory category("events", {"exit status", "signal", "command did not start"});
  return category;
}

namespace {

Error exit_error(int status) {
  if (WIFEXITED(status)) {
    return Error(events_category().code(1), "exit status " + std::to_string(WEXITSTATUS(status)));
  }
  const char* description = sigdescr_np(WTERMSIG(status));
  std::string name = description ? description : "unknown signal";
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return Error(events_category().code(2), "signal: " + name);
}

Error start_error(int e, const std::string& program) {
  if (e == ENOENT && program.find('/') == std::string::npos) {
    return Error(events_category().code(3),
                 "exec: \"" + program + "\": executable file not found in $PATH");
  }
  return Error(events_category().code(3), "fork/exec " + program + ": " + errno_text(e));
}

// The server's environment with the event's variables in place of inherited ones.
std::vector<std::string> command_environment(std::string_view event, std::string_view path,
                                             std::string_view destination, const User& user) {
  std::vector<std::string> own = {
      "FILE=" + std::string(path),
      "ROOT=" + user.Scope,
      "TRIGGER=" + std::string(event),
      "USERNAME=" + user.Username,
  };
  if (!destination.empty()) own.push_back("DESTINATION=" + std::string(destination));

  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry = *p;
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& var : own) {
      if (std::string_view(var).substr(0, var.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `command` with standard streams, working directory and (apart from `env`) everything else
// inherited from the server; the program is looked up through PATH when it holds no "/".
Result<pid_t> start(EventCommand& command, std::vector<std::string>& env) {
  std::vector<char*> argv = c_strings(command.argv);
  std::vector<char*> envp = c_strings(env);
  // A command starts with the default signals, like any program started from a shell.
  SpawnAttr attr;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(start_error(rc, command.argv[0]));
  return pid;
}

std::string log_text(const EventCommand& command) {
  std::string text = command.argv[0] + " ";
  for (size_t i = 1; i < command.argv.size(); ++i) {
    if (i > 1) text += ' ';
    text += command.argv[i];
  }
  return text;
}

}  // namespace

Result<EventCommand> parse_event_command(std::string_view line) {
  EventCommand command;
  std::string_view kept = line;
  // Only a space and a lone "&" at the very end count; the first piece must exist before it.
  const size_t last_space = line.rfind(' ');
  if (last_space != std::string_view::npos && line.substr(last_space + 1) == "&") {
    command.wait = false;
    kept = line.substr(0, last_space);
  }
  auto words = split_command(kept);
  if (!words) return fail(words.error());
  command.argv = std::move(*words);
  return command;
}

Error Runner(const Veldrun& core, std::string_view event, std::string_view path,
             std::string_view destination, const User& user) {
  // One snapshot for the whole run: a replacement by the settings API does not mix lists.
  const std::shared_ptr<const CommandMap> commands = core.commands();
  if (!commands) return {};
  const auto it = commands->find(std::string(event));
  if (it == commands->end() || it->second.empty()) return {};

  std::vector<std::string> env = command_environment(event, path, destination, user);
  for (const std::string& line : it->second) {
    auto command = parse_event_command(line);
    if (!command) return command.error();
    if (!command->wait) {
      logf("[INFO] Nonblocking Command:\"{}\"", log_text(*command));
      auto pid = start(*command, env);
      if (!pid) return pid.error();
      // Nobody looks at its status, but someone must collect it or it lingers as a zombie.
      try {
        std::thread([p = *pid] { wait_for(p); }).detach();
      } catch (const std::system_error&) {
        wait_for(*pid);  // no thread to spare: collect it here rather than leave a zombie
      }
      continue;
    }
    logf("[INFO] Blocking Command:\"{}\"", log_text(*command));
    auto pid = start(*command, env);
    if (!pid) return pid.error();
    const int status = wait_for(*pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return exit_error(status);
  }
  return {};
}

}  // namespace vd
