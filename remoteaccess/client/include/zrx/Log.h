// Process-wide diagnostic log of the remote-access libraries: one line per call into a
// daily file, rolled over after ten minutes of activity.
//
// Formats are narrow printf formats in UTF-8; pass wide text through zrx_log_text.
// The proxy service's build (ZRX_PROXY_BUILD) names its files "proxy" instead of "zevavud".
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class ZRX_Log {
 public:
  struct Time {
    int64_t sec = 0;  // since the epoch
    int64_t usec = 0;
  };
  using Clock = std::function<Time()>;

  enum : int { LEVEL_DEBUG = 4, LEVEL_INFO = 8, LEVEL_WARNING = 32, LEVEL_ERROR = 128, LEVEL_NONE = 1024 };
  static constexpr int64_t ROLL_SECONDS = 600;
  static constexpr size_t MAX_CHARS = 4096;

  ZRX_Log();
  explicit ZRX_Log(Clock clock);  // tests drive roll-over with their own clock
  ~ZRX_Log();
  ZRX_Log(const ZRX_Log&) = delete;
  ZRX_Log& operator=(const ZRX_Log&) = delete;

  // The process-wide log, created on first use.
  static ZRX_Log& instance();

  // Threshold and folder; opens today's file. Always returns 1.
  int init(const std::u16string& folder, int threshold);
  // Opens today's file (refreshing the folder when one is given); 0 or -1.
  int open(const std::u16string& folder);
  // Closes the file and writes nothing until the next init.
  void silence();

  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error_at(const char* source_file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

  void writeLine(const std::string& line);
  // Renames the live file to its archive name after ten minutes; called for every line.
  void rotate(const Time& now);

  std::string path() const;
  std::string folder() const;
  int threshold() const { return threshold_.load(); }
  static const char* base_name_of_build();

 private:
  void write(int limit, const char* tag, const char* where, const char* format, va_list args);
  uint32_t date_of(const Time& t) const;

  mutable std::recursive_mutex lock_;
  Clock clock_;
  uint16_t line_format_ = 2;
  uint32_t file_date_ = 0;
  std::atomic<int> threshold_{LEVEL_DEBUG};
  Time last_roll_;
  bool file_output_ = false;
  FILE* file_ = nullptr;
  std::string base_name_;
  std::string folder_;
  std::string path_;
};

// Wide text for a %s of a log format.
std::string zrx_log_text(const std::u16string& text);
