// The event queue: producers on any thread queue records that own a copy of their payload; one
// event thread takes them off in order and calls the listeners outside the queue lock.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Internal.h"

namespace brannock {
namespace {

// One entry per event type: the listener list it goes to and the call on one listener.
struct Dispatch {
  ListenerKind kind;
  void (*call)(void* listener, EventRecord& r);
};

#define DMS(fn, arg) [](void* l, EventRecord& r) { static_cast<DMSEventListener*>(l)->fn(arg); }
#define ACL(fn) [](void* l, EventRecord& r) { static_cast<ACLEventListener*>(l)->fn(r.client.get()); }
#define SHR(fn, arg) [](void* l, EventRecord& r) { static_cast<ShareEventListener*>(l)->fn(arg); }
#define UPL(fn) [](void* l, EventRecord& r) { static_cast<UploadEventListener*>(l)->fn(r.upload.get()); }
#define MDB(fn) [](void* l, EventRecord& r) { static_cast<MediaDBEventListener*>(l)->fn(r.media.get()); }

const Dispatch kDispatch[EV_NONE] = {
    {L_DMS, [](void* l, EventRecord&) { static_cast<DMSEventListener*>(l)->onStarted(); }},
    {L_DMS, [](void* l, EventRecord&) { static_cast<DMSEventListener*>(l)->onStopped(); }},
    {L_DMS, DMS(onFriendlyNameChanged, r.text.get())},
    {L_ACL, ACL(onNewClientAccessed)},
    {L_ACL, ACL(onClientInfoChanged)},
    {L_ACL, ACL(onClientAllowed)},
    {L_ACL, ACL(onClientDenied)},
    {L_SHARE, SHR(onScanStarted, r.scan.get())},
    {L_SHARE, SHR(onScanProgressChanged, r.scan.get())},
    {L_SHARE, SHR(onScanCompleted, r.scan.get())},
    {L_SHARE, SHR(onShareFolderAdded, r.text.get())},
    {L_SHARE, SHR(onShareFolderRemoved, r.text.get())},
    {L_UPLOAD, UPL(onUploadStarted)},
    {L_UPLOAD, UPL(onUploadProgressChanged)},
    {L_UPLOAD, UPL(onUploadCompleted)},
    {L_UPLOAD, UPL(onUploadInterrupted)},
    {L_UPLOAD, UPL(onUploadFolderChanged)},
    {L_MEDIA, MDB(onMediaAdded)},
    {L_MEDIA, MDB(onMediaRemoved)},
    {L_MEDIA, MDB(onMediaUpdated)},
};

#undef DMS
#undef ACL
#undef SHR
#undef UPL
#undef MDB

std::unique_ptr<EventRecord> NewRecord(int type) {
  auto r = std::make_unique<EventRecord>();
  r->type = type;
  return r;
}

bool Listed(const std::vector<void*>& list, const void* l) {
  return std::find(list.begin(), list.end(), l) != list.end();
}

// Calls every listener of the record's list. The list is copied under the lock; each listener
// is checked again just before its call, so one removed meanwhile (also by an earlier listener
// of this event) is not called, and a removal on another thread waits for a running call.
void DispatchRecord(Brannock::State& s, EventRecord& r) {
  if (r.type < 0 || r.type >= EV_NONE) return;
  const Dispatch& d = kDispatch[r.type];
  std::vector<void*> snapshot;
  {
    std::lock_guard<std::mutex> lock(s.queueMu);
    snapshot = s.listeners[d.kind];
  }
  for (void* l : snapshot) {
    {
      std::lock_guard<std::mutex> lock(s.queueMu);
      if (!Listed(s.listeners[d.kind], l)) continue;
      s.calling = l;
    }
    d.call(l, r);
    {
      std::lock_guard<std::mutex> lock(s.queueMu);
      s.calling = nullptr;
    }
    s.callDone.notify_all();
  }
}

// Progress of an upload: the listeners see the file's size as it is now, and the content
// directory's uploaded-size property grows by what arrived since the last progress event.
void UploadProgress(Brannock::State& s, EventRecord& r) {
  UploadInfo* u = r.upload.get();
  int64_t mtime = 0;
  uint64_t size = 0;
  if (u->getFilepath() && QLMFileUtil::getFileStat(u->getFilepath(), &mtime, &size) == 0)
    u->setUploadSize(static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX)));
  DispatchRecord(s, r);
  int64_t& reported = s.uploadReported[u->getResourceID()];
  int64_t delta = static_cast<int64_t>(u->getUploadSize()) - reported;
  if (delta > 0) {
    AddUploadSize(s.presenter, u->getResourceID(), static_cast<int32_t>(delta));
    reported = u->getUploadSize();
  }
  if (s.observer) s.observer->progressAllowed = true;
}

}  // namespace

