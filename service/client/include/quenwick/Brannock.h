// The client library Quenwick: the media server's programming interface for desktop
// applications, served by the host program Wystemar over the local IPC channel. Texts are UTF-16
// (char16_t), zero-terminated. See API.md beside this folder for ownership and threads.
//
// The codes, value classes and the Brannock class below mirror the facade's own header
// (mediaserver/include/mediaserver/Brannock.h) by design: an application compiles against this
// header alone and never links the media server, so the two stay separate copies of one API.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

// Declares the API an application uses to control the media server and hear its events: an
// exported proxy class, plain value objects and listener interfaces. Requests go out through the
// proxy, one call each, and come back as a code, a text or a list. Events travel the other way:
// the dispatcher picks a handler by event id, which fills a value object from the IPC record and
// queues it for a delivery thread that calls the listener held in the proxy. InitBrannock has to
// succeed before requests or events can flow, and a lost connection clears the listeners.
#define QUENWICK_API __attribute__((visibility("default")))

// ---- result and state codes (the media server's own values, passed through unchanged) -------
enum DMSRet : int32_t {
  // The numbers cross the process boundary, so renumbering or reusing one here would make the
  // application misread the host's answer. Zero is the success value, so a plain truth test on a
  // result is true for failures.
  DMS_RET_SUCCESS = 0,
  DMS_RET_FAILED = 1,  // also: the request failed on the IPC channel
  DMS_RET_NO_PRESENTER = 2,
  DMS_RET_REFUSED = 3,
  DMS_RET_NO_FOLDER_LIST = 4,
  DMS_RET_NOT_APPLIED = 5,
  DMS_RET_BAD_ARGUMENT = 6,
  DMS_RET_SCANNING = 7,
  DMS_RET_NOT_FOUND = 8,
  DMS_RET_CLIENT_LIMIT = 9,
};
enum DMSState : int32_t { DMS_STATE_RUNNING = 0, DMS_STATE_STOPPED = 1 };
// The fixed int32_t base lets the event code cast any integer from a record to this type. A value
// such as 7 survives the cast and equals none of the enumerators, so a switch over a received
// state needs a default branch.
enum ScanningState : int32_t {
  SCANNING_STARTED = 0,
  SCANNING_IN_PROGRESS = 1,
  SCANNING_COMPLETED = 2,
  SCANNING_IDLE = 3,
};
// These values do not follow the order of the upload events. Event 4015 is slot 2 and calls
// onUploadCompleted, while state 2 is UPLOAD_INTERRUPTED; slot 3 and state 3 are swapped likewise.
// Never use one as an index for the other.
enum UploadState : int32_t {
  UPLOAD_STARTED = 0,
  UPLOAD_IN_PROGRESS = 1,
  UPLOAD_INTERRUPTED = 2,
  UPLOAD_COMPLETED = 3,
};
// Zero means allowed, so a truth test on this value is true for a denied client, and zeroed memory
// would read as allowed.
enum Accessibility : int32_t { ACCESS_ALLOWED = 0, ACCESS_DENIED = 1 };
enum MediaType : int32_t {
  MEDIA_TYPE_IMAGE = 0,
  MEDIA_TYPE_AUDIO = 1,
  MEDIA_TYPE_VIDEO = 2,
  // Upload and media records are preset to MEDIA_TYPE_NONE before they are read, so an event that
  // carries no type arrives as 4 and not as an image, which is 0.
  MEDIA_TYPE_CONTAINER = 3,
  MEDIA_TYPE_NONE = 4,
};

// ---- value classes ---------------------------------------------------------------------------
// A text setter stores its own copy (null for null); a getter returns the stored pointer, valid
// until the field is set again or the object is deleted.
class QUENWICK_API BaseClientInfo {
 public:
  // Declaration order fixes the vtable slots that compiled applications call through. Inserting or
  // moving a virtual method here, or in the other interfaces, sends existing binaries to the wrong
  // function until they are rebuilt.
  virtual int getIpaddrA() = 0;
  virtual void setIpaddrA(int v) = 0;
  virtual int getIpaddrB() = 0;
  virtual void setIpaddrB(int v) = 0;
  virtual int getIpaddrC() = 0;
  virtual void setIpaddrC(int v) = 0;
  virtual int getIpaddrD() = 0;
  virtual void setIpaddrD(int v) = 0;
  virtual const char16_t* getMacAddress() = 0;
  virtual void setMacAddress(const char16_t* text) = 0;
  virtual const char16_t* getUserAgentName() = 0;
  virtual void setUserAgentName(const char16_t* text) = 0;
  virtual int getPort() = 0;
  virtual void setPort(int port) = 0;
  virtual const char16_t* getNickname() = 0;
  virtual void setNickname(const char16_t* text) = 0;
  virtual Accessibility getAccessibility() = 0;
  virtual void setAccessibility(Accessibility a) = 0;
  // Virtual, so that deleting a ClientInfo through this base still runs the derived destructor and
  // releases its texts.
  virtual ~BaseClientInfo() = default;
};

