/*
 * Ties each HTTP connection to the handler object that serves it and passes the engine's events on
 * to that handler. A request head creates a handler for its method; if the handler accepts, it is
 * listed under its connection id, and later body, send-ready and close events find it through that
 * id. A closed socket only schedules the removal, and a timer deletes the handler afterwards. The
 * listening profiles sit in a second list, filled by StartHTTPServer and emptied by
 * StopHTTPServer. DMSTransferStart and DMSTransferStop bracket all of this, and the order of their
 * steps matters.
 */
#include "dmstransfer/ServerToHandleFileTransfer.h"
#include "presenter/UserEvents.h"

#include <presenter/Veltroy.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecvFileThruPOST.h"
#include "SendFileThruGet.h"
#include "SleepInhibitor.h"
#include "PendingUploads.h"
#include "Request.h"
#include "TransferPresenter.h"
#include "dmsapp/DMSAppHelper.h"
#include "dmsapp/UploadCreator.h"
#include "UploadCreate.h"

namespace {

// Values compared with the engine's request->method. SendFileThruGet::Prepare tests for HEAD with
// a literal 2, so the two must agree.
enum { kMethodGet = 1, kMethodHead = 2, kMethodPost = 4 };

// Guards the mapping list and the started-profile list; re-entrant because the handlers'
// notifications run under it and may look the list up again (an upload taking over another).
std::recursive_mutex g_lock;
// Owns its handlers through raw pointers: an entry that leaves the list must have its handler
// deleted, as DeleteAllHandlers and RemoveInstanceFromMappingList do.
std::vector<FileTransferMapping> g_mappings;
// Null while no started profile is recorded; StopHTTPServer and StartHTTPServer rely on that to
// tell an empty state from a list to extend.
VXLList* g_profiles = nullptr;
std::atomic<int> g_profileInstance{0};  // read by the header callback without the lock
// The client address of each registered handler's connection, by connection id.
std::map<int, std::string> g_peers;
ServerToHandleFileTransfer* g_instance = nullptr;

void DeleteAllHandlers() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  std::vector<FileTransferMapping> entries;
  // The list is emptied before any handler is deleted, so a lookup made by a destructor on this
  // thread finds nothing, and the loop walks a vector that nobody else can change.
  entries.swap(g_mappings);
  g_peers.clear();
  for (FileTransferMapping& m : entries) {
    VXLHTTPStopHTTPProfile(m.profileId);
    delete m.handler;
  }
}

template <vxl_events::UserEvent E>
void PublishMarker() {
  if (Veltroy* v = Veltroy::GetInstance()) vxl_events::Publish<E>(v);
}

void ConnectCallback(int, int, int, int) {}

// Requests one client address may have under way at once (a stalled reader holds its slot
// until the send stall ends it), so that no host takes every slot of the streaming server. The
// PC itself is not counted.
constexpr int kMaxRequestsPerClient = 16;

// Counts the peer's entries in g_peers: with 15 held a new request passes, with 16 HeaderCallback
// answers 503. A request whose handler declined it was never entered, so it does not count.
bool PeerAtItsCap(const std::string& peer) {
  if (peer == "127.0.0.1") return false;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  int held = 0;
  for (const auto& [connection, address] : g_peers) held += address == peer ? 1 : 0;
  return held >= kMaxRequestsPerClient;
}

// Picks the handler by method and lets it answer the head. Every return path publishes the end
// marker, so observers see begin and end in pairs; a new early return must do the same.
void HeaderCallback(int profileId, int connectionId, VXLHTTPRequestHead* request) {
  // Marks the start and end of each request head for the presenter's own observers.
  PublishMarker<vxl_events::UserEvent::kRequestHeadBegins>();
  if (request == nullptr) {
    PublishMarker<vxl_events::UserEvent::kRequestHeadEnds>();
    return;
  }
  const int method = request->method;
  const std::string& peer = request->peerIPAddress;
  if (PeerAtItsCap(peer)) {
    dmstransfer::SendErrorResponse(profileId, connectionId, 503);
    PublishMarker<vxl_events::UserEvent::kRequestHeadEnds>();
    return;
  }
  std::unique_ptr<ServerInterface> handler;
  if (method == kMethodPost) {
    handler = std::make_unique<RecvFileThruPOST>(g_profileInstance, profileId, connectionId);
  } else if (method == kMethodGet || method == kMethodHead) {
    handler = std::make_unique<SendFileThruGet>(profileId, connectionId);
  }
  if (!handler) {
    PublishMarker<vxl_events::UserEvent::kRequestHeadEnds>();
    return;
  }
  // Nonzero means the handler must outlive this call, so ownership moves to the list. On 0 the
  // unique_ptr deletes it on return. SendFileThruGet returns 1 for an answered HEAD too, and that
  // finished handler stays listed until its connection closes.
  if (handler->HandleHeader(*request) != 0) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    AddInstanceToMappingList(profileId, connectionId, handler.release());
    g_peers[connectionId] = peer;
  }
  PublishMarker<vxl_events::UserEvent::kRequestHeadEnds>();
}

