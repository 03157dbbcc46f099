/*
 * Writes the log file, one locked and flushed line at a time. A LogStatement takes the logger's
 * lock, has BeginLine decide whether the line is enabled and write its prefix, passes the pieces
 * on, and ends the line when destroyed. The numeric and text operators end in Write, which drops
 * bytes while the line is disabled or the stream is bad. CScopeTrace takes the same path for its
 * two lines. The enabled flag is shared by all callers, so the lock must be held from BeginLine to
 * EndLine.
 */
#include "Logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>

#include "compat/system.h"
#include "Text.h"

namespace qvt {

namespace {

const std::map<int32_t, const char*> kLevelNames{
    {kTrace, "TRACE"}, {kDebug, "DEBUG"}, {kInfo, "INFO"}, {kWarning, "WARNING"}, {kError, "ERROR"}, {kFatal, "FATAL"},
};

int64_t NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* GetLevelName(int32_t level) {
  const auto it = kLevelNames.find(level);
  if (it == kLevelNames.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

std::string FormatLogTime(int64_t unix_micros) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = static_cast<std::time_t>(unix_micros / 1000000);
  int64_t fraction = unix_micros % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  // The reentrant form fills a local tm, so threads using different loggers do not share a buffer.
  localtime_r(&seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, kMonths[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = buf;
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    text += buf;
  }
  return text;
}

CLogger::CLogger(const std::filesystem::path& path) {
  // Binary mode keeps line feeds and UTF-8 bytes as written on every platform.
  m_stream.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!m_stream) return;
  m_stream << "[" << FormatLogTime(NowMicros()) << "] start logging " << compat::GetCurrentThreadId() << "\n";
  m_stream.flush();
}

CLogger& CLogger::BeginLine(int32_t level) {
  // Looked up before the threshold test, so an invalid level throws even if its line would be
  // dropped.
  const char* name = GetLevelName(level);
  m_line_enabled = level >= m_threshold;
  if (m_line_enabled) {
    Write("[" + FormatLogTime(NowMicros()) + "] [" + name + "] ");
  }
  return *this;
}

void CLogger::EndLine() {
  if (!m_line_enabled) return;
  Write("\n");
  // Flushing each line hands it to the system, so finished lines survive a crash of the process.
  if (m_stream) m_stream.flush();
}

void CLogger::Write(std::string_view bytes) {
  if (m_line_enabled && m_stream) m_stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

CLogger& CLogger::operator<<(std::u16string_view text) {
  // Tested here as well as in Write to spare the conversion for a disabled line.
  if (m_line_enabled) Write(WideToUtf8(text));
  return *this;
}

CLogger& CLogger::operator<<(std::string_view text) {
  Write(text);
  return *this;
}

CLogger& CLogger::operator<<(int32_t v) { return *this << std::string_view(std::to_string(v)); }
CLogger& CLogger::operator<<(uint32_t v) { return *this << std::string_view(std::to_string(v)); }
CLogger& CLogger::operator<<(int64_t v) { return *this << std::string_view(std::to_string(v)); }
CLogger& CLogger::operator<<(uint64_t v) { return *this << std::string_view(std::to_string(v)); }

// The stream's default floating-point form: six significant digits, no trailing zeros.
CLogger& CLogger::operator<<(double v) {
  std::ostringstream os;
  os << v;
  return *this << std::string_view(os.str());
}

LogStatement::LogStatement(const LoggerPtr& logger, int32_t level, std::string_view function) {
  if (!logger) return;
  // Held until the statement is destroyed, after EndLine has run. The mutex is not recursive, so a
  // piece streamed into the statement must not log to the same logger while it is being evaluated.
  m_guard = std::unique_lock<std::mutex>(logger->Lock());
  m_logger = logger.get();
  m_logger->BeginLine(level) << "[" << function << "|" << compat::GetCurrentThreadId() << "] ";
}

LogStatement::~LogStatement() {
  if (m_logger) m_logger->EndLine();
}

// Only the name's pointer is kept, so the string must outlive the trace; a literal does.
CScopeTrace::CScopeTrace(LoggerPtr logger, const char* name) : m_logger(std::move(logger)), m_name(name) {
  Line("Enter");
}

CScopeTrace::~CScopeTrace() { Line("Leave"); }

void CScopeTrace::Line(const char* what) {
  if (!m_logger) return;
  // Locked for this line only, not for the traced scope, so code inside the scope can log.
  std::lock_guard<std::mutex> guard(m_logger->Lock());
  m_logger->BeginLine(kDebug) << "[" << m_name << "|" << compat::GetCurrentProcessId() << "] " << what;
  m_logger->EndLine();
}

}  // namespace qvt
