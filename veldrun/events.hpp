// Event commands: the shell commands administrators attach to file events ("before_save",
// "after_delete", ...). Runner runs an event's commands one after the other as child processes,
// with FILE, ROOT, TRIGGER, USERNAME and DESTINATION describing the operation. A command written
// with a trailing " &" runs in the background; any other is waited for and must exit with 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "veldrun/user.hpp"

namespace vd {

class Veldrun;

// One command line as Runner understands it.
struct EventCommand {
  std::vector<std::string> argv;  // program name first
  bool wait = true;               // false for a line ending in " &"
};

// Drops a trailing " &" (marking the command as not waited for) and splits the rest into words.
// Errors are those of split_command.
Result<EventCommand> parse_event_command(std::string_view line);

// Runs the commands stored for `event` in the core object's Commands, in list order, on the
// calling thread. `path` becomes FILE and a non-empty `destination` DESTINATION; ROOT and USERNAME
// come from `user`; TRIGGER is the event. These replace inherited variables of the same names.
// Stops at the first command that cannot be parsed, cannot start, or (when waited for) exits with
// a status other than 0, and returns that error ("exit status 1" and the like). Background
// commands are reaped when they end; their status is not looked at.
//
// Every error is of events_category() or shellwords_category(), never an operating-system
// error: a failing command is a failure of the operation, whatever made it fail.
Error Runner(const Veldrun& core, std::string_view event, std::string_view path,
             std::string_view destination, const User& user);

// The category of command failures: 1 exit status, 2 terminated by a signal, 3 could not start.
const TextCategory& events_category();

}  // namespace vd
