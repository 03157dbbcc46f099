// The facade's observer of the presenter: upload and scan user events become share and upload
// events, created and deleted objects media events; it also keeps the scan bookkeeping.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "Internal.h"
#include "backup/Tarnwell.h"
#include "compat/system.h"
#include "folder/Dunmere.h"
#include "presenter/UserEvents.h"

namespace brannock {
namespace {

// The one observer, or null outside initPresenter and termPresenter. It is atomic because folder
// threads and the scanner's callback read it through Instance().
std::atomic<DMSObserver*> g_observer{nullptr};

// Endings of image, audio and video files. initPresenter hands them to the scanner one at a time,
// before it adds the shared folders.
const char16_t* const kExtensions[] = {
    u".jpeg", u".jpg",  u".bmp", u".png", u".gif",  u".mpo",  u".mp3", u".wma", u".m4a",  u".aac", u".3ga",
    u".pcm",  u".lpcm", u".dat", u".wav", u".flac", u".ape",  u".mp2", u".ogg", u".ra",   u".ac3", u".midi",
    u".mid",  u".au",   u".vox", u".mpa", u".MP4",  u".avi",  u".wmv", u".mpg", u".mpeg", u".3gp", u".m4v",
    u".f4v",  u".rm",   u".flv", u".mkv", u".divx", u".tp",   u".ts",  u".trp", u".mov",  u".asf", u".rmvb",
    u".m2ts", u".vob",  u".svi", u".vro", u".qt",   u".mpgv", u".mpv", u".m1v", u".m2v",  u".mts", u".webm",
};
// Endings of subtitle files, registered by a call of their own and so kept apart from the media
// list.
const char16_t* const kSubExtensions[] = {u".smi", u".srt", u".sub", u".ttxt", u".txt", u".ass", u".psb", u".ssa"};

// Upload folders that are not set yet go below the server's data folder.
void SetUpUploadFolders(Brannock* facade) {
  // Ties a media type to its default folder name and to the Tarnwell setter that must learn the
  // path. For images the default is the data folder followed by "/Upload/Image".
  struct Slot {
    MediaType type;
    const char* name;
    int (Tarnwell::*set)(const char*);
  };
  static const Slot kSlots[] = {{MEDIA_TYPE_IMAGE, "Image", &Tarnwell::SetImagePath},
                                {MEDIA_TYPE_AUDIO, "Audio", &Tarnwell::SetAudioPath},
                                {MEDIA_TYPE_VIDEO, "Video", &Tarnwell::SetVideoPath}};
  std::string root = compat::DataDir() + "/Upload";
  for (const Slot& slot : kSlots) {
    Utf8Ptr folder = ToUtf8(facade->getUploadFolder(slot.type));
    // A folder that is already set is only passed on to Tarnwell: nothing is stored again and no
    // event goes out.
    if (folder) {
      (Tarnwell::GetInstance()->*slot.set)(folder.get());
      continue;
    }
    // mkdir creates a single level, so the common root has to be made before the folder below it.
    std::string path = root + "/" + slot.name;
    ::mkdir(root.c_str(), 0755);  // an existing folder is fine
    ::mkdir(path.c_str(), 0755);
    Wide16Ptr wide = ToWide(path.c_str());
    // The facade's command stores the path, tells Tarnwell and posts EV_UPLOAD_FOLDER, which is
    // why the setter is not called here as well. The facade must hold its presenter by now;
    // without one the command returns and sets nothing.
    facade->setUploadFolder(slot.type, wide.get());
  }
}

int ScanCallback(const char16_t* path, ScanEventType type, FS_PathList companions);

}  // namespace

DMSObserver* DMSObserver::Instance() { return g_observer.load(); }

// Creates the observer once. A second call returns the existing one and ignores its arguments, so
// a different facade or presenter takes effect only after termPresenter.
DMSObserver* DMSObserver::initPresenter(Brannock* facade, Veltroy* presenter) {
  Trace(u"DMSObserver : initPresenter\n");
  if (DMSObserver* o = g_observer.load()) {
    Trace(u"DMSObserver : initPresenter already created\n");
    return o;
  }
  DMSObserver* o = new DMSObserver();
  o->manager = facade;
  o->presenter = presenter;
  // Published before it is registered anywhere, because ScanCallback and the folder commands find
  // the observer through Instance() and not through a parameter.
  g_observer = o;
  Veltroy* v = Veltroy::GetInstance();
  v->RegisterCreateObserver(o);
  v->RegisterDeleteObserver(o);
  v->RegisterUpdateObserver(o);
  v->RegisterUserDefinedObserver(o);
  HTTPTServerObservableHolder::GetInstance()->SetObservable(o);
  o->viewProvider = CreateViewProvider();
  Tarnwell::GetInstance();
  o->folderProvider = Dunmere::GetInstance();
  SetUpUploadFolders(facade);
  FS_Init();
  // Handler and extensions are registered before the first path is added, so the scanner knows
  // what to look for and whom to tell when FS_Update follows.
  FS_AddEventHandler(&ScanCallback, 0xffff);
  for (const char16_t* e : kExtensions) FS_AddExtension(e);
  for (const char16_t* e : kSubExtensions) FS_AddSubExtension(e);
  CalvoraOrbelune::getInstance()->initiate(presenter, nullptr);
  Trace(u"DMSObserver : initPresenter fs init\n");
  // The list and its texts belong to this code once returned, so each is freed after use. With no
  // list no path is added, yet FS_Update still runs.
  if (std::list<char16_t*>* folders = v->getFolderList()) {
    for (char16_t* f : *folders) {
      FS_AddPath(f);
      std::free(f);
    }
    delete folders;
  }
  FS_Update();
  Trace(u"DMSObserver : initPresenter folder done\n");
  return o;
}

// Takes things down from the outside in: first the registrations that bring events, then the
// scanner, then the providers, and last the observer itself. Does nothing when there is none, so a
// second call is harmless.
void DMSObserver::termPresenter() {
  DMSObserver* o = g_observer.load();
  if (!o) return;
  Veltroy* v = Veltroy::GetInstance();
  v->UnregisterCreateObserver(o);
  v->UnregisterDeleteObserver(o);
  v->UnregisterUpdateObserver(o);
  v->UnregisterUserDefinedObserver(o);
  HTTPTServerObservableHolder::GetInstance()->ClearObservable();
  // g_observer is still set at this point, so a cancel report raised by this call still finds its
  // observer and the facade.
  FS_Cancel();
  FS_Terminate();  // the scanner's thread ends here, so no callback runs after this
  {
    // The block matters: mu is a member of the object deleted below, and the guard has to release
    // it before then.
    std::lock_guard<std::mutex> lock(o->mu);
    o->uploads.clear();
    o->scanningFolder.reset();
  }
  // Freed only after the scanner has ended, since the scan works with the folder provider.
  if (o->folderProvider) o->folderProvider->freeThis();
  CalvoraOrbelune::getInstance()->destory();
  Tarnwell::GetInstance()->freeThis();
  FreeViewProvider(o->viewProvider);
  // Cleared before the delete, so that Instance() does not hand out a pointer to an object that is
  // gone.
  g_observer = nullptr;
  delete o;
}

// ---- user events -----------------------------------------------------------------------------
int DMSObserver::OnUserDefinedEvent(int code, void* data, void**) {
  using vxl_events::UserEvent;
  // The code decides what type lies behind the untyped data pointer, so each case must read it as
  // the type of its own event. Codes not listed are ignored, and the answer is 0 in either case.
  // For a scanned file the data is only tested, not read.
  switch (static_cast<UserEvent>(code)) {
    case UserEvent::kUploadStart:
      UploadStarted(data);
      break;
    case UserEvent::kUploadState:
      UploadState(data);
      break;
    case UserEvent::kFolderScanStarted:
      FolderScanStarted(vxl_events::DataOf<UserEvent::kFolderScanStarted>(data));
      break;
    case UserEvent::kFileScanned:
      if (data) FileScanned();
      break;
    case UserEvent::kScanEnded:
      ScanEnded();
      break;
    default:
      break;
  }
  return 0;
}

// Builds the record that UploadState later finds again by its file path. It stays in the uploads
// list until a completed or interrupted state removes it.
void DMSObserver::UploadStarted(void* data) {
  if (!data) return;
  const UploadStartRecord* rec = vxl_events::DataOf<vxl_events::UserEvent::kUploadStart>(data);
  auto u = std::make_unique<UploadInfo>();
  u->setUploadState(UPLOAD_STARTED);
  // The test is for a contained text, so subclasses match too: "object.item.videoItem.movie"
  // contains "object.item.video" and counts as video. A class that matches none leaves the media
  // type at its initial value.
  if (TextContains(rec->upnpClass, "object.item.image"))
    u->setMediaType(MEDIA_TYPE_IMAGE);
  else if (TextContains(rec->upnpClass, "object.item.audio"))
    u->setMediaType(MEDIA_TYPE_AUDIO);
  else if (TextContains(rec->upnpClass, "object.item.video"))
    u->setMediaType(MEDIA_TYPE_VIDEO);
  if (rec->sizeText) u->setTotalSize(static_cast<int32_t>(std::strtol(rec->sizeText, nullptr, 10)));
  u->setUploadSize(0);
  u->setFilepath(ToWide(rec->filePath).get());
  // Few control points name themselves in the item: the address they sent it from says who.
  const bool named = rec->deviceName && *rec->deviceName;
  u->setCpName(ToWide(named ? rec->deviceName : rec->clientIp).get());
  u->setCpType(ToWide(rec->deviceType).get());
  u->setObjectId(ToWide(rec->uploadItemId).get());
  // The lock spans both the posting and the insertion, so UploadState cannot report progress
  // before the start is in the queue. Posting comes first because the move empties u.
  std::lock_guard<std::mutex> lock(mu);
  PostUpload(manager, EV_UPLOAD_STARTED, u.get());
  uploads.push_back(std::move(u));
}

void DMSObserver::UploadState(void* data) {
  if (!data) return;
  const UploadStateRecord* rec = vxl_events::DataOf<vxl_events::UserEvent::kUploadState>(data);
  Wide16Ptr path = ToWide(rec->filePath);
  std::lock_guard<std::mutex> lock(mu);
  auto match = uploads.end();
  for (auto it = uploads.begin(); it != uploads.end(); ++it)
    if (TextEqual((*it)->getFilepath(), path.get())) match = it;  // the last one counts
  // A state for an upload that was never recorded, or has already ended, is dropped.
  if (match == uploads.end()) return;
  UploadInfo* u = match->get();
  u->setResourceID(rec->resId);
  // The size of a progress record is what has arrived. The end records carry none: a completed
  // upload is the whole file, an interrupted one what its last progress counted.
  if (rec->state == 1) u->setUploadSize(rec->size);
  if (rec->state == 3) {
    // The size is capped at INT32_MAX: a file of 3,000,000,000 bytes is reported as 2,147,483,647.
    // If the file cannot be examined, the size from the last progress record stays.
    struct stat st {};
    if (rec->filePath && ::stat(rec->filePath, &st) == 0)
      u->setUploadSize(static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX)));
  }
  switch (rec->state) {
    case 1:
      // The exchange lets one progress event through and holds back the following ones until the
      // flag is set again. The size was stored above in either case, so the next event carries the
      // latest figure.
      if (progressAllowed.exchange(false)) {
        u->setUploadState(UPLOAD_IN_PROGRESS);
        PostUpload(manager, EV_UPLOAD_PROGRESS, u);
      }
      return;
    case 3:
      u->setUploadState(UPLOAD_COMPLETED);
      PostUpload(manager, EV_UPLOAD_COMPLETED, u);
      break;
    // Both end states are reported as interrupted. Like completion they go on to the erase below,
    // whereas progress and unknown states return and keep the record.
    case 2:
    case 4:
      u->setUploadState(UPLOAD_INTERRUPTED);
      PostUpload(manager, EV_UPLOAD_INTERRUPTED, u);
      break;
    default:
      return;
  }
  // Erased last, because u points into this list entry and is still read while the event is
  // posted.
  uploads.erase(match);
}

