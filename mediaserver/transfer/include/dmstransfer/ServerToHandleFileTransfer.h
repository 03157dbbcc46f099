// The media server's HTTP server for media files: GET and HEAD of resources, POST of uploads,
// on the streaming port through the streaming engine. One handler per request, kept in a
// mapping list keyed by the engine's connection id until the connection ends.
#pragma once

#include <cstdint>

#include <vxl/HTTPStreamingUtils.h>
#include <vxl/VXLHTTPStreaming.h>
#include <vxl/VXLString.h>

// Per-request handlers (GET/HEAD: SendFileThruGet, POST: RecvFileThruPOST).
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  // The request head, in UTF-8 as received; non-zero when the handler is to be registered.
  virtual int HandleHeader(const VXLHTTPRequestHead& request) = 0;
  virtual int HandlePayload(int profileId, int connectionId, int http11, int count, int method, const VXLChar* url,
                            const unsigned char* bytes, int last) = 0;
  virtual int SendResponse(int unused) = 0;
  virtual int HandleSocketClosed(int profileId, int connectionId) = 0;
  // The request URI a later POST of the same resource is matched against; null for GET.
  virtual const VXLChar* RequestUri() const { return nullptr; }
};

struct FileTransferMapping {
  int profileId;
  int connectionId;
  ServerInterface* handler;  // owned
};

class ServerToHandleFileTransfer {
 public:
  static ServerToHandleFileTransfer* GetInstance();
  static void DestroyInstance();
  // One-shot timer callback: removes the handler of the connection id carried in `value`.
  static void DestroyObjectCallback(int timerId, void* value, int zero);

  ServerToHandleFileTransfer(const ServerToHandleFileTransfer&) = delete;
  ServerToHandleFileTransfer& operator=(const ServerToHandleFileTransfer&) = delete;
  ~ServerToHandleFileTransfer();

 private:
  ServerToHandleFileTransfer();
};

// 1 started, 0 failed. address null: every interface.
int StartHTTPServer(int profileInstance, const VXLString* address, int port);
// 1, or 0 when no profile runs. address null: all.
int StopHTTPServer(const VXLString* address);
void RemoveAllInstanceFromList();
ServerInterface* FindInstanceInMappingList(int connectionId);
// The entry whose handler holds an equal request URI (case ignored); a copy, false when none.
bool FindInstanceInMappingList(const VXLChar* requestUri, FileTransferMapping* out);
int AddInstanceToMappingList(int profileId, int connectionId, ServerInterface* handler);
int RemoveInstanceFromMappingList(int connectionId);
// True while the handler is in the mapping list.
bool IsRegisteredHandler(const ServerInterface* handler);
// Holds the registry lock (re-entrant) for work from outside the engine's callbacks.
class TransferServerLock {
 public:
  TransferServerLock();
  ~TransferServerLock();
  TransferServerLock(const TransferServerLock&) = delete;
  TransferServerLock& operator=(const TransferServerLock&) = delete;
};
// Number of registered handlers (tests).
int CountInstancesInMappingList();

// Schedules the removal of a connection's handler 1 ms from now on the timer thread; false
// when no timer could be had. `name` prefixes the timer's name.
bool ScheduleHandlerRemoval(const char16_t* name, int connectionId);

// Largest upload accepted, in bytes; 0 (the default) sets no cap beyond the free space of the
// target file system. CreateObject answers 812 for an announced size past it, a POST 507.
void DMSTransferSetUploadLimit(int64_t bytes);
int64_t DMSTransferUploadLimit();

// Application start and stop: starts the server on every interface at the streaming port, and
// takes it down with every handler.
int DMSTransferStart(int profileInstance, int port);
void DMSTransferStop();
