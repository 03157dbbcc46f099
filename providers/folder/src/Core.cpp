// The provider object: life cycle, schema, observers and the small exports.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Internal.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLPlatform.h"

namespace dunmere {

// Atomic so that GetInstance can read it without its lock. InitPropertySchema compares it with
// this, and freeThis clears it.
std::atomic<Dunmere*> g_instance{nullptr};
// In milliseconds. SetNewFileDelay keeps it from going below 0.
std::atomic<int> g_delay{100};

// Null means the real usleep.
std::atomic<void (*)(int)> g_sleep{nullptr};

int NewFileDelay() { return g_delay; }
void Sleep(int ms) {
  // A delay of 0 returns before the hook is looked at, so a test that counts sleeps does not see
  // it.
  if (ms <= 0) return;
  // The hook is loaded once into a local, so resetting it on another thread between the test and
  // the call cannot lead to a call through null.
  if (void (*hook)(int) = g_sleep.load()) return hook(ms);
  usleep(static_cast<useconds_t>(ms) * 1000);
}

// The conversion's buffer belongs to VXL and goes back through VXLMemFree. The copy comes from
// strdup, so callers release it with free. Null means no text or a failed conversion.
char* Utf8Of(const char16_t* text) {
  if (!text) return nullptr;
  char* u = VXLWideToUtf8(text);
  if (!u) return nullptr;
  char* copy = strdup(u);
  VXLMemFree(u);
  return copy;
}

// With the working directory "/media", "a/b.srt" becomes "/media/a/b.srt". If the directory cannot
// be read, the path stays as given. The result is cut to 1023 bytes, and null gives an empty
// string.
std::string Absolute(const char* path) {
  char buf[PATH_MAX];
  if (!path) return std::string();
  if (path[0] == '/' || !getcwd(buf, sizeof buf)) return std::string(path).substr(0, 1023);
  return (std::string(buf) + "/" + path).substr(0, 1023);
}

namespace {

// The schema: id, data type, flag A, namespace (0 DIDL-Lite, 1 dc, 2 upnp, 3 vendor), flags B-H,
// name, default, parent (0 root, 1 res, 2 the entry registered just before), slot (1-based).
struct SchemaRow {
  int id, type, flagA, ns;
  int flags[7];
  const char* name;
  const char* def;
  // slot is the place in the public propertyIds array and is independent of the row order: 202 has
  // slot 10 and so lives in propertyIds[9], although 203 with slot 9 comes after it.
  int parent, slot;
};
// These values index the ns array in InitPropertySchema, which must list its ids in the same
// order.
enum { NS_DIDL, NS_DC, NS_UPNP, NS_VENDOR };
enum { P_ROOT, P_RES, P_PREVIOUS };

// Slots 1 to 50 are each used once; a repeated slot would overwrite another property's id. Row 214
// has to stay right after 213, because P_PREVIOUS makes it a child of the row before. Names may
// repeat, as "height" does in 802 and 228, so look rows up by id.
constexpr SchemaRow kSchema[50] = {
    {801, 1, 0, NS_VENDOR, {1, 1, 0, 0, 0, 1, 1}, "width", "0", P_RES, 1},
    {802, 1, 0, NS_VENDOR, {1, 1, 0, 0, 0, 1, 1}, "height", "0", P_RES, 2},
    {803, 0, 0, NS_DIDL, {1, 1, 0, 0, 1, 1, 1}, "resolution", "0x0", P_RES, 3},
    {1001, 1, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "color", "0", P_ROOT, 4},
    {1002, 1, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "composition", "0", P_ROOT, 5},
    {200, 1, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "preference", "0", P_ROOT, 6},
    {201, 1, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "orientation", "1", P_ROOT, 7},
    {202, 2, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsLongitude", "0", P_ROOT, 10},
    {203, 2, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsLatitude", "0", P_ROOT, 9},
    {204, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsCountry", "0", P_ROOT, 11},
    {205, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsState", "0", P_ROOT, 12},
    {206, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsCity", "0", P_ROOT, 13},
    {207, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "gpsGeodeticSystem", "0", P_ROOT, 14},
    {208, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "mirstInfo", "0", P_ROOT, 15},
    {101, 0, 0, NS_DC, {0, 1, 0, 0, 1, 1, 1}, "date", "2000-01-01T00:00:00", P_ROOT, 8},
    {102, 0, 0, NS_DC, {0, 1, 0, 0, 1, 1, 1}, "creator", "Unknown", P_ROOT, 16},
    {103, 0, 1, NS_UPNP, {0, 1, 0, 0, 1, 1, 1}, "genre", "Unknown", P_ROOT, 17},
    {104, 0, 1, NS_UPNP, {0, 1, 0, 0, 1, 1, 1}, "album", "Unknown", P_ROOT, 18},
    {105, 0, 1, NS_UPNP, {0, 1, 0, 0, 1, 1, 1}, "artist", "Unknown", P_ROOT, 19},
    {209, 1, 0, NS_VENDOR, {0, 1, 0, 0, 0, 1, 1}, "year", "2000", P_ROOT, 20},
    {210, 1, 0, NS_VENDOR, {0, 1, 0, 0, 0, 1, 1}, "mood", "1", P_ROOT, 21},
    {211, 0, 0, NS_VENDOR, {0, 1, 0, 0, 0, 1, 1}, "creationDate", "0", P_ROOT, 22},
    {212, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "modifiationDate", "0", P_ROOT, 29},
    {1003, 0, 0, NS_VENDOR, {0, 1, 0, 0, 0, 1, 1}, "bookmark", "0", P_ROOT, 23},
    {213, 4, 0, NS_VENDOR, {0, 1, 0, 1, 1, 1, 1}, "MetaFileInfo", "0", P_ROOT, 24},
    {214, 0, 0, NS_VENDOR, {1, 1, 1, 0, 1, 1, 1}, "type", "mta", P_PREVIOUS, 25},
    {215, 4, 0, NS_VENDOR, {0, 0, 0, 1, 1, 0, 0}, "CaptionInfo", "", P_ROOT, 26},
    {216, 4, 1, NS_VENDOR, {0, 0, 0, 1, 1, 0, 0}, "CaptionInfoEx", "", P_ROOT, 27},
    {217, 0, 0, NS_VENDOR, {1, 0, 0, 0, 1, 0, 0}, "type", "", P_ROOT, 28},
    {218, 0, 0, NS_VENDOR, {0, 0, 0, 0, 1, 1, 1}, "iso", "0", P_ROOT, 30},
    {219, 0, 0, NS_VENDOR, {0, 0, 0, 0, 1, 1, 1}, "exposureTime", "0", P_ROOT, 31},
    {220, 0, 0, NS_VENDOR, {0, 0, 0, 0, 1, 1, 1}, "fvalue", "0", P_ROOT, 32},
    {221, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "model", "Unknown", P_ROOT, 34},
    {222, 0, 1, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "composer", "Unknown", P_ROOT, 35},
    {223, 1, 0, NS_UPNP, {0, 1, 0, 0, 1, 1, 1}, "originalTrackNumber", "0", P_ROOT, 36},
    {224, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "albumArtist", "Unknown", P_ROOT, 37},
    {817, 1, 0, NS_DIDL, {1, 0, 0, 0, 1, 1, 1}, "bitrate", "0", P_RES, 33},
    {818, 0, 0, NS_VENDOR, {1, 0, 0, 0, 1, 1, 1}, "acodec", "0", P_RES, 39},
    {819, 0, 0, NS_VENDOR, {1, 0, 0, 0, 1, 1, 1}, "vcodec", "0", P_RES, 38},
    {225, 0, 1, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "face", "Unknown", P_ROOT, 40},
    {226, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "angle", "0", P_ROOT, 41},
    {227, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "blinkScore", "0", P_ROOT, 42},
    {228, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "height", "0", P_ROOT, 43},
    {229, 0, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "id", "0", P_ROOT, 44},
    {230, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "isMainFace", "0", P_ROOT, 45},
    {231, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "left", "0", P_ROOT, 46},
    {232, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "smileScore", "0", P_ROOT, 47},
    {233, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "top", "0", P_ROOT, 48},
    {234, 1, 0, NS_VENDOR, {1, 1, 0, 0, 1, 1, 1}, "width", "0", P_ROOT, 49},
    {235, 0, 0, NS_VENDOR, {0, 1, 0, 0, 1, 1, 1}, "manufacturer", "Unknown", P_ROOT, 50},
};

}  // namespace

}  // namespace dunmere

using namespace dunmere;

// Negative values become 0, which switches these sleeps off.
void Dunmere::SetNewFileDelay(int ms) { g_delay = ms < 0 ? 0 : ms; }
void Dunmere::SetSleepFunction(void (*sleep)(int milliseconds)) { g_sleep = sleep; }

void Dunmere::DebugLog(const char16_t* format, ...) {
  // Lines go to the debug print of the platform (stderr when VXL_DEBUG_STDERR asks for it), which
  // formats only then: a start logs several lines per file; nothing is written to a file.
  va_list ap;
  va_start(ap, format);
  VXLDebugPrintV(VXL_DEBUG_INFO, format, ap);
  va_end(ap);
}

Dunmere* Dunmere::GetInstance() {
  // The common case, without the lock.
  if (Dunmere* made = g_instance.load()) return made;
  // Made under a lock: two first callers on two threads would each make one. Recursive, because
  // building the schema below may ask for the instance again (it is published before that).
  static std::recursive_mutex making;
  std::lock_guard<std::recursive_mutex> lock(making);
  // Checked again under the lock: another thread may have made the instance while this one waited.
  if (Dunmere* made = g_instance.load()) return made;
  DebugLog(u"[DUNMERE] Start!!!\n");
  Veltroy* v = Veltroy::GetInstance();
  Dunmere* d = new Dunmere();
  d->v_ = v;
  d->scanEnabled = 1;
  d->eventBusy = 0;
  d->gifMimeType = Veltroy::QLMStringSprintf("%s", "image/gif");
  d->pngMimeType = Veltroy::QLMStringSprintf("%s", "image/png");
  QLMProvider* prov = new QLMProvider("SubtitleProvider", QLM_PROVIDER_RESOLVER);
  // Caption resources are stored under this provider id, and path requests for them come back to
  // OnRequestPath under the provider's name.
  d->subtitleProviderId = v->AddProv(prov);
  prov->freeThis();
  v->RegisterCreateObserver(d);
  v->RegisterPathRequestObserver(d);
  v->RegisterUserDefinedObserver(d);
  d->propInfos_ = v->GetPropInfoList();
  d->namespaces_ = v->GetNSList();
  // Has to come before InitPropertySchema, which returns 0 without registering anything unless the
  // instance is already published.
  g_instance = d;
  d->InitPropertySchema();
  v->RefreshDBInfo();
  return d;
}

int Dunmere::InitPropertySchema() {
  if (g_instance != this || !v_) return 0;
  metadataBusy = 0;
  // In the order of the NS_ values, since the ns field of a row is used as the index.
  const int ns[4] = {v_->nsDIDLLiteId, v_->nsDCId, v_->nsUPnPId, v_->nsVendorId};
  int previous = 0;
  for (const SchemaRow& r : kSchema) {
    // P_PREVIOUS resolves to the id the row before it received, so the rows are registered
    // strictly in table order.
    int parent = r.parent == P_ROOT ? v_->rootPropertyId : r.parent == P_RES ? v_->resPropertyId : previous;
    PropertyInfo* info = new PropertyInfo(r.id, r.type, r.flagA, ns[r.ns], r.flags[0], r.flags[1], r.flags[2],
                                          r.flags[3], r.flags[4], r.flags[5], r.flags[6], r.name, r.def, parent);
    // The presenter writes the id it gave the property into the row's slot; Prop reads it from
    // there.
    v_->AddPropInfo(info, &propertyIds[r.slot - 1]);
    previous = propertyIds[r.slot - 1];
    info->freeThis();
  }
  // Installed after the loop, because a scan event can lead to a new item, and the builders need
  // the property ids filled.
  FS_AddEventHandler(&DunmereScanEvent, 0xffff);
  return 1;
}

// Searches the table for the row and returns the id stored in its slot: Prop(202) is
// propertyIds[9].
int Dunmere::Prop(int schemaId) const {
  for (const SchemaRow& r : kSchema)
    if (r.id == schemaId) return propertyIds[r.slot - 1];
  return -1;
}

int Dunmere::freeThis() {
  // New work is turned off first, then the loop below waits for the running event to finish. What
  // follows frees things such an event could still be using.
  scanEnabled = 0;
  while (eventBusy.load() != 0) Sleep(10);
  DunmereCloseLookahead();
  free(gifMimeType);
  free(pngMimeType);
  gifMimeType = pngMimeType = nullptr;
  DebugLog(u"[Dunmere] ArlenthTerminate Start\n");
  ArlenthTerminate();
  DebugLog(u"[Dunmere] ArlenthTerminate Complete\n");
  DropScannedFiles(this);
  if (scannedFolders) scannedFolders->freeThis();
  scannedFolders = nullptr;
  if (propInfos_) propInfos_->freeThis();
  if (namespaces_) namespaces_->freeThis();
  propInfos_ = nullptr;
  namespaces_ = nullptr;
  // The presenter holds this object as an observer and would otherwise call into it after the
  // delete.
  if (v_) {
    v_->UnregisterCreateObserver(this);
    v_->UnregisterPathRequestObserver(this);
    v_->UnregisterUserDefinedObserver(this);
  }
  // Cleared so that a later GetInstance makes a new object instead of handing out this one. No
  // member may be touched after the delete below.
  if (g_instance == this) g_instance = nullptr;
  delete this;
  return 1;
}

void Dunmere::OnObjectCreated(int, QLMObject*) {}

// Must equal the name given to QLMProvider in GetInstance and the one OnRequestPath compares with.
const char* Dunmere::GetProviderName() { return "SubtitleProvider"; }

// Finds the caption file behind a URL made by AddVideoItem. The outputs are written just when a
// caption matches; otherwise they keep what the caller put there.
void Dunmere::OnRequestPath(const char* providerName, const char* url, char** outPath, char** outMime) {
  if (!providerName || strcmp(providerName, "SubtitleProvider") != 0 || !url || !*url) return;
  const char* p = url;
  while (*p == '.') ++p;
  // atoi stops at the dot, so "42.srt" gives 42, the id of the video's main resource.
  int parent = atoi(p);
  char* ext = QLMFileUtil::getExtension(url);
  if (!ext) return;
  // Both extensions are compared in upper case, so "42.smi" and "42.SMI" find the same file.
  ToUpperAscii(ext);
  QLMLinkedList* list = nullptr;
  v_->GetResListByParentResourceAndType(parent, RES_TYPE_CAPTION, 0, &list);
  const char* match = nullptr;
  for (QLMLinkedList* n = list; n; n = n->getNext()) {
    char* e = n->getStrValue() ? QLMFileUtil::getExtension(n->getStrValue()) : nullptr;
    if (e && strcmp(ToUpperAscii(e), ext) == 0) match = n->getStrValue();  // the last match wins
    free(e);
  }
  if (match) {
    *outPath = strdup(match);
    *outMime = strdup("smi/caption");
  }
  // match points into this list, so the path is copied above before the list goes.
  if (list) list->freeThis();
  free(ext);
}

// Lets a finished upload into the library at once, without waiting for a scan. Returns 1 when the
// path was passed on, and 0 for other events, missing data or a path that matches no scan root.
int Dunmere::OnUserDefinedEvent(int code, void* data, void**) {
  if (!vxl_events::Is(code, vxl_events::UserEvent::kUploadWritten) || !data) return 0;
  const char16_t* path = vxl_events::DataOf<vxl_events::UserEvent::kUploadWritten>(data);
  std::u16string p(path);
  std::list<const char16_t*> roots;
  FS_GetPathList(&roots);
  bool under = false;
  for (const char16_t* r : roots)
    if (r && p.find(r) != std::u16string::npos) {
      under = true;
      break;
    }
  if (!under) return 0;
  // Fed in as if the scanner had found the file, with no companions.
  DunmereScanEvent(path, FS_FILE_FOUND, FS_PathList());
  // Ends this pass of one file: the library is told that the requests are done, then the format
  // reader is released.
  ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, nullptr);
  dunmere::ReleaseAvFormat();
  return 1;
}

// The path is ignored: the scanner goes by its own list of folders. A status other than 0 means it
// is busy, and the call then returns 0 and starts nothing.
int Dunmere::DS_RunScan(const char16_t*) {
  FS_INFO info{};
  FS_GetStatus(&info);
  if (info.status != 0) return 0;
  FS_Init();
  FS_Update();
  scanCancelled = 0;
  return 1;
}

int Dunmere::DS_CancelScan() {
  FS_INFO info{};
  FS_GetStatus(&info);
  if (info.status == 0) return 0;
  // The flag goes up before the scanner is told to stop, so code that checks it during the cancel
  // already sees it.
  scanCancelled = 1;
  FS_Cancel();
  return 1;
}

int Dunmere::Arlenth_Clean() { return ArlenthAPI(ARLENTH_REQUEST_CLEAN, nullptr); }

char** Dunmere::GetImageFileFormat() { return imageFileFormats; }
char** Dunmere::GetAudioFileFormat() { return audioFileFormats; }
char** Dunmere::GetVideoFileFormat() { return videoFileFormats; }
char** Dunmere::GetTextFileFormat() { return textFileFormats; }
// Keeps the caller's pointer without copying, as the other three setters do. freeThis does not
// release the lists, so they stay the caller's and must outlive their use here.
int Dunmere::SetImageFileFormat(char** l) {
  imageFileFormats = l;
  return 1;
}
int Dunmere::SetAudioFileFormat(char** l) {
  audioFileFormats = l;
  return 1;
}
int Dunmere::SetVideoFileFormat(char** l) {
  videoFileFormats = l;
  return 1;
}
int Dunmere::SetTextFileFormat(char** l) {
  textFileFormats = l;
  return 1;
}

// exchange returns the old value, so the thread that gets 0 holds the lock, and the others retry
// after 1 ms. It is not recursive: a thread that already holds it would wait for itself forever.
void Dunmere::LockMetadata() {
  while (metadataBusy.exchange(1, std::memory_order_acquire) != 0) Sleep(1);
}

// Release pairs with the acquire in LockMetadata, so the next holder sees what this one wrote. No
// owner is recorded, which lets BuildNewFile release a lock taken before it was entered.
void Dunmere::UnlockMetadata() { metadataBusy.store(0, std::memory_order_release); }

// ---- conversions ----

int fqlm_string_UnicodeConvert(const char16_t* text, char* buffer) {
  if (!text) return -1;
  char* u = VXLWideToUtf8(text);
  if (!u) return -1;
  // Counts bytes with the terminator: "é" takes two bytes in UTF-8 and gives 3. With a null buffer
  // the call just measures, so callers can ask for the size, allocate and call again.
  int size = static_cast<int>(strlen(u)) + 1;
  if (buffer) memcpy(buffer, u, size);
  VXLMemFree(u);
  return size;
}

// ANSI text is treated as UTF-8 in both directions.
int fqlm_string_Unicode_to_ANSI(const char16_t* text, char* buffer) { return fqlm_string_UnicodeConvert(text, buffer); }

int fqlm_string_UTF8_to_Unicode(const char* text, char16_t* buffer) {
  if (!text) return -1;
  char16_t* w = VXLUtf8ToWide(text);
  if (!w) return -1;
  int n = 0;
  while (w[n]) ++n;
  ++n;
  if (buffer) memcpy(buffer, w, n * sizeof(char16_t));
  VXLMemFree(w);
  // The unit depends on the buffer: "ab" gives 3, the characters with the terminator, when
  // measuring, and 6, the bytes written, when copying.
  return buffer ? n * 2 : n;
}

int fqlm_string_ANSI_to_Unicode(const char* text, char16_t* buffer) {
  return fqlm_string_UTF8_to_Unicode(text, buffer);
}
