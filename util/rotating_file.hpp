// A log file that rotates by size: before a write would make the file exceed its limit, the file is
// renamed to "<base>-<UTC 2006-01-02T15-04-05.000><ext>" beside it (veldrun.log becomes
// veldrun-2026-12-15T04-22-31.123.log) and a new one is started. After each rotation, and when the
// file is first opened, old files beyond the newest `max_backups` and old files whose time stamp is
// more than `max_age_days` days past are deleted. Old files are recognised, and aged, by the time
// stamp in their names.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace vd {

struct RotateOptions {
  int64_t max_bytes = 100 * 1024 * 1024;
  int max_backups = 10;                     // 0 keeps every old file
  int max_age_days = 14;                    // 0 keeps old files whatever their age
  std::function<Time()> clock = Time::now;  // tests inject their own
};

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotateOptions options = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` in one piece, rotating first when it would not fit. Data larger than the limit
  // is refused. Safe to call from several threads.
  Error write(std::string_view data);
  // Starts a new file now (the current one, if any, becomes an old file).
  Error rotate();

  const std::string& path() const { return path_; }
  // The name an old file made at `t` gets (the time is taken in UTC).
  std::string backup_path(const Time& t) const;

 private:
  Error open_existing_or_new(size_t write_length);
  Error open_new();
  void close_file();
  void remove_old_files();

  std::string path_;
  RotateOptions options_;
  std::mutex mutex_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace vd
