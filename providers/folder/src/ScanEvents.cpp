// Scanner events: files found and gone, the folder container chain, subtitles of known videos
// and the clean-up passes after a scan.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <memory>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Internal.h"
#include "vxl/VXLPlatform.h"

#include <presenter/UploadFolders.h>

using namespace dunmere;
using vxl_events::UserEvent;

namespace {

// Counts a handler in progress for the whole of one event.
struct BusyGuard {
  std::atomic<int>* n;
  explicit BusyGuard(std::atomic<int>* c) : n(c) { ++*n; }
  ~BusyGuard() { --*n; }
};

// The roots of the scanner, in UTF-8.
std::vector<std::string> Roots() {
  std::list<const char16_t*> roots;
  FS_GetPathList(&roots);
  std::vector<std::string> out;
  for (const char16_t* r : roots) {
    char* u = Utf8Of(r);
    if (!u) continue;
    std::string s(u);
    free(u);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    out.push_back(s);
  }
  return out;
}

// The path is the root or lies below it. Without a copy: the clean-ups ask it of every resource.
bool Under(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// Shared folders that cannot be read now (an unplugged drive): the clean-up leaves what lies
// below them alone, so that their items, play counts and tags survive until they come back.
std::vector<std::string> UnavailableRoots() {
  std::vector<std::string> out;
  for (const auto& r : Roots()) {
    DIR* d = opendir(r.c_str());
    if (d)
      closedir(d);
    else
      out.push_back(r);
  }
  return out;
}

// The upload folders: what lies in them came by upload, not from the shared folders, so a scan
// of the shared folders never meets it and its absence from a scan says nothing.
std::vector<std::string> UploadFolders(Veltroy* v) { return presenter_uploads::UploadFolders(v); }

bool ShownByAnItem(Veltroy* v, int resId) {
  QLMLinkedList* objects = nullptr;
  const bool shown = v->GetObjListByRes(resId, &objects) == QLM_OK && objects;
  if (objects) objects->freeThis();
  return shown;
}

bool UnderAny(const char* path, const std::vector<std::string>& roots) {
  if (!path) return false;
  for (const auto& r : roots)
    if (Under(path, r)) return true;
  return false;
}

bool Exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// The paths recorded in a list, for look-ups in constant time: a walk of the list per resource
// made the clean-up after a start's first scan quadratic (a CPU-second for 12,000 files).
class Recorded {
 public:
  explicit Recorded(const QLMLinkedList* list) {
    for (const QLMLinkedList* n = list; n; n = n->next)
      if (n->getStrValue()) paths_.insert(n->getStrValue());
  }
  // Takes one record of the path out; true when there was one.
  bool TakeOut(const char* path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return false;
    paths_.erase(it);
    return true;
  }

 private:
  std::unordered_multiset<std::string> paths_;
};

void PushFront(QLMLinkedList** list, const char* text) {
  QLMLinkedList* n = new QLMLinkedList(0, text);
  n->next = *list;
  *list = n;
}

// Next prefix of the path after the current one: ends before the next '/', or at the end of the
// path with includeLeaf; none when neither is found.
bool NextFolderPrefix(const std::string& path, size_t prefixLen, int includeLeaf, size_t* next) {
  size_t from = prefixLen + 1;
  if (from >= path.size()) return false;
  size_t slash = path.find('/', from);
  if (slash != std::string::npos) {
    *next = slash;
    return true;
  }
  if (includeLeaf && path.size() > prefixLen + 1) {
    *next = path.size();
    return true;
  }
  return false;
}

std::string FolderTitleOf(const std::string& prefix) {
  if (prefix == "/") return prefix;  // the root is its own title
  return prefix.substr(prefix.rfind('/') + 1);
}

char* TitleFromPath(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;  // a backslash belongs to the name
  std::string t(name);
  size_t dot = t.rfind('.');
  if (dot != std::string::npos) t.resize(dot);
  return strdup(t.empty() ? "No Title" : t.c_str());
}

// A MetadataRequest and the texts it owns.
struct Request {
  MetadataRequest rec{};
  std::vector<std::string> texts;
  Request(const char* path, const FS_PathList& companions) {
    texts.reserve(5);
    texts.push_back(path);
    int n = 0;
    for (const char16_t* c : companions) {
      if (n == 3) break;
      char* u = Utf8Of(c);
      if (!u) continue;
      texts.push_back(Absolute(u));
      free(u);
      ++n;
    }
    rec.count = 1 + n;
    rec.path = const_cast<char*>(texts[0].c_str());
    for (int i = 0; i < n; ++i) rec.companions[i] = const_cast<char*>(texts[1 + i].c_str());
  }
  void SetUid(int uid) {
    texts.push_back(std::to_string(uid));
    rec.uid = const_cast<char*>(texts.back().c_str());
    rec.path = const_cast<char*>(texts[0].c_str());  // the vector may have moved
    for (int i = 0; i + 1 < static_cast<int>(rec.count); ++i)
      rec.companions[i] = const_cast<char*>(texts[1 + i].c_str());
  }
};

// Analysis ahead of building. During a full scan a new file at rest is handed to the metadata
// library on a few threads of its own, while the scanner's thread goes on to the next files and
// builds, in the order the scanner reported them, the items of those already analysed: the
// analysis (decoding, thumbnails) is most of a new file's cost, and one file at a time left all
// but one core idle through a first scan.
struct Ahead {
  std::u16string path;
  std::string utf8;
  std::vector<std::u16string> companionTexts;
  FS_PathList companions;  // into companionTexts
  std::unique_ptr<Request> req;
  int uid = 0, kind = 0, folderId = 0;
  Dunmere::FileStamp stamp;
  char* title = nullptr;  // handed to the build, or freed with the file
  bool done = false;
  ~Ahead() { free(title); }
};

class Lookahead {
 public:
  // Opened by the thread that delivers a full scan's start; only that thread hands files ahead.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!threads_.empty()) return;
    closing_ = false;
    // The cores this process may use, not the machine's: under taskset or a cpuset, threads
    // beyond them only take turns with the building thread.
    const unsigned cores = static_cast<unsigned>(VXLUsableCores());
    const unsigned n = std::max(1u, std::min(4u, cores > 1 ? cores - 1 : 1u));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Main(); });
    owner_ = std::this_thread::get_id();
  }
  bool OpenHere() const { return owner_.load() == std::this_thread::get_id(); }
  long AnalysedHere() const { return analysedHere_.load(); }
  long IdleWakes() const { return idleWakes_.load(); }
  // How far analysis may run ahead of building. Items are built in order, so one slow file (a video
  // and its thumbnails) holds the pass; with four files per thread the others ran dry behind it and
  // a 500-file first scan left a quarter of its cores idle. What waits is a request per file.
  size_t Limit() const { return 16 * threads_.size(); }
  // One analysis thread is woken per file, after the lock is let go: waking them all woke every
  // idle thread but one for nothing, and a thread woken under the lock first waited for it.
  void Submit(std::unique_ptr<Ahead> a) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      todo_.push_back(a.get());
      order_.push_back(std::move(a));
      if (waiting_ > signalled_) ++signalled_;  // a thread this wake finds
    }
    work_.notify_one();
  }
  // The oldest file handed ahead once its analysis is done: waited for when `wait` (or when more
  // than Limit() are under way), else null while it is still being analysed. While it waits, the
  // building thread analyses the files no thread has taken yet: it slept there for a third of a
  // small first scan on two cores, with one core idle and the analysis the scan's whole length.
  std::unique_ptr<Ahead> Next(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (order_.empty()) return nullptr;
    if (wait || order_.size() > Limit()) {
      while (!order_.front()->done) {
        if (todo_.empty()) {
          done_.wait(lock);
          continue;
        }
        ++analysedHere_;
        AnalyseNext(lock);
      }
    }
    if (!order_.front()->done) return nullptr;
    std::unique_ptr<Ahead> a = std::move(order_.front());
    order_.pop_front();
    return a;
  }
  // Ends the threads once the analyses under way are done; files not yet built are dropped.
  void Close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      todo_.clear();
      threads.swap(threads_);
      owner_ = std::thread::id();
    }
    work_.notify_all();
    done_.notify_all();
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    order_.clear();
  }

 private:
  void Main() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!closing_ && todo_.empty()) {
        ++waiting_;
        work_.wait(lock);
        --waiting_;
        // A thread woken for a file another thread took first lost a race, which load makes
        // common; one woken with no wake of a file owed to it was woken for nothing.
        const bool signalled = signalled_ > 0;
        if (signalled) --signalled_;
        if (!closing_ && todo_.empty() && !signalled) ++idleWakes_;
        continue;
      }
      if (closing_) return;
      AnalyseNext(lock);
    }
  }
  // Takes the oldest file no thread has taken and analyses it outside the lock. Only the building
  // thread waits for a file to be done.
  void AnalyseNext(std::unique_lock<std::mutex>& lock) {
    Ahead* a = todo_.front();
    todo_.pop_front();
    lock.unlock();
    ArlenthAPI(ARLENTH_REQUEST_SCAN, &a->req->rec);
    lock.lock();
    a->done = true;
    lock.unlock();
    done_.notify_one();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable work_;              // analysis threads: a file to take, or closing
  std::condition_variable done_;              // the building thread: a file done
  std::deque<std::unique_ptr<Ahead>> order_;  // oldest first, until built
  std::deque<Ahead*> todo_;                   // not yet taken by a thread
  std::vector<std::thread> threads_;
  std::atomic<std::thread::id> owner_{};
  bool closing_ = false;
  std::atomic<long> analysedHere_{0};  // by the building thread, since the process began
  std::atomic<long> idleWakes_{0};     // analysis threads woken with no file to take
  int waiting_ = 0;                    // analysis threads asleep for work
  int signalled_ = 0;                  // wakes of files owed to them, not yet taken up
};

