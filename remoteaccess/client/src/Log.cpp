/*
 * Formats leveled log lines and appends them to a file named after the build and the local date. A
 * call such as debug or error passes its arguments to write, which filters by threshold, formats,
 * stamps the time and thread, lets rotate archive a file that has been in use too long, and ends
 * in writeLine. init must run first, since it sets the threshold and folder, opens the file and
 * enables output. The file handle, path, dates and roll time are shared by all callers under one
 * recursive mutex.
 */
#include "zrx/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <vector>

#include "zrx/Text.h"

namespace {

ZRX_Log::Time system_now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return {tv.tv_sec, tv.tv_usec};
}

std::tm local(const ZRX_Log::Time& t) {
  std::tm tm{};
  time_t s = static_cast<time_t>(t.sec);
  localtime_r(&s, &tm);
  return tm;
}

// Cuts UTF-8 text to at most n characters, never inside one.
void cut_chars(std::string& s, size_t n) {
  // Counts the bytes that start a character, since UTF-8 continuation bytes look like 10xxxxxx.
  // With n = 2, "aéb" (4 bytes) is cut at the third start byte, index 3, leaving "aé". Text of n
  // characters or fewer is untouched.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) {
      s.resize(i);
      return;
    }
  }
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf consumes its argument list, so it gets a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminating zero: 511 bytes still fit in small, while 512 need the heap buffer
  // of 513.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), n);
}

// Renames without replacing an existing file, as the roll-over expects.
int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the file system or kernel lacks the no-replace flag, so the link below
  // is tried. Other errors, such as an existing target, are final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // link fails when the target exists, which gives the same guarantee as the flag. The old name
  // goes only after the new one is in place, so the file is never without a name.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string zrx_log_text(const std::u16string& text) { return zrx_to_ansi(text); }

const char* ZRX_Log::base_name_of_build() {
#ifdef ZRX_PROXY_BUILD
  return "proxy";
#else
  return "zevavud";
#endif
}

ZRX_Log::ZRX_Log() : ZRX_Log(system_now) {}
// Time comes from a callable, so stamps, file dates and roll-over all follow whatever clock is
// passed in.
ZRX_Log::ZRX_Log(Clock clock) : clock_(std::move(clock)) {}

ZRX_Log::~ZRX_Log() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (file_) fclose(file_);
  file_ = nullptr;
}

ZRX_Log& ZRX_Log::instance() {
  // Never destroyed, so late writers at exit stay safe; the file is closed at exit.
  static ZRX_Log* log = [] {
    auto* l = new ZRX_Log;
    std::atexit([] { ZRX_Log::instance().silence(); });
    return l;
  }();
  return *log;
}

uint32_t ZRX_Log::date_of(const Time& t) const {
  std::tm tm = local(t);
  // Zero-based month 2 and day 7 contribute 307 after the year, so these numbers compare in
  // calendar order.
  return static_cast<uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

int ZRX_Log::init(const std::u16string& folder, int threshold) {
  // open locks again below; the mutex has to be recursive or this would deadlock.
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Must be set before open, which does nothing at LEVEL_NONE.
  threshold_ = threshold;
  line_format_ = 2;
  base_name_ = base_name_of_build();
  if (!folder.empty()) {
    folder_ = zrx_to_ansi(folder);
    mkdir(folder_.c_str(), 0755);  // one level; a failure shows when the file is opened
    if (folder_.back() != '/') folder_ += '/';
  }
  // The empty argument keeps the folder set above. The result is ignored, so init returns 1 even
  // if no file could be opened; writeLine then drops the lines.
  open(std::u16string());
  file_output_ = threshold != LEVEL_NONE;
  last_roll_ = clock_();
  return 1;
}

int ZRX_Log::open(const std::u16string& folder) {
  if (threshold_ == LEVEL_NONE) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!folder.empty()) {
    folder_ = zrx_to_ansi(folder);
    if (folder_.back() != '/') folder_ += '/';
  }
  base_name_ = base_name_of_build();
  file_date_ = date_of(clock_());
  path_ = folder_ + base_name_ + std::to_string(file_date_) + ".log";
  if (file_) fclose(file_);
  // Append mode lets a restart on the same day continue the existing file.
  file_ = fopen(path_.c_str(), "a");
  return file_ ? 0 : -1;
}

