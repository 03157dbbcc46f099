#include "TransferPresenter.h"

#include <presenter/Veltroy.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "UploadRecords.h"
#include "Text.h"
#include "dmstransfer/RequestUri.h"

namespace dmstransfer {
namespace {

std::mutex g_providerMutex;

std::string MimeFromProtocolInfo(const std::string& info) {
  size_t first = info.find(':');
  if (first == std::string::npos) return std::string();
  size_t second = info.find(':', first + 1);
  if (second == std::string::npos) return std::string();
  size_t third = info.find(':', second + 1);
  return info.substr(second + 1, third == std::string::npos ? third : third - second - 1);
}

std::string MimeFromResourceType(int type) {
  switch (type) {
    case 1:
      return "audio/mpeg";
    case 2:
      return "video/mp4";
    case 3:
      return "application/txt";
    case 5:
      return "smi/caption";
    default:
      return "image/jpeg";
  }
}

std::string ResProperty(int resId, int propInfoId) {
  Veltroy* v = Veltroy::GetInstance();
  char* value = nullptr;
  if (v == nullptr || v->GetResPropertyWithResID(resId, propInfoId, &value) != 0 || value == nullptr) {
    return std::string();
  }
  std::string out = value;
  std::free(value);
  return out;
}

int PublishState(int state, int resId, const std::string& path, int size) {
  brannock::UploadStateRecord record{state, resId, path.c_str(), size};
  return Veltroy::GetInstance()->PublishUserDefinedEvent(1003, &record, nullptr);
}

// Removes the upload's two resources and its object; false when either resource is gone.
bool RemoveUploadFromPresenter(const std::string& path, int* uploadResId) {
  Veltroy* v = Veltroy::GetInstance();
  int upload = -1;
  int object = -1;
  if (v->GetResIDByURL(ImportProviderId(), path.c_str(), &upload) != 0 ||
      v->GetResIDByURL(v->fileProviderId, path.c_str(), &object) != 0) {
    return false;
  }
  *uploadResId = upload;
  v->DelResByID(upload);
  QLMLinkedList* objects = nullptr;
  if (v->GetObjListByRes(object, &objects) == 0) {
    for (QLMLinkedList* n = objects; n != nullptr; n = n->getNext()) v->DelObjByORID(n->getIntValue());
    for (QLMLinkedList* n = objects; n != nullptr;) {
      QLMLinkedList* next = n->getNext();
      n->freeThis();
      n = next;
    }
  }
  v->DelResByID(object);
  return true;
}

int FinishUpload(const std::string& path, int state) {
  int resId = -1;
  if (!RemoveUploadFromPresenter(path, &resId)) return 0;
  if (state == 3) {
    // The folder provider picks the finished file up as an ordinary scanned file. An
    // interrupted upload's partial file is deleted, so it is not offered for indexing.
    std::u16string wide = ToWide(path);
    Veltroy::GetInstance()->PublishUserDefinedEvent(100, wide.data(), nullptr);
  }
  return PublishState(state, resId, path, 0);
}

struct Progress {
  std::string path;
  int resId;
  int64_t length;
};

std::mutex g_progressMutex;
std::condition_variable g_progressWake;
std::deque<Progress> g_progress;
std::thread g_progressThread;
bool g_progressStop = false;

void ProgressLoop() {
  std::unique_lock<std::mutex> lock(g_progressMutex);
  while (true) {
    g_progressWake.wait(lock, [] { return g_progressStop || !g_progress.empty(); });
    if (g_progress.empty()) return;  // stopping, everything reported
    Progress p = std::move(g_progress.front());
    g_progress.pop_front();
    lock.unlock();
    NotifyUploadProgress(p.path, p.resId, p.length);
    lock.lock();
  }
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

bool ResolveResourceUrl(const std::string& decodedUri, ResolvedResource* out) {
  *out = ResolvedResource();
  ResourceName name;
  if (!SplitResourcePath(decodedUri, &name)) return false;
  Veltroy* v = Veltroy::GetInstance();
  int providerId = 0;
  QLMProvider* provider = nullptr;
  if (v->GetProvIDByName(name.provider.c_str(), &providerId) != 0 || v->GetProvByID(providerId, &provider) != 0 ||
      provider == nullptr) {
    return false;
  }
  out->providerType = provider->getType();
  provider->freeThis();
  out->resId = name.resId > 0 && name.resId <= INT32_MAX ? static_cast<int>(name.resId) : -1;
  if (out->providerType == 0 || out->providerType == kImportProviderType) {
    Res* res = nullptr;
    if (out->resId < 0 || v->GetResByID(out->resId, &res) != 0 || res == nullptr) return false;
    // The resource must belong to the provider the URL names: an upload target is not a
    // media file and the other way round.
    const bool ours = res->GetProviderID() == providerId;
    out->path = res->GetPath() != nullptr ? res->GetPath() : "";
    const int type = res->GetType();
    res->freeThis();
    if (!ours || out->path.empty()) return false;
    if (out->providerType == 0) {
      out->mimeType = MimeFromProtocolInfo(ResProperty(out->resId, v->protocolInfoPropertyId));
      if (out->mimeType.empty()) out->mimeType = MimeFromResourceType(type);
    }
    return true;
  }
  if (out->providerType == 1) {
    char* path = nullptr;
    char* mime = nullptr;
    if (v->RequestPathEvent(name.provider.c_str(), name.name.c_str(), &path, &mime) != 0 || path == nullptr) {
      std::free(path);
      std::free(mime);
      return false;
    }
    out->path = path;
    out->mimeType = mime != nullptr ? mime : "";
    std::free(path);
    std::free(mime);
    return true;
  }
  return false;
}

bool ResourcePathById(const std::string& resIdText, std::string* path) {
  const int id = std::atoi(resIdText.c_str());
  Res* res = nullptr;
  if (id <= 0 || Veltroy::GetInstance()->GetResByID(id, &res) != 0 || res == nullptr) return false;
  *path = res->GetPath() != nullptr ? res->GetPath() : "";
  res->freeThis();
  return !path->empty();
}

std::string ResourceDlnaFeatures(const std::string& decodedUri) {
  ResourceName name;
  if (!SplitResourcePath(decodedUri, &name)) return std::string();
  if (name.name.find(".ALBUM") != std::string::npos) {
    return "DLNA.ORG_PN=ALBUM;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000";
  }
  if (name.resId <= 0 || name.resId > INT32_MAX) return std::string();
  const std::string info = ResProperty(static_cast<int>(name.resId), Veltroy::GetInstance()->protocolInfoPropertyId);
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = info.find(':', i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return std::string();
  }
  // "*" says nothing about the resource: the caller then sends its default flags.
  const std::string features = info.substr(at + 1);
  return features == "*" ? std::string() : features;
}

int64_t ResourceDurationMs(const std::string& decodedUri) {
  ResourceName name;
  if (!SplitResourcePath(decodedUri, &name) || name.resId <= 0 || name.resId > INT32_MAX) return 0;
  const std::string text = ResProperty(static_cast<int>(name.resId), Veltroy::GetInstance()->durationPropertyId);
  if (text.empty()) return 0;
  int64_t total = 0;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t colon = text.find(':', from);
    const std::string part = text.substr(from, colon == std::string::npos ? colon : colon - from);
    total = total * 60 + static_cast<int64_t>(std::strtod(part.c_str(), nullptr) * 1000);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return total;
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
  for (QLMLinkedList* n = objects; n != nullptr;) {
    QLMLinkedList* next = n->getNext();
    n->freeThis();
    n = next;
  }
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
