#include "TransferPresenter.h"
#include "presenter/UserEvents.h"

#include <presenter/UploadFolders.h>
#include <presenter/Veltroy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <compat/system.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PendingUploads.h"
#include "UploadItem.h"
#include "Text.h"
#include "dmstransfer/UploadRecords.h"

namespace dmstransfer {
namespace {

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  return !path.empty() && realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool IsUnder(const std::string& path, const std::string& root) {
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::mutex g_providerMutex;

int PublishState(int state, int resId, const std::string& path, int size) {
  UploadStateRecord record{state, resId, path.c_str(), size};
  return vxl_events::Publish<vxl_events::UserEvent::kUploadState>(Veltroy::GetInstance(), &record);
}

// The rows of an upload: its import target and the resource its object holds.
struct UploadRows {
  int upload = -1;
  int object = -1;
};

bool FindUploadRows(const std::string& path, UploadRows* rows) {
  Veltroy* v = Veltroy::GetInstance();
  return v->GetResIDByURL(ImportProviderId(), path.c_str(), &rows->upload) == 0 &&
         v->GetResIDByURL(v->fileProviderId, path.c_str(), &rows->object) == 0;
}

// Removes the upload's two resources and its object.
void RemoveUploadFromPresenter(const UploadRows& rows) {
  Veltroy* v = Veltroy::GetInstance();
  v->DelResByID(rows.upload);
  QLMLinkedList* objects = nullptr;
  if (v->GetObjListByRes(rows.object, &objects) == 0 && objects != nullptr) {
    for (QLMLinkedList* n = objects; n != nullptr; n = n->getNext()) v->DelObjByORID(n->getIntValue());
    objects->freeThis();  // the whole chain
  }
  v->DelResByID(rows.object);
}

// A finished upload stays below its container under its object id, now with a resource of its
// file that carries a URL and no import target. The resource is added before the old rows go, so
// its row id is one no import URI used.
bool KeepFinishedUpload(const PendingUpload& upload, const UploadRows& rows) {
  Veltroy* v = Veltroy::GetInstance();
  const int fileRes = AddUploadResource(v, v->fileProviderId, upload.path, 1, -1, upload.resourceType, nullptr);
  if (fileRes < 0 || fileRes == rows.object) return false;
  RemoveUploadFromPresenter(rows);
  Property* root = UploadItemProperties(v, upload.item);
  Property* res = new Property(v->resPropertyId, nullptr, fileRes, root, 0);
  new Property(v->protocolInfoPropertyId, upload.protocolInfo.c_str(), -1, res, 1);
  struct stat st {};
  if (stat(upload.path.c_str(), &st) == 0) {
    new Property(v->sizePropertyId, std::to_string(st.st_size).c_str(), -1, res, 1);
  }
  QLMObject parent(upload.parentId.c_str(), 0, nullptr, nullptr, nullptr, -1, 0);
  QLMObject* object = new QLMObject(upload.objectId.c_str(), 1, root, nullptr, &parent, fileRes, 0);
  parent.child = object;
  const int added = v->AddObj(object, 1, 0);
  parent.child = nullptr;
  object->freeThis();
  return added == 0;
}

void FlushUploadProgress();

int FinishUpload(const std::string& path, int state) {
  FlushUploadProgress();
  const std::optional<PendingUpload> pending = TakePendingUpload(path);
  UploadRows rows;
  if (!FindUploadRows(path, &rows)) return 0;
  if (state != 3 || !pending || !KeepFinishedUpload(*pending, rows)) RemoveUploadFromPresenter(rows);
  // Before the phone hears its 200: a finished upload must not look pending to the next start,
  // which removes the files of pending ones.
  CommitUploadRows(Veltroy::GetInstance());
  if (state == 3) {
    // The folder provider also picks the finished file up when it lies in a shared folder. An
    // interrupted upload's partial file is deleted, so it is not offered for indexing.
    std::u16string wide = ToWide(path);
    vxl_events::Publish<vxl_events::UserEvent::kUploadWritten>(Veltroy::GetInstance(), wide.data());
  }
  return PublishState(state, rows.upload, path, 0);
}

struct Progress {
  std::string path;
  int resId;
  int64_t length;
};

std::mutex g_progressMutex;
std::condition_variable g_progressWake;
std::condition_variable g_progressDone;
std::deque<Progress> g_progress;
std::thread g_progressThread;
bool g_progressStop = false;
bool g_progressBusy = false;  // a report is being delivered

void ProgressLoop() {
  std::unique_lock<std::mutex> lock(g_progressMutex);
  while (true) {
    g_progressWake.wait(lock, [] { return g_progressStop || !g_progress.empty(); });
    if (g_progress.empty()) return;  // stopping, everything reported
    Progress p = std::move(g_progress.front());
    g_progress.pop_front();
    g_progressBusy = true;
    lock.unlock();
    NotifyUploadProgress(p.path, p.resId, p.length);
    lock.lock();
    g_progressBusy = false;
    g_progressDone.notify_all();
  }
}

// Waits until every progress report queued so far is delivered, so that an upload's end is
// never reported before its progress.
void FlushUploadProgress() {
  std::unique_lock<std::mutex> lock(g_progressMutex);
  if (!g_progressThread.joinable() || g_progressThread.get_id() == std::this_thread::get_id()) return;
  g_progressDone.wait(lock, [] { return g_progress.empty() && !g_progressBusy; });
}

}  // namespace

int ImportProviderId() {
  // Looked up every time: the presenter may have been opened again on another database.
  std::lock_guard<std::mutex> lock(g_providerMutex);
  Veltroy* v = Veltroy::GetInstance();
  int id = 0;
  if (v->GetProvIDByName("importProvider", &id) == 0 && id > 0) return id;
  QLMProvider provider("importProvider", kImportProviderType);
  return v->AddProv(&provider);
}

int NotifyUploadAccepted(const std::string& path, int resId, int64_t expected) {
  // The record's size field is 32 bits; larger uploads report the largest value it holds.
  const int size = expected > INT32_MAX ? INT32_MAX : static_cast<int>(expected);
  return PublishState(0, resId, path, size);
}

int NotifyUploadProgress(const std::string& path, int resId, int64_t length) {
  if (length == 0) return 0;
  return PublishState(1, resId, path, length > INT32_MAX ? INT32_MAX : static_cast<int>(length));
}

int AbortUpload(const std::string& path, int cause) { return FinishUpload(path, cause == 0 ? 2 : 4); }

int CompleteUpload(const std::string& path) { return FinishUpload(path, 3); }

bool GetUploadedSize(int resId, int64_t* size) {
  Veltroy* v = Veltroy::GetInstance();
  int resource = resId;
  int parent = -1;
  if (v->GetParentResID(resId, &parent) == 0) resource = parent;
  QLMLinkedList* objects = nullptr;
  if (v->GetObjListByRes(resource, &objects) != 0 || objects == nullptr) return false;
  const int orid = objects->getIntValue();
  objects->freeThis();  // the whole chain
  int set = 0;
  char* value = nullptr;
  int entry = 0;
  if (v->GetObjectPropID(orid, &set) != 0 || v->GetPropValue(set, v->uploadedSizePropertyId, &value, &entry) != 0 ||
      value == nullptr) {
    return false;
  }
  *size = std::strtoll(value, nullptr, 10);
  std::free(value);
  return true;
}

void StartProgressThread() {
  std::lock_guard<std::mutex> lock(g_progressMutex);
  if (g_progressThread.joinable()) return;
  g_progressStop = false;
  g_progressThread = std::thread(ProgressLoop);
}

void StopProgressThread() {
  {
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (!g_progressThread.joinable()) return;
    g_progressStop = true;
  }
  g_progressWake.notify_all();
  g_progressThread.join();
}

void PostUploadProgress(const std::string& path, int resId, int64_t length) {
  {
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (!g_progressThread.joinable()) return;
    g_progress.push_back({path, resId, length});
  }
  g_progressWake.notify_one();
}

}  // namespace dmstransfer

namespace dmstransfer {

namespace {

// Where the metadata library writes thumbnails and album art: its configuration file in the data
// folder may name another folder ("thumbnails=..."; relative names are inside the data folder).
std::string ThumbnailFolder(const std::string& dataDir) {
  std::string folder = "arlenth-thumbnails";
  std::ifstream config(dataDir + "/configure.txt");
  for (std::string line; std::getline(config, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string t) {
      const size_t b = t.find_first_not_of(" \t\r");
      const size_t e = t.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    if (trim(line.substr(0, eq)) == "thumbnails") folder = trim(line.substr(eq + 1));
  }
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  while (folder.compare(0, 2, "./") == 0) folder.erase(0, 2);
  return !folder.empty() && folder[0] == '/' ? folder : dataDir + "/" + folder;
}

// The folders of the data folder's own that hold what items link to: uploads and thumbnails.
std::vector<std::string> OwnMediaRoots(const std::string& dataDir) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& path) {
    std::string real = Resolved(path);
    if (!real.empty()) roots.push_back(std::move(real));
  };
  if (Veltroy* v = Veltroy::GetInstance()) {
    for (const std::string& up : presenter_uploads::UploadFolders(v)) add(up);
  }
  add(ThumbnailFolder(dataDir));
  return roots;
}

bool InsideAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (IsUnder(path, root)) return true;
  }
  return false;
}

