// Event delivery (record -> value object -> a delivery thread that calls the listener), the
// disconnect path, and the connect entry points.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ClientInternal.h"
#include "IpcClient.h"
#include "Log.h"
#include "vxlipc/Catalogue.h"

using namespace vxlipc;

namespace quenwick {

namespace {

std::atomic<void (*)()> g_disconnectCallback{nullptr};
std::mutex g_initMu;  // InitBrannock and the disconnect thread never tear down at once

// A delivery: reads the listener field again on a delivery thread and calls it with the object
// it owns. The object belongs to the delivery from the start, so nothing frees it under the
// listener.
using Delivery = std::function<void(Brannock&)>;

// The delivery threads, kept for the process: a thread started for every event cost a scan of a
// few thousand files seconds of CPU in the console, which hears of every file. Events queue for
// the threads; only when every thread is inside a listener does another one start (up to
// kMaxThreads), so that a listener that blocks holds up no other event, as with a thread per
// event. Listener calls of successive events may overlap and finish out of order.
class Deliveries {
 public:
  static Deliveries& get() {
    static Deliveries* d = new Deliveries();  // its threads outlive static destruction
    return *d;
  }
  // False when no thread could take the event (none idle, none could be started).
  bool post(Delivery call) {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ == threads_ && threads_ < kMaxThreads) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) return false;  // else a running thread takes it once it is free
      }
    }
    queue_.push_back(std::move(call));
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr int kMaxThreads = 8;
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty(); });
      Delivery call = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      call(*getBrannockInstance());
      call = nullptr;  // the event's object goes before the thread counts as free again
      lock.lock();
      --busy_;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  int threads_ = 0, busy_ = 0;  // busy: inside a listener
};

void deliver(int32_t, Delivery call) {
  if (!Deliveries::get().post(std::move(call))) logLine("Error starting Event thread\n");
}

template <class Record>
bool readEvent(Record& r) {
  try {
    return IpcClient::instance()->getData(r) == 0;
  } catch (const std::exception&) {
    logLine("BrannockImpl->IPC_GetData is throwing exception\n");
    return false;
  }
}

// Listener calls by slot, per kind.
void dmsEvent(int slot, int32_t id) {
  if (!getBrannockInstance()->dmsListener) return;
  std::u16string name;
  if (slot == 2) {
    stDMS_FriendlyName_Req_Res r;
    if (!readEvent(r)) return;
    name = r.friendlyName;
  }
  deliver(id, [slot, name](Brannock& b) {
    DMSEventListener* l = b.dmsListener;
    if (!l) return;
    if (slot == 0) l->onStarted();
    if (slot == 1) l->onStopped();
    if (slot == 2) l->onFriendlyNameChanged(name.c_str());
  });
}

void aclEvent(int slot, int32_t id) {
  if (!getBrannockInstance()->aclListener) return;
  stDMS_ClientInfo r;  // octets and port 0, accessibility 1 unless carried
  if (!readEvent(r)) return;
  auto info = std::make_shared<ClientInfo>();
  fillFrom(*info, r);
  deliver(id, [slot, info](Brannock& b) {
    ACLEventListener* l = b.aclListener;
    if (!l) return;
    using Fn = void (ACLEventListener::*)(ClientInfo*);
    static constexpr Fn kCalls[] = {&ACLEventListener::onNewClientAccessed, &ACLEventListener::onClientInfoChanged,
                                    &ACLEventListener::onClientAllowed, &ACLEventListener::onClientDenied};
    (l->*kCalls[slot])(info.get());
  });
}

void shareEvent(int slot, int32_t id) {
  if (!getBrannockInstance()->shareListener) return;
  if (slot >= 3) {
    stDMS_SharedFolderPathArg r;
    if (!readEvent(r)) return;
    deliver(id, [slot, folder = r.folderPath](Brannock& b) {
      ShareEventListener* l = b.shareListener;
      if (!l) return;
      if (slot == 3) l->onShareFolderAdded(folder.c_str());
      if (slot == 4) l->onShareFolderRemoved(folder.c_str());
    });
    return;
  }
  stDMS_ScanningInfo r;
  r.scanningState = SCANNING_IDLE;
  if (!readEvent(r)) return;
  auto info = std::make_shared<ScanningInfo>();
  info->setScanningState(static_cast<ScanningState>(r.scanningState));
  info->setTotalFileNumber(r.totalFileNumber);
  info->setScanCount(r.scanCount);
  info->setFolderPath(r.folderPath.c_str());
  deliver(id, [slot, info](Brannock& b) {
    ShareEventListener* l = b.shareListener;
    if (!l) return;
    using Fn = void (ShareEventListener::*)(ScanningInfo*);
    static constexpr Fn kCalls[] = {&ShareEventListener::onScanStarted, &ShareEventListener::onScanProgressChanged,
                                    &ShareEventListener::onScanCompleted};
    (l->*kCalls[slot])(info.get());
  });
}