void DMSObserver::FolderScanStarted(const char16_t* path) {
  if (!path) return;
  std::u16string p(path);
  // Reads scanningFolder, so mu must be held at each call. With "/media/Music" under way,
  // "/media/Music/Live" contains that text and starts nothing new.
  auto partOfCurrent = [&] { return scanningFolder && p.find(*scanningFolder) != std::u16string::npos; };
  {
    // Every folder of a scan starts with this event: only one outside the folder under way
    // walks the disk to count its files (each sub-folder walked its whole subtree again).
    std::lock_guard<std::mutex> lock(mu);
    if (partOfCurrent()) return;
  }
  std::string utf8 = ToUtf8(path) ? std::string(ToUtf8(path).get()) : std::string();
  int total = CountFiles(utf8);  // outside the lock: it walks the disk
  std::lock_guard<std::mutex> lock(mu);
  // Asked again because the lock was released during the count, and another event may have set the
  // folder in the meantime.
  if (partOfCurrent()) return;
  // A new folder begins while the last one is still open, so that one gets a closing progress
  // record with a full count: 37 of 40 becomes 40 of 40. It stays "in progress" because
  // SCANNING_COMPLETED is reported only by ScanEnded, for the whole scan.
  if (scanningFolder) {
    ScanningInfo close;
    close.setScanningState(SCANNING_IN_PROGRESS);
    close.setScanCount(totalFileNumber);
    close.setTotalFileNumber(totalFileNumber);
    close.setFolderPath(scanningFolder->c_str());
    PostScan(manager, EV_SCAN_PROGRESS, &close);
  }
  scanningFolder = std::make_unique<std::u16string>(p);
  totalFileNumber = total;
  scanCount = 0;
  scanningState = SCANNING_STARTED;
  ScanningInfo info;
  info.setScanningState(SCANNING_STARTED);
  info.setScanCount(0);
  info.setTotalFileNumber(total);
  info.setFolderPath(path);
  PostScan(manager, EV_SCAN_STARTED, &info);
}

