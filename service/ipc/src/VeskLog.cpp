// Debug prints and the log file of the client library's utility layer.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "compat/sync.h"
#include "compat/system.h"
#include "vxlipc/VeskUtil.h"

namespace vxlipc {

namespace {

constexpr std::size_t kMaxDebugText = 262144;
constexpr std::size_t kMaxLogMessage = 1024;

std::string vformat(std::size_t limit, const char* format, va_list args) {
  std::vector<char> buf(limit + 1);
  const int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  // vsnprintf returns the length the full text would have, not what it stored, hence the min(): a
  // message of 3000 bytes with a limit of 1024 yields its first 1024. A format error yields an
  // empty text.
  if (n < 0) return {};
  return std::string(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), limit));
}

// "Debugger output": one whole line to standard error per call.
void debugOut(const std::string& text) {
  const std::string line = text + "\n";
  // Text and newline go out in one fwrite, so lines from several threads of this process do not
  // mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The remembered log mask and the write time of "Config.xml" are process-wide, under one lock.
struct LogState {
  std::mutex mu;
  // Empty stands for the data folder, which is then asked for on each use.
  std::string folder;
  bool modesRead = false;
  int mask = 0;
  bool haveTime = false;
  timespec configTime{};
};
LogState& state() {
  // Built on first use, so logging also works from the initialisers of other static objects.
  static LogState s;
  return s;
}

// The caller must hold s.mu. Code that already holds it uses this rather than VeskLogFolder(),
// which would lock the same non-recursive mutex again.
std::string folderLocked(LogState& s) { return s.folder.empty() ? compat::DataDir() : s.folder; }

int readModes(const std::string& folder) {
  pugi::xml_document doc;
  if (!doc.load_file((folder + "/Config.xml").c_str())) return 0;
  auto on = [&doc](const char* name) {
    // Finds the first element of that name at any depth. A file that is missing or does not parse
    // gives mask 0 above, so logging is off.
    const pugi::xml_node n = doc.select_node((std::string("//") + name).c_str()).node();
    return n && std::strcmp(n.child_value(), "ON") == 0;
  };
  if (!on("LOGGING")) return 0;
  // LOGGING, LOGMODEINFO and LOGMODEERROR being "ON" give 8 | 4 = 12.
  return (on("LOGMODEINFO") ? kLogInfo : 0) | (on("LOGMODEERROR") ? kLogError : 0) |
         (on("LOGMODEPACKET") ? kLogPacket : 0);
}

// The caller must hold s.mu. The first check of an existing file counts as a change; after that
// only a later write time does, down to the nanosecond. The new time is remembered, so a change is
// reported once. A missing file reports none and keeps the old time.
int configChanged(LogState& s) {
  struct stat st {};
  if (::stat((folderLocked(s) + "/Config.xml").c_str(), &st) != 0) return 0;
  const timespec t = st.st_mtim;
  const bool later = !s.haveTime || t.tv_sec > s.configTime.tv_sec ||
                     (t.tv_sec == s.configTime.tv_sec && t.tv_nsec > s.configTime.tv_nsec);
  if (!later) return 0;
  s.configTime = t;
  s.haveTime = true;
  return 1;
}

// The index is the module id. The empty entry at 15 keeps the later names at their ids.
constexpr const char* kModules[23] = {"Vesk UTILS",
                                      "Vesk NETWORK_LAYER",
                                      "Vesk CP_CONTROL",
                                      "Vesk CP_DISCOVERY",
                                      "Vesk CD_CONTROL",
                                      "Vesk CD_DISCOVERY",
                                      "Vesk FRAMEWORK_CONTROLLER",
                                      "Vesk CP_UTILS",
                                      "Vesk MRCP",
                                      "Vesk MSCP",
                                      "Vesk DMS",
                                      "Vesk DMC",
                                      "Vesk STREAMING",
                                      "Vesk FTCP",
                                      "Vesk FTD",
                                      "",
                                      "VeskPAL",
                                      "Vesk COMMON STUB",
                                      "AVPLAYER",
                                      "CONNECTION MANAGER",
                                      "DEVICE FINDER",
                                      "CAPI",
                                      "IPC_SERVER"};

}  // namespace

