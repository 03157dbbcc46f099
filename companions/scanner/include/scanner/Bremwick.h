// The directory scanner: keeps the shared folders (roots), walks them for files with the media
// extensions it was given and watches them for changes, and reports to registered callbacks.
// Every callback runs on the scanner's one event thread. See API.md beside this folder.
#pragma once

#include <list>

#define BREMWICK_API __attribute__((visibility("default")))

enum ScanEventType {
  FS_FILE_FOUND = 0,      // a full scan found the file
  FS_FILE_ADDED = 1,      // a file appeared (live)
  FS_FILE_REMOVED = 2,    // a file was deleted (live)
  FS_FILE_CHANGED = 4,    // a known file was rewritten, or gained a companion (live)
  FS_FILE_MOVED_OUT = 5,  // a file was moved away or its folder vanished (live)
  FS_DIR_SCAN_START = 13,
  FS_DIR_SCAN_COMPLETE = 14,
  FS_SCAN_START = 15,
  FS_SCAN_COMPLETE = 16,
  FS_SCAN_CANCELED = 17,
  FS_DIR_CLEAR = 18,
  FS_METADATA_START = 20,  // sent before the first file event of every scan
};

// Companion paths of a file event (subtitles of a video). The texts belong to the scanner and
// are valid only during the callback; the list itself is the callee's copy.
typedef std::list<const char16_t*> FS_PathList;
typedef int (*FS_EventCallback)(const char16_t* path, ScanEventType type, FS_PathList companions);

struct FS_INFO {
  int status;               // 0 no scan runs, 1 a scan runs (or is queued)
  int deleting;             // the FS_SetDeletingStatus flag
  int rootCount;            // roots in effect after the last FS_Update
  int watchedFolders;       // folders under live watch
  long long filesReported;  // file events of the current or last scan
};

// Results: 0 success, 1 refused (bad argument, duplicate, not initialised), 2 not found.
BREMWICK_API int FS_Init();
BREMWICK_API int FS_Terminate();
BREMWICK_API int FS_AddEventHandler(FS_EventCallback callback, int mask);
BREMWICK_API int FS_AddExtension(const char16_t* extensionWithDot);
BREMWICK_API int FS_AddSubExtension(const char16_t* extensionWithDot);
BREMWICK_API int FS_AddPath(const char16_t* folder);
BREMWICK_API int FS_RemovePath(const char16_t* folder);
BREMWICK_API int FS_Update();
BREMWICK_API int FS_Run(const char16_t* unused);
BREMWICK_API int FS_Cancel();
// The roots after the last FS_Update, in the order they were added. The texts stay the
// scanner's and remain valid until FS_Terminate.
BREMWICK_API int FS_GetPathList(std::list<const char16_t*>* outRoots);
BREMWICK_API int FS_GetStatus(FS_INFO* outInfo);
BREMWICK_API int FS_SetDeletingStatus(int deleting);