Lookahead g_ahead;

void HandAhead(const char16_t* path, const char* utf8, const FS_PathList& companions, int uid, int kind, int folderId,
               char* title, const Dunmere::FileStamp& stamp) {
  auto a = std::make_unique<Ahead>();
  a->path = path ? path : u"";
  a->utf8 = utf8;
  for (const char16_t* c : companions) a->companionTexts.emplace_back(c);
  for (const auto& c : a->companionTexts) a->companions.push_back(c.c_str());
  a->req = std::make_unique<Request>(utf8, a->companions);
  a->req->SetUid(uid);
  a->uid = uid;
  a->kind = kind;
  a->folderId = folderId;
  a->stamp = stamp;
  a->title = title;
  g_ahead.Submit(std::move(a));
}

// A file found and handled: recorded for the first scan's clean-up when it succeeded, committed in
// batches when the pass's own thread found it, reported (2002).
void FileFound(Dunmere* d, Veltroy* v, const char16_t* path, const char* utf8, int ok);

// Builds the items of the files analysed ahead, oldest first: those done (`all`: every one).
void BuildAhead(Dunmere* d, Veltroy* v, bool all) {
  while (std::unique_ptr<Ahead> a = g_ahead.Next(all)) {
    d->LockMetadata();
    char* title = a->title;
    a->title = nullptr;  // the build frees it
    int ok = d->BuildNewFile(a->path.c_str(), a->utf8.c_str(), a->kind, a->folderId, a->uid, title, a->companions, 0,
                             a->stamp);
    FileFound(d, v, a->path.c_str(), a->utf8.c_str(), ok);
  }
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The stamps of the files of the folder the pass reports now, read in one statement at its first
// file: the pass reports a folder's files one after another, and a start meets every file of the
// library. Only a file whose stamp is the one it has now is taken from here; any other is looked up
// on its own. The pass's thread alone; forgotten at every other event of the pass, so that what
// happens between folders (live changes, deletions) is never hidden by an older reading.
class FolderStamps {
 public:
  void Forget() {
    folder_.clear();
    loaded_ = false;
    byName_.clear();
  }
  // The resource of `utf8` when its stamp is `now`.
  bool KnownAsIs(Veltroy* v, const char* utf8, const Dunmere::FileStamp& now, int* resId) {
    if (now.size < 0) return false;
    const std::string_view path(utf8);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
    if (!loaded_ || folder != folder_) Load(v, std::string(folder));
    const auto it = byName_.find(std::string(path.substr(slash + 1)));
    if (it == byName_.end() || it->second.size != now.size || it->second.mtimeNs != now.mtimeNs) return false;
    *resId = it->second.resId;
    return true;
  }

 private:
  void Load(Veltroy* v, std::string folder) {
    byName_.clear();
    folder_ = std::move(folder);
    loaded_ = true;
    std::vector<Veltroy::ResStamp> stamps;
    if (v->GetResStampsInFolder(v->fileProviderId, folder_.c_str(), &stamps) != QLM_OK) return;
    const size_t skip = folder_ == "/" ? 1 : folder_.size() + 1;
    byName_.reserve(stamps.size());
    for (auto& s : stamps) byName_.emplace(s.path.substr(skip), Seen{s.size, s.mtimeNs, s.resId});
  }

  struct Seen {
    int64_t size, mtimeNs;
    int resId;
  };
  std::string folder_;
  bool loaded_ = false;
  std::unordered_map<std::string, Seen> byName_;
};

FolderStamps g_folderStamps;

// A file still being written must not be read half-made, and the waits around its metadata
// request give its writer that time. A file at rest when the scan meets it needs none: one whose
// modification time lies kAtRestSeconds back, or at least one wait back, or whose size and time
// stay the same over the first wait. The wait still due for the later steps: 0 for a file at
// rest, else the full delay.
int WaitStillDue(const char* utf8) {
  struct stat before;
  if (stat(utf8, &before) != 0) {
    Sleep(NewFileDelay());
    return NewFileDelay();
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (before.st_mtime <= now.tv_sec - Dunmere::kAtRestSeconds) return 0;
  // Unchanged for one delay already: what a sleep of that delay would show, without it. A library
  // copied in just before the start met the sleep file after file, seconds of a first scan.
  const int64_t delayNs = int64_t{NewFileDelay()} * 1000000;
  const int64_t sinceNs =
      (int64_t{now.tv_sec} - before.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - before.st_mtim.tv_nsec);
  if (sinceNs >= delayNs) return 0;
  Sleep(NewFileDelay());
  struct stat after;
  const bool same = stat(utf8, &after) == 0 && after.st_size == before.st_size &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  return same ? 0 : NewFileDelay();
}

// The containers of folders that vanished, from the reported path (the scanner reports a folder
// that disappears by its own path, after its files) up to the shared folder, which stays. A
// folder that still stands keeps its container even when its last file went: a shared subfolder
// stays visible as an empty container for as long as it exists. Above the reported path, a gone
// folder's container goes only once it is empty: its files are reported one by one before it,
// and taking it with all of them at its first file held the store for seconds on a large folder
// renamed or moved away, during which no request was answered.
void RemoveVanishedFolders(Veltroy* v, const char* utf8) {
  if (!utf8) return;
  std::string dir(utf8);
  std::vector<std::string> roots = Roots();
  for (bool first = true;; first = false) {
    if (!first) {
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos || slash == 0) return;
      dir.resize(slash);
    }
    bool isRoot = false, underRoot = false;
    for (const auto& r : roots) {
      isRoot = isRoot || dir == r;
      underRoot = underRoot || Under(dir, r);
    }
    if (isRoot || !underRoot) return;
    if (Exists(dir.c_str())) {
      if (first) continue;  // a file's own path, or a folder that came back
      return;
    }
    char* id = nullptr;
    int orid = 0;
    const bool folder =
        v->GetContainerWithCategory(dir.c_str(), -1, &id, &orid) == QLM_OK && id && strncmp(id, "1_", 2) == 0;
    free(id);
    if (folder && !first && v->Mirst_Container_GetChildCount(orid) > 0) return;  // its own report comes
    if (folder) v->DelObjByORID(orid);
  }
}

}  // namespace

