#include "UploadCreate.h"
#include "presenter/UserEvents.h"

#include <fcntl.h>
#include <presenter/UploadFolders.h>
#include <presenter/Veltroy.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <compat/system.h>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "PendingUploads.h"
#include "Text.h"
#include "UploadItem.h"
#include "TransferPresenter.h"
#include "dmstransfer/ServerToHandleFileTransfer.h"
#include "dmstransfer/UploadObject.h"
#include "dmstransfer/UploadRecords.h"

namespace dmstransfer {
namespace {

struct PropertyTree {
  Property* root = nullptr;
  ~PropertyTree() {
    if (root != nullptr) root->freeThis();
  }
};

int MediaTypeOf(int resourceType) {
  switch (resourceType) {
    case 0:
      return QLM_MEDIA_IMAGE;
    case 1:
      return QLM_MEDIA_AUDIO;
    case 2:
      return QLM_MEDIA_VIDEO;
    default:
      return QLM_MEDIA_CONTAINER;  // the upload folder for anything else
  }
}

std::string UploadFolder(Veltroy* v, int resourceType) {
  return presenter_uploads::UploadFolderFor(v, MediaTypeOf(resourceType));
}

// Takes a unique file name in the folder, "song.mp3", then "song_1.mp3", "song_2.mp3" ...: first
// the row of the object's resource under that name, then the file with an exclusive create, so
// two uploads of the same title never share a file. The row comes first because an upload folder
// may lie in a shared folder, where the folder provider meets the file as soon as it exists and
// leaves it alone only when an upload's resource names it: a file it met unnamed it indexed as
// its own, empty, and later took the finished upload for a changed file and deleted its item.
// The row's id, or -1.
int ClaimFile(Veltroy* v, const std::string& folder, const std::string& name, int resourceType, std::string* path) {
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  const std::string stem = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? name.substr(dot) : std::string();
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = folder + "/" + (n == 0 ? name : stem + "_" + std::to_string(n) + ext);
    if (v->CheckResExistance(candidate.c_str()) == 0) continue;
    std::unique_ptr<char, decltype(&std::free)> key(Veltroy::qlmupstr(candidate.c_str()), &std::free);
    if (!key) return -1;
    Res* r = new Res(v->fileProviderId, key.get(), 1, -1);
    r->SetType(resourceType);
    r->SetResourceURL("><NULL");
    int res = -1;
    const int rc = v->AddRes(r, &res);
    r->freeThis();
    if (rc == QLM_EXISTS) continue;  // another upload claimed the name meanwhile
    if (rc != QLM_OK) return -1;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      *path = key.get();
      return res;
    }
    const int error = errno;
    v->DelResByID(res);  // a file nobody uploads keeps its name
    if (error != EEXIST) return -1;
  }
  return -1;
}

bool SizeFits(const std::string& folder, const std::string& sizeText) {
  if (sizeText.empty()) return true;
  const long long size = std::strtoll(sizeText.c_str(), nullptr, 10);
  struct statvfs fs {};
  if (size <= 0) return true;
  const int64_t cap = DMSTransferUploadLimit();
  if (cap > 0 && size > cap) return false;
  if (statvfs(folder.c_str(), &fs) != 0) return true;
  return static_cast<unsigned long long>(size) <=
         static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
}

// Undoes the claim of a creation that failed on its way: the empty file and its rows would stay
// for good, since neither the start-up clean-up nor the stale-upload pass knows an upload that
// never became pending.
struct ClaimUndo {
  Veltroy* v;
  std::string path;
  int objectRes;
  int uploadRes = -1;
  bool announced = false;  // the upload's start was told: its end is told too
  bool kept = false;
  ~ClaimUndo() {
    if (kept) return;
    if (announced) {
      AbortUpload(path, 1);  // removes both rows and the object
    } else {
      if (uploadRes >= 0) v->DelResByID(uploadRes);
      v->DelResByID(objectRes);
      CommitUploadRows(v);
    }
    ::unlink(path.c_str());
  }
};

}  // namespace

int AddUploadResource(Veltroy* v, int provider, const std::string& path, int primary, int parent, int type,
                      const char* urlName) {
  Res* r = new Res(provider, path.c_str(), primary, parent);
  r->SetType(type);
  if (urlName != nullptr) r->SetResourceURL(urlName);
  int id = -1;
  const int rc = v->AddRes(r, &id);
  r->freeThis();
  return rc == QLM_OK || rc == QLM_EXISTS ? id : -1;
}

std::string NewImportName(const std::string& path) {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  static uint64_t counter = 0;
  uint64_t token;
  {
    std::lock_guard<std::mutex> guard(lock);
    token = random() ^ ++counter;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token));
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
  return std::string("u") + hex + (hasExt ? path.substr(dot) : std::string());
}

Property* UploadItemProperties(Veltroy* v, const UPnPCDSObject& item) {
  Property* root = new Property(v->objectPropertyClassId, "0", -1, nullptr, 0);
  auto add = [&](int id, const std::optional<std::string>& value) {
    if (value && id > 0) new Property(id, value->c_str(), -1, root, 0);
  };
  add(v->titlePropertyId, item.title);
  add(v->classPropertyId, item.upnpClass);
  int dateId = 0;
  if (item.date && v->GetPropInfoIDByName(v->nsDCId, v->objectPropertyClassId, "date", &dateId) == 0)
    add(dateId, item.date);
  add(v->mimeTypePropertyId, item.mimeType);
  add(v->uploadItemIDPropertyId, item.uploadItemId);
  add(v->uploadDeviceTypePropertyId, item.uploadDeviceType);
  add(v->uploadDeviceNamePropertyId, item.uploadDeviceName);
  return root;
}

