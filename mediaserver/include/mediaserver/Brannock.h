// The media server facade: what a host program uses to run the media server (start and stop,
// listeners, client access list, shared and upload folders, tags, rescans), with the value
// classes and result codes it exchanges. Texts are UTF-16 (char16_t), zero-terminated.
// Ownership: see API.md beside this folder.
#pragma once

#include <cstdint>
#include <list>

#include "scanner/Bremwick.h"

#define BRANNOCK_API __attribute__((visibility("default")))
#define BRANNOCK_INTERNAL __attribute__((visibility("hidden")))

// ---- result and state codes ------------------------------------------------------------------
enum DMSRet : int32_t {
  DMS_RET_SUCCESS = 0,
  DMS_RET_FAILED = 1,  // start could not bring the platform or the application up
  DMS_RET_NO_PRESENTER = 2,
  DMS_RET_REFUSED = 3,
  DMS_RET_NO_FOLDER_LIST = 4,
  DMS_RET_NOT_APPLIED = 5,  // access-list commands without presenter; media update not applied
  DMS_RET_BAD_ARGUMENT = 6,
  DMS_RET_SCANNING = 7,
  DMS_RET_NOT_FOUND = 8,
  DMS_RET_CLIENT_LIMIT = 9,
};

enum DMSState : int32_t { DMS_STATE_RUNNING = 0, DMS_STATE_STOPPED = 1 };

enum ScanningState : int32_t {
  SCANNING_STARTED = 0,
  SCANNING_IN_PROGRESS = 1,
  SCANNING_COMPLETED = 2,
  SCANNING_IDLE = 3,
};

enum UploadState : int32_t {
  UPLOAD_STARTED = 0,
  UPLOAD_IN_PROGRESS = 1,
  UPLOAD_INTERRUPTED = 2,
  UPLOAD_COMPLETED = 3,
};

enum Accessibility : int32_t { ACCESS_ALLOWED = 0, ACCESS_DENIED = 1 };

enum MediaType : int32_t {
  MEDIA_TYPE_IMAGE = 0,
  MEDIA_TYPE_AUDIO = 1,
  MEDIA_TYPE_VIDEO = 2,
  MEDIA_TYPE_CONTAINER = 3,
  MEDIA_TYPE_NONE = 4,
};

// Stored and returned without meaning.
typedef int32_t SortOrder;
typedef int32_t SortCap;

// ---- value classes ---------------------------------------------------------------------------
// A text setter stores a copy, or null for null or ""; a getter returns the stored pointer, valid
// until the next setter call or the object's destruction.
class BRANNOCK_API ClientInfo {
 public:
  ClientInfo();
  ~ClientInfo();
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;
  int getIpaddrA() const;
  int getIpaddrB() const;
  int getIpaddrC() const;
  int getIpaddrD() const;
  void setIpaddrA(int v);
  void setIpaddrB(int v);
  void setIpaddrC(int v);
  void setIpaddrD(int v);
  const char16_t* getMacAddress() const;
  void setMacAddress(const char16_t* text);
  const char16_t* getUserAgentName() const;
  void setUserAgentName(const char16_t* text);
  int getPort() const;
  void setPort(int port);
  const char16_t* getNickname() const;
  void setNickname(const char16_t* text);
  Accessibility getAccessibility() const;
  void setAccessibility(Accessibility a);
  BRANNOCK_INTERNAL ClientInfo* clone() const;

 private:
  int ipaddrA = 0, ipaddrB = 0, ipaddrC = 0, ipaddrD = 0;
  char16_t* macAddress = nullptr;
  char16_t* userAgentName = nullptr;
  int port = 0;
  char16_t* nickname = nullptr;
  Accessibility accessibility = ACCESS_DENIED;
};

class BRANNOCK_API MediaInfo {
 public:
  MediaInfo();
  ~MediaInfo();
  MediaInfo(const MediaInfo&) = delete;
  MediaInfo& operator=(const MediaInfo&) = delete;
  const char16_t* getFilepath() const;
  void setFilepath(const char16_t* text);
  MediaType getMediaType() const;
  void setMediaType(MediaType t);
  BRANNOCK_INTERNAL MediaInfo* clone() const;