// The media server library exports a GetScanEvent of its own; the exported name only forwards,
// and this library registers and calls the internal one, so neither can bind to the other's.
int GetScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions) {
  return DunmereScanEvent(path, type, std::move(companions));
}

namespace {
constexpr int kDefaultCommitBatch = 256;
std::atomic<int> g_commitBatch{kDefaultCommitBatch};
int g_filesSinceCommit = 0;  // the pass's thread alone (see FileFound)
// Guards Dunmere::scannedFiles: a finished upload records its file from its own thread.
std::mutex g_scannedMu;
}  // namespace

void dunmere::DropScannedFiles(Dunmere* d) {
  std::lock_guard<std::mutex> lock(g_scannedMu);
  if (d->scannedFiles) d->scannedFiles->freeThis();
  d->scannedFiles = nullptr;
}

void Dunmere::SetScanCommitBatch(int files) { g_commitBatch = files > 0 ? files : kDefaultCommitBatch; }

namespace {

void FileFound(Dunmere* d, Veltroy* v, const char16_t* path, const char* utf8, int ok) {
  // A finished upload reports its file found on the upload's thread while the scanner's thread may
  // be in a pass.
  if (ok && d->collectScanned && utf8) {
    char* key = Veltroy::qlmupstr(utf8);
    {
      std::lock_guard<std::mutex> lock(g_scannedMu);
      PushFront(&d->scannedFiles, key);
    }
    free(key);
  }
  // The count and its commits are the pass's own, on the thread that delivers it (the one that
  // opened the analysis ahead at its start). A commit from another thread would end the store's
  // transaction in the middle of one of the pass's items and leave that thread owning the next.
  if (g_ahead.OpenHere() && ++g_filesSinceCommit >= g_commitBatch) {
    // What the pass indexed so far is kept even if the process ends before the pass does.
    g_filesSinceCommit = 0;
    v->EndWrite();
    v->BeginWrite();
  }
  vxl_events::Publish<UserEvent::kFileScanned>(v, path);
}

}  // namespace

