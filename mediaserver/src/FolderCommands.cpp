// Shared and upload folders, play and preference updates, tags and rescans. Folder changes run
// on short-lived threads so that the commands return at once; their outcome reaches the host as
// shared-folder events.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Internal.h"
#include "backup/Tarnwell.h"
#include "folder/Dunmere.h"

namespace brannock {
namespace {

// The folder provider's scan switch; 0 makes it drop scan events and stop its clean-up loops.
Dunmere* FolderProvider() {
  // Null while no observer exists, and also early in initPresenter, which publishes the observer
  // before it sets folderProvider. The callers below therefore test the result each time.
  DMSObserver* o = DMSObserver::Instance();
  return o ? o->folderProvider : nullptr;
}

// A UTF-8 copy made with the folder provider's conversion (size first, then the text).
std::unique_ptr<char[]> ProviderUtf8(const char16_t* text) {
  // The first call only measures. One char more than the reported size is allotted and the closing
  // zero is set by hand, so the result ends properly whether or not the converter writes a
  // terminator. A size of zero or less gives null.
  int size = fqlm_string_UnicodeConvert(text, nullptr);
  if (size <= 0) return nullptr;
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
  fqlm_string_UnicodeConvert(text, buffer.get());
  buffer[size] = 0;
  return buffer;
}

// Reports the folder to the provider as cleared and then commits. The commit also runs when there
// is no provider or the path did not convert, because RemoveSharedFolderThread relies on it for
// its own DelFolder.
void DeleteFolderContent(Veltroy* v, const char16_t* path) {
  Trace(u"Brannock : removeSharedFolder_thread start\n");
  std::unique_ptr<char[]> utf8 = ProviderUtf8(path);
  if (Dunmere* d = FolderProvider(); d && utf8) d->DS_FolderDeleted(utf8.get(), FS_DIR_CLEAR);
  Commit(v);
  Trace(u"Brannock : removeSharedFolder_thread stop\n");
}

// A cancelled scan does not count as under way, even while its state still reads started or in
// progress: CancelScanning with resume leaves the state alone and only sets scanCancelled. The
// function locks mu itself, so a caller must not hold that mutex already.
bool ScanUnderWay(DMSObserver* o) {
  std::lock_guard<std::mutex> lock(o->mu);
  return o->scanningState != SCANNING_COMPLETED && o->scanningState != SCANNING_IDLE && !o->scanCancelled;
}

// The presenter decides first: the scanner learns of the path and listeners get EV_FOLDER_ADDED
// only when AddFolder returned 0. The path comes by value because the command that spawned the
// thread has long returned.
void AddSharedFolderThread(Brannock* f, std::u16string path) {
  Veltroy* v = FacadeState(f)->presenter;
  int rc = v->AddFolder(path.c_str());
  Commit(v);
  if (rc == 0) {
    FS_AddPath(path.c_str());
    FS_Update();
    PostText(f, EV_FOLDER_ADDED, path.c_str());
  }
}

// Listeners see a change as a removal of the old path followed by an addition of the new one. The
// running scan is cancelled with resume set, so its cancel report starts a new pass through
// ResumeScanning.
void ChangeSharedFolderThread(Brannock* f, std::u16string oldPath, std::u16string newPath) {
  Veltroy* v = FacadeState(f)->presenter;
  CancelScanning(f, true);
  FS_RemovePath(oldPath.c_str());
  FS_Update();
  DeleteFolderContent(v, oldPath.c_str());
  if (DMSObserver::Instance()) PostText(f, EV_FOLDER_REMOVED, oldPath.c_str());
  if (v->ChangeFolder(oldPath.c_str(), newPath.c_str()) != 0) return;
  FS_AddPath(newPath.c_str());
  FS_Update();
  PostText(f, EV_FOLDER_ADDED, newPath.c_str());
}

// The scanner gives up the path before the presenter's folder entry and its content are deleted.
// DelFolder has no commit of its own here; the one at the end of DeleteFolderContent covers both
// steps, so that call has to stay behind it.
void RemoveSharedFolderThread(Brannock* f, std::u16string path) {
  Veltroy* v = FacadeState(f)->presenter;
  CancelScanning(f, true);
  FS_RemovePath(path.c_str());
  FS_Update();
  v->DelFolder(path.c_str());
  DeleteFolderContent(v, path.c_str());
  if (DMSObserver::Instance()) PostText(f, EV_FOLDER_REMOVED, path.c_str());
}

// A folder's rescan reconciles instead of deleting and adding again: a pass of the scanner finds
// every file again under its id, with its play counts, tags and preferences, and the clean-up
// after the pass removes only what it did not see. The device stays on the network (no byebye
// and alive). The scanner's passes cover every shared folder, this one among them.
void RescanFolderThread(Brannock* f, std::u16string path) {
  // Both provider fields are set before FS_Run so that they hold from the start of the pass. The
  // switch may still be 0 from an earlier CancelScanning, and the provider would then drop the
  // scan's events. The path itself serves only for the event below.
  if (Dunmere* d = FolderProvider()) d->collectScanned = 1;
  SetScanEnabled(1);
  FS_Run(nullptr);
  PostText(f, EV_FOLDER_ADDED, path.c_str());  // listeners learn of the rescan as before
}

// Sets a numeric property of a property set: modifies its entry, or creates it below a head
// placeholder when the set has none.
void SetProperty(Veltroy* v, int propSet, int propId, const char* value) {
  // A lookup may succeed and still hand back no list, so both are tested before the entry counts
  // as found. The node's integer value is what ModProp takes to address the entry, and the list
  // must be freed here.
  QLMLinkedList* list = nullptr;
  if (v->GetPropList(propSet, propId, &list) == 0 && list) {
    v->ModProp(list->getIntValue(), value);
    list->freeThis();
    return;
  }
  // The head only carries the set's id. The real property is not kept in a variable: it is tied to
  // the head through its constructor argument, and AddNewProperty receives the two as one chain.
  Property* head = new Property(0, "0", -1, nullptr, 0);
  head->setId(propSet);
  new Property(propId, value, -1, head, 0);
  v->AddNewProperty(head, propSet);
  head->freeThis();
}

// The resource of the object and its object list must exist for an update to apply.
bool ResourceExists(Veltroy* v, int orid) {
  // Follows the object to its resource and from there to the object list. The list's content is
  // not used, only that there is one, and it is freed before returning.
  int resId = 0;
  if (v->GetObjectResID(orid, &resId) != 0) return false;
  QLMLinkedList* list = nullptr;
  if (v->GetObjListByRes(resId, &list) != 0 || !list) return false;
  list->freeThis();
  return true;
}

// Returns the object's row id, or 0 when nothing was applied, which UpdateMedia turns into
// DMS_RET_NOT_APPLIED. Time and count are each written twice, as a property of the set and on the
// object itself, and the two places must stay in step.
int UpdatePlayInfo(Veltroy* v, const char* objectId) {
  int propSet = 0, orid = 0;
  if (v->GetObjectPropID(objectId, &propSet) != 0 || v->GetORIDByOID(objectId, &orid) != 0) return 0;
  if (!ResourceExists(v, orid)) return 0;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char when[64];
  // Local time, with the struct's offsets undone: tm_year 124 and tm_mon 2 print as 2024-03.
  // Fields are padded with zeros, so the texts sort in order of time.
  std::snprintf(when, sizeof when, "%4d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  SetProperty(v, propSet, v->lastPlaybackTimePropertyId, when);
  v->SetPlayTime(orid, when);
  QLMLinkedList* count = nullptr;
  if (v->GetPropList(propSet, v->playbackCountPropertyId, &count) == 0 && count) {
    // The count is stored as text. "7" becomes "8", and an entry without text counts as 0 and
    // becomes "1". Unlike the time, a count is only raised where the set already has an entry.
    long next = (count->getStrValue() ? std::strtol(count->getStrValue(), nullptr, 10) : 0) + 1;
    char text[32];
    std::snprintf(text, sizeof text, "%ld", next);
    v->ModProp(count->getIntValue(), text);
    v->SetPlayCount(orid, static_cast<int>(next));
    count->freeThis();
  }
  v->ResetObjectXMLAll(orid);
  Commit(v);
  return orid;
}

// An id that the object lookups do not know is tried as a Mirst item. Its row then leads to the
// property set through the integer overload of GetObjectPropID, and below it serves as the row id
// itself. If both ways fail the result is 0 and nothing has been written.
int UpdatePreferenceInfo(Veltroy* v, const char* objectId, int preference) {
  int propSet = 0, orid = 0;
  if (v->GetObjectPropID(objectId, &propSet) != 0) {
    int viewRow = 0;
    if (v->Mirst_Item_GetRID(objectId, &viewRow) != 0 || v->GetObjectPropID(viewRow, &propSet) != 0) return 0;
  }
  if (v->GetORIDByOID(objectId, &orid) != 0 && v->Mirst_Item_GetRID(objectId, &orid) != 0) return 0;
  if (!ResourceExists(v, orid)) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%d", preference);
  SetProperty(v, propSet, 200, text);
  v->SetPreference(orid, preference);
  Commit(v);
  v->ResetObjectXMLAll(orid);
  return orid;
}

// Common frame of setPlayed, setPreference, addTag and delTag: find the file's object, apply,
// report the media update.
template <typename Apply>
DMSRet UpdateMedia(Brannock* f, const char16_t* path, Apply apply) {
  // Unlike the folder commands this runs on the caller's thread, so the return code tells the real
  // outcome. The apply function must return the row id of the object it changed, or 0 for none;
  // the id is needed afterwards to read the class for the event.
  Veltroy* v = FacadeState(f)->presenter;
  if (!v) return DMS_RET_NO_PRESENTER;
  Utf8Ptr utf8 = ToUtf8(path);
  char* rawId = nullptr;
  if (!utf8 || v->GetOldID(utf8.get(), &rawId) != QLM_EXISTS || !rawId) {
    std::free(rawId);
    return DMS_RET_NOT_FOUND;
  }
  // Takes over the string that GetOldID allocated, so the returns below need not free it.
  Utf8Ptr objectId(rawId);
  int orid = apply(v, objectId.get());
  if (orid == 0) return DMS_RET_NOT_APPLIED;
  char* cls = nullptr;
  v->GetClass(orid, &cls);
  MediaInfo info;
  info.setFilepath(path);
  info.setMediaType(MediaTypeOfClass(cls));
  std::free(cls);
  PostMedia(f, EV_MEDIA_UPDATED, &info);
  return DMS_RET_SUCCESS;
}

}  // namespace

// Without a provider the request is dropped, not remembered for a provider that is created later.
void SetScanEnabled(int enabled) {
  if (Dunmere* d = FolderProvider()) d->scanEnabled = enabled;
}

// The facade's type is the index into the table: 1 gives QLM_MEDIA_AUDIO, while -1 and 4 give -1.
// The upper limit is written out, so it has to grow together with the table.
int ToQLMMediaType(int mediaType) {
  static const int kMap[] = {QLM_MEDIA_IMAGE, QLM_MEDIA_AUDIO, QLM_MEDIA_VIDEO, QLM_MEDIA_CONTAINER};
  return mediaType >= 0 && mediaType <= 3 ? kMap[mediaType] : -1;
}

// With resume the state is left as it was and the scanner's cancel report starts a new pass;
// without it the state goes to idle and the scan stays stopped.
void CancelScanning(Brannock* f, bool resume) {
  Brannock::State* s = f ? FacadeState(f) : nullptr;
  if (!s || !s->presenter) {
    Trace(u"Brannock : cancelScanning FAIL singleQLM NULL\n");
    return;
  }
  // Cleared before the observer is looked up, so a cancel withdraws the pass queued at opening
  // even when there is no observer.
  s->openingPassQueued = false;
  DMSObserver* o = DMSObserver::Instance();
  if (!o) {
    Trace(u"Brannock : cancelScanning FAIL singleDMSObserver NULL\n");
    return;
  }
  bool running;
  {
    // The lock ends with this block, before FS_Cancel is called: the scan handlers take the same
    // mutex, and holding it across the cancel could block them. scanCancelled is set even when
    // nothing runs; the rescan commands clear it again.
    std::lock_guard<std::mutex> lock(o->mu);
    o->scanCancelled = true;
    running = o->scanningState == SCANNING_STARTED || o->scanningState == SCANNING_IN_PROGRESS;
    if (running && !resume) o->scanningState = SCANNING_IDLE;
  }
  // With no scan running no cancel is sent and resumeScan stays untouched. Setting it here would
  // leave a flag behind for some later cancel report to act on.
  if (!running) return;
  SetScanEnabled(0);
  // The flag is set before the cancel, whose report (on the scanner's thread) consumes it.
  s->resumeScan = resume;
  FS_Cancel();
}

void ResumeScanning(Brannock* f) {
  Brannock::State* s = f ? FacadeState(f) : nullptr;
  if (!s || !s->presenter) {
    Trace(u"Brannock : resumeScanning FAIL singleQLM NULL\n");
    return;
  }
  if (!DMSObserver::Instance()) {
    Trace(u"Brannock : resumeScanning FAIL singleDMSObserver NULL\n");
    return;
  }
  // The exchange consumes the flag, so one cancel leads to at most one new pass even if two
  // callers arrive together. The switch goes back to 1 before the run because the cancel had set
  // it to 0.
  if (s->resumeScan.exchange(false)) {
    SetScanEnabled(1);
    FS_Run(nullptr);
  }
}

}  // namespace brannock

using namespace brannock;

// Success means that the work was handed to a thread, not that the folder was added;
// EV_FOLDER_ADDED tells that. The lambda holds its own copy of the path, since the caller's text
// need not outlive this call.
DMSRet Brannock::addShareFolder(const char16_t* path) {
  if (!s_->presenter) return DMS_RET_NO_PRESENTER;
  if (!path) return DMS_RET_BAD_ARGUMENT;
  s_->folderThreads.Spawn([this, p = std::u16string(path)] { AddSharedFolderThread(this, p); });
  return DMS_RET_SUCCESS;
}

DMSRet Brannock::changeShareFolder(const char16_t* oldPath, const char16_t* newPath) {
  if (!s_->presenter) return DMS_RET_NO_PRESENTER;
  // Equal paths are refused, because a change first deletes the old folder's content and would do
  // so for nothing.
  if (!oldPath || !newPath || TextEqual(oldPath, newPath)) return DMS_RET_BAD_ARGUMENT;
  s_->folderThreads.Spawn(
      [this, o = std::u16string(oldPath), n = std::u16string(newPath)] { ChangeSharedFolderThread(this, o, n); });
  return DMS_RET_SUCCESS;
}

DMSRet Brannock::removeShareFolder(const char16_t* path) {
  if (!s_->presenter) {
    Trace(u"Brannock : removeShareFolder FAIL singleQLM NULL\n");
    return DMS_RET_NO_PRESENTER;
  }
  if (!path) {
    Trace(u"Brannock : removeShareFolder FAIL folderPath NULL\n");
    return DMS_RET_BAD_ARGUMENT;
  }
  if (DMSObserver* o = DMSObserver::Instance()) {
    std::lock_guard<std::mutex> lock(o->mu);
    o->scanCount = 0;
  }
  s_->folderThreads.Spawn([this, p = std::u16string(path)] { RemoveSharedFolderThread(this, p); });
  Trace(u"Brannock : removeShareFolder Return\n");
  return DMS_RET_SUCCESS;
}

// The caller owns the list and its texts: free each entry, then delete the list, as rescan(path)
// does. Null without a presenter.
std::list<char16_t*>* Brannock::getShareFolderList() {
  return s_->presenter ? s_->presenter->getFolderList() : nullptr;
}

const char16_t* Brannock::getUploadFolder(MediaType type) {
  int t = ToQLMMediaType(type);
  if (t < 0 || !s_->presenter) return nullptr;
  return s_->presenter->getUploadFolder(t);
}

// The presenter has to accept and store the folder first; only then do Tarnwell and the listeners
// hear of it, so a refusal changes neither.
DMSRet Brannock::setUploadFolder(MediaType type, const char16_t* path) {
  int t = ToQLMMediaType(type);
  if (t < 0 || !path) return DMS_RET_BAD_ARGUMENT;
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NO_PRESENTER;
  if (v->setUploadFolder(t, path) != 0) return DMS_RET_NOT_FOUND;
  Commit(v);
  Utf8Ptr utf8 = ToUtf8(path);
  static int (Tarnwell::*const kSetters[])(const char*) = {&Tarnwell::SetImagePath, &Tarnwell::SetAudioPath,
                                                           &Tarnwell::SetVideoPath};
  // A container type passes the check above but has no setter, so the table is used up to video
  // only. Negative types have already been refused, which keeps the index within the three
  // entries.
  if (type <= MEDIA_TYPE_VIDEO) (Tarnwell::GetInstance()->*kSetters[type])(utf8.get());
  UploadInfo info;
  info.setFilepath(path);
  PostUpload(this, EV_UPLOAD_FOLDER, &info);
  return DMS_RET_SUCCESS;
}

DMSRet Brannock::setPlayed(const char16_t* path) {
  if (!path) return DMS_RET_BAD_ARGUMENT;
  return UpdateMedia(this, path, [](Veltroy* v, const char* id) { return UpdatePlayInfo(v, id); });
}

DMSRet Brannock::setPreference(const char16_t* path, int preference) {
  if (!path) return DMS_RET_BAD_ARGUMENT;
  return UpdateMedia(this, path,
                     [preference](Veltroy* v, const char* id) { return UpdatePreferenceInfo(v, id, preference); });
}

// UpdateObject takes the old tag and then the new one: adding passes null as the old, delTag
// passes null as the new. Its return value serves as the row id UpdateMedia expects. Capturing the
// text by reference works because UpdateMedia calls the lambda before it returns.
DMSRet Brannock::addTag(const char16_t* path, const char16_t* tag) {
  if (!path || !tag) return DMS_RET_BAD_ARGUMENT;
  Utf8Ptr t = ToUtf8(tag);
  return UpdateMedia(this, path, [&t](Veltroy* v, const char* id) { return v->UpdateObject(id, nullptr, t.get()); });
}

DMSRet Brannock::delTag(const char16_t* path, const char16_t* tag) {
  if (!path || !tag) return DMS_RET_BAD_ARGUMENT;
  Utf8Ptr t = ToUtf8(tag);
  return UpdateMedia(this, path, [&t](Veltroy* v, const char* id) { return v->UpdateObject(id, t.get(), nullptr); });
}

DMSRet Brannock::rescan() {
  DMSObserver* o = DMSObserver::Instance();
  if (o) {
    // The test of ScanUnderWay is repeated inline because that function would lock mu a second
    // time. Test and reset share one lock, so no other thread can change the state between them.
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->scanningState != SCANNING_COMPLETED && o->scanningState != SCANNING_IDLE && !o->scanCancelled)
      return DMS_RET_SCANNING;
    o->scanCount = 0;
    o->scanCancelled = false;
  }
  SetScanEnabled(1);
  FS_Run(nullptr);
  return DMS_RET_SUCCESS;
}