class QUENWICK_API ClientInfo : public BaseClientInfo {
 public:
  // Has to be spelled out: the deleted copy constructor below suppresses the implicit default one,
  // and the event code creates these objects without arguments.
  ClientInfo() = default;
  // The object owns its texts through raw pointers. A memberwise copy would leave two objects
  // owning the same buffers, and both would release them.
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;
  int getIpaddrA() override;
  void setIpaddrA(int v) override;
  int getIpaddrB() override;
  void setIpaddrB(int v) override;
  int getIpaddrC() override;
  void setIpaddrC(int v) override;
  int getIpaddrD() override;
  void setIpaddrD(int v) override;
  const char16_t* getMacAddress() override;
  void setMacAddress(const char16_t* text) override;
  const char16_t* getUserAgentName() override;
  void setUserAgentName(const char16_t* text) override;
  int getPort() override;
  void setPort(int port) override;
  const char16_t* getNickname() override;
  void setNickname(const char16_t* text) override;
  Accessibility getAccessibility() override;
  void setAccessibility(Accessibility a) override;
  ~ClientInfo() override;

 private:
  // One address octet per int, 0 until set. The type itself does not confine a value to 0..255.
  int ipaddrA = 0, ipaddrB = 0, ipaddrC = 0, ipaddrD = 0;
  char16_t* macAddress = nullptr;
  char16_t* userAgentName = nullptr;
  int port = 0;
  char16_t* nickname = nullptr;
  // An object whose access was never set reads as denied. The client event record has the same
  // default, 1.
  Accessibility accessibility = ACCESS_DENIED;
};

// No virtual destructor: a ScanningInfo is always deleted through its own type.
class QUENWICK_API BaseScanningInfo {
 public:
  virtual ScanningState getScanningState() = 0;
  virtual void setScanningState(ScanningState s) = 0;
  virtual int getTotalFileNumber() = 0;
  virtual void setTotalFileNumber(int n) = 0;
  virtual int getScanCount() = 0;
  virtual void setScanCount(int n) = 0;
  virtual const char16_t* getFolderPath() = 0;
  virtual void setFolderPath(const char16_t* text) = 0;

 protected:
  // Protected, so deleting through the base pointer does not compile; without a virtual destructor
  // it would skip the release of the folder path.
  ~BaseScanningInfo() = default;
};

// Being final means no derived object can hide behind a ScanningInfo pointer, so deletion through
// this type is complete even though the destructor is not virtual.
class QUENWICK_API ScanningInfo final : public BaseScanningInfo {
 public:
  ScanningInfo() = default;
  ScanningInfo(const ScanningInfo&) = delete;
  ScanningInfo& operator=(const ScanningInfo&) = delete;
  ~ScanningInfo();
  ScanningState getScanningState() override;
  void setScanningState(ScanningState s) override;
  int getTotalFileNumber() override;
  void setTotalFileNumber(int n) override;
  int getScanCount() override;
  void setScanCount(int n) override;
  // May return null. A scan event with an empty path calls setFolderPath with an empty text, which
  // leaves the field null, so a listener must check before reading it.
  const char16_t* getFolderPath() override;
  // Stores a copy only of a non-empty text; null or "" leaves the field null.
  void setFolderPath(const char16_t* text) override;

 private:
  // The scan event handler presets its record to the same value, so a state missing from the event
  // also reads as idle.
  ScanningState scanningState = SCANNING_IDLE;
  int totalFileNumber = 0;
  int scanCount = 0;
  char16_t* folderPath = nullptr;
};

