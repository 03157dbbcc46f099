/*
 * Wraps the platform core's debug printing, mutexes, global lock and timers in the small interface
 * the network layer uses. Each lock factory hands its caller an owned TableLock. Timers go through
 * ArmPlatformTimer, which reports failure as -1, and the scheduler object at the end offers the
 * same two timer calls through a virtual interface, so that the socket layer can be given another
 * one.
 */
#include "platform_glue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "net_log.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLMonitorScheduler.h"
#include "vxl/VXLPlatform.h"
#include "vxl/VXLString.h"

#include "vxl/VXLTimer.h"

namespace vxl::net {
namespace {

// The print functions print nothing unless a debugging mask is set; only then is a line
// worth formatting.
bool PrintingEnabled() {
  // The environment is read once, at the first print; setting the variable later changes nothing.
  static const bool enabled = getenv("VXL_DEBUG_STDERR") != nullptr;
  return enabled;
}

class NamedMutexLock : public TableLock {
 public:
  explicit NamedMutexLock(const char16_t* name) {
    VXLString n(name);
    handle_ = VXLCreateMutex(&n);
  }
  ~NamedMutexLock() override {
    // Neither null nor the invalid handle is handed back to the platform for destruction.
    if (handle_ && handle_ != VXL_INVALID_HANDLE) VXLDestroyMutex(handle_);
  }
  void Lock() override { VXLLockMutex(handle_); }
  void Unlock() override { VXLUnlockMutex(handle_); }

 private:
  VXLMutexHandle handle_ = nullptr;
};

class PrivateLock : public TableLock {
 public:
  void Lock() override { m_.lock(); }
  void Unlock() override { m_.unlock(); }

 private:
  std::mutex m_;
};

}  // namespace

namespace {
// One formatted line, or empty when nothing would print it.
std::string FormatLine(const char* format, va_list ap) {
  if (!PrintingEnabled()) return std::string();
  char buf[1024];
  // Longer text is cut to 1023 characters plus the terminator.
  vsnprintf(buf, sizeof buf, format, ap);
  return buf;
}
}  // namespace

void NetDebugPrint(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = FormatLine(format, ap);
  va_end(ap);
  // The finished line goes in as an argument, so a percent sign in it is not read as a format
  // again.
  if (!line.empty()) VXLDebugPrint(level, u"%hs", line.c_str());
}

void NetDebugPrintA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = FormatLine(format, ap);
  va_end(ap);
  if (!line.empty()) VXLDebugPrintA("%s", line.c_str());
}

std::unique_ptr<TableLock> MakeSocketListLock() { return std::make_unique<NamedMutexLock>(u"SOCKETLISTLOCK"); }

std::unique_ptr<TableLock> MakePrivateLock() { return std::make_unique<PrivateLock>(); }

void GlobalLock() { VXLGlobalLock::GetInstance()->Lock(); }
void GlobalUnlock() { VXLGlobalLock::GetInstance()->Unlock(); }

int ArmPlatformTimer(const char* name, int intervalMs, void (*tick)(int, void*, int), void* user) {
  VXLString* wide = VXLUtf8ToString(name);
  if (!wide) return -1;
  int id = VXLCreateTimer(wide);
  delete wide;
  if (id < 0) return -1;
  // The timer already exists here, so one that can't be started is cancelled before returning: the
  // caller sees only -1 and could not cancel it.
  if (!VXLStartTimer(id, intervalMs, tick, user)) {
    VXLCancelTimer(id);
    return -1;
  }
  return id;
}

void CancelPlatformTimer(int id) {
  // The -1 of a failed arm can be passed straight in.
  if (id >= 0) VXLCancelTimer(id);
}

}  // namespace vxl::net

namespace {
class PlatformTimers : public VXLMonitorScheduler {
 public:
  int Arm(const char* name, int intervalMs, void (*tick)(int, void*, int), void* user) override {
    return vxl::net::ArmPlatformTimer(name, intervalMs, tick, user);
  }
  void Cancel(int id) override { vxl::net::CancelPlatformTimer(id); }
};
}  // namespace

VXLMonitorScheduler* VXLPlatformMonitorScheduler() {
  static PlatformTimers timers;
  return &timers;
}