void DMSObserver::FileScanned() {
  std::lock_guard<std::mutex> lock(mu);
  scanningState = SCANNING_IN_PROGRESS;
  // The total was counted before the scan, so more files may turn up than it allows for. With a
  // total of 10 an eleventh file leaves the count at 10, and listeners do not see more than the
  // whole.
  if (scanCount < totalFileNumber) ++scanCount;
  // One record per file would wake the event thread (and each listener's process) per file.
  if (UpdateQueuedScanProgress(manager, scanningFolder ? scanningFolder->c_str() : nullptr, scanCount, totalFileNumber))
    return;
  ScanningInfo info;
  info.setScanningState(SCANNING_IN_PROGRESS);
  info.setScanCount(scanCount);
  info.setTotalFileNumber(totalFileNumber);
  if (scanningFolder) info.setFolderPath(scanningFolder->c_str());
  PostScanProgress(manager, &info);
}

// Ends the scan for the folder still open and clears the bookkeeping for the next one. The total
// is reported as the count, so the last event shows a finished folder even if fewer files were
// reported one by one.
void DMSObserver::ScanEnded() {
  std::lock_guard<std::mutex> lock(mu);
  // With no folder open there was no start event to match, so no completion is posted and the
  // state is left alone.
  if (!scanningFolder) return;
  scanningState = SCANNING_COMPLETED;
  ScanningInfo info;
  info.setScanningState(SCANNING_COMPLETED);
  info.setScanCount(totalFileNumber);
  info.setTotalFileNumber(totalFileNumber);
  info.setFolderPath(scanningFolder->c_str());
  PostScan(manager, EV_SCAN_COMPLETED, &info);
  scanningFolder.reset();
  // Completed gives way to idle under the same lock, so a thread calling getScanningState sees
  // idle; the completion itself reaches listeners only through the event.
  scanningState = SCANNING_IDLE;
  totalFileNumber = 0;
  scanCount = 0;
}