void DunmereCloseLookahead() { g_ahead.Close(); }

long Dunmere::FilesAnalysedByThePass() { return g_ahead.AnalysedHere(); }
long Dunmere::AnalysisThreadsWokenIdle() { return g_ahead.IdleWakes(); }

int DunmereScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions) {
  Dunmere* d = g_instance;
  if (!d) return 1;
  BusyGuard busy(&d->eventBusy);
  if (!d->scanEnabled) return 1;
  Veltroy* v = Veltroy::GetInstance();
  // Files analysed ahead are built before any other event of their scan but a folder's start or
  // end is handled, so that every later step (clean-up, deletions, live changes) sees them as
  // the scanner reported them; across folders the analysis goes on.
  const bool ahead = g_ahead.OpenHere();
  const bool folderEdge = type == FS_DIR_SCAN_START || type == FS_DIR_SCAN_COMPLETE;
  if (ahead && type != FS_FILE_FOUND) g_folderStamps.Forget();
  if (ahead && type != FS_FILE_FOUND) BuildAhead(d, v, !folderEdge);
  if (ahead && (type == FS_SCAN_COMPLETE || type == FS_SCAN_CANCELED)) g_ahead.Close();
  char* utf8 = nullptr;
  if (path) {
    Dunmere::DebugLog(u"[Dunmere] File Scanned : %s\n", path);
    utf8 = Utf8Of(path);
  }
  switch (type) {
    case FS_FILE_FOUND: {
      int ok = d->ScanFile(path, utf8, type, companions, ARLENTH_REQUEST_SCAN, ahead);
      if (ok != Dunmere::kHandedAhead) FileFound(d, v, path, utf8, ok);
      if (ahead) BuildAhead(d, v, false);
      break;
    }
    case FS_FILE_ADDED:
    case FS_FILE_CHANGED:
      d->DS_FileScanned(path, utf8, type, companions, ARLENTH_REQUEST_UPDATE);
      break;
    case FS_FILE_REMOVED:
    case FS_FILE_MOVED_OUT:
      if (d->DS_FileDeleted(utf8, type, companions)) RemoveVanishedFolders(v, utf8);
      break;
    case FS_DIR_SCAN_START: {
      if (d->validatePending) {
        d->ValidateResourceExists();
        d->validatePending = 0;
      }
      vxl_events::Publish<UserEvent::kFolderScanStarted>(v, path);
      if (d->collectScanned && utf8) PushFront(&d->scannedFolders, utf8);
      vxl_events::Publish<UserEvent::kFileScanned>(v, path);
      d->scanCancelled = 0;
      if (path) {
        int folderId = v->GetFolderIDWithFullpath(path);
        QLMObject* o = d->CreateFolderContainer(path, 1, folderId);
        if (o) o->freeThis();
      }
      break;
    }
    case FS_DIR_SCAN_COMPLETE:
      Dunmere::DebugLog(u"[Dunmere] FS_DIR_SCAN_COMPLETE\n");
      break;
    case FS_SCAN_START:
      // The pass writes under the store's write transaction from its first file. Nothing had
      // opened one at a server's first pass: every statement committed on its own until the first
      // batch's commit, and a 500-file first scan took twice as long.
      v->BeginWrite();
      g_folderStamps.Forget();
      g_ahead.Open();
      g_filesSinceCommit = 0;
      d->scanCancelled = 0;
      d->validatePending = 1;
      d->ValidateContainerExists();
      break;
    case FS_SCAN_COMPLETE:
      Dunmere::DebugLog(u"[Dunmere] FS_SCAN_COMPLETE\n");
      v->EndWrite();
      v->BeginWrite();
      ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, nullptr);
      dunmere::ReleaseAvFormat();
      if (!d->scanCancelled && d->collectScanned) {
        d->DeleteUnscannedResource();
        d->DeleteUnscannedContainer();
        d->collectScanned = 0;
      }
      d->ValidateContainerExists();
      DropScannedFiles(d);
      if (d->scannedFolders) d->scannedFolders->freeThis();
      d->scannedFolders = nullptr;
      // The clean-up is committed before the end is announced, so that the first request after it
      // does not wait for that commit.
      v->EndWrite();
      v->BeginWrite();
      vxl_events::Publish<UserEvent::kScanEnded>(v);
      break;
    case FS_SCAN_CANCELED:
      d->scanCancelled = 1;
      vxl_events::Publish<UserEvent::kScanEnded>(v);
      break;
    case FS_DIR_CLEAR:
      Dunmere::DebugLog(u"[Dunmere] FS_DIR_CLEAR\n");
      break;
    case FS_METADATA_START: {
      // The configuration lives in the data folder (the metadata library resolves it there).
      ArlenthInit("configure.txt", &MetadataEventCallback);
      break;
    }
    default:
      break;
  }
  free(utf8);
  return 1;
}

