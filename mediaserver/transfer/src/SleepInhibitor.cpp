/*
 * Turns a count of running transfers into one held or released logind lock. Acquire and Release
 * only change g_users and wake the worker when it leaves or reaches 0; Loop then compares the
 * count with what it holds. Until SleepInhibitorStart has run, the count moves but nothing acts on
 * it.
 */
#include "SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dmstransfer {
namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
std::thread g_thread;
bool g_stop = false;
int g_users = 0;

// org.freedesktop.login1.Manager.Inhibit gives a descriptor; the lock lasts until it is closed.
int TakeInhibitor() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_set_method_call_timeout(bus, 2 * 1000 * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep", "Vesk media server", "Media is being transferred",
                         "block") >= 0) {
    int received = -1;
    // The received descriptor belongs to the reply and is closed with it, so a duplicate, numbered
    // 3 or higher, is what keeps the lock.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd;
}

void Loop() {
  int fd = -1;
  bool tried = false;  // one attempt per busy period: no logind means no retries per request
  std::unique_lock<std::mutex> lock(g_mutex);
  while (true) {
    // Wakes when demand and state differ. With one user and nothing tried, true != false runs an
    // attempt; if it fails, tried keeps the thread asleep until the count is 0 again.
    g_wake.wait(lock, [&] { return g_stop || (g_users > 0) != (fd >= 0 || tried); });
    if (g_stop) break;
    const bool want = g_users > 0;
    lock.unlock();
    if (want) {
      fd = TakeInhibitor();
      tried = true;
    } else {
      if (fd >= 0) close(fd);
      fd = -1;
      tried = false;
    }
    lock.lock();
  }
  if (fd >= 0) close(fd);
}

}  // namespace

void SleepInhibitorStart() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_thread.joinable()) return;
  g_stop = false;
  g_thread = std::thread(Loop);
}

void SleepInhibitorStop() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_thread.joinable()) return;
    g_stop = true;
    g_users = 0;
  }
  // The mutex is free by now: Loop must retake it to see g_stop, or the join would never return.
  g_wake.notify_all();
  g_thread.join();
}

void SleepInhibitorAcquire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users++ == 0) g_wake.notify_all();
}

void SleepInhibitorRelease() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_users > 0 && --g_users == 0) g_wake.notify_all();
}

int SleepInhibitorUsers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_users;
}

}  // namespace dmstransfer
