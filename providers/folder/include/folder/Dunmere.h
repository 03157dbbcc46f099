// The folder provider: turns what the directory scanner and the metadata library report into
// the folder view of the content directory (one container per folder below the shared folders,
// one item per media file with its resources and properties). See API.md beside this folder.
#pragma once

#include <atomic>
#include <cstdint>

#include "metadata/Arlenth.h"
#include "presenter/Veltroy.h"
#include "scanner/Bremwick.h"

#define DUNMERE_API __attribute__((visibility("default")))

// The metadata library's numbering of media.
enum MediaKind { MEDIA_IMAGE = 0, MEDIA_AUDIO = 1, MEDIA_VIDEO = 2, MEDIA_TEXT = 3, MEDIA_UNKNOWN = 4 };

class DUNMERE_API Dunmere final : public QLMCreateObservable,
                                  public QLMReadPathObservable,
                                  public QLMUserDefinedObservable {
 public:
  static Dunmere* GetInstance();
  int freeThis();

  // ---- presenter observers ----
  void OnObjectCreated(int code, QLMObject* object) override;
  const char* GetProviderName() override;
  void OnRequestPath(const char* providerName, const char* url, char** outPath, char** outMime) override;
  int OnUserDefinedEvent(int code, void* data, void** outData) override;

  // ---- scans and clean-up ----
  int DS_RunScan(const char16_t* path);
  int DS_CancelScan();
  int Arlenth_Clean();
  int DS_FileScanned(const char16_t* path, const char* utf8Path, ScanEventType type, FS_PathList companions,
                     int request);
  int DS_FileDeleted(const char* utf8Path, ScanEventType type, FS_PathList companions);
  int DS_FolderDeleted(const char* utf8Path, ScanEventType type);
  QLMObject* CreateFolderContainer(const char16_t* path, int includeLeaf, int folderId);

  // ---- file-format lists (stored for the caller, not used here) ----
  char** GetImageFileFormat();
  char** GetAudioFileFormat();
  char** GetVideoFileFormat();
  char** GetTextFileFormat();
  int SetImageFileFormat(char** list);
  int SetAudioFileFormat(char** list);
  int SetVideoFileFormat(char** list);
  int SetTextFileFormat(char** list);

  // ---- metadata reads (result tables freed with sqlite3_free_table) ----
  int ReadBasicMetadata(int kind, const char* path, char*** table);
  int ReadExtraMetadata(int kind, const char* path, char*** table);
  int ReadThumbnailRecords(int kind, const char* path, char*** table, int* rows);
  int ReadFaceRecords(int kind, const char* path, char*** table, int* rows);
  int ReadGenreRecord(int kind, const char* audioKey, char*** table);
  int ReadAlbumRecord(int kind, const char* key, char*** table, int* trackNumber);
  int UpdateMood(const char* objectId, const char* moodId);
  int UpdateColorComposition(const char* objectId, const char* colourId, const char* compositionId);
  int AddMetaFileInfo(const char* objectId, const char* path, int parentResId);

  // ---- item builders ----
  int AddImageItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic, char** extra,
                   int folderId);
  int AddAudioItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic, char** extra,
                   int folderId);
  int AddVideoItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic, char** extra,
                   FS_PathList companions, int folderId);
  int AddTextItem(const char* id, QLMObject* parent, const char* title, const char* path, char** basic, int folderId);

  // ---- helpers the other modules use ----
  static void DebugLog(const char16_t* format, ...);
  void LockMetadata();
  void UnlockMetadata();
  // The sleep before and after each metadata request and before each new item, in ms (100 by
  // default, 0 allowed): it gives a file still being written time to be whole. A file at rest
  // (unchanged for kAtRestSeconds, or over one such sleep) is read without the others.
  static void SetNewFileDelay(int milliseconds);
  static constexpr int kAtRestSeconds = 5;
  // Replaces the provider's sleeps (tests count them instead of waiting); null restores them.
  static void SetSleepFunction(void (*sleep)(int milliseconds));
  // A scan pass commits the library after every this many files (256 by default), so a crash
  // during a long first scan loses no more than the last batch.
  static void SetScanCommitBatch(int files);
  // Files of full scans that the pass's own thread analysed while it waited for the analysis
  // threads to finish an earlier one, since the process began.
  static long FilesAnalysedByThePass();
  // Times an analysis thread of a full scan was woken and found no file to take, since the
  // process began.
  static long AnalysisThreadsWokenIdle();

  // Fields, in the order other modules know them.
  char** imageFileFormats = nullptr;
  char** audioFileFormats = nullptr;
  char** videoFileFormats = nullptr;
  char** textFileFormats = nullptr;
  int subtitleProviderId = 0;
  int propertyIds[50] = {};
  char* gifMimeType = nullptr;
  char* pngMimeType = nullptr;
  QLMLinkedList* scannedFiles = nullptr;
  QLMLinkedList* scannedFolders = nullptr;
  // Flags that the scanner thread, the facade and the analysis callback read and write.
  std::atomic<int> scanCancelled{0};
  std::atomic<int> validatePending{0};
  std::atomic<int> collectScanned{1};
  std::atomic<int> eventBusy{0};
  std::atomic<int> scanEnabled{0};
  std::atomic<int> metadataBusy{0};

  // Internal steps, public for the tests of the library.
  int InitPropertySchema();
  int ValidateResourceExists();
  int ValidateContainerExists();
  int DeleteUnscannedResource();
  int DeleteUnscannedContainer();
  char* FindScanRoot(const char16_t* path);
  void AddSubtitles(const char* utf8Path, int resId, FS_PathList companions);
  // DS_FileScanned's steps. With handAhead a new file at rest is handed to the analysis threads
  // of a full scan (kHandedAhead) and built later; BuildNewFile reads its metadata and builds its
  // item, entered with the metadata lock held, which it releases.
  static constexpr int kHandedAhead = 2;
  // A file's size and modification time (ns), as it was when its analysis began; size -1: unknown.
  struct FileStamp {
    int64_t size = -1;
    int64_t mtimeNs = 0;
  };
  int ScanFile(const char16_t* path, const char* utf8Path, ScanEventType type, FS_PathList companions, int request,
               bool handAhead);
  int BuildNewFile(const char16_t* path, const char* utf8Path, int kind, int folderId, int uid, char* title,
                   FS_PathList companions, int wait, FileStamp stamp);
  // True when a known file's size or modification time differs from its item's.
  bool Rewritten(const char* utf8Path, int resId);
  // True when a known file differs from what the store saw of it: its stamp when it has one, else
  // its item's size and date (a store of older code), which then become its stamp.
  bool ChangedSinceIndexed(const char* utf8Path, int resId, const FileStamp& seen, const FileStamp& now);
  // The propertyIds slot of a schema id (801 -> slot of "width"); -1 when unknown.
  int Prop(int schemaId) const;

 private:
  Dunmere() = default;
  ~Dunmere() = default;
  Veltroy* v_ = nullptr;
  PropertyInfoList* propInfos_ = nullptr;
  NamespaceList* namespaces_ = nullptr;
};