// The real path of the file open at `fd`: after every link, as the kernel opened it.
std::string OpenedPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name in the data folder of the file `opened`, found by its device and inode: a hard link or
// a bind mount gives a file of the data folder (the store, its journal, the registry, logs) a name
// anywhere, so names prove nothing. The folders whose files are sent anyway are not walked (a
// data folder is otherwise small); empty when the file is not the data folder's.
std::string NameInDataFolder(const struct stat& opened, const std::string& data, const std::vector<std::string>& skip) {
  namespace fs = std::filesystem;
  constexpr int kMostEntries = 100000;  // past this the data folder cannot vouch for the file
  std::error_code ec;
  int seen = 0;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (++seen > kMostEntries) return path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && InsideAny(path, skip)) it.disable_recursion_pending();
    if (S_ISREG(st.st_mode) && SameFile(st, opened)) return path;
  }
  return ec && seen == 0 ? data : std::string();  // an unreadable data folder cannot vouch either
}

// The name in the data folder of `opened` when a folder on its way is the data folder itself
// under another name (a bind mount of it inside a shared folder); empty when none is.
std::string ThroughDataFolder(const std::string& opened, const struct stat& dataSt, const std::string& data) {
  for (size_t slash = opened.rfind('/'); slash != std::string::npos && slash > 0;
       slash = opened.rfind('/', slash - 1)) {
    struct stat st {};
    if (stat(opened.substr(0, slash).c_str(), &st) == 0 && SameFile(st, dataSt)) return data + opened.substr(slash);
  }
  return std::string();
}

}  // namespace