int CreateUploadObject(const std::string& containerId, const std::string& elements, const std::string& clientIp,
                       const std::string& urlBase, CreatedObject* out) {
  *out = CreatedObject();
  UPnPCDSObject item;
  if (ParseUPnPCDSObject(elements, &item) != 0 || !item.upnpClass) return 712;
  if (!item.title) item.title = std::string();
  Veltroy* v = Veltroy::GetInstance();
  if (v == nullptr) return 1;

  PropertyTree props;
  props.root = UploadItemProperties(v, item);

  if (containerId == "0") return 710;
  const bool anyContainer = containerId == "DLNA.ORG_AnyContainer";
  const std::string parentId = anyContainer ? "U" : containerId;
  const int restricted = v->GetObjectRestricted(parentId.c_str());
  if (restricted == QLM_NOT_FOUND) return 710;
  if (restricted == QLM_RESTRICTED && !anyContainer) return 713;
  if (*item.upnpClass == "object.container") return 712;

  const std::string sizeText = item.size.value_or("");
  const int resourceType = ResourceTypeForClass(*item.upnpClass);
  // The title names the file: refuse one that would leave the upload folder, whoever picks
  // the folder.
  if (!IsAcceptableTitle(*item.title)) return 712;
  std::string chosen;
  if (v->GetWritePathEventRegistered() == 0) {
    char* observerPath = nullptr;
    const int rc = v->PublishWritePathEvent(clientIp.c_str(), 1000, sizeText.c_str(), props.root, &observerPath);
    if (rc >= 2) {
      std::free(observerPath);
      return rc;
    }
    if (observerPath != nullptr) chosen = observerPath;
    std::free(observerPath);
  }
  std::string folder;
  std::string name;
  const size_t slash = chosen.rfind('/');
  if (!chosen.empty() && slash != std::string::npos && slash + 1 < chosen.size()) {
    folder = chosen.substr(0, slash);
    name = chosen.substr(slash + 1);
  } else {
    folder = UploadFolder(v, resourceType);
    name = UploadFileName(item);
  }
  if (!SizeFits(folder, sizeText)) return 812;
  // Whoever named it, the file is taken with an exclusive create under a name of its own.
  std::string path;
  const int objectRes = ClaimFile(v, folder, name, resourceType, &path);
  if (objectRes < 0) return 1;
  ClaimUndo claim{v, path, objectRes};
  const std::string importName = NewImportName(path);
  const int uploadRes = AddUploadResource(v, ImportProviderId(), path, 0, objectRes, resourceType, importName.c_str());
  if (uploadRes < 0) return 1;
  claim.uploadRes = uploadRes;

  const std::string title = *item.title;
  const std::string date = item.date.value_or("");
  UploadStartRecord start{uploadRes,
                          clientIp.c_str(),
                          1000,
                          path.c_str(),
                          item.size ? item.size->c_str() : nullptr,
                          title.c_str(),
                          item.date ? date.c_str() : nullptr,
                          item.upnpClass->c_str(),
                          item.uploadItemId ? item.uploadItemId->c_str() : nullptr,
                          item.uploadDeviceType ? item.uploadDeviceType->c_str() : nullptr,
                          item.uploadDeviceName ? item.uploadDeviceName->c_str() : nullptr};
  vxl_events::Publish<vxl_events::UserEvent::kUploadStart>(v, &start);
  claim.announced = true;

  Property* res = new Property(v->resPropertyId, nullptr, objectRes, props.root, 0);
  new Property(v->uploadResIdPropertyId, nullptr, uploadRes, res, 1);
  const std::string protocolInfo = PublishedProtocolInfo(item);
  new Property(v->protocolInfoPropertyId, protocolInfo.c_str(), -1, res, 1);
  new Property(v->resumeUploadPropertyId, "1", -1, res, 1);
  new Property(v->uploadedSizePropertyId, "0", -1, res, 1);

  const std::string objectId = std::to_string(v->GetUID());
  v->AddNewID(path.c_str(), objectId.c_str());
  QLMObject parent(parentId.c_str(), 0, nullptr, nullptr, nullptr, -1, 0);
  QLMObject* object = new QLMObject(objectId.c_str(), 1, props.root, nullptr, &parent, objectRes, 0);
  props.root = nullptr;  // the object owns the tree now
  parent.child = object;
  const int added = v->AddObj(object, 0, 0);
  parent.child = nullptr;
  object->freeThis();
  if (added != 0) return 1;

  QLMString* xml = nullptr;
  if (v->BrowseMetadataXML(urlBase.c_str(), objectId.c_str(), "*", &xml) != 0 || xml == nullptr) return 1;
  out->objectId = objectId;
  out->didlFragment.assign(xml->buffer != nullptr ? xml->buffer : "", xml->length);
  QLMStringFree(xml);
  out->filePath = path;
  out->uploadResId = uploadRes;
  PendingUpload pending;
  pending.uploadResId = uploadRes;
  pending.objectId = objectId;
  pending.parentId = parentId;
  pending.path = path;
  pending.resourceType = resourceType;
  pending.item = item;
  pending.protocolInfo = protocolInfo;
  AddPendingUpload(std::move(pending));
  claim.kept = true;
  // The claim on the file is on disk before the phone can POST to it, so that a process that dies
  // mid-upload leaves the record of the partial file it was writing.
  CommitUploadRows(v);
  return 0;
}

int CreateUploadForApplication(const std::string& containerId, const std::string& elements, const std::string& clientIp,
                               const std::string& urlBase, dmsapp::CreatedUpload* out) {
  CreatedObject created;
  const int rc = CreateUploadObject(containerId, elements, clientIp, urlBase, &created);
  if (rc == 0) {
    out->objectId = std::move(created.objectId);
    out->didlFragment = std::move(created.didlFragment);
  }
  return rc;
}

}  // namespace dmstransfer