 private:
  char16_t* filepath = nullptr;
  MediaType mediaType = MEDIA_TYPE_NONE;
};

class BRANNOCK_API ScanningInfo {
 public:
  ScanningInfo();
  ~ScanningInfo();
  ScanningInfo(const ScanningInfo&) = delete;
  ScanningInfo& operator=(const ScanningInfo&) = delete;
  ScanningState getScanningState() const;
  void setScanningState(ScanningState s);
  int getTotalFileNumber() const;
  void setTotalFileNumber(int n);
  int getScanCount() const;
  void setScanCount(int n);
  const char16_t* getFolderPath();
  void setFolderPath(const char16_t* text);
  BRANNOCK_INTERNAL ScanningInfo* clone() const;

 private:
  ScanningState scanningState = SCANNING_IDLE;
  int totalFileNumber = 0;
  int scanCount = 0;
  char16_t* folderPath = nullptr;
};

class BRANNOCK_API UploadInfo {
 public:
  UploadInfo();
  ~UploadInfo();
  UploadInfo(const UploadInfo&) = delete;
  UploadInfo& operator=(const UploadInfo&) = delete;
  const char16_t* getFilepath() const;
  void setFilepath(const char16_t* text);
  MediaType getMediaType() const;
  void setMediaType(MediaType t);
  int32_t getUploadSize() const;
  void setUploadSize(int32_t n);
  int32_t getTotalSize() const;
  void setTotalSize(int32_t n);
  const char16_t* getCpName() const;
  void setCpName(const char16_t* text);
  const char16_t* getObjectId() const;
  void setObjectId(const char16_t* text);
  const char16_t* getCpType() const;
  void setCpType(const char16_t* text);
  UploadState getUploadState() const;
  void setUploadState(UploadState s);
  int getResourceID();
  void setResourceID(int id);
  BRANNOCK_INTERNAL UploadInfo* clone() const;

 private:
  char16_t* filepath = nullptr;
  MediaType mediaType = MEDIA_TYPE_NONE;
  int32_t uploadSize = 0;
  int32_t totalSize = 0;
  char16_t* cpName = nullptr;
  char16_t* objectId = nullptr;
  char16_t* cpType = nullptr;
  UploadState uploadState = UPLOAD_COMPLETED;
  int resourceID = -1;  // no resource until the first upload state names one
};

class BRANNOCK_API SearchCriteria {
 public:
  SearchCriteria();
  ~SearchCriteria();
  SearchCriteria(const SearchCriteria&) = delete;
  SearchCriteria& operator=(const SearchCriteria&) = delete;
  const char16_t* getTitle() const;
  void setTitle(const char16_t* text);
  const char16_t* getAlbum() const;
  void setAlbum(const char16_t* text);
  const char16_t* getArtist() const;
  void setArtist(const char16_t* text);
  const char16_t* getGenre() const;
  void setGenre(const char16_t* text);
  MediaType getMediaType() const;
  void setMediaType(MediaType t);

 private:
  char16_t* title = nullptr;
  char16_t* album = nullptr;
  char16_t* artist = nullptr;
  char16_t* genre = nullptr;
  MediaType mediaType = MEDIA_TYPE_NONE;
};

class BRANNOCK_API SortCriteria {
 public:
  SortCriteria();
  ~SortCriteria();
  SortOrder getOrder() const;
  void setOrder(SortOrder o);
  SortCap getCap() const;
  void setCap(SortCap c);

 private:
  SortOrder order = 1;
  SortCap cap = 5;
};

// ---- listener interfaces (slot order is part of the interface) --------------------------------
// Pointers handed to a listener are valid only during the call; the listener copies what it
// needs and frees nothing. The facade never deletes a listener.
class DMSEventListener {
 public:
  virtual void onStarted() = 0;
  virtual void onStopped() = 0;
  virtual void onFriendlyNameChanged(const char16_t* name) = 0;
};

class ACLEventListener {
 public:
  virtual void onNewClientAccessed(ClientInfo* client) = 0;
  virtual void onClientInfoChanged(ClientInfo* client) = 0;
  virtual void onClientAllowed(ClientInfo* client) = 0;
  virtual void onClientDenied(ClientInfo* client) = 0;
};