bool Dunmere::Rewritten(const char* utf8, int resId) {
  // A change report also comes for a new subtitle; only a new size or modification time of the
  // file itself means new content.
  int64_t mtime = 0;
  uint64_t size = 0;
  if (QLMFileUtil::getFileStat(utf8, &mtime, &size) != 0) return false;
  char* stored = nullptr;
  bool changed = false;
  if (v_->GetResPropertyWithResID(resId, v_->sizePropertyId, &stored) == QLM_OK && stored)
    changed = std::to_string(size) != stored;
  free(stored);
  QLMLinkedList* objs = nullptr;
  if (!changed && v_->GetObjListByRes(resId, &objs) == QLM_OK && objs) {
    int propSet = 0, entry = 0;
    char* when = nullptr;
    char now[32];
    LocalDateText(mtime, now, sizeof now);
    if (v_->GetObjectPropID(objs->getIntValue(), &propSet) == QLM_OK &&
        v_->GetPropValue(propSet, Prop(212), &when, &entry) == QLM_OK && when)
      changed = strcmp(when, now) != 0;
    free(when);
  }
  if (objs) objs->freeThis();
  return changed;
}

bool Dunmere::ChangedSinceIndexed(const char* utf8, int resId, const FileStamp& seen, const FileStamp& now) {
  if (now.size < 0) return false;  // cannot be read now: its item stays as it is
  if (seen.size >= 0) return now.size != seen.size || now.mtimeNs != seen.mtimeNs;
  // No item shows the resource: a commit from another thread (a reader's publish, an upload's)
  // came between the calls that store a new file's resource and its item, and the process ended
  // before the item was stored. Left so, the file would never be indexed. Not in an upload folder,
  // where an upload's own resource is without its item for a moment.
  if (!ShownByAnItem(v_, resId) && !UnderAny(utf8, UploadFolders(v_))) return true;
  // No stamp: an item of older code, whose size and date decide once; or a file this provider
  // did not index (an upload still under way has no size), which is left to its owner.
  char* size = nullptr;
  const bool sized = v_->GetResPropertyWithResID(resId, v_->sizePropertyId, &size) == QLM_OK && size;
  free(size);
  if (!sized) return false;
  if (Rewritten(utf8, resId)) return true;
  v_->SetResStamp(resId, now.size, now.mtimeNs);
  return false;
}

int Dunmere::DS_FileScanned(const char16_t* path, const char* utf8, ScanEventType type, FS_PathList companions,
                            int request) {
  return ScanFile(path, utf8, type, std::move(companions), request, false);
}