void PostSimple(Brannock* f, int type) { FacadeState(f)->Post(NewRecord(type)); }

void PostText(Brannock* f, int type, const char16_t* text) {
  if (!text) return;
  auto r = NewRecord(type);
  r->text.reset(CopyText(text));
  FacadeState(f)->Post(std::move(r));
}

void PostClient(Brannock* f, int type, const ClientInfo* info) {
  if (!info) return;
  auto r = NewRecord(type);
  r->client.reset(info->clone());
  FacadeState(f)->Post(std::move(r));
}

void PostScan(Brannock* f, int type, const ScanningInfo* info) {
  if (!info) return;
  auto r = NewRecord(type);
  r->scan.reset(info->clone());
  FacadeState(f)->Post(std::move(r));
}

// A scan reports every file, thousands a second on a start over a known library, while a listener
// needs the count a few times a second. A record still waiting takes the newer count, and the event
// thread is woken for progress at most every kProgressWake; a record left without a wake goes out
// with the next event or at the thread's own round.
constexpr std::chrono::milliseconds kProgressWake{100};

namespace {
bool ProgressWakeDue(Brannock::State& s) {
  const auto now = std::chrono::steady_clock::now();
  if (now - s.progressWoken < kProgressWake) return false;
  s.progressWoken = now;
  return true;
}
}  // namespace

bool UpdateQueuedScanProgress(Brannock* f, const char16_t* folder, int count, int total) {
  Brannock::State& s = *FacadeState(f);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.queueMu);
    if (s.queue.empty()) return false;
    EventRecord& last = *s.queue.back();
    if (last.type != EV_SCAN_PROGRESS || !last.scan || !TextEqual(last.scan->getFolderPath(), folder)) return false;
    last.scan->setScanCount(count);
    last.scan->setTotalFileNumber(total);
    wake = ProgressWakeDue(s);
  }
  if (wake) compat::SetEvent(s.event2);
  return true;
}

void PostScanProgress(Brannock* f, const ScanningInfo* info) {
  if (!info) return;
  auto r = NewRecord(EV_SCAN_PROGRESS);
  r->scan.reset(info->clone());
  Brannock::State& s = *FacadeState(f);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.queueMu);
    s.queue.push_back(std::move(r));
    wake = ProgressWakeDue(s);
  }
  if (wake) compat::SetEvent(s.event2);
}

void PostUpload(Brannock* f, int type, const UploadInfo* info) {
  if (!info) return;
  auto r = NewRecord(type);
  r->upload.reset(info->clone());
  FacadeState(f)->Post(std::move(r));
}

void PostMedia(Brannock* f, int type, const MediaInfo* info) {
  if (!info) return;
  auto r = NewRecord(type);
  r->media.reset(info->clone());
  FacadeState(f)->Post(std::move(r));
}

// A scan posts a media record for every object it adds, hundreds a second, and waking the event
// thread for each cost the scan a futex wake a record: after a round that delivered media the
// thread looks again by itself within kMediaRound, and records posted until then wait for it.
constexpr std::chrono::milliseconds kMediaRound{20};

void EventDispatchThread(Brannock* facade) {
  Brannock::State& s = *FacadeState(facade);
  // Records queued before the facade quits are still delivered (a "stopped" posted just before
  // destroyInstance must reach the listeners); the thread ends after that last round.
  uint32_t waitMs = 1000;
  for (bool last = false; !last;) {
    compat::WaitForEvent(s.event2, waitMs);  // a time-out is served like a signal
    last = s.quitting.load() != 0;
    {
      std::lock_guard<std::mutex> lock(s.queueMu);
      s.draining = true;
    }
    bool media = false;
    for (;;) {
      std::unique_ptr<EventRecord> r;
      {
        std::lock_guard<std::mutex> lock(s.queueMu);
        if (s.queue.empty()) {
          // Set before the wait starts, so the wait ends no earlier than the time posters rely on.
          s.draining = false;
          s.looksBy = media ? std::chrono::steady_clock::now() + kMediaRound : std::chrono::steady_clock::time_point{};
          waitMs = media ? static_cast<uint32_t>(kMediaRound.count()) : 1000;
          break;
        }
        r = std::move(s.queue.front());
        s.queue.pop_front();
      }
      media = media || (r->type >= EV_MEDIA_ADDED && r->type <= EV_MEDIA_UPDATED);
      if (r->type == EV_UPLOAD_PROGRESS && r->upload) {
        UploadProgress(s, *r);
      } else {
        DispatchRecord(s, *r);
        if ((r->type == EV_UPLOAD_COMPLETED || r->type == EV_UPLOAD_INTERRUPTED) && r->upload)
          s.uploadReported.erase(r->upload->getResourceID());
      }
    }
  }
}

