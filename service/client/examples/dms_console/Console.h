#pragma once
// The console's listener: one readable line per event, scan progress as one line rewritten in
// place on a terminal and a few lines a second elsewhere.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quenwick/Brannock.h"

namespace console {

std::string utf8(const char16_t* text);
std::u16string utf16(const std::string& text);
// The name TVs show for a server given `name`: the server puts "[PC]" in front unless the name
// begins with it already.
std::string shownName(const std::string& name);
// A device's address as the console shows it.
std::string address(ClientInfo* c);

class Printer : public DMSEventListener,
                public ACLEventListener,
                public ShareEventListener,
                public UploadEventListener,
                public MediaDBEventListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Progress lines are at least kProgressGap apart.
  static constexpr std::chrono::milliseconds kProgressGap{250};
  Printer(std::FILE* out, bool terminal, Clock clock = std::chrono::steady_clock::now)
      : out_(out), terminal_(terminal), clock_(std::move(clock)) {}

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
  // The host's log: what it says from now on of folders a scan could not read is shown before
  // the scan's completed line.
  void followHostLog(const std::string& path);
  // Waits until a scan completed (or the host went, or the wait was interrupted); false when the
  // host went or the wait was interrupted.
  bool waitScanCompleted();
  void hostGone();
  // Ends a wait for the scan (Ctrl-C or SIGTERM).
  void interrupt();
  // Waits a little for the "stopped" event, so that it is printed before the console ends.
  void waitStopped();
  int lastTotal() const { return lastTotal_; }
  int mediaAdded() const { return mediaAdded_; }

 private:
  void progress(const std::string& text);
  // With the lock held: true when progress may be shown now, false when the last line is too
  // recent; then shows it.
  bool progressDue();
  void showProgress(const std::string& text);
  void media(const char* what, MediaInfo* info);
  // The host log's "cannot read" lines written since the last look, as the console shows them.
  std::vector<std::string> unreadFolders();
  // Records what a line shows of a device; true when its address or name was not shown before.
  bool remember(ClientInfo* c);
  std::mutex mu_;
  std::condition_variable cv_;
  std::FILE* out_;
  bool terminal_;
  Clock clock_;
  bool inProgress_ = false;
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point progressAt_{};
  // The folder being scanned and the highest count shown for it: each event comes on a thread of
  // its own, so a later count can arrive before an earlier one.
  std::string scanFolder_;
  int scanShown_ = -1;
  bool scanning_ = false;
  bool scanDone_ = false;
  bool gone_ = false;
  bool interrupted_ = false;
  bool stopped_ = false;
  int lastTotal_ = 0;
  int mediaAdded_ = 0;
  // What the lines showed of each device, by MAC. The server reports a change for every request
  // whose port or user agent differs from the last, and one TV with two UPnP stacks alternates
  // its user agent: only an address or name not shown before is a change to a reader.
  struct Shown {
    std::string address;
    std::set<std::string> names;
  };
  static constexpr std::size_t kMaxDevices = 256;
  std::string hostLog_;
  long long hostLogRead_ = 0;
  std::map<std::string, Shown> shown_;
};

}  // namespace console