int VeskDebugPrint(int level, const char* format, ...) {
  // Other levels return before anything is formatted.
  if (level != 2) return 0;
  va_list args;
  va_start(args, format);
  debugOut(vformat(kMaxDebugText, format, args));
  va_end(args);
  return 0;
}

int VeskDebugPrintString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debugOut(vformat(kMaxDebugText, format, args));
  va_end(args);
  return 0;
}

int VeskDebugPrintA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debugOut(vformat(kMaxDebugText, format, args));
  va_end(args);
  return 0;
}

namespace {
int g_debugLevel = 1;  // stored, consulted by no print
std::mutex g_debugLevelMu;
}  // namespace

void VeskSetDebugLevel(int level) {
  {
    std::lock_guard<std::mutex> lock(g_debugLevelMu);
    g_debugLevel = level;
  }
  VeskDebugPrint(1, "[VeskSetDebugLevel]Setting the Debug Print Level %d  \n", level);
}

void VeskSetLogFolder(const std::string& folder) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.folder = folder;
  // Forgetting the mask and the time makes the next WriteLog read the "Config.xml" of the new
  // folder.
  s.modesRead = false;
  s.haveTime = false;
}

std::string VeskLogFolder() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return folderLocked(s);
}

// Reads the file afresh and leaves the mask remembered for WriteLog untouched.
int ReadLogModes() { return readModes(VeskLogFolder()); }

int ConfigFileChanged() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return configChanged(s);
}

const char* VeskLogModuleName(int moduleId) { return moduleId >= 0 && moduleId < 23 ? kModules[moduleId] : ""; }

void WriteLog(int type, unsigned number, int moduleId, const char* format, ...) {
  LogState& s = state();
  int mask;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // While modesRead is false the time is not checked. With an existing file and no other checks,
    // the first call reads the modes, the second sees its first write time and reads them again,
    // and later calls read only after a change.
    if (s.modesRead && configChanged(s)) s.modesRead = false;
    folder = folderLocked(s);
    if (!s.modesRead) {
      s.mask = readModes(folder);
      s.modesRead = true;
    }
    // Copied out so that formatting and file access run without the state lock.
    mask = s.mask;
  }
  // With mask 12, type 4 is written, while types 2 and 6 are dropped because bit 2 is missing.
  if (mask == 0 || (type & ~mask) != 0) return;

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char timeText[21];
  // Local time without leading zeros: seven milliseconds after 09:05:03 reads "9:5:3:7".
  std::snprintf(timeText, sizeof timeText, "%d:%d:%d:%d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));

  va_list args;
  va_start(args, format);
  const std::string message = vformat(kMaxLogMessage, format, args);
  va_end(args);
  // Only the exact values 4 and 2 get their own label; a combination such as 12 is labelled INFO.
  const char* kind = type == kLogError ? "ERROR" : type == kLogPacket ? "PACKET" : "INFO";

  // Created once per process, at the first line that passes the mask. The message is formatted
  // before locking, so other processes wait only for the file write.
  static compat::CrossProcessMutexHandle fileMutex = compat::CreateCrossProcessMutex("get_file_mutex");
  compat::LockCrossProcessMutex(fileMutex);
  // If the file cannot be opened the line is dropped, but the unlock below still runs.
  if (std::FILE* f = std::fopen((folder + "/VeskLog.log").c_str(), "a+")) {
    std::fprintf(f, "%u\t%s\t[%s]\t[%s]\t%s\n", number, timeText, kind, VeskLogModuleName(moduleId), message.c_str());
    // Closing flushes the line while the mutex is still held, so lines of different processes stay
    // whole.
    std::fclose(f);
  }
  compat::UnlockCrossProcessMutex(fileMutex);
}

}  // namespace vxlipc