void uploadEvent(int slot, int32_t id) {
  if (!getBrannockInstance()->uploadListener) return;
  stDMS_UploadInfo r;
  r.mediaType = MEDIA_TYPE_NONE;
  if (!readEvent(r)) return;
  auto info = std::make_shared<UploadInfo>();
  info->setFilepath(r.filepath.c_str());
  info->setMediaType(static_cast<MediaType>(r.mediaType));
  info->setUploadSize(r.uploadSize);
  info->setTotalSize(r.totalSize);
  info->setCpName(r.cpName.c_str());
  info->setObjectId(r.objectId.c_str());
  info->setCpType(r.cpType.c_str());
  info->setUploadState(static_cast<UploadState>(r.uploadState));
  deliver(id, [slot, info](Brannock& b) {
    UploadEventListener* l = b.uploadListener;
    if (!l) return;
    using Fn = void (UploadEventListener::*)(UploadInfo*);
    static constexpr Fn kCalls[] = {&UploadEventListener::onUploadStarted,
                                    &UploadEventListener::onUploadProgressChanged,
                                    &UploadEventListener::onUploadCompleted, &UploadEventListener::onUploadInterrupted,
                                    &UploadEventListener::onUploadFolderChanged};
    (l->*kCalls[slot])(info.get());
  });
}

void mediaEvent(int slot, int32_t id) {
  if (!getBrannockInstance()->mediaListener) return;
  stDMS_MediaInfo r;
  r.mediaType = MEDIA_TYPE_NONE;
  if (!readEvent(r)) return;
  auto info = std::make_shared<MediaInfo>();
  info->setFilepath(r.filepath.c_str());
  info->setMediaType(static_cast<MediaType>(r.mediaType));
  deliver(id, [slot, info](Brannock& b) {
    MediaDBEventListener* l = b.mediaListener;
    if (!l) return;
    using Fn = void (MediaDBEventListener::*)(MediaInfo*);
    static constexpr Fn kCalls[] = {&MediaDBEventListener::onMediaAdded, &MediaDBEventListener::onMediaRemoved,
                                    &MediaDBEventListener::onMediaUpdated};
    (l->*kCalls[slot])(info.get());
  });
}

// Event id ranges by listener kind: first id of the range and its handler.
struct Range {
  int32_t first, last;
  void (*handle)(int slot, int32_t id);
};
constexpr Range kRanges[] = {
    {4001, 4003, dmsEvent},    {4004, 4007, aclEvent},   {4008, 4012, shareEvent},
    {4013, 4017, uploadEvent}, {4018, 4020, mediaEvent},
};

// The disconnect thread: both connections go, the client is torn down, the listeners are
// forgotten and the application hears of it.
void disconnectThread(IpcClient* from) {
  bool current;
  {
    std::lock_guard<std::mutex> lock(g_initMu);
    // A newer connection made meanwhile by InitBrannock is not this one's to tear down.
    current = IpcClient::destroyInstanceIf(from);
    if (current) getBrannockInstance()->clearListeners();
  }
  if (!current) return;
  if (auto cb = g_disconnectCallback.load()) {
    cb();
    logLine("Service is disconnected\n");
  } else {
    logLine("DMSActionHandler:: Not registered for disconnected callback \n");
  }
}

void onDisconnect(const std::string&, IpcClient* from) {
  try {
    std::thread(disconnectThread, from).detach();
  } catch (const std::system_error&) {
    logLine("Error starting IPC_DisconnectThread\n");
  }
}

}  // namespace

void EventDispatcher(int32_t actionId, int32_t, int32_t) {
  if (!isEvent(actionId)) return;
  if (actionId == ORBELUNE_IPC_DMS_EVT_FIRST + 9) {
    // Scan completed: the progress events before it are given time to reach their listeners.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const Range& r : kRanges)
    if (actionId >= r.first && actionId <= r.last) r.handle(actionId - r.first, actionId);
}

}  // namespace quenwick

using namespace quenwick;

extern "C" bool InitBrannock() {
  std::lock_guard<std::mutex> lock(g_initMu);
  IpcClient::destroyInstance();
  return IpcClient::instance()->startClient(EventDispatcher, onDisconnect, kService) == 0;
}

extern "C" intptr_t RegisterConnectDMSCallback(void (*callback)()) {
  g_disconnectCallback = callback;
  return reinterpret_cast<intptr_t>(callback);
}
