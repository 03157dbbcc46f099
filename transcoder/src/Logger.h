// The transcoder's log: one text file per run, named by "-logpath"; without it nothing is logged.
//
// Every object that logs holds a copy of the shared logger pointer; an empty pointer makes every
// statement a no-op. A statement is written whole under the logger's lock:
//   [time] [LEVEL] [function|thread id] message
// Write one with QVT_LOG(logger, level, "function") << piece << piece;
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qvt {

enum LogLevel : int32_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kFatal = 5 };

// The level's name; a level outside 0 to 5 throws std::out_of_range "invalid map<K, T> key".
const char* GetLevelName(int32_t level);

class CLogger {
 public:
  // Opens (and truncates) the file and writes the start line. A file that cannot be opened
  // leaves the logger silent; nothing is reported.
  explicit CLogger(const std::filesystem::path& path);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  std::mutex& Lock() { return m_lock; }

  // Call with the lock held. Enables the line when the level reaches the threshold (DEBUG) and
  // then writes the prefix "[time] [LEVEL] ".
  CLogger& BeginLine(int32_t level);
  // Line feed and flush when enabled; a failed flush leaves the stream bad and silent.
  void EndLine();

  CLogger& operator<<(std::u16string_view text);
  CLogger& operator<<(const char16_t* text) { return *this << std::u16string_view(text ? text : u""); }
  CLogger& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }
  CLogger& operator<<(std::string_view text);
  CLogger& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  CLogger& operator<<(const std::string& text) { return *this << std::string_view(text); }
  CLogger& operator<<(char c) { return *this << std::string_view(&c, 1); }
  CLogger& operator<<(int32_t v);
  CLogger& operator<<(uint32_t v);
  CLogger& operator<<(int64_t v);
  CLogger& operator<<(uint64_t v);
  CLogger& operator<<(uint16_t v) { return *this << static_cast<uint32_t>(v); }
  CLogger& operator<<(double v);
  CLogger& operator<<(bool v) { return *this << static_cast<int32_t>(v ? 1 : 0); }

 private:
  void Write(std::string_view bytes);

  std::mutex m_lock;
  int32_t m_threshold = kDebug;
  std::ofstream m_stream;
  bool m_line_enabled = false;
};

using LoggerPtr = std::shared_ptr<CLogger>;

// One log statement: takes the lock, writes the prefix and "[function|thread id] ", and on
// destruction ends the line and releases the lock. Does nothing for an empty logger.
class LogStatement {
 public:
  LogStatement(const LoggerPtr& logger, int32_t level, std::string_view function);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  template <typename T>
  LogStatement& operator<<(const T& piece) {
    if (m_logger) *m_logger << piece;
    return *this;
  }

 private:
  CLogger* m_logger = nullptr;
  std::unique_lock<std::mutex> m_guard;
};

// Writes "[name|process id] Enter" at DEBUG when made and "... Leave" when destroyed, holding
// its own reference so that the logger outlives the trace.
class CScopeTrace {
 public:
  CScopeTrace(LoggerPtr logger, const char* name);
  ~CScopeTrace();
  CScopeTrace(const CScopeTrace&) = delete;
  CScopeTrace& operator=(const CScopeTrace&) = delete;

 private:
  void Line(const char* what);
  LoggerPtr m_logger;
  const char* m_name;
};

// The local time as the log writes it: 2013-Jan-05 10:11:12.123456 (no fraction when it is 0).
std::string FormatLogTime(int64_t unix_micros);

}  // namespace qvt

#define QVT_LOG(logger, level, function) ::qvt::LogStatement((logger), (level), (function))