void AddUploadSize(Veltroy* v, int resId, int32_t size) {
  if (!v) return;
  int parent = 0;
  if (v->GetParentResID(resId, &parent) != 0) parent = resId;
  QLMLinkedList* objects = nullptr;
  if (v->GetObjListByRes(parent, &objects) != 0 || !objects) return;
  int orid = objects->getIntValue();
  int propSet = 0;
  int rc = v->GetObjectPropID(orid, &propSet);
  objects->freeThis();
  if (rc != 0) return;
  QLMLinkedList* props = nullptr;
  if (v->GetPropList(propSet, v->uploadedSizePropertyId, &props) != 0 || !props) return;
  int entry = props->getIntValue();
  int64_t value = props->getStrValue() ? std::strtoll(props->getStrValue(), nullptr, 10) : 0;
  props->freeThis();
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value + size);
  v->ModProp(entry, text);
  v->ResetObjectXMLAll(orid);
}

}  // namespace brannock

void Brannock::State::Post(std::unique_ptr<brannock::EventRecord> record) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(queueMu);
    const int type = record->type;
    queue.push_back(std::move(record));
    if (type >= brannock::EV_MEDIA_ADDED && type <= brannock::EV_MEDIA_UPDATED)
      wake = !draining && std::chrono::steady_clock::now() >= looksBy;
  }
  if (!wake) return;
  ++wakes;
  compat::SetEvent(event2);
}

// ---- registration ----------------------------------------------------------------------------
namespace {

DMSRet AddListener(Brannock::State* s, brannock::ListenerKind kind, void* l) {
  if (!l) return DMS_RET_SUCCESS;
  std::lock_guard<std::mutex> lock(s->queueMu);
  auto& list = s->listeners[kind];
  list.erase(std::remove(list.begin(), list.end(), l), list.end());
  list.push_back(l);
  return DMS_RET_SUCCESS;
}

// Returns once the event thread is not inside a call of the listener, so the caller may delete
// it; on the event thread itself (a listener removing one) it returns at once.
DMSRet RemoveListener(Brannock::State* s, brannock::ListenerKind kind, void* l) {
  std::unique_lock<std::mutex> lock(s->queueMu);
  auto& list = s->listeners[kind];
  list.erase(std::remove(list.begin(), list.end(), l), list.end());
  if (std::this_thread::get_id() != s->dispatchThread) s->callDone.wait(lock, [&] { return s->calling != l; });
  return DMS_RET_SUCCESS;
}

}  // namespace

using brannock::L_ACL;
using brannock::L_DMS;
using brannock::L_MEDIA;
using brannock::L_SHARE;
using brannock::L_UPLOAD;

DMSRet Brannock::addDMSEventListener(DMSEventListener* l) { return AddListener(s_, L_DMS, l); }
DMSRet Brannock::removeDMSEventListener(DMSEventListener* l) { return RemoveListener(s_, L_DMS, l); }
DMSRet Brannock::addACLEventListener(ACLEventListener* l) { return AddListener(s_, L_ACL, l); }
DMSRet Brannock::removeACLEventListener(ACLEventListener* l) { return RemoveListener(s_, L_ACL, l); }
DMSRet Brannock::addShareEventListener(ShareEventListener* l) { return AddListener(s_, L_SHARE, l); }
DMSRet Brannock::removeShareEventListener(ShareEventListener* l) { return RemoveListener(s_, L_SHARE, l); }
DMSRet Brannock::addUploadEventListener(UploadEventListener* l) { return AddListener(s_, L_UPLOAD, l); }
DMSRet Brannock::removeUploadEventListener(UploadEventListener* l) { return RemoveListener(s_, L_UPLOAD, l); }
DMSRet Brannock::addMediaDBEventListener(MediaDBEventListener* l) { return AddListener(s_, L_MEDIA, l); }
DMSRet Brannock::removeMediaDBEventListener(MediaDBEventListener* l) { return RemoveListener(s_, L_MEDIA, l); }
