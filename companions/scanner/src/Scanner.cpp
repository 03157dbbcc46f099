#include "Scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bremwick {

namespace {

bool ValidUtf8(const std::string& s) {
  std::u16string tmp;
  return Utf8ToUtf16(s, &tmp);
}

}  // namespace

Scanner& Scanner::Get() {
  static Scanner* s = new Scanner();  // lives for the process: callbacks may outlast statics
  return *s;
}

// ------------------------------------------------------------------------------------------
// Configuration side (any thread).

int Scanner::Init() {
  std::lock_guard<std::mutex> lock(mu_);
  if (worker_.joinable()) {
    // A second start asks for every root to be walked again at the next FS_Update.
    scanAll_ = scanAll_ || !roots_.empty();
    return 0;
  }
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd_ < 0 || wakeFd_ < 0) {
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    inotifyFd_ = wakeFd_ = -1;
    return 1;
  }
  stop_ = false;
  cancel_ = false;
  worker_ = std::thread([this] { WorkerMain(); });
  return 0;
}

int Scanner::Terminate() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    worker.swap(worker_);
  }
  cv_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();  // called from a callback: the loop ends after it returns
    else
      worker.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  inotifyFd_ = wakeFd_ = -1;
  handlers_.clear();
  media_.Clear();
  companion_.Clear();
  wanted_.clear();
  roots_.clear();
  texts_.clear();
  rootsToScan_.clear();
  rootsRemoved_.clear();
  scanAll_ = scanning_ = cancel_ = false;
  deleting_ = 0;
  wdPath_.clear();
  pathWd_.clear();
  known_.clear();
  pending_.clear();
  activeRoots_.clear();
  watchCount_ = 0;
  return 0;
}

int Scanner::AddHandler(FS_EventCallback cb) {
  if (!cb) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(cb);
  return 0;
}

int Scanner::AddExtension(const char16_t* ext, bool companion) {
  if (!ext) return 1;
  std::string e;
  if (!Utf16ToUtf8(ext, &e)) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  return (companion ? companion_ : media_).Add(e) ? 0 : 1;
}

int Scanner::AddPath(const char16_t* folder) {
  if (!folder || !*folder) return 1;
  std::string p;
  if (!Utf16ToUtf8(folder, &p)) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(wanted_.begin(), wanted_.end(), folder) != wanted_.end()) return 1;
  wanted_.emplace_back(folder);
  return 0;
}

int Scanner::RemovePath(const char16_t* folder) {
  if (!folder) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(wanted_.begin(), wanted_.end(), folder);
  if (it == wanted_.end()) return 2;
  wanted_.erase(it);
  return 0;
}

int Scanner::Update() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Root> next;
    for (const auto& w : wanted_) {
      auto same = std::find_if(roots_.begin(), roots_.end(), [&](const Root& r) { return w == r.text; });
      if (same != roots_.end()) {
        next.push_back(*same);
        continue;
      }
      std::string p;
      if (!Utf16ToUtf8(w, &p)) continue;
      if (p[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) continue;
        p = Join(cwd, p);
      }
      p = TrimTrailingSlash(p);
      auto text = std::find(texts_.begin(), texts_.end(), w);
      if (text == texts_.end()) {
        texts_.push_back(w);
        text = texts_.end() - 1;
      }
      next.push_back(Root{text->c_str(), p});
      rootsToScan_.push_back(p);
    }
    for (const auto& r : roots_) {
      bool kept = std::any_of(next.begin(), next.end(), [&](const Root& n) { return n.text == r.text; });
      if (!kept) rootsRemoved_.push_back(r.path);
    }
    roots_.swap(next);
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  return 0;
}

int Scanner::Run() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!worker_.joinable()) return 1;
    scanAll_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  return 0;
}

int Scanner::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!scanning_ && !scanAll_ && rootsToScan_.empty()) return 1;
    cancel_ = true;
  }
  return 0;
}

int Scanner::GetPathList(std::list<const char16_t*>* out) {
  if (!out) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  for (const auto& r : roots_) out->push_back(r.text);
  return 0;
}

int Scanner::GetStatus(FS_INFO* out) {
  if (!out) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  out->status = (scanning_ || scanAll_ || !rootsToScan_.empty()) ? 1 : 0;
  out->deleting = deleting_;
  out->rootCount = static_cast<int>(roots_.size());
  out->watchedFolders = watchCount_;
  out->filesReported = filesReported_;
  return 0;
}

int Scanner::SetDeleting(int deleting) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    deleting_ = deleting ? 1 : 0;
  }
  cv_.notify_all();
  return 0;
}