class QUENWICK_API BaseUploadInfo {
 public:
  virtual const char16_t* getFilepath() = 0;
  virtual void setFilepath(const char16_t* text) = 0;
  virtual MediaType getMediaType() = 0;
  virtual void setMediaType(MediaType t) = 0;
  // Signed 32 bits, here and in the total, so the largest size that can be expressed is
  // 2147483647.
  virtual int32_t getUploadSize() = 0;
  virtual void setUploadSize(int32_t n) = 0;
  virtual int32_t getTotalSize() = 0;
  virtual void setTotalSize(int32_t n) = 0;
  virtual const char16_t* getCpName() = 0;
  virtual void setCpName(const char16_t* text) = 0;
  virtual const char16_t* getObjectId() = 0;
  virtual void setObjectId(const char16_t* text) = 0;
  virtual const char16_t* getCpType() = 0;
  virtual void setCpType(const char16_t* text) = 0;
  virtual UploadState getUploadState() = 0;
  virtual void setUploadState(UploadState s) = 0;
  virtual void setResourceID(int id) = 0;
  virtual int getResourceID() = 0;
  virtual ~BaseUploadInfo() = default;
};

class QUENWICK_API UploadInfo : public BaseUploadInfo {
 public:
  UploadInfo() = default;
  // Four owned texts make a memberwise copy release each buffer twice, hence no copying; the event
  // code shares one object through a shared_ptr instead.
  UploadInfo(const UploadInfo&) = delete;
  UploadInfo& operator=(const UploadInfo&) = delete;
  ~UploadInfo() override;
  const char16_t* getFilepath() override;
  void setFilepath(const char16_t* text) override;
  MediaType getMediaType() override;
  void setMediaType(MediaType t) override;
  int32_t getUploadSize() override;
  void setUploadSize(int32_t n) override;
  int32_t getTotalSize() override;
  void setTotalSize(int32_t n) override;
  const char16_t* getCpName() override;
  void setCpName(const char16_t* text) override;
  const char16_t* getObjectId() override;
  void setObjectId(const char16_t* text) override;
  const char16_t* getCpType() override;
  void setCpType(const char16_t* text) override;
  UploadState getUploadState() override;
  void setUploadState(UploadState s) override;
  void setResourceID(int id) override;
  int getResourceID() override;

 private:
  char16_t* filepath = nullptr;
  MediaType mediaType = MEDIA_TYPE_NONE;
  int32_t uploadSize = 0;
  int32_t totalSize = 0;
  char16_t* cpName = nullptr;
  char16_t* objectId = nullptr;
  char16_t* cpType = nullptr;
  // A fresh object already reads as completed, so this value alone does not show that an upload
  // took place. The event handler overwrites it with the state from the record.
  UploadState uploadState = UPLOAD_COMPLETED;
  int resourceID = 0;  // not carried over IPC; 0 until set
};

class QUENWICK_API BaseMediaInfo {
 public:
  virtual const char16_t* getFilepath() = 0;
  virtual void setFilepath(const char16_t* text) = 0;
  virtual MediaType getMediaType() = 0;
  virtual void setMediaType(MediaType t) = 0;
  virtual ~BaseMediaInfo() = default;
};

class QUENWICK_API MediaInfo : public BaseMediaInfo {
 public:
  MediaInfo() = default;
  // Not copyable for the same reason as the other value classes: filepath has a single owner.
  MediaInfo(const MediaInfo&) = delete;
  MediaInfo& operator=(const MediaInfo&) = delete;
  ~MediaInfo() override;
  const char16_t* getFilepath() override;
  void setFilepath(const char16_t* text) override;
  MediaType getMediaType() override;
  void setMediaType(MediaType t) override;

 private:
  char16_t* filepath = nullptr;
  MediaType mediaType = MEDIA_TYPE_NONE;
};

