#pragma once
// The console's listener: one readable line per event, scan progress as one line rewritten in
// place on a terminal.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "quenwick/Brannock.h"

namespace console {

std::string utf8(const char16_t* text);
std::u16string utf16(const std::string& text);

class Printer : public DMSEventListener,
                public ACLEventListener,
                public ShareEventListener,
                public UploadEventListener,
                public MediaDBEventListener {
 public:
  Printer(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  void onStarted() override;
  void onStopped() override;
  void onFriendlyNameChanged(const char16_t* name) override;
  void onNewClientAccessed(ClientInfo* info) override;
  void onClientInfoChanged(ClientInfo* info) override;
  void onClientAllowed(ClientInfo* info) override;
  void onClientDenied(ClientInfo* info) override;
  void onScanStarted(ScanningInfo* info) override;
  void onScanProgressChanged(ScanningInfo* info) override;
  void onScanCompleted(ScanningInfo* info) override;
  void onShareFolderAdded(const char16_t* folder) override;
  void onShareFolderRemoved(const char16_t* folder) override;
  void onUploadStarted(UploadInfo* info) override;
  void onUploadProgressChanged(UploadInfo* info) override;
  void onUploadCompleted(UploadInfo* info) override;
  void onUploadInterrupted(UploadInfo* info) override;
  void onUploadFolderChanged(UploadInfo* info) override;
  void onMediaAdded(MediaInfo* info) override;
  void onMediaRemoved(MediaInfo* info) override;
  void onMediaUpdated(MediaInfo* info) override;

  // One line (ends a progress line first).
  void line(const std::string& text);
  // Waits until a scan completed (or the host went); false when the host went.
  bool waitScanCompleted();
  void hostGone();
  // Waits a little for the "stopped" event, so that it is printed before the console ends.
  void waitStopped();
  int lastTotal() const { return lastTotal_; }
  int mediaAdded() const { return mediaAdded_; }

 private:
  void progress(const std::string& text);
  void media(const char* what, MediaInfo* info);
  std::mutex mu_;
  std::condition_variable cv_;
  std::FILE* out_;
  bool terminal_;
  bool inProgress_ = false;
  bool scanning_ = false;
  bool scanDone_ = false;
  bool gone_ = false;
  bool stopped_ = false;
  int lastTotal_ = 0;
  int mediaAdded_ = 0;
};

}  // namespace console