// ------------------------------------------------------------------------------------------
// Worker side.

void Scanner::WorkerMain() {
  for (;;) {
    std::vector<std::string> toScan, removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      removed.swap(rootsRemoved_);
      activeRoots_.clear();
      for (const auto& r : roots_) activeRoots_.push_back(r.path);
      if (scanAll_ || !rootsToScan_.empty()) {
        toScan = scanAll_ ? activeRoots_ : rootsToScan_;
        scanAll_ = false;
        rootsToScan_.clear();
        scanning_ = true;
      }
    }
    for (const auto& r : removed) {
      Unwatch(r);
      for (auto it = known_.begin(); it != known_.end();)
        it = PathIsUnder(it->first, r) ? known_.erase(it) : std::next(it);
      // A root that lay inside the removed one lost its watches with it.
      for (const auto& a : activeRoots_)
        if (PathIsUnder(a, r) && a != r) toScan.push_back(a);
    }
    if (!toScan.empty() || scanning_) {
      if (!toScan.empty()) ScanRoots(toScan);
      std::lock_guard<std::mutex> lock(mu_);
      scanning_ = false;
      continue;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    int timeout = pending_.empty() ? -1 : 200;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    uint64_t v;
    while (read(wakeFd_, &v, sizeof v) > 0) {
    }
    DrainInotify();
    FlushPending(false);
  }
}

bool Scanner::ShouldStopScan() {
  std::lock_guard<std::mutex> lock(mu_);
  return cancel_ || stop_;
}

void Scanner::ScanRoots(const std::vector<std::string>& roots) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    filesReported_ = 0;
  }
  Emit(nullptr, FS_METADATA_START);
  Emit(nullptr, FS_SCAN_START);
  inPass_ = true;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> done;
  bool walked = true;
  for (const auto& root : roots) {
    if (std::find(done.begin(), done.end(), root) != done.end()) continue;
    done.push_back(root);
    if (!(walked = WalkRoot(root, &visited))) break;
  }
  if (walked) {
    DrainInotify();
    WalkAppeared();
  }
  inPass_ = false;
  appeared_.clear();  // a cancelled pass leaves them to the next one
  FlushPending(true);
  bool cancelled;
  {
    // Decided under the lock, so that a cancel that came after the last check still ends
    // the pass with 17: a caller waiting for 17 is never left waiting.
    std::lock_guard<std::mutex> lock(mu_);
    cancelled = cancel_ || stop_;
    cancel_ = false;
    if (cancelled) {
      scanAll_ = false;
      rootsToScan_.clear();
    }
    // No longer running from here on, so that a cancel after the last event finds nothing to
    // stop instead of ending the next pass at once.
    scanning_ = false;
  }
  Emit(nullptr, cancelled ? FS_SCAN_CANCELED : FS_SCAN_COMPLETE);
}

bool Scanner::WalkAppeared() {
  while (!appeared_.empty()) {
    std::vector<std::string> tops;
    tops.swap(appeared_);
    for (const std::string& top : tops) {
      // Read by the pass already under this name (it appeared before its parent was read): its
      // files are the pass's once, not twice.
      if (known_.count(top)) continue;
      // A renamed folder keeps its inode, which the pass met under the old name: only loops
      // inside the new tree are kept out.
      std::set<std::pair<dev_t, ino_t>> visited;
      const std::string root = RootOf(top);
      if (!root.empty() && !WalkTree(top, root, &visited)) return false;
      DrainInotify();
    }
  }
  return true;
}