// ---- listeners (implemented by the application) ----------------------------------------------
// Called on a thread of their own per event; arguments are valid only during the call.
class DMSEventListener {
 public:
  // Ids 4001 to 4003 map to these three methods in order. The delivery loop has no catch around
  // the call, so an exception that leaves any listener method ends the process.
  virtual void onStarted() = 0;
  virtual void onStopped() = 0;
  // The name is the buffer of a string held by the queued event, so it is never null, only
  // possibly empty, and must be copied to be kept.
  virtual void onFriendlyNameChanged(const char16_t* name) = 0;
};
class ACLEventListener {
 public:
  // Ids 4004 to 4007 select a method by position: 4006 minus 4004 is slot 2, onClientAllowed. The
  // handler's table of method pointers must keep that order.
  virtual void onNewClientAccessed(ClientInfo* info) = 0;
  virtual void onClientInfoChanged(ClientInfo* info) = 0;
  virtual void onClientAllowed(ClientInfo* info) = 0;
  virtual void onClientDenied(ClientInfo* info) = 0;
};
class ShareEventListener {
 public:
  // Up to eight delivery threads serve all listener kinds, so one listener can be entered by
  // several threads at once and must guard its own state. If all eight are blocked inside
  // listeners, further events wait in the queue.
  virtual void onScanStarted(ScanningInfo* info) = 0;
  virtual void onScanProgressChanged(ScanningInfo* info) = 0;
  // The dispatcher sleeps 500 ms before passing this event on, giving earlier progress calls time
  // to finish. That is a delay and no guarantee: a slow progress call can still end after this
  // one.
  virtual void onScanCompleted(ScanningInfo* info) = 0;
  // The two folder events, slots 3 and 4, carry just a path and no ScanningInfo. The path is never
  // null, unlike the one in a ScanningInfo.
  virtual void onShareFolderAdded(const char16_t* folder) = 0;
  virtual void onShareFolderRemoved(const char16_t* folder) = 0;
};
class UploadEventListener {
 public:
  // Ids 4013 to 4017 reach these methods in declaration order, and all five carry a full
  // UploadInfo.
  virtual void onUploadStarted(UploadInfo* info) = 0;
  virtual void onUploadProgressChanged(UploadInfo* info) = 0;
  virtual void onUploadCompleted(UploadInfo* info) = 0;
  virtual void onUploadInterrupted(UploadInfo* info) = 0;
  virtual void onUploadFolderChanged(UploadInfo* info) = 0;
};
class MediaDBEventListener {
 public:
  // Ids 4018 to 4020. With no listener set, the handler returns before it reads the record, so
  // unheard events cost no object and no delivery.
  virtual void onMediaAdded(MediaInfo* info) = 0;
  virtual void onMediaRemoved(MediaInfo* info) = 0;
  virtual void onMediaUpdated(MediaInfo* info) = 0;
};

// ---- the proxy -------------------------------------------------------------------------------
// The 41 operations of the media server, each one request to the host. Text results are new
// malloc'ed copies (free them); list results are new lists the caller deletes with their entries.
class QUENWICK_API BrannockWrapper {
 public:
  virtual DMSRet start() = 0;
  virtual DMSRet stop() = 0;
  virtual DMSState getDMSState() = 0;
  virtual DMSRet addDMSEventListener(DMSEventListener* l) = 0;
  virtual DMSRet removeDMSEventListener(DMSEventListener* l) = 0;
  virtual DMSRet setFriendlyName(const char16_t* name) = 0;
  virtual DMSRet addShareFolder(const char16_t* folder) = 0;
  virtual DMSRet removeShareFolder(const char16_t* folder) = 0;
  virtual char16_t* getFriendlyName() = 0;
  virtual DMSRet changeShareFolder(const char16_t* oldFolder, const char16_t* newFolder) = 0;
  virtual char16_t* getScanningFolder() = 0;
  virtual char16_t* getDeviceUDN() = 0;
  virtual char16_t* getDeviceID() = 0;
  virtual DMSRet allowClient(ClientInfo* info) = 0;
  virtual DMSRet denyClient(ClientInfo* info) = 0;
  virtual DMSRet allowAllClient() = 0;
  virtual DMSRet denyAllClient() = 0;
  virtual DMSRet removeClient(ClientInfo* info) = 0;
  virtual DMSRet removeAllClient() = 0;
  virtual DMSRet setDefaultAllowed() = 0;
  virtual DMSRet setDefaultDenied() = 0;
  virtual int getAllowedClientCount() = 0;
  virtual ScanningState getScanningState() = 0;
  virtual char16_t* getUploadFolder(MediaType type) = 0;
  virtual DMSRet setUploadFolder(MediaType type, const char16_t* folder) = 0;
  virtual DMSRet setPlayed(const char16_t* path) = 0;
  virtual DMSRet setPreference(const char16_t* path, int preference) = 0;
  virtual DMSRet addTag(const char16_t* path, const char16_t* tag) = 0;
  virtual DMSRet delTag(const char16_t* path, const char16_t* tag) = 0;
  virtual std::list<char16_t*>* getShareFolderList() = 0;
  virtual std::list<ClientInfo*>* getClientList() = 0;
  virtual DMSRet addACLEventListener(ACLEventListener* l) = 0;
  virtual DMSRet removeACLEventListener(ACLEventListener* l) = 0;
  virtual DMSRet addShareEventListener(ShareEventListener* l) = 0;
  virtual DMSRet removeShareEventListener(ShareEventListener* l) = 0;
  virtual DMSRet addUploadEventListener(UploadEventListener* l) = 0;
  virtual DMSRet removeUploadEventListener(UploadEventListener* l) = 0;
  virtual DMSRet addMediaDBEventListener(MediaDBEventListener* l) = 0;
  virtual DMSRet removeMediaDBEventListener(MediaDBEventListener* l) = 0;
  virtual DMSRet rescan(const char16_t* folder) = 0;
  virtual DMSRet rescan() = 0;