// ---- created and deleted objects ---------------------------------------------------------------
void DMSObserver::MediaEvent(int type, QLMObject* object) {
  // Created and deleted objects share this path. An object with no stored file path posts nothing,
  // and only removals go through the upload test. IsUploading takes mu, so it must not be held
  // here.
  if (!object || !presenter) return;
  char* path = nullptr;
  if (presenter->GetOldFilepath(object->getOID(), &path) != 0 || !path) {
    std::free(path);
    return;
  }
  if (type == EV_MEDIA_REMOVED && IsUploading(path)) {
    // An upload's object is replaced by the finished item (or goes with an interrupted upload)
    // before its end is reported: it was never announced as media.
    std::free(path);
    return;
  }
  // The presenter's copies carry the class already (a scan posts one a file); a read otherwise.
  char* cls = nullptr;
  if (!object->upnpClass) presenter->GetClass(object->getORID(), &cls);
  MediaInfo info;
  info.setFilepath(ToWide(path).get());
  info.setMediaType(MediaTypeOfClass(object->upnpClass ? object->upnpClass : cls));
  std::free(path);
  std::free(cls);
  PostMedia(manager, type, &info);
}

// Compares in UTF-16 because the upload records hold their paths in that form; the conversion is
// done before the lock is taken.
bool DMSObserver::IsUploading(const char* path) {
  Wide16Ptr wide = ToWide(path);
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& u : uploads)
    if (TextEqual(u->getFilepath(), wide.get())) return true;
  return false;
}

void DMSObserver::OnObjectCreated(int, QLMObject* object) { MediaEvent(EV_MEDIA_ADDED, object); }
void DMSObserver::OnObjectDeleted(int, QLMObject* object) { MediaEvent(EV_MEDIA_REMOVED, object); }

namespace {

// Only the cancel report has an effect: it starts the pass that CancelScanning asked to resume.
// The file counts come through OnUserDefinedEvent instead, so the other events are merely traced
// or ignored.
int ScanCallback(const char16_t*, ScanEventType type, FS_PathList) {
  switch (type) {
    case FS_DIR_SCAN_START:
      Trace(u"DMSObserver : FS_DIR_SCAN_START\n");
      break;
    case FS_SCAN_COMPLETE:
      Trace(u"DMSObserver : FS_SCAN_COMPLETE\n");
      break;
    case FS_SCAN_CANCELED: {
      Trace(u"DMSObserver : FS_SCAN_CANCELED\n");
      DMSObserver* o = DMSObserver::Instance();
      // Without an observer a null facade is passed, and ResumeScanning then traces the failure
      // and returns.
      ResumeScanning(o ? o->manager : nullptr);
      break;
    }
    default:
      break;
  }
  return 1;
}

}  // namespace
}  // namespace brannock

// ScanCallback is visible in this source alone; this global function lets other code send an event
// down the same path as the scanner does.
int GetScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions) {
  return brannock::ScanCallback(path, type, std::move(companions));
}
