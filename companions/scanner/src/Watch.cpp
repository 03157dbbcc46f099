// Live changes: inotify watches on every folder a walk reached, turned into file events.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "Scanner.h"

namespace bremwick {

namespace {

constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr auto kPendingAge = std::chrono::milliseconds(800);

// The first scan's rule for a file that appears: a regular file whose resolved path lies inside
// its root, so a link to anything outside (renamed in, or created) is never indexed.
bool FileStaysInside(const std::string& path, const std::string& root) {
  struct stat st;
  if (root.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string target = RealPath(path), rootReal = RealPath(root);
  return !target.empty() && !rootReal.empty() && PathIsUnder(target, rootReal);
}

}  // namespace

void Scanner::Watch(const std::string& dir) {
  if (inotifyFd_ < 0 || pathWd_.count(dir)) return;
  int wd = inotify_add_watch(inotifyFd_, dir.c_str(), kWatchMask);
  if (wd < 0) return;        // over the watch limit: the folder is still scanned, only not watched
  wdPath_.emplace(wd, dir);  // a second path to the same folder keeps the first name
  pathWd_[dir] = wd;
  watchCount_ = static_cast<int>(pathWd_.size());
}

void Scanner::Unwatch(const std::string& dir) {
  for (auto it = pathWd_.begin(); it != pathWd_.end();) {
    if (!PathIsUnder(it->first, dir)) {
      ++it;
      continue;
    }
    auto w = wdPath_.find(it->second);
    if (w != wdPath_.end() && w->second == it->first) {
      inotify_rm_watch(inotifyFd_, it->second);
      wdPath_.erase(w);
    }
    it = pathWd_.erase(it);
  }
  watchCount_ = static_cast<int>(pathWd_.size());
}

std::string Scanner::RootOf(const std::string& path) {
  std::string best;
  for (const auto& r : activeRoots_)
    if (PathIsUnder(path, r) && (best.empty() || r.size() < best.size())) best = r;
  return best;
}

void Scanner::DrainInotify() {
  if (inotifyFd_ < 0) return;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      std::string name = ev->len ? std::string(ev->name) : std::string();
      HandleInotify(ev->wd, ev->mask, name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void Scanner::HandleInotify(int wd, uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    // Events were lost: only a walk of every root brings the picture back.
    std::lock_guard<std::mutex> lock(mu_);
    scanAll_ = true;
    return;
  }
  auto it = wdPath_.find(wd);
  if (it == wdPath_.end()) return;
  std::string dir = it->second;
  if (mask & IN_IGNORED) {
    pathWd_.erase(dir);
    wdPath_.erase(it);
    watchCount_ = static_cast<int>(pathWd_.size());
    return;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    FolderVanished(dir, (mask & IN_MOVE_SELF) ? FS_FILE_MOVED_OUT : FS_FILE_REMOVED);
    return;
  }
  if (name.empty() || name[0] == '.') return;
  std::u16string check;
  if (!Utf8ToUtf16(name, &check)) return;
  std::string full = Join(dir, name);
  if (mask & IN_ISDIR) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) FolderAppeared(full);
    if (mask & IN_DELETE) FolderVanished(full, FS_FILE_REMOVED);
    if (mask & IN_MOVED_FROM) FolderVanished(full, FS_FILE_MOVED_OUT);
    return;
  }
  bool isMedia, isCompanion;
  {
    std::lock_guard<std::mutex> lock(mu_);
    isMedia = media_.Matches(name);
    isCompanion = !isMedia && companion_.Matches(name);
  }
  if (!isMedia && !isCompanion) return;
  auto pend = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.path == full; });
  if (mask & IN_CREATE) {
    if (pend == pending_.end()) pending_.push_back(Pending{full, std::chrono::steady_clock::now()});
    return;
  }
  if (pend != pending_.end()) pending_.erase(pend);
  auto& known = known_[dir];
  if (isCompanion) {
    // A subtitle that appears is reported with the media files it belongs to.
    if (!(mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) return;
    std::string base = BaseName(name);
    for (const auto& m : known)
      if (BaseName(m) == base) EmitFile(dir, m, FS_FILE_CHANGED);
    return;
  }
  if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
    if (!FileStaysInside(full, RootOf(full))) return;
    bool wasKnown = !known.insert(name).second;
    EmitFile(dir, name, wasKnown ? FS_FILE_CHANGED : FS_FILE_ADDED);
  } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (known.erase(name)) EmitFile(dir, name, (mask & IN_DELETE) ? FS_FILE_REMOVED : FS_FILE_MOVED_OUT);
  }
}

void Scanner::FlushPending(bool all) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (all || now - it->since >= kPendingAge) {
      due.push_back(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& p : due) {
    size_t slash = p.path.rfind('/');
    std::string dir = slash == 0 ? "/" : p.path.substr(0, slash);
    std::string name = p.path.substr(slash + 1);
    auto w = pathWd_.find(dir);
    if (w == pathWd_.end()) continue;
    HandleInotify(w->second, IN_CLOSE_WRITE, name);  // which applies the rule for links
  }
}

void Scanner::FolderAppeared(const std::string& top) {
  if (inPass_) {
    appeared_.push_back(top);
    return;
  }
  std::string root = RootOf(top);
  std::string rootReal = RealPath(root);
  if (root.empty() || rootReal.empty()) return;
  std::set<std::pair<dev_t, ino_t>> visited;
  for (const auto& w : pathWd_) {
    struct stat st;
    if (stat(w.first.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  }
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string real = RealPath(dir);
    if (real.empty() || !PathIsUnder(real, rootReal)) continue;
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    Watch(dir);  // before reading, so nothing created meanwhile is missed
    std::vector<std::string> subdirs, media, companions;
    ReadFolder(dir, rootReal, &subdirs, &media, &companions);
    std::sort(media.begin(), media.end());
    auto& known = known_[dir];
    for (const auto& m : media)
      if (known.insert(m).second) EmitFile(dir, m, FS_FILE_ADDED);
    std::sort(subdirs.rbegin(), subdirs.rend());
    for (auto& s : subdirs) stack.push_back(Join(dir, s));
  }
}

void Scanner::FolderVanished(const std::string& dir, ScanEventType type) {
  for (auto it = known_.begin(); it != known_.end();) {
    if (!PathIsUnder(it->first, dir)) {
      ++it;
      continue;
    }
    for (const auto& name : it->second) EmitFile(it->first, name, type);
    it = known_.erase(it);
  }
  // The folder itself is reported last, once (its own watch and its parent's both see it go),
  // so that a folder with no media left still takes its container along.
  const bool watched = pathWd_.count(dir) != 0;
  Unwatch(dir);
  if (watched) Emit(&dir, type);
}

}  // namespace bremwick
