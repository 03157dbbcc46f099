#include "SystemUpdateEvents.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <presenter/Veltroy.h>
#include <vxl/VXLString.h>

#include "dmsapp/DMSAppMain.h"

namespace dmsapp {
namespace {

struct Notifier {
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  bool noted = false;
  long wakeUps = 0;  // for the test that bounds them
};
Notifier g_notifier;

bool ReadSystemUpdateId(int* id) { return Veltroy::GetInstance()->GetSUID(id) == 0; }

void Send(int profileId, int id) {
  VXLString value;
  value.Format(u"%d", id);
  DMSAppSendStateVariableEvent(profileId, u"urn:schemas-upnp-org:service:ContentDirectory", u"SystemUpdateID",
                               value.GetBuffer());
}

// Changes that reach no presenter observer (a resource removed on its own) are found by the
// check at the end of every period.
void Run(int profileId, int sentId) {
  EventModeration moderation;
  std::unique_lock<std::mutex> lock(g_notifier.lock);
  while (!g_notifier.stop) {
    g_notifier.wake.wait_for(lock, EventModeration::kPeriod, [] { return g_notifier.stop || g_notifier.noted; });
    if (g_notifier.stop) break;
    if (!moderation.MaySend(EventModeration::Clock::now())) {
      // Within the period: the change waits for its end, gathered with any that follow.
      g_notifier.wake.wait_until(lock, moderation.NextAllowed(), [] { return g_notifier.stop; });
      if (g_notifier.stop) break;
    }
    g_notifier.noted = false;
    lock.unlock();
    int id = 0;
    if (ReadSystemUpdateId(&id) && id != sentId) {
      Send(profileId, id);
      sentId = id;
      moderation.Sent(EventModeration::Clock::now());
    }
    lock.lock();
  }
}

}  // namespace

void StartSystemUpdateEvents(int profileId) {
  StopSystemUpdateEvents();
  int id = 0;
  if (!ReadSystemUpdateId(&id)) id = 0;
  Send(profileId, id);  // no subscriber yet: this only sets the value
  std::lock_guard<std::mutex> guard(g_notifier.lock);
  g_notifier.stop = false;
  g_notifier.noted = false;
  g_notifier.thread = std::thread(Run, profileId, id);
}

void StopSystemUpdateEvents() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(g_notifier.lock);
    if (!g_notifier.thread.joinable()) return;
    g_notifier.stop = true;
    ending = std::move(g_notifier.thread);
  }
  g_notifier.wake.notify_all();
  ending.join();
}

void NoteLibraryChange() {
  {
    std::lock_guard<std::mutex> guard(g_notifier.lock);
    // A change noted already wakes the thread once; it reads the current id when it sends, so
    // later changes need no wake-up of their own (a scan notes one for every object it adds, and
    // each woke the thread through its whole moderation wait).
    if (g_notifier.noted) return;
    g_notifier.noted = true;
    ++g_notifier.wakeUps;
  }
  g_notifier.wake.notify_all();
}

long LibraryChangeWakeUps() {
  std::lock_guard<std::mutex> guard(g_notifier.lock);
  return g_notifier.wakeUps;
}

}  // namespace dmsapp