void BodyCallback(int profileId, int connectionId, int http11, int count, int method, const VXLChar* url,
                  const unsigned char* bytes, int last, int error) {
  if (error != 0) return;
  // Held through the handler call, not just the lookup: the timer thread needs the same lock to
  // unlist a handler, so it cannot delete this one while it works.
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (ServerInterface* h = FindInstanceInMappingList(connectionId)) {
    h->HandlePayload(profileId, connectionId, http11, count, method, url, bytes, last);
  }
}

// Drives a download forward: each piece the engine reports as sent leads to SendResponse, which
// queues more of the body.
void SendReadyCallback(int, int connectionId, int, int, const VXLChar*, int error) {
  if (error != 0) return;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (ServerInterface* h = FindInstanceInMappingList(connectionId)) h->SendResponse(0);
}

void ExceptionCallback(int profileId, int connectionId, int code) {
  if (code != VXL_HTTP_EXCEPTION_SOCKET_CLOSED) return;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  // A closed connection holds no slot of its client, though its handler goes a little later (on
  // the timer thread): a client that reads one answer after another never meets its cap.
  g_peers.erase(connectionId);
  if (ServerInterface* h = FindInstanceInMappingList(connectionId)) h->HandleSocketClosed(profileId, connectionId);
}

// Folds only ASCII A to Z, by adding 32 ('A' 65 becomes 'a' 97); other characters must match
// exactly. Both strings must end together, so "/ab" does not equal "/ABC".
bool EqualNoCase(const VXLChar* a, const VXLChar* b) {
  auto lower = [](VXLChar c) { return c >= u'A' && c <= u'Z' ? static_cast<VXLChar>(c + 32) : c; };
  while (*a != 0 && *b != 0 && lower(*a) == lower(*b)) ++a, ++b;
  return *a == 0 && *b == 0;
}

}  // namespace

ServerToHandleFileTransfer::ServerToHandleFileTransfer() {
  dmstransfer::StartProgressThread();
  dmstransfer::SleepInhibitorStart();
}

ServerToHandleFileTransfer::~ServerToHandleFileTransfer() {
  // Handlers go before the inhibitor stops, because deleting a running SendFileThruGet still calls
  // SleepInhibitorRelease.
  DeleteAllHandlers();
  g_profileInstance = 0;
  dmstransfer::StopProgressThread();
  dmstransfer::SleepInhibitorStop();
}

ServerToHandleFileTransfer* ServerToHandleFileTransfer::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (g_instance == nullptr) g_instance = new ServerToHandleFileTransfer();
  return g_instance;
}

void ServerToHandleFileTransfer::DestroyInstance() {
  ServerToHandleFileTransfer* instance = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    instance = g_instance;
    g_instance = nullptr;
  }
  // Deleted with g_lock released by this function, since the destructor waits for the inhibitor's
  // thread to end.
  delete instance;
}

void ServerToHandleFileTransfer::DestroyObjectCallback(int, void* value, int) {
  const int connectionId = static_cast<int>(reinterpret_cast<intptr_t>(value));
  if (connectionId != 0) RemoveInstanceFromMappingList(connectionId);
}

// Deletes a handler later, from a timer, because the request comes from inside the handler's own
// HandleSocketClosed, where deleting it would destroy an object still in use. For connection 7,
// "GET_SOCKET_CLOSED" gives a timer named "GET_SOCKET_CLOSED7", and the id itself travels as the
// pointer value that DestroyObjectCallback casts back.
bool ScheduleHandlerRemoval(const char16_t* name, int connectionId) {
  const std::string number = std::to_string(connectionId);
  std::u16string text(name);
  text.append(number.begin(), number.end());
  VXLString timerName(text.c_str());
  const int timer = DMSAppCreateTimer(&timerName);
  if (timer < 0) return false;
  return DMSAppStartTimer(timer, 1, &ServerToHandleFileTransfer::DestroyObjectCallback,
                          reinterpret_cast<void*>(static_cast<intptr_t>(connectionId))) != 0;
}

int StartHTTPServer(int profileInstance, const VXLString* address, int port) {
  VXLList* started = nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  VXLHTTPCallbacks callbacks{};
  callbacks.requestReceive = BodyCallback;
  callbacks.responseSent = SendReadyCallback;
  callbacks.exception = ExceptionCallback;
  callbacks.connect = ConnectCallback;
  callbacks.requestHead = HeaderCallback;  // request heads stay UTF-8
  if (VXLHTTPStartHTTPProfileUtf8(callbacks, 0, address != nullptr ? address->GetBuffer() : nullptr, port, &started) !=
      0) {
    return 0;
  }
  if (started == nullptr || VXLHTTPGetListCount(started) == 0) {
    VXLHTTPFreeList(started);
    return 0;
  }
  // A further start for the same instance extends the list, so that one StopHTTPServer(nullptr)
  // later covers the profiles of both starts.
  if (profileInstance == g_profileInstance && g_profiles != nullptr) {
    VXLHTTPAppendList(g_profiles, started);
    VXLHTTPFreeList(started);
    return 1;
  }
  if (g_profiles != nullptr) VXLHTTPFreeList(g_profiles);
  g_profileInstance = profileInstance;
  g_profiles = started;
  return 1;
}

