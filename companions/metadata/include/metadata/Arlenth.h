// The metadata library: analyses media files (libavformat, libexif, libgd), keeps the results in
// SQLite and answers reads with sqlite3_get_table result tables. See API.md beside this folder.
#pragma once

#include <cstdint>

#define ARLENTH_API __attribute__((visibility("default")))

// Request codes of ArlenthAPI.
enum FRAMEWORK_REQUEST {
  ARLENTH_REQUEST_UPDATE = 0,      // a file appeared or changed: analyse it (again when changed)
  ARLENTH_REQUEST_DELETE = 4,      // a file is gone: forget it and its thumbnails
  ARLENTH_REQUEST_CLEAN = 7,       // forget every file that no longer exists (no record)
  ARLENTH_REQUEST_SCAN = 9,        // a full scan found the file: analyse it unless known unchanged
  ARLENTH_REQUEST_SCAN_DONE = 10,  // a scan ended (no record): commit, start background analysis
};

// Record of a request: nine pointer-sized slots.
struct MetadataRequest {
  intptr_t count;       // paths in path and companions: 1 + companions
  char* path;           // UTF-8 path of the file
  char* companions[3];  // absolute UTF-8 paths of up to three companion files
  void* unused[3];
  char* uid;  // decimal unique number of a new object, or null
};
static_assert(sizeof(MetadataRequest) == 9 * sizeof(void*), "nine slots");

// Read kinds of ArlenthRead and the column counts of their tables.
enum ArlenthReadKind {
  ARLENTH_READ_BASIC = 1,                     // image 25, audio 19, video 16, text 6 columns
  ARLENTH_READ_EXTRA = 11,                    // image 12, audio 11, video 17
  ARLENTH_READ_FACE_GENRE = 20,               // faces of an image (10; never any rows), genre of an audio key (4)
  ARLENTH_READ_IMAGE_THUMBS = 30,             // 7
  ARLENTH_READ_VIDEO_THUMBS_ALBUM_LINK = 40,  // video thumbnails (7); album link of an audio key or path (3)
  ARLENTH_READ_ALBUM = 50,                    // 9
  // A video's H.264 configuration from its header (2: path, "avc1.PPCCLL", "" when the header
  // names none, NULL for a record analysed before it was kept).
  ARLENTH_READ_VIDEO_AVC = 60,
};

// Background analysis events passed to the callback with the file's UTF-8 path.
enum ArlenthEvent {
  ARLENTH_EVENT_MOOD = 1,       // never sent: no mood analysis is available
  ARLENTH_EVENT_META_FILE = 2,  // a "<file>.mta" meta file stands beside the file
  ARLENTH_EVENT_COLOR = 4,      // colour and composition of an image are known
};
typedef void (*MetadataEventCallbackFn)(int event, const char* path);

// Result codes.
enum ArlenthResult {
  ARLENTH_OK = 0,
  ARLENTH_NOT_STARTED = 1,
  ARLENTH_NOT_FOUND = 2,  // no such file, or not a kind the library knows
  ARLENTH_BAD_ARGUMENT = 6,
  ARLENTH_STORE_FAILED = 37,
};

// The extension lists, each entry " EXT," in upper case: [0] audio, [1] video, [2] image,
// [3] text. The block is malloc'd; free it, not the lists.
struct SupportedMediaTypes {
  int count;
  const char* lists[4];
};

// Starts the library (again: nothing). configPath: a "key=value" file; a relative path is taken
// inside the data folder. The callback may be null.
ARLENTH_API int ArlenthInit(const char* configPath, MetadataEventCallbackFn callback);
ARLENTH_API int ArlenthAPI(int request, MetadataRequest* record);
// Hands out a table (free with sqlite3_free_table) whose first row holds the column names.
ARLENTH_API int ArlenthRead(int kind, const char* key, char*** table, int* rows, int* columns);
ARLENTH_API SupportedMediaTypes* GetSupportedMediaTypes();
ARLENTH_API int ArlenthTerminate();