void ZRX_Log::silence() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (file_) fclose(file_);
  file_ = nullptr;
  file_output_ = false;
  threshold_ = LEVEL_NONE;
}

void ZRX_Log::rotate(const Time& now) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int64_t elapsed_us = (now.sec - last_roll_.sec) * 1000000 + (now.usec - last_roll_.usec);
  // Whole seconds are compared, so a fraction past ROLL_SECONDS does not roll yet, and a clock set
  // back gives a negative value that does not roll either.
  if (elapsed_us / 1000000 <= ROLL_SECONDS || folder_.empty() || base_name_.empty()) return;
  std::tm tm = local(now);
  uint32_t today = date_of(now);
  std::string archive = folder_ + base_name_ + "_" + std::to_string(today) +
                        std::to_string(tm.tm_hour * 10000 + tm.tm_min * 100) + ".log";
  if (rename_no_replace(path_, archive) != 0) return;  // retried with the next line
  // The date only moves forward, so a clock set back does not return to an older file name.
  if (today > file_date_) file_date_ = today;
  path_ = folder_ + base_name_ + std::to_string(file_date_) + ".log";
  if (file_) fclose(file_);
  file_ = fopen(path_.c_str(), "a");
  if (file_) last_roll_ = now;
}

void ZRX_Log::writeLine(const std::string& line) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!file_output_ || !file_) return;
  fputs(line.c_str(), file_);
  // Flushing each line hands it to the system, so a crash of the process does not lose it.
  fflush(file_);
}

void ZRX_Log::write(int limit, const char* tag, const char* where, const char* format, va_list args) {
  if (threshold_ > limit) return;
  std::string message = vformat(format, args);
  // Limits the message before the header is added; the whole line is cut again below.
  cut_chars(message, MAX_CHARS);
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The clock is read under the lock, so lines enter the file in the order of their stamps.
  Time now = clock_();
  // Comes before writeLine, so the line that triggers a roll-over lands in the new file.
  rotate(now);
  std::tm tm = local(now);
  char head[128];
  snprintf(head, sizeof head, "[%02d:%02d:%02d.%03d][%ld][%s]", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(now.usec / 1000), static_cast<long>(syscall(SYS_gettid)), tag);
  std::string line = head;
  if (where) line += where;
  line += ' ';
  line += message;
  cut_chars(line, MAX_CHARS - 1);  // the line with its line feed fits the line buffer
  line += '\n';
  writeLine(line);
}

// va_start works only inside the variadic function itself, so each level gets its own body around
// write.
#define ZRX_LOG_WRITER(name, limit, tag)        \
  void ZRX_Log::name(const char* format, ...) { \
    va_list args;                               \
    va_start(args, format);                     \
    write(limit, tag, nullptr, format, args);   \
    va_end(args);                               \
  }
ZRX_LOG_WRITER(debug, LEVEL_DEBUG, "DEBUG")
ZRX_LOG_WRITER(info, LEVEL_INFO, "INFO")
ZRX_LOG_WRITER(warning, LEVEL_WARNING, "WARNING")
ZRX_LOG_WRITER(error, LEVEL_ERROR, "ERROR")
#undef ZRX_LOG_WRITER

void ZRX_Log::error_at(const char* source_file, int line, const char* format, ...) {
  // Repeats the test in write to skip building the location text for a suppressed line.
  if (threshold_ > LEVEL_ERROR) return;
  std::string file = source_file ? source_file : "";
  size_t slash = file.find_last_of('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  std::string where = "[" + file + "(" + std::to_string(line) + ")]";
  va_list args;
  va_start(args, format);
  write(LEVEL_ERROR, "ERROR", where.c_str(), format, args);
  va_end(args);
}

// Returns a copy made under the lock, so a roll-over in another thread cannot change it while the
// caller reads it.
std::string ZRX_Log::path() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return path_;
}

std::string ZRX_Log::folder() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return folder_;
}
