// The process-wide logger. Every line is written whole, in one write, prefixed with the local date
// and time "2006/01/02 15:04:05 ", to the one output chosen at start-up: standard output, standard
// error, a rotating file, or nowhere. Safe to use from any thread.
//
//   vd::log::set_output(config.logger);          // "", "stdout", "stderr" or a file path
//   vd::logf("{}: {} {}", path, status, phrase);  // one line, newline added
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/rotating_file.hpp"
#include "util/time.hpp"

namespace vd::log {

// Where lines go. write() receives one whole line, prefix and final line feed included; calls are
// serialised by the logger.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes to a file descriptor (1 or 2) with write(2), bypassing stdio buffers.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::string path, RotateOptions options = {})
      : file_(std::move(path), std::move(options)) {}
  void write(std::string_view line) override;
  RotatingFile& file() { return file_; }

 private:
  RotatingFile file_;
};

// Keeps the lines in memory, for tests that look at what was logged.
class MemorySink : public Sink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Chooses the output from the "Logger" setting: the empty string discards everything, "stdout" and
// "stderr" select those streams, anything else is the path of a rotating log file (100 MB, 10 old
// files, 14 days). The file is opened on the first line written.
void set_output(std::string_view logger);
// Sends lines to `sink`; nullptr discards them. Returns the sink it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

// Logs one line: the prefix, `text`, and a line feed unless `text` ends with one.
void line(std::string_view text);

// "2006/01/02 15:04:05 " for `t` at its own offset.
std::string prefix(const Time& t);

}  // namespace vd::log

namespace vd {

// fmt-style logging of one line: vd::logf("[INFO] Blocking Command: {}", command).
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log::line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vd
