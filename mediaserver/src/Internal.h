// Inner working of the facade shared by its modules: the facade's state, the event record, the
// presenter observer and the folder-thread group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppStartup.h"
#include "dmstransfer/UploadRecords.h"
#include "Text.h"
#include "compat/sync.h"
#include "mediaserver/Brannock.h"
#include "presenter/Veltroy.h"
#include "vxl/upnp/DescriptionServer.h"

class Dunmere;

namespace brannock {

// Upload records come from the file server (dmstransfer), which publishes them.
using dmstransfer::UploadStartRecord;
using dmstransfer::UploadStateRecord;

// One line of debugger output (serialised: the lines share one buffer in the original design).
void Trace(const char16_t* line);

// ---- events ----------------------------------------------------------------------------------
enum EventType : int {
  EV_STARTED = 0,
  EV_STOPPED,
  EV_FRIENDLY_NAME,
  EV_NEW_CLIENT,
  EV_CLIENT_CHANGED,
  EV_CLIENT_ALLOWED,
  EV_CLIENT_DENIED,
  EV_SCAN_STARTED,
  EV_SCAN_PROGRESS,
  EV_SCAN_COMPLETED,
  EV_FOLDER_ADDED,
  EV_FOLDER_REMOVED,
  EV_UPLOAD_STARTED,
  EV_UPLOAD_PROGRESS,
  EV_UPLOAD_COMPLETED,
  EV_UPLOAD_INTERRUPTED,
  EV_UPLOAD_FOLDER,
  EV_MEDIA_ADDED,
  EV_MEDIA_REMOVED,
  EV_MEDIA_UPDATED,
  EV_NONE,
};

// A queued event; it owns its payload (at most one of the pointers is set).
struct EventRecord {
  int type = EV_NONE;
  std::unique_ptr<char16_t[]> text;
  std::unique_ptr<ClientInfo> client;
  std::unique_ptr<ScanningInfo> scan;
  std::unique_ptr<UploadInfo> upload;
  std::unique_ptr<MediaInfo> media;
};

enum ListenerKind : int { L_DMS = 0, L_ACL, L_SHARE, L_UPLOAD, L_MEDIA, L_COUNT };

// Short-lived worker threads that the facade waits for before it is destroyed.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Spawn(std::function<void()> fn);
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

class DMSObserver;

}  // namespace brannock

struct BRANNOCK_INTERNAL Brannock::State {
  // queue lock: the queue, the listener lists and the record of the listener being called
  std::mutex queueMu;
  std::deque<std::unique_ptr<brannock::EventRecord>> queue;
  std::vector<void*> listeners[brannock::L_COUNT];
  std::condition_variable callDone;
  const void* calling = nullptr;  // listener the event thread is calling now
  std::thread::id dispatchThread;
  compat::EventHandle event2{};
  std::atomic<int> quitting{0};
  std::atomic<int> state{DMS_STATE_STOPPED};
  std::thread eventThread;
  // bytes of each upload (by resource id) already added to its size property; event thread only
  std::map<int, int64_t> uploadReported;

  // state lock: the inner blocks of start and stop
  std::mutex stateMu;
  std::atomic<bool> started{false};
  bool configured = false;
  int profileId = 0;
  std::unique_ptr<brannock::DMSAppConfig> config;

  // copies of the presenter's identity texts handed out by the getters
  std::mutex namesMu;
  brannock::Wide16Ptr friendlyName, udn, deviceId;

  std::atomic<bool> resumeScan{false};
  // Opening the presenter queued a pass over every shared folder; the first start lets it stand.
  std::atomic<bool> openingPassQueued{false};
  brannock::TaskGroup folderThreads;
  Veltroy* presenter = nullptr;
  brannock::DMSObserver* observer = nullptr;

  // posting (type 0..19); a null payload queues nothing
  void Post(std::unique_ptr<brannock::EventRecord> record);
  // when the event thread was last woken for scan progress (queue lock)
  std::chrono::steady_clock::time_point progressWoken{};
  // Media records are not signalled while the event thread is taking records off (it empties the
  // queue before it sleeps) or before the time it looks again by itself (queue lock).
  bool draining = false;
  std::chrono::steady_clock::time_point looksBy{};
  // how many times posting woke the event thread
  std::atomic<uint64_t> wakes{0};
};

