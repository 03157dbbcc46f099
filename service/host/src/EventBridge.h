/*
 * Declares the class that links the facade's callbacks to the ServerCore given at construction.
 * Construction alone connects nothing: registerWith starts the flow of events and unregisterFrom
 * ends it, and in between the callbacks pass through a few private helpers that all end in send.
 */
#pragma once
// Every listener of the facade in one object: each event becomes its record and goes, as event
// 4001 + type, to the event connection of every registered application.
#include "ServerCore.h"
#include "mediaserver/Brannock.h"

namespace wystemar {

class EventBridge : public DMSEventListener,
                    public ACLEventListener,
                    public ShareEventListener,
                    public UploadEventListener,
                    public MediaDBEventListener {
 public:
  explicit EventBridge(ServerCore& core) : core_(core) {}
  virtual ~EventBridge() = default;

  // The facade is handed plain pointers to this object, and the destructor does not withdraw them.
  // Call unregisterFrom with the same facade before the bridge is destroyed.
  void registerWith(Brannock& facade);
  void unregisterFrom(Brannock& facade);

  void onStarted() override;
  void onStopped() override;
  void onFriendlyNameChanged(const char16_t* name) override;
  void onNewClientAccessed(ClientInfo* client) override;
  void onClientInfoChanged(ClientInfo* client) override;
  void onClientAllowed(ClientInfo* client) override;
  void onClientDenied(ClientInfo* client) override;
  void onScanStarted(ScanningInfo* info) override;
  void onScanProgressChanged(ScanningInfo* info) override;
  void onScanCompleted(ScanningInfo* info) override;
  void onShareFolderAdded(const char16_t* path) override;
  void onShareFolderRemoved(const char16_t* path) override;
  void onUploadStarted(UploadInfo* info) override;
  void onUploadProgressChanged(UploadInfo* info) override;
  void onUploadCompleted(UploadInfo* info) override;
  void onUploadInterrupted(UploadInfo* info) override;
  void onUploadFolderChanged(UploadInfo* info) override;
  void onMediaAdded(MediaInfo* info) override;
  void onMediaRemoved(MediaInfo* info) override;
  void onMediaUpdated(MediaInfo* info) override;

 private:
  // Defined in the source file, so only code there can use it.
  template <class Record>
  void send(int type, const Record& record);
  void client(int type, ClientInfo* c);
  void scan(int type, ScanningInfo* info);
  void upload(int type, UploadInfo* info);
  void media(int type, MediaInfo* info);

  // Borrowed, not owned: the core must outlive the bridge's registration.
  ServerCore& core_;
};

}  // namespace wystemar