int Dunmere::ScanFile(const char16_t* path, const char* utf8, ScanEventType type, FS_PathList companions, int request,
                      bool handAhead) {
  if (!scanEnabled) {
    DebugLog(u"[Dunmere] Server Stopped...\n");
    return 0;
  }
  if (!utf8) return 0;
  char* ext = QLMFileUtil::getExtension(utf8);
  if (ext) ToUpperAscii(ext);
  int kind = MediaKindOfExtension(ext);
  free(ext);
  int resId = -1;
  FileStamp seen, now;
  struct stat st;
  if (stat(utf8, &st) == 0) now = {static_cast<int64_t>(st.st_size), MtimeNs(st)};
  // The pass's own reports (handAhead) come folder by folder: a known file as it was is found among
  // its folder's stamps; any other is looked up on its own.
  int rc = QLM_OK;
  if (handAhead && g_folderStamps.KnownAsIs(v_, utf8, now, &resId))
    seen = now;
  else
    rc = v_->GetResStampByURL(v_->fileProviderId, utf8, &resId, &seen.size, &seen.mtimeNs);
  if (rc == QLM_DB_BEGINQRY_FAIL) DebugLog(u"[Dunmere] DB_BEGINQRY_FAIL...\n");
  if (rc == QLM_NOT_FOUND) DebugLog(u"[Dunmere] NOT_FOUND...\n");
  // A known file whose size and time are what the store saw is skipped; one rewritten since, while
  // the server ran or while it was down, is read again.
  if (rc == QLM_OK && ChangedSinceIndexed(utf8, resId, seen, now)) {
    // The file's content changed: its item is built again and keeps its id (GetOldID).
    DebugLog(u"[Dunmere] CHANGED...\n");
    v_->DelContentsByURL(v_->fileProviderId, utf8);
    rc = QLM_NOT_FOUND;
  }
  if (rc == QLM_OK) {
    DebugLog(u"[Dunmere] EXIST SKIPPED...\n");
    if (kind == MEDIA_VIDEO) AddSubtitles(utf8, resId, companions);
    return 1;
  }
  // What only a new file needs: a start meets thousands of known ones.
  const int folderId = v_->GetFolderIDWithFullpath(utf8);
  char* title = TitleFromPath(utf8);
  const int wait = WaitStillDue(utf8);
  if (handAhead && wait == 0) {
    HandAhead(path, utf8, companions, v_->GetUID(), kind, folderId, title, now);
    return kHandedAhead;
  }
  Request req(utf8, companions);
  LockMetadata();
  req.SetUid(v_->GetUID());
  DebugLog(u"[Dunmere] Start ArlenthAPI ...\n");
  ArlenthAPI(request, &req.rec);
  Sleep(wait);
  return BuildNewFile(path, utf8, kind, folderId, atoi(req.rec.uid), title, companions, wait, now);
}

int Dunmere::BuildNewFile(const char16_t* path, const char* utf8, int kind, int folderId, int uid, char* title,
                          FS_PathList companions, int wait, FileStamp stamp) {
  auto fail = [&](const char16_t* line, char** basic, char** extra) {
    sqlite3_free_table(basic);
    sqlite3_free_table(extra);
    UnlockMetadata();
    DebugLog(line);
    free(title);
    return 0;
  };
  if (!scanEnabled) return fail(u"[Dunmere] Server Stop While Metaparsing...\n", nullptr, nullptr);
  char **basic = nullptr, **extra = nullptr;
  int rc = ReadBasicMetadata(kind, utf8, &basic);
  if (rc != 0) return fail(u"[Dunmere] Fail\n", basic, nullptr);
  if (!basic) return fail(u"[Dunmere] BasicMetadata Fail\n", nullptr, nullptr);
  if (kind == MEDIA_IMAGE || kind == MEDIA_AUDIO || kind == MEDIA_VIDEO) {
    rc = ReadExtraMetadata(kind, utf8, &extra);
    if (rc != 0) return fail(u"[Dunmere] Fail:(\n", basic, extra);
    if (!extra) return fail(u"[Dunmere] ExtraMetadata Fail\n", basic, nullptr);
  }
  if (kind != MEDIA_UNKNOWN) {
    QLMObject* container = CreateFolderContainer(path, 0, folderId);
    char* id = nullptr;
    if (v_->GetOldID(utf8, &id) != QLM_EXISTS || !id) {
      free(id);
      id = Veltroy::GenerateOID(container ? container->getOID() : "1", "_", uid);
    }
    DebugLog(u"[Dunmere] Create New Object...\n");
    Sleep(wait);
    if (kind == MEDIA_IMAGE) AddImageItem(id, container, title, utf8, basic, extra, folderId);
    if (kind == MEDIA_AUDIO) AddAudioItem(id, container, title, utf8, basic, extra, folderId);
    if (kind == MEDIA_VIDEO) AddVideoItem(id, container, title, utf8, basic, extra, companions, folderId);
    if (kind == MEDIA_TEXT) AddTextItem(id, container, title, utf8, basic, folderId);
    if (container) container->freeThis();
    free(id);
    int resId = -1;
    if (stamp.size >= 0 && v_->GetResIDByURL(v_->fileProviderId, utf8, &resId) == QLM_OK)
      v_->SetResStamp(resId, stamp.size, stamp.mtimeNs);
  }
  UnlockMetadata();
  if (wait) Sleep(1);
  sqlite3_free_table(basic);
  sqlite3_free_table(extra);
  free(title);
  DebugLog(u"[Dunmere] END...\n");
  return 1;
}