namespace brannock {

Brannock::State* FacadeState(Brannock* facade);
void PostSimple(Brannock* facade, int type);
void PostText(Brannock* facade, int type, const char16_t* text);
void PostClient(Brannock* facade, int type, const ClientInfo* info);
void PostScan(Brannock* facade, int type, const ScanningInfo* info);
// Scan progress of a file: a progress record of the same folder still last in the queue takes the
// new count (true); false when the caller is to post a record of its own with PostScanProgress.
bool UpdateQueuedScanProgress(Brannock* facade, const char16_t* folder, int count, int total);
void PostScanProgress(Brannock* facade, const ScanningInfo* info);
void PostUpload(Brannock* facade, int type, const UploadInfo* info);
void PostMedia(Brannock* facade, int type, const MediaInfo* info);
void AddUploadSize(Veltroy* presenter, int resId, int32_t size);
void EventDispatchThread(Brannock* facade);

// Folder-command helpers (FolderCommands.cpp) that the observer and start/stop use.
void CancelScanning(Brannock* facade, bool resume);
void ResumeScanning(Brannock* facade);
void SetScanEnabled(int enabled);
// Facade media type -> presenter type; -1 for a refused type.
int ToQLMMediaType(int mediaType);
MediaType MediaTypeOfClass(const char* upnpClass);
// Commits the presenter's open transaction; it stays with the thread that opened it, a scan pass's.
void Commit(Veltroy* presenter);
// A MAC address as typed ("d6:dc:30:f3:f6:dc", "D6-DC-30-F3-F6-DC") in the access list's form
// ("D6-DC-30-F3-F6-DC"); false when it is none.
bool CanonicalMac(const char16_t* text, std::u16string* out);

ClientInfo* ClientInfoFromCPInfo(const CPInfo* record);
// The device name of a user agent ("XAL_<kind>_<name>/1.0" gives <name>).
std::u16string UserAgentName(const std::u16string& userAgent);
// Files below a folder; symbolic links are not followed, so link loops cannot recurse.
int CountFiles(const std::string& path);
// The folders CountFiles has walked so far in this process (for tests).
long CountFilesWalks();

// The categorised-view provider, created beside the folder provider once it is built into the
// library (ViewProvider.cpp); null until then.
void* CreateViewProvider();
void FreeViewProvider(void* provider);

class DMSObserver final : public QLMUserDefinedObservable,
                          public HTTPTServerObservable,
                          public QLMCreateObservable,
                          public QLMDeleteObservable,
                          public QLMUpdateObservable {
 public:
  static DMSObserver* initPresenter(Brannock* facade, Veltroy* presenter);
  static void termPresenter();
  static DMSObserver* Instance();

  int OnUserDefinedEvent(int code, void* data, void** outData) override;
  int CheckClientAccess(HTTPClientRecord client) override;
  int OnClientAccess(uint32_t address, const VXLString* mac, const VXLString* userAgent, int port);
  void OnObjectCreated(int code, QLMObject* object) override;
  void OnObjectDeleted(int code, QLMObject* object) override;
  int OnObjectUpdated(int, const char*, int, const char*, const char*) override { return 0; }

  // Scan bookkeeping, consulted by the rescan commands (guarded by mu).
  std::mutex mu;
  ScanningState scanningState = SCANNING_IDLE;
  bool scanCancelled = false;
  std::unique_ptr<std::u16string> scanningFolder;
  int totalFileNumber = 0;
  int scanCount = 0;
  std::atomic<bool> progressAllowed{true};
  std::list<std::unique_ptr<UploadInfo>> uploads;

  Brannock* manager = nullptr;
  Veltroy* presenter = nullptr;
  Dunmere* folderProvider = nullptr;
  void* viewProvider = nullptr;

 private:
  // A stored client as the access check last read it, good while the access list's generation
  // is still the one read before that lookup: a known client's request then reads no store.
  struct KnownClient {
    std::u16string mac;
    uint64_t generation = 0;
    int octets[4] = {};
    int port = 0;
    std::u16string userAgent;
    int accessibility = 0;
  };
  static constexpr size_t kMaxKnownClients = 16;
  std::mutex knownMu;  // knownClients: the socket threads and the streaming threads check at once
  std::vector<KnownClient> knownClients;

  DMSObserver() = default;
  ~DMSObserver() = default;
  void UploadStarted(void* data);
  void UploadState(void* data);
  void FolderScanStarted(const char16_t* path);
  void FileScanned();
  void ScanEnded();
  void MediaEvent(int type, QLMObject* object);
  // True while `path` is the file of an upload under way.
  bool IsUploading(const char* path);
};

}  // namespace brannock
