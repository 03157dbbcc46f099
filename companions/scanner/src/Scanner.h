// The scanner's state and its one worker thread. The worker runs full scans and reads inotify;
// it is also the only thread that calls the event handlers, so callbacks never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Names.h"
#include "scanner/Bremwick.h"

namespace bremwick {

class Scanner {
 public:
  static Scanner& Get();

  int Init();
  int Terminate();
  int AddHandler(FS_EventCallback cb);
  int AddExtension(const char16_t* ext, bool companion);
  int AddPath(const char16_t* folder);
  int RemovePath(const char16_t* folder);
  int Update();
  int Run();
  int Cancel();
  int GetPathList(std::list<const char16_t*>* out);
  int GetStatus(FS_INFO* out);
  int SetDeleting(int deleting);

 private:
  struct Root {
    const char16_t* text;  // stable text from texts_
    std::string path;      // UTF-8, no trailing slash
  };
  struct Pending {  // a file created without a close-after-write yet (hard link, symlink)
    std::string path;
    std::chrono::steady_clock::time_point since;
  };

  // ---- worker side ----
  void WorkerMain();
  void ScanRoots(const std::vector<std::string>& roots);
  // Walks one root, or the folder `top` inside it; false when the scan was cancelled or stopped.
  bool WalkRoot(const std::string& root, std::set<std::pair<dev_t, ino_t>>* visited) {
    return WalkTree(root, root, visited);
  }
  bool WalkTree(const std::string& top, const std::string& root, std::set<std::pair<dev_t, ino_t>>* visited);
  // Walks, as part of the pass, the folders that appeared while it ran; false when cancelled.
  bool WalkAppeared();
  static void CannotRead(const std::string& dir, int error);
  void ReadFolder(const std::string& dir, const std::string& rootReal, std::vector<std::string>* subdirs,
                  std::vector<std::string>* media, std::vector<std::string>* companions);
  void Emit(const std::string* path, ScanEventType type, const std::vector<std::string>& companions = {});
  void EmitFile(const std::string& dir, const std::string& name, ScanEventType type);
  bool ShouldStopScan();
  void Watch(const std::string& dir);
  void Unwatch(const std::string& dir);  // the folder and every watched folder below it
  void DrainInotify();
  void HandleInotify(int wd, uint32_t mask, const std::string& name);
  void FolderAppeared(const std::string& dir);
  void FolderVanished(const std::string& dir, ScanEventType type);
  void FlushPending(bool all);
  void ApplyRemovedRoots();
  std::vector<std::string> CompanionsOf(const std::string& dir, const std::string& mediaName);
  std::string RootOf(const std::string& path);

  std::mutex mu_;
  std::condition_variable cv_;
  // configuration (guarded by mu_)
  std::vector<FS_EventCallback> handlers_;
  ExtensionSet media_, companion_;
  std::deque<std::u16string> texts_;  // every root text ever handed out; freed by Terminate
  std::vector<std::u16string> wanted_;
  std::vector<Root> roots_;
  std::vector<std::string> rootsToScan_;
  std::vector<std::string> rootsRemoved_;
  bool scanAll_ = false;
  bool scanning_ = false;
  bool cancel_ = false;
  bool stop_ = false;
  int deleting_ = 0;
  long long filesReported_ = 0;
  std::thread worker_;
  std::thread::id workerId_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> watchCount_{0};

  // worker-only state
  std::unordered_map<int, std::string> wdPath_;
  std::unordered_map<std::string, int> pathWd_;
  std::map<std::string, std::set<std::string>> known_;  // folder -> media file names reported
  std::vector<Pending> pending_;
  std::vector<std::string> activeRoots_;  // snapshot used by the worker
  // While a pass runs, folders that appear (moved or renamed in) are walked by the pass itself:
  // found under their new names, counted for its clean-up, at its speed.
  bool inPass_ = false;
  std::vector<std::string> appeared_;
};

}  // namespace bremwick