bool Scanner::WalkTree(const std::string& top, const std::string& root, std::set<std::pair<dev_t, ino_t>>* visited) {
  std::string rootReal = RealPath(root);
  if (rootReal.empty()) {  // missing or unreadable root: nothing to report but that
    CannotRead(root, errno);
    return true;
  }
  // Every folder is read first (names only, breadth-first), then reported from the fewest media
  // files up: one huge folder no longer keeps every other folder out of sight until it is done.
  struct Folder {
    std::string dir;
    std::vector<std::string> media, companions;
  };
  std::vector<Folder> folders;
  std::deque<std::string> queue{top};
  while (!queue.empty()) {
    std::string dir = std::move(queue.front());
    queue.pop_front();
    if (ShouldStopScan()) return false;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!visited->insert({st.st_dev, st.st_ino}).second) continue;  // a loop or a second way in
    Watch(dir);
    Folder f{dir, {}, {}};
    std::vector<std::string> subdirs;
    ReadFolder(dir, rootReal, &subdirs, &f.media, &f.companions);
    // Known from the reading on, so that live changes met before the folder's turn apply to it.
    known_[dir] = std::set<std::string>(f.media.begin(), f.media.end());
    std::sort(subdirs.begin(), subdirs.end());
    for (auto& s : subdirs) queue.push_back(Join(dir, s));
    folders.push_back(std::move(f));
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Folder& a, const Folder& b) { return a.media.size() < b.media.size(); });
  for (const Folder& f : folders) {
    if (ShouldStopScan()) return false;
    if (!known_.count(f.dir)) continue;  // moved away or removed since the reading: reported so
    Emit(&f.dir, FS_DIR_SCAN_START);
    auto groups = GroupCompanions(f.media, f.companions);
    for (const auto& g : groups) {
      if (ShouldStopScan()) return false;
      const auto known = known_.find(f.dir);
      if (known == known_.end()) break;             // the folder went meanwhile
      if (!known->second.count(g.first)) continue;  // gone since the reading
      std::vector<std::string> comp;
      for (const auto& c : g.second) comp.push_back(Join(f.dir, c));
      std::string full = Join(f.dir, g.first);
      Emit(&full, FS_FILE_FOUND, comp);
    }
    Emit(&f.dir, FS_DIR_SCAN_COMPLETE);
    DrainInotify();
  }
  return true;
}

// The folder's files stay out of the library: the user is told which folder and why, on the
// process's standard error (the host's log), as "[Scan] cannot read FOLDER: REASON".
void Scanner::CannotRead(const std::string& dir, int error) {
  std::fprintf(stderr, "[Scan] cannot read %s: %s\n", dir.c_str(), std::strerror(error));
}

void Scanner::ReadFolder(const std::string& dir, const std::string& rootReal, std::vector<std::string>* subdirs,
                         std::vector<std::string>* media, std::vector<std::string>* companions) {
  DIR* d = opendir(dir.c_str());
  if (!d) {  // unreadable folder: skipped, and said (one that went meanwhile is no news)
    if (errno != ENOENT) CannotRead(dir, errno);
    return;
  }
  ExtensionSet mediaExt, compExt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mediaExt = media_;
    compExt = companion_;
  }
  int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.') continue;  // ".", "..", and hidden files and folders
    std::string name(n);
    if (!ValidUtf8(name)) continue;  // cannot be named in UTF-16
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link is followed only when its target lies inside the root.
        std::string target = RealPath(Join(dir, name));
        if (target.empty() || !PathIsUnder(target, rootReal)) continue;
        if (stat(target.c_str(), &st) != 0) continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      subdirs->push_back(name);
    else if (type == DT_REG && mediaExt.Matches(name))
      media->push_back(name);
    else if (type == DT_REG && compExt.Matches(name))
      companions->push_back(name);
  }
  closedir(d);
}

void Scanner::Emit(const std::string* path, ScanEventType type, const std::vector<std::string>& companions) {
  std::vector<FS_EventCallback> handlers;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // While the folder provider deletes a removed folder's content, reports wait.
    cv_.wait(lock, [this] { return deleting_ == 0 || stop_; });
    handlers = handlers_;
    if (type == FS_FILE_FOUND || type == FS_FILE_ADDED || type == FS_FILE_CHANGED) ++filesReported_;
  }
  std::u16string p16;
  if (path && !Utf8ToUtf16(*path, &p16)) return;
  std::vector<std::u16string> comp16(companions.size());
  FS_PathList list;
  for (size_t i = 0; i < companions.size(); ++i) {
    if (!Utf8ToUtf16(companions[i], &comp16[i])) continue;
    list.push_back(comp16[i].c_str());
  }
  for (FS_EventCallback h : handlers) h(path ? p16.c_str() : nullptr, type, list);
}

std::vector<std::string> Scanner::CompanionsOf(const std::string& dir, const std::string& mediaName) {
  std::vector<std::string> out;
  ExtensionSet compExt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    compExt = companion_;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::string base = BaseName(mediaName);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n[0] != '.' && compExt.Matches(n) && BaseName(n) == base && ValidUtf8(n)) out.push_back(Join(dir, n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void Scanner::EmitFile(const std::string& dir, const std::string& name, ScanEventType type) {
  std::string full = Join(dir, name);
  bool gone = type == FS_FILE_REMOVED || type == FS_FILE_MOVED_OUT;
  Emit(&full, type, gone ? std::vector<std::string>() : CompanionsOf(dir, name));
}

}  // namespace bremwick