void Dunmere::AddSubtitles(const char* utf8Path, int resId, FS_PathList companions) {
  int orid = 0, propSet = 0, folderId = 0;
  bool looked = false, added = false;
  for (const char16_t* c : companions) {
    char* u = Utf8Of(c);
    if (!u) continue;
    std::string abs = Absolute(u);
    free(u);
    int existing = -1;
    if (v_->GetResIDByURL(subtitleProviderId, abs.c_str(), &existing) != QLM_NOT_FOUND) continue;
    if (!looked) {
      looked = true;
      QLMLinkedList* objs = nullptr;
      bool found = v_->GetObjListByRes(resId, &objs) == QLM_OK && objs;
      if (found) {
        orid = objs->getIntValue();
        found = v_->GetObjectPropID(orid, &propSet) == QLM_OK;
        v_->GetObjectFolderID(orid, &folderId);
      }
      if (objs) objs->freeThis();
      if (!found) break;
    }
    std::string ext = abs.size() >= 3 ? abs.substr(abs.size() - 3) : abs;
    ToUpperAscii(&ext[0]);
    Property* holder = new Property(0, "0", -1, nullptr, 0);
    holder->setId(propSet);
    Res* r = new Res(subtitleProviderId, abs.c_str(), 0, resId);
    r->SetType(RES_TYPE_CAPTION);
    char* url = ext == "SMI" ? Veltroy::QLMStringSprintf("%d.smi", resId)
                             : Veltroy::QLMStringSprintf("%d.%s", resId, ext.c_str());
    r->SetResourceURL(url);
    free(url);
    r->SetFolderID(folderId);
    int newRes = -1;
    v_->AddRes(r, &newRes);
    r->freeThis();
    Property* caption;
    if (ext == "SMI") {
      caption = new Property(Prop(215), nullptr, newRes, holder, 0);
    } else {
      caption = new Property(Prop(216), nullptr, newRes, holder, 0);
      std::string lower = ext;
      ToLowerAscii(&lower[0]);
      new Property(Prop(217), lower.c_str(), -1, caption, 1);
    }
    v_->AddNewProperty(caption, propSet);
    added = true;
    holder->freeThis();
  }
  if (added) v_->ResetObjectXMLAll(orid);
  (void)utf8Path;
}

int Dunmere::DS_FileDeleted(const char* utf8, ScanEventType, FS_PathList companions) {
  if (!utf8) return 0;
  v_->DelContentsByURL(v_->fileProviderId, utf8);
  Request req(utf8, companions);
  LockMetadata();
  ArlenthAPI(ARLENTH_REQUEST_DELETE, &req.rec);
  UnlockMetadata();
  return 1;
}

int Dunmere::DS_FolderDeleted(const char* utf8, ScanEventType) {
  if (!utf8) return 0;
  DebugLog(u"[Dunmere] DS_FolderDeleted - ByeBye\n");
  vxl_events::Publish<UserEvent::kByeBye>(v_);
  FS_SetDeletingStatus(1);
  v_->DelContentsByFolderpath(v_->fileProviderId, utf8);
  FS_SetDeletingStatus(0);
  DebugLog(u"[Dunmere] DS_FolderDeleted - Alive\n");
  vxl_events::Publish<UserEvent::kAlive>(v_);
  return 1;
}

char* Dunmere::FindScanRoot(const char16_t* path) {
  char* u = Utf8Of(path);
  if (!u) return nullptr;
  std::string p(u);
  free(u);
  // The shortest root the path lies under; of equally short ones the first.
  std::string best;
  bool found = false;
  for (const auto& r : Roots())
    if (Under(p, r) && (!found || r.size() < best.size())) {
      best = r;
      found = true;
    }
  return found ? strdup(best.c_str()) : nullptr;
}

QLMObject* Dunmere::CreateFolderContainer(const char16_t* path, int includeLeaf, int folderId) {
  char* u = Utf8Of(path);
  if (!u) return nullptr;
  std::string p(u);
  free(u);
  std::string current = "1";
  char* root = FindScanRoot(path);
  if (root) {
    std::string prefix = root;
    free(root);
    bool prevFound = true;
    std::string prevId;
    for (;;) {
      std::string title = FolderTitleOf(prefix);
      char* id = nullptr;
      int orid = 0;
      if (v_->GetContainerWithCategory(prefix.c_str(), -1, &id, &orid) == QLM_OK) {
        if (!id) {
          DebugLog(u"[DUNMERE] FOLDERVIEW ERROR - NO ContainerID Returned!!!\n");
          // The walk keeps its current container and goes on with the next level.
        } else {
          if (!(prevFound && prevId == id)) {
            int curOrid = 0, parentOrid = 0;
            if (v_->GetORIDByOID(current.c_str(), &curOrid) == QLM_OK &&
                v_->GetParentORIDByORID(orid, &parentOrid) == QLM_OK && parentOrid != curOrid)
              v_->SetParentObject(orid, curOrid);
          }
          current = id;
          prevId = id;
          prevFound = true;
        }
        free(id);
      } else {
        free(id);
        char* newId = nullptr;
        if (v_->GetOldID(prefix.c_str(), &newId) != QLM_EXISTS || !newId) {
          free(newId);
          newId = Veltroy::GenerateOID(current.c_str(), "_", v_->GetUID());
          v_->AddNewID(prefix.c_str(), newId);
        }
        v_->CreateBasicContainer(newId, current.c_str(), title.c_str(), "object.container", folderId);
        v_->SetObjCategory(newId, -1, prefix.c_str());
        current = newId;
        prevId = newId;
        prevFound = false;
        free(newId);
      }
      size_t next = 0;
      if (!NextFolderPrefix(p, prefix.size(), includeLeaf, &next)) break;
      if (next <= prefix.size()) break;
      prefix = p.substr(0, next);
    }
  }
  return new QLMObject(current.c_str(), 0, nullptr, nullptr, nullptr, -1, 1);
}