// Scanner callback; also exported by the media server library, hidden visibility keeps the two
// apart inside each library.
DUNMERE_API int GetScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions);
DUNMERE_API void MetadataEventCallback(int event, const char* path);

DUNMERE_API int fqlm_string_UnicodeConvert(const char16_t* text, char* buffer);
DUNMERE_API int fqlm_string_Unicode_to_ANSI(const char16_t* text, char* buffer);
DUNMERE_API int fqlm_string_UTF8_to_Unicode(const char* text, char16_t* buffer);
DUNMERE_API int fqlm_string_ANSI_to_Unicode(const char* text, char16_t* buffer);

// Text routines of the metadata reading (exported for tests and the other provider).
DUNMERE_API int MediaKindOfExtension(const char* upperExtension);
DUNMERE_API QLMString* ReplaceInfoValue(const char* info, const char* key, const char* value);
DUNMERE_API void LocalDateText(int64_t time, char* buffer, int size);
DUNMERE_API void YearText(int64_t time, char* buffer, int size);
DUNMERE_API char* MonthOfDate(const char* date);
DUNMERE_API char* ParentFolderName(const char* path);
DUNMERE_API char* MetaFilePathOf(const char* path);
DUNMERE_API char* ToUpperAscii(char* text);
DUNMERE_API char* ToLowerAscii(char* text);
DUNMERE_API const char* ImageProfileField(const char* mime, int width, int height);
DUNMERE_API const char* FourthFieldOf(int kind, const char* upperExtension);

// What is known of a video file: the metadata library's record and the H.264 decoder
// configuration (profile -1 when unknown).
struct VideoFacts {
  const char* upperExtension = nullptr;
  const char* container = nullptr;  // the demuxer's name ("mov,mp4,m4a,3gp,3g2,mj2", "mpeg", "asf")
  const char* vcodec = nullptr;     // decoder names ("h264", "mpeg2video", "wmv3")
  const char* acodec = nullptr;     // ("aac", "mp2", "ac3", "wmav2"); null without audio
  int width = 0;
  int height = 0;
  double fps = 0;
  int channels = 0;
  long long bitrate = 0;   // bits per second of the whole file, 0 when unknown
  int avcProfile = -1;     // profile_idc
  int avcConstraints = 0;  // the constraint_set flags byte
  int avcLevel = -1;       // level_idc
};
// The DLNA profile name the file fits, or null when none fits exactly.
DUNMERE_API const char* VideoProfileName(const VideoFacts* facts);
// Profile, constraint flags and level of an AVCDecoderConfigurationRecord; 1, or 0 when the
// bytes are not one.
DUNMERE_API int ParseAvcConfig(const unsigned char* bytes, int size, int* profile, int* constraints, int* level);
// The same of the first H.264 track of the file at `path` (from its header); 1, or 0.
DUNMERE_API int ReadAvcConfig(const char* path, int* profile, int* constraints, int* level);
