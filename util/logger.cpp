/*
 * Keeps one process-wide sink behind a mutex. line() builds a local-time prefix, adds the text and
 * a line feed, and passes the whole line to the sink while holding that mutex. Because set_sink
 * and sink take the same mutex, swapping the sink never overlaps a write.
 */
#include "util/logger.hpp"

#include <unistd.h>

#include <cerrno>

namespace vd::log {
namespace {

struct State {
  std::mutex mutex;  // held while a line is written, so lines never interleave
  std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
};

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static State* s = new State;
  return *s;
}

// Appends the last two decimal digits of v, zero-padded: 7 gives "07", and 2026 / 100 = 20 gives
// "20".
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void FdSink::write(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line. With 30 of 45 bytes taken, the next pass writes the
    // remaining 15.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log output
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void FileSink::write(std::string_view line) {
  (void)file_.write(line);
}

void MemorySink::write(std::string_view line) {
  // MemorySink has its own mutex because lines() and clear() run outside the logger's lock.
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void set_output(std::string_view logger) {
  if (logger.empty()) {
    set_sink(nullptr);
  } else if (logger == "stdout") {
    set_sink(std::make_shared<FdSink>(STDOUT_FILENO));
  } else if (logger == "stderr") {
    set_sink(std::make_shared<FdSink>(STDERR_FILENO));
  } else {
    set_sink(std::make_shared<FileSink>(std::string(logger)));
  }
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // After the swap, `sink` holds the previous sink and is returned. A line already in progress
  // finishes on the old sink, since line() holds this same mutex.
  std::swap(s.sink, sink);
  return sink;
}

std::shared_ptr<Sink> sink() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

std::string prefix(const Time& t) {
  const CivilTime c = to_civil(t);
  std::string out;
  out.reserve(20);
  // Years 0..9999 print as four digits, so 5 prints as "0005". Other years print as std::to_string
  // gives them, such as "12345" or "-1".
  if (c.year < 0 || c.year > 9999) {
    out += std::to_string(c.year);
  } else {
    append2(out, static_cast<int>(c.year / 100));
    append2(out, static_cast<int>(c.year % 100));
  }
  out += '/';
  append2(out, c.month);
  out += '/';
  append2(out, c.day);
  out += ' ';
  append2(out, c.hour);
  out += ':';
  append2(out, c.minute);
  out += ':';
  append2(out, c.second);
  out += ' ';
  return out;
}

void line(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A null sink, as set by set_output(""), discards the line before any formatting.
  if (!s.sink) return;
  std::string whole = prefix(Time::now());
  whole += text;
  // whole is never empty, because the prefix comes first, so back() is valid. Text already ending
  // in a line feed gets no second one.
  if (whole.back() != '\n') whole += '\n';
  s.sink->write(whole);
}

}  // namespace vd::log