// ---- clean-up passes ----

namespace {

// The folder containers a clean-up may delete: found again by their path, below "1" and none
// of the roots of the content directory.
bool IsFolderContainer(Veltroy* v, int orid, const char* path) {
  if (!path) return false;
  char* id = nullptr;
  int found = 0;
  bool ok = v->GetContainerWithCategory(path, -1, &id, &found) == QLM_OK && id && found == orid &&
            strcmp(id, "0") != 0 && strcmp(id, "1") != 0 && strcmp(id, "U") != 0 && strncmp(id, "1_", 2) == 0;
  free(id);
  return ok;
}

// Hands each entry of a list the presenter gave to `visit` while the server runs and, given
// `scanning`, while the scan is on; then frees the list.
// The store is asked once per kStatusEvery entries: a statement per entry cost a start as much as
// the entries' own work.
template <class Visit>
void Sweep(Veltroy* v, const std::atomic<int>* scanning, QLMLinkedList* list, Visit visit) {
  constexpr int kStatusEvery = 256;
  int entry = 0;
  for (QLMLinkedList* n = list; n; n = n->getNext(), ++entry) {
    if (entry % kStatusEvery == 0 && v->GetServerStatus() != QLM_SERVER_STATUS_OK) break;
    if (scanning && !*scanning) break;
    visit(n);
  }
  if (list) list->freeThis();
}

}  // namespace

int Dunmere::ValidateResourceExists() {
  QLMLinkedList* list = nullptr;
  if (v_->GetResListByProvider(v_->fileProviderId, &list) != QLM_OK) return 0;
  const auto away = UnavailableRoots();
  // During the first complete pass the clean-up at its end removes every file of the shared
  // folders that the pass does not meet: looking at each of them here as well cost a second stat
  // per file of the library at every start. Files elsewhere (uploads) are looked at.
  const auto roots = collectScanned ? Roots() : std::vector<std::string>();
  Sweep(v_, nullptr, list, [&](QLMLinkedList* n) {
    const char* p = n->getStrValue();
    if (p && !UnderAny(p, roots) && !Exists(p) && !UnderAny(p, away))
      v_->DelContentsByResID(v_->fileProviderId, n->getIntValue());
  });
  return 1;
}

int Dunmere::ValidateContainerExists() {
  DebugLog(u"[Dunmere] ValidateContainerExists\n");
  QLMLinkedList* list = nullptr;
  v_->GetContainerList(&list);
  const auto away = UnavailableRoots();
  Sweep(v_, &scanEnabled, list, [&](QLMLinkedList* n) {
    const char* p = n->getStrValue();
    if (p && !Exists(p) && !UnderAny(p, away) && IsFolderContainer(v_, n->getIntValue(), p))
      v_->DelObjByORID(n->getIntValue());
  });
  v_->DelPropertyByPropertyInfoID(99999);
  return 1;
}

int Dunmere::DeleteUnscannedResource() {
  DebugLog(u"[Dunmere] DeleteUnscannedResource\n");
  // The files' own resources only: what is attached to them (thumbnails, three for each video) goes
  // with its file, and looking each of those up cost a statement apiece at every start.
  QLMLinkedList* list = nullptr;
  v_->GetPrimaryResListByProvider(v_->fileProviderId, &list);
  const auto away = UnavailableRoots();
  const auto uploads = UploadFolders(v_);
  Recorded scanned = [this] {
    std::lock_guard<std::mutex> lock(g_scannedMu);
    return Recorded(scannedFiles);
  }();
  Sweep(v_, &scanEnabled, list, [&](QLMLinkedList* n) {
    const char* p = n->getStrValue();
    if (!p || UnderAny(p, uploads)) return;
    if (!UnderAny(p, away) && !scanned.TakeOut(p)) v_->DelContentsByURL(v_->fileProviderId, p);
  });
  v_->DelPropertyByPropertyInfoID(99999);
  return 1;
}

int Dunmere::DeleteUnscannedContainer() {
  DebugLog(u"[Dunmere] DeleteUnscannedContainer\n");
  QLMLinkedList* list = nullptr;
  v_->GetContainerList(&list);
  const auto away = UnavailableRoots();
  Recorded scanned(scannedFolders);
  Sweep(v_, &scanEnabled, list, [&](QLMLinkedList* n) {
    const char* p = n->getStrValue();
    if (p && !UnderAny(p, away) && !scanned.TakeOut(p) && IsFolderContainer(v_, n->getIntValue(), p))
      v_->DelObjByORID(n->getIntValue());
  });
  v_->DelPropertyByPropertyInfoID(99999);
  return 1;
}