// A null address stops every listed profile, otherwise only the first whose address matches.
// Returns 0 only when no profile is listed; an address that matches nothing still gives 1.
int StopHTTPServer(const VXLString* address) {
  // The profiles are chosen under the lock but stopped outside it: stopping one joins its socket
  // thread, and that thread's callbacks (a connection closing meanwhile) take the lock.
  std::vector<int> stopping;
  {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    const int count = g_profiles != nullptr ? VXLHTTPGetListCount(g_profiles) : 0;
    if (count == 0) return 0;
    // List positions run from 1 to count, and VXLHTTPRemoveListItem below takes the same position.
    for (int i = 1; i <= count; ++i) {
      int connectionId = 0;
      int profileId = 0;
      VXLChar* ip = nullptr;
      if (VXLHTTPGetListItem(g_profiles, i, &connectionId, &profileId, &ip) != 0) continue;
      if (address == nullptr) {
        stopping.push_back(profileId);
      } else if (ip != nullptr && address->Compare(ip) == 0) {
        stopping.push_back(profileId);
        if (count == 1) {
          VXLHTTPFreeList(g_profiles);
          g_profiles = nullptr;
        } else {
          VXLHTTPRemoveListItem(&g_profiles, i);
        }
        // Removal makes count and the later positions stale, so the walk must not go on.
        break;
      }
    }
    if (address == nullptr) {
      VXLHTTPFreeList(g_profiles);
      g_profiles = nullptr;
    }
  }
  for (const int profileId : stopping) VXLHTTPStopHTTPProfile(profileId);
  return 1;
}

void RemoveAllInstanceFromList() { DeleteAllHandlers(); }

ServerInterface* FindInstanceInMappingList(int connectionId) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  for (const FileTransferMapping& m : g_mappings) {
    if (m.connectionId == connectionId) return m.handler;
  }
  return nullptr;
}

// Leaves *out untouched when nothing matches. The handler in *out still belongs to the list, so
// hold TransferServerLock for as long as it is used.
bool FindInstanceInMappingList(const VXLChar* requestUri, FileTransferMapping* out) {
  if (requestUri == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  for (const FileTransferMapping& m : g_mappings) {
    const VXLChar* uri = m.handler->RequestUri();
    if (uri != nullptr && EqualNoCase(uri, requestUri)) {
      *out = m;
      return true;
    }
  }
  return false;
}

int AddInstanceToMappingList(int profileId, int connectionId, ServerInterface* handler) {
  if (profileId < 0 || connectionId < 0 || handler == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_mappings.push_back({profileId, connectionId, handler});
  return 1;
}

int RemoveInstanceFromMappingList(int connectionId) {
  if (connectionId < 0) return 0;
  // Declared before the guard and so destroyed after it: the handler's destructor, which for a GET
  // may close its file, runs once this function has released the lock.
  std::unique_ptr<ServerInterface> doomed;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  for (auto it = g_mappings.begin(); it != g_mappings.end(); ++it) {
    if (it->connectionId == connectionId) {
      doomed.reset(it->handler);
      g_mappings.erase(it);
      g_peers.erase(connectionId);
      return 1;
    }
  }
  return 0;
}

// Compares addresses without dereferencing the argument, so it can be asked about a handler that
// may already be deleted.
bool IsRegisteredHandler(const ServerInterface* handler) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  for (const FileTransferMapping& m : g_mappings) {
    if (m.handler == handler) return true;
  }
  return false;
}

// Lets other code hold g_lock across several calls, such as a lookup and the use of its result.
// The list functions can be called meanwhile because the lock is re-entrant.
TransferServerLock::TransferServerLock() { g_lock.lock(); }
TransferServerLock::~TransferServerLock() { g_lock.unlock(); }

int CountInstancesInMappingList() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  return static_cast<int>(g_mappings.size());
}

// The instance comes first, as its constructor starts the threads that transfers use. Stale
// uploads are cleared before the port opens, so no new upload can be among them, and the upload
// creator is set only once the server listens.
int DMSTransferStart(int profileInstance, int port) {
  ServerToHandleFileTransfer::GetInstance();
  dmstransfer::ImportProviderId();
  // Uploads still pending when the server last stopped will never be finished.
  dmstransfer::RemoveStalePendingUploads();
  if (StartHTTPServer(profileInstance, nullptr, port) != 1) return 0;
  dmsapp::SetUploadCreator(dmstransfer::CreateUploadForApplication);
  return 1;
}

// Withdraws the upload creator first, so the application starts no new upload during shutdown.
// Handlers that register before the profiles stop are caught by the second DeleteAllHandlers, in
// the instance's destructor.
void DMSTransferStop() {
  dmsapp::SetUploadCreator(nullptr);
  ServerToHandleFileTransfer::GetInstance();
  RemoveAllInstanceFromList();
  ServerToHandleFileTransfer::GetInstance();
  StopHTTPServer(nullptr);
  dmstransfer::ClearPendingUploads();
  ServerToHandleFileTransfer::DestroyInstance();
}