class ShareEventListener {
 public:
  virtual void onScanStarted(ScanningInfo* info) = 0;
  virtual void onScanProgressChanged(ScanningInfo* info) = 0;
  virtual void onScanCompleted(ScanningInfo* info) = 0;
  virtual void onShareFolderAdded(const char16_t* path) = 0;
  virtual void onShareFolderRemoved(const char16_t* path) = 0;
};

class UploadEventListener {
 public:
  virtual void onUploadStarted(UploadInfo* info) = 0;
  virtual void onUploadProgressChanged(UploadInfo* info) = 0;
  virtual void onUploadCompleted(UploadInfo* info) = 0;
  virtual void onUploadInterrupted(UploadInfo* info) = 0;
  virtual void onUploadFolderChanged(UploadInfo* info) = 0;
};

class MediaDBEventListener {
 public:
  virtual void onMediaAdded(MediaInfo* info) = 0;
  virtual void onMediaRemoved(MediaInfo* info) = 0;
  virtual void onMediaUpdated(MediaInfo* info) = 0;
};

// ---- the facade ------------------------------------------------------------------------------
class BRANNOCK_API Brannock {
 public:
  // Creates the facade, its event thread and the companion libraries on the first call.
  static Brannock* getInstance();
  // Waits for running folder threads and the event thread, releases the companion libraries
  // and deletes the facade; the pointer is invalid afterwards.
  void destroyInstance();

  DMSRet start();  // 0, or 1 when the platform or the application did not start
  DMSRet stop();   // 0
  DMSState getDMSState();
  DMSRet setFriendlyName(const char16_t* name);
  // The presenter's texts, valid until the next call of the same getter; null without presenter.
  const char16_t* getFriendlyName();
  const char16_t* getDeviceUDN();
  const char16_t* getDeviceID();

  DMSRet addDMSEventListener(DMSEventListener* l);
  DMSRet removeDMSEventListener(DMSEventListener* l);
  DMSRet addACLEventListener(ACLEventListener* l);
  DMSRet removeACLEventListener(ACLEventListener* l);
  DMSRet addShareEventListener(ShareEventListener* l);
  DMSRet removeShareEventListener(ShareEventListener* l);
  DMSRet addUploadEventListener(UploadEventListener* l);
  DMSRet removeUploadEventListener(UploadEventListener* l);
  DMSRet addMediaDBEventListener(MediaDBEventListener* l);
  DMSRet removeMediaDBEventListener(MediaDBEventListener* l);

  DMSRet allowAllClient();
  DMSRet denyAllClient();
  DMSRet removeClient(ClientInfo* client);
  DMSRet removeAllClient();
  DMSRet allowClient(ClientInfo* client);
  DMSRet denyClient(ClientInfo* client);
  int getAllowedClientCount();
  // A new list of new objects: the caller deletes each entry and the list.
  std::list<ClientInfo*>* getClientList();
  DMSRet setDefaultAllowed();
  DMSRet setDefaultDenied();

  DMSRet addShareFolder(const char16_t* path);
  DMSRet changeShareFolder(const char16_t* oldPath, const char16_t* newPath);
  DMSRet removeShareFolder(const char16_t* path);
  // A new list of malloc'd texts: the caller frees each with free, then deletes the list.
  std::list<char16_t*>* getShareFolderList();
  const char16_t* getUploadFolder(MediaType type);  // the presenter's text, not to be freed
  DMSRet setUploadFolder(MediaType type, const char16_t* path);
  DMSRet setPlayed(const char16_t* path);
  DMSRet setPreference(const char16_t* path, int preference);
  DMSRet addTag(const char16_t* path, const char16_t* tag);
  DMSRet delTag(const char16_t* path, const char16_t* tag);
  DMSRet rescan();
  DMSRet rescan(const char16_t* path);
  ScanningState getScanningState();
  char16_t* getScanningFolder();  // a new copy, freed with delete[]; null when none

  struct State;  // inner working (src/)
  BRANNOCK_INTERNAL State* state() const { return s_; }

 private:
  Brannock();
  ~Brannock();
  Brannock(const Brannock&) = delete;
  Brannock& operator=(const Brannock&) = delete;
  State* s_;
};

// The scanner callback of the media server (the folder provider has its own of the same name).
BRANNOCK_API int GetScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions);