bool MayServeOpened(int fd, const std::string& indexedFolder) {
  const std::string opened = OpenedPath(fd);
  if (opened.empty() || opened[0] != '/') return false;
  // The store, the registry, settings and logs live in the data folder, which may itself lie in
  // a shared folder: of it, only uploads and thumbnails are ever sent, whatever name the file
  // was reached by.
  const std::string dataDir = compat::DataDir();
  const std::string data = Resolved(dataDir);
  struct stat openedSt {
  }, dataSt{};
  if (data.empty() || fstat(fd, &openedSt) != 0 || stat(data.c_str(), &dataSt) != 0) return false;
  std::string inData = IsUnder(opened, data) ? opened : ThroughDataFolder(opened, dataSt, data);
  if (inData.empty()) {
    std::vector<std::string> skip;
    for (const std::string& f : {ThumbnailFolder(dataDir), presenter_uploads::DefaultUploadFolder()}) {
      std::string real = Resolved(f);
      if (!real.empty()) skip.push_back(std::move(real));
    }
    inData = NameInDataFolder(openedSt, data, skip);
  }
  if (!inData.empty()) return InsideAny(inData, OwnMediaRoots(dataDir));
  // The folder the file was indexed in answers nearly every request; the whole list of shared
  // folders is read from the store only when it does not.
  const std::string folder = indexedFolder.empty() ? std::string() : Resolved(indexedFolder);
  if (!folder.empty() && IsUnder(opened, folder)) return true;
  std::vector<std::string> roots;
  if (Veltroy* v = Veltroy::GetInstance()) {
    std::list<char16_t*>* folders = v->getFolderList();
    for (char16_t* f : *folders) {
      std::string real = Resolved(ToUtf8(f));
      if (!real.empty()) roots.push_back(std::move(real));
      free(f);
    }
    delete folders;
  }
  return InsideAny(opened, roots) || InsideAny(opened, OwnMediaRoots(dataDir));
}

}  // namespace dmstransfer