 protected:
  // Keeps applications from deleting the proxy through the interface; its lifetime belongs to
  // getBrannockInstance and deleteBrannockInstance.
  ~BrannockWrapper() = default;
};

class QUENWICK_API Brannock final : public BrannockWrapper {
 public:
  DMSRet start() override;
  DMSRet stop() override;
  DMSState getDMSState() override;
  DMSRet addDMSEventListener(DMSEventListener* l) override;
  DMSRet removeDMSEventListener(DMSEventListener* l) override;
  DMSRet setFriendlyName(const char16_t* name) override;
  DMSRet addShareFolder(const char16_t* folder) override;
  DMSRet removeShareFolder(const char16_t* folder) override;
  char16_t* getFriendlyName() override;
  DMSRet changeShareFolder(const char16_t* oldFolder, const char16_t* newFolder) override;
  char16_t* getScanningFolder() override;
  char16_t* getDeviceUDN() override;
  char16_t* getDeviceID() override;
  DMSRet allowClient(ClientInfo* info) override;
  DMSRet denyClient(ClientInfo* info) override;
  DMSRet allowAllClient() override;
  DMSRet denyAllClient() override;
  DMSRet removeClient(ClientInfo* info) override;
  DMSRet removeAllClient() override;
  DMSRet setDefaultAllowed() override;
  DMSRet setDefaultDenied() override;
  int getAllowedClientCount() override;
  ScanningState getScanningState() override;
  char16_t* getUploadFolder(MediaType type) override;
  DMSRet setUploadFolder(MediaType type, const char16_t* folder) override;
  DMSRet setPlayed(const char16_t* path) override;
  DMSRet setPreference(const char16_t* path, int preference) override;
  DMSRet addTag(const char16_t* path, const char16_t* tag) override;
  DMSRet delTag(const char16_t* path, const char16_t* tag) override;
  std::list<char16_t*>* getShareFolderList() override;
  std::list<ClientInfo*>* getClientList() override;
  DMSRet addACLEventListener(ACLEventListener* l) override;
  DMSRet removeACLEventListener(ACLEventListener* l) override;
  DMSRet addShareEventListener(ShareEventListener* l) override;
  DMSRet removeShareEventListener(ShareEventListener* l) override;
  DMSRet addUploadEventListener(UploadEventListener* l) override;
  DMSRet removeUploadEventListener(UploadEventListener* l) override;
  DMSRet addMediaDBEventListener(MediaDBEventListener* l) override;
  DMSRet removeMediaDBEventListener(MediaDBEventListener* l) override;
  DMSRet rescan(const char16_t* folder) override;
  DMSRet rescan() override;

  // Listeners are read by the event threads while the application changes them: atomics.
  std::atomic<DMSEventListener*> dmsListener{nullptr};
  // Each field holds one pointer, so there is at most one listener per kind. It is read twice per
  // event: by the handler, to skip unheard events, and again on the delivery thread, so an event
  // queued before the field became null is dropped. Clearing the field does not wait for a call
  // already running, so the listener object must outlive that call.
  std::atomic<ACLEventListener*> aclListener{nullptr};
  std::atomic<ShareEventListener*> shareListener{nullptr};
  std::atomic<UploadEventListener*> uploadListener{nullptr};
  std::atomic<MediaDBEventListener*> mediaListener{nullptr};
  // Run by the disconnect thread under the connect mutex, and only if the lost connection is still
  // the current one. It comes before the application's disconnect callback, so listeners have to
  // be added again after reconnecting.
  void clearListeners();
};

extern "C" {
// The process's proxy, created on first use with no listeners.
QUENWICK_API Brannock* getBrannockInstance();
// Deletes the proxy (not the connection).
QUENWICK_API void deleteBrannockInstance();
// (Re)connects to the host: true when both connections are up within 5 s.
QUENWICK_API bool InitBrannock();
// Called (on a thread of the library) once the host has gone; replaces an earlier callback.
QUENWICK_API intptr_t RegisterConnectDMSCallback(void (*callback)());
// C linkage keeps the names unmangled, so they can be looked up at run time, but the caller still
// needs the same C++ class layout.
QUENWICK_API ClientInfo* getClientInfoInstance();
QUENWICK_API void deleteClientInfoInstance(ClientInfo* info);
}
