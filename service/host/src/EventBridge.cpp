/*
 * Receives the facade's callbacks, copies what they carry into IPC records and broadcasts these
 * through the server core. The callbacks are one-liners that pair an event type with a helper; the
 * helpers drop a null object, fill the matching record and pass it to send, which adds the type to
 * the first event id. Nothing is stored between events, and the facade's objects are only read,
 * not kept or freed.
 */
#include "EventBridge.h"

#include <cstdio>

#include "Convert.h"
#include "vxlipc/Catalogue.h"
#include "vxlipc/Payload.h"

namespace wystemar {

using namespace vxlipc;

namespace {
// Facade event types, in listener-slot order.
enum EventType {
  // The values are offsets that go out as part of the event id: with a first id of 4001, kStarted
  // is sent as 4001 and kMediaUpdated, at 19, as 4020. Inserting an entry in the middle would
  // renumber all that follow it for the applications.
  kStarted = 0,
  kStopped,
  kFriendlyName,
  kNewClient,
  kClientChanged,
  kClientAllowed,
  kClientDenied,
  kScanStarted,
  kScanProgress,
  kScanCompleted,
  kFolderAdded,
  kFolderRemoved,
  kUploadStarted,
  kUploadProgress,
  kUploadCompleted,
  kUploadInterrupted,
  kUploadFolder,
  kMediaAdded,
  kMediaRemoved,
  kMediaUpdated,
};
}  // namespace

// The same object is added five times, each time converted to the base class that the call
// expects.
void EventBridge::registerWith(Brannock& f) {
  f.addDMSEventListener(this);
  f.addACLEventListener(this);
  f.addMediaDBEventListener(this);
  f.addShareEventListener(this);
  f.addUploadEventListener(this);
}

void EventBridge::unregisterFrom(Brannock& f) {
  f.removeDMSEventListener(this);
  f.removeACLEventListener(this);
  f.removeMediaDBEventListener(this);
  f.removeShareEventListener(this);
  f.removeUploadEventListener(this);
}

// Runs on the thread that raised the event. An application that has stopped reading can hold the
// call up for the core's write time-out before it is dropped. A record that cannot be serialised
// is logged but not sent.
template <class Record>
void EventBridge::send(int type, const Record& record) {
  std::printf("Brannock_Stub_EventListener: event %d\n", ORBELUNE_IPC_DMS_EVT_FIRST + type);
  // Serialised once, written to every application.
  if (auto payload = writeRecord(record)) core_.broadcast(*payload, ORBELUNE_IPC_DMS_EVT_FIRST + type);
}

// Without an object there is nothing to describe, so no event is sent; scan, upload and media do
// the same.
void EventBridge::client(int type, ClientInfo* c) {
  if (c) send(type, toRecord(*c));
}

void EventBridge::scan(int type, ScanningInfo* info) {
  if (!info) return;
  stDMS_ScanningInfo r;
  r.scanningState = info->getScanningState();
  r.totalFileNumber = info->getTotalFileNumber();
  r.scanCount = info->getScanCount();
  r.folderPath = text(info->getFolderPath());
  send(type, r);
}

void EventBridge::upload(int type, UploadInfo* info) {
  if (!info) return;
  stDMS_UploadInfo r;
  r.filepath = text(info->getFilepath());
  r.mediaType = info->getMediaType();
  r.uploadSize = info->getUploadSize();
  r.totalSize = info->getTotalSize();
  r.cpName = text(info->getCpName());
  r.objectId = text(info->getObjectId());
  r.cpType = text(info->getCpType());
  r.uploadState = info->getUploadState();
  send(type, r);
}

void EventBridge::media(int type, MediaInfo* info) {
  if (!info) return;
  send(type, stDMS_MediaInfo{text(info->getFilepath()), info->getMediaType()});
}

// Starting and stopping carry no data, so a response record with value 0 serves as the payload.
void EventBridge::onStarted() { send(kStarted, stDMS_Response{0}); }
void EventBridge::onStopped() { send(kStopped, stDMS_Response{0}); }
// Unlike a null object, a null name is still announced, as empty text.
void EventBridge::onFriendlyNameChanged(const char16_t* name) {
  send(kFriendlyName, stDMS_FriendlyName_Req_Res{text(name)});
}
void EventBridge::onNewClientAccessed(ClientInfo* c) { client(kNewClient, c); }
void EventBridge::onClientInfoChanged(ClientInfo* c) { client(kClientChanged, c); }
void EventBridge::onClientAllowed(ClientInfo* c) { client(kClientAllowed, c); }
void EventBridge::onClientDenied(ClientInfo* c) { client(kClientDenied, c); }
void EventBridge::onScanStarted(ScanningInfo* i) { scan(kScanStarted, i); }
void EventBridge::onScanProgressChanged(ScanningInfo* i) { scan(kScanProgress, i); }
void EventBridge::onScanCompleted(ScanningInfo* i) { scan(kScanCompleted, i); }
void EventBridge::onShareFolderAdded(const char16_t* p) { send(kFolderAdded, stDMS_SharedFolderPathArg{text(p)}); }
void EventBridge::onShareFolderRemoved(const char16_t* p) { send(kFolderRemoved, stDMS_SharedFolderPathArg{text(p)}); }
void EventBridge::onUploadStarted(UploadInfo* i) { upload(kUploadStarted, i); }
void EventBridge::onUploadProgressChanged(UploadInfo* i) { upload(kUploadProgress, i); }
void EventBridge::onUploadCompleted(UploadInfo* i) { upload(kUploadCompleted, i); }
void EventBridge::onUploadInterrupted(UploadInfo* i) { upload(kUploadInterrupted, i); }
void EventBridge::onUploadFolderChanged(UploadInfo* i) { upload(kUploadFolder, i); }
void EventBridge::onMediaAdded(MediaInfo* i) { media(kMediaAdded, i); }
void EventBridge::onMediaRemoved(MediaInfo* i) { media(kMediaRemoved, i); }
void EventBridge::onMediaUpdated(MediaInfo* i) { media(kMediaUpdated, i); }

}  // namespace wystemar