DMSRet Brannock::rescan(const char16_t* path) {
  Veltroy* v = s_->presenter;
  if (!v) return DMS_RET_NO_PRESENTER;
  if (!path) return DMS_RET_BAD_ARGUMENT;
  DMSObserver* o = DMSObserver::Instance();
  if (o && ScanUnderWay(o)) return DMS_RET_SCANNING;
  std::list<char16_t*>* folders = v->getFolderList();
  if (!folders) return DMS_RET_NO_FOLDER_LIST;
  bool shared = false;
  // The loop runs on after a match because each entry has to be freed; only the comparison is
  // skipped then.
  for (char16_t* entry : *folders) {
    shared = shared || TextEqual(entry, path);
    std::free(entry);
  }
  delete folders;
  if (!shared) return DMS_RET_NOT_FOUND;
  if (o) {
    // A new scan begins: an earlier cancel no longer lets a second rescan through.
    std::lock_guard<std::mutex> lock(o->mu);
    o->scanningState = SCANNING_STARTED;
    o->scanCancelled = false;
  }
  s_->folderThreads.Spawn([this, p = std::u16string(path)] { RescanFolderThread(this, p); });
  return DMS_RET_SUCCESS;
}

ScanningState Brannock::getScanningState() {
  DMSObserver* o = DMSObserver::Instance();
  if (!o) return SCANNING_IDLE;
  std::lock_guard<std::mutex> lock(o->mu);
  return o->scanningState;
}

// Returns a copy made under the lock, since the scanner's events may replace or drop
// scanningFolder right afterwards. Null when no folder is being scanned.
char16_t* Brannock::getScanningFolder() {
  DMSObserver* o = DMSObserver::Instance();
  if (!o) return nullptr;
  std::lock_guard<std::mutex> lock(o->mu);
  return o->scanningFolder ? CopyText(o->scanningFolder->c_str()) : nullptr;
}
