#include "PendingUploads.h"

#include <dirent.h>
#include <presenter/UploadFolders.h>
#include <presenter/Veltroy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <compat/system.h>
#include <map>
#include <mutex>
#include <vector>

#include "Text.h"
#include "TransferPresenter.h"
#include "dmsapp/DMSAppHelper.h"

namespace dmstransfer {
namespace {

std::mutex g_lock;
std::map<int, PendingUpload> g_pending;  // by upload resource id

void CancelTimer(PendingUpload* upload) {
  if (upload->timerId >= 0) DMSAppCancelTimer(upload->timerId);
  upload->timerId = -1;
}

// Runs on the timer thread: an upload that no POST took on within its time-out is dropped.
void PendingTimeout(int timerId, void* value, int) {
  const int resId = static_cast<int>(reinterpret_cast<intptr_t>(value));
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_pending.find(resId);
    if (it == g_pending.end() || it->second.timerId != timerId || it->second.posted) return;
    it->second.timerId = -1;
    path = it->second.path;
  }
  RemoveIfEmpty(path);   // gone before anyone hears of the interruption
  AbortUpload(path, 0);  // takes it out of the list and off the presenter
}

bool StartTimer(PendingUpload* upload) {
  std::u16string name = ToWide("PendingUpload" + std::to_string(upload->uploadResId));
  VXLString timerName(name.c_str());
  const int id = DMSAppCreateTimer(&timerName);
  if (id < 0) return false;
  if (DMSAppStartTimer(id, kPendingTimeoutMs, &PendingTimeout,
                       reinterpret_cast<void*>(static_cast<intptr_t>(upload->uploadResId))) == 0) {
    return false;
  }
  upload->timerId = id;
  return true;
}

void FreeList(QLMLinkedList* list) {
  if (list != nullptr) list->freeThis();  // frees the whole chain
}

}  // namespace

void RemoveIfEmpty(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(path.c_str());
}

void CommitUploadRows(Veltroy* v) { v->CommitWrite(); }

void AddPendingUpload(PendingUpload upload) {
  std::lock_guard<std::mutex> guard(g_lock);
  const int resId = upload.uploadResId;
  auto [it, added] = g_pending.insert_or_assign(resId, std::move(upload));
  StartTimer(&it->second);
}

bool IsPendingUpload(int uploadResId) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_pending.count(uploadResId) != 0;
}

void NotePendingUploadPosted(int uploadResId) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_pending.find(uploadResId);
  if (it == g_pending.end()) return;
  it->second.posted = true;
  CancelTimer(&it->second);
}

std::optional<PendingUpload> TakePendingUpload(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (it->second.path != path) continue;
    PendingUpload taken = std::move(it->second);
    g_pending.erase(it);
    CancelTimer(&taken);
    return taken;
  }
  return std::nullopt;
}

void ClearPendingUploads() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto& [id, upload] : g_pending) CancelTimer(&upload);
  g_pending.clear();
}

namespace {

void RemoveRegularFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
}

using presenter_uploads::UploadFolders;

// Empty files of the upload folders that no resource names: claimed by a CreateObject whose rows
// a crash lost before they were committed. Files with content are left alone: an upload folder
// may be one of the user's own folders, holding files the server has not indexed yet.
void RemoveUnclaimedEmptyFiles(Veltroy* v) {
  for (const std::string& folder : UploadFolders(v)) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> empty;
    while (const dirent* e = readdir(d)) {
      const std::string path = folder + "/" + e->d_name;
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) empty.push_back(path);
    }
    closedir(d);
    for (const std::string& path : empty) {
      if (v->CheckResExistance(path.c_str()) != 0) RemoveIfEmpty(path);
    }
  }
}

}  // namespace

void RemoveStalePendingUploads() {
  Veltroy* v = Veltroy::GetInstance();
  QLMLinkedList* list = nullptr;
  std::vector<std::pair<int, std::string>> stale;
  if (v->GetResListByProvider(ImportProviderId(), &list) == 0) {
    for (QLMLinkedList* n = list; n != nullptr; n = n->getNext()) {
      stale.emplace_back(n->getIntValue(), n->getStrValue() != nullptr ? n->getStrValue() : "");
    }
    FreeList(list);
  }
  for (const auto& [uploadRes, path] : stale) {
    int objectRes = -1;
    if (v->GetParentResID(uploadRes, &objectRes) == 0) {
      QLMLinkedList* objects = nullptr;
      if (v->GetObjListByRes(objectRes, &objects) == 0) {
        for (QLMLinkedList* n = objects; n != nullptr; n = n->getNext()) v->DelObjByORID(n->getIntValue());
        FreeList(objects);
      }
      v->DelResByID(objectRes);  // with the upload resource below it
    }
    v->DelResByID(uploadRes);  // gone already when it sat below the object's resource
    // Whatever it holds: its import URI died with the process that gave it, so nobody can finish
    // it, and the phone, which never got its 200, counts the upload as failed.
    RemoveRegularFile(path);
  }
  RemoveUnclaimedEmptyFiles(v);
  CommitUploadRows(v);
}

}  // namespace dmstransfer
