// Shared pieces of the provider's modules.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "folder/Dunmere.h"
#include "presenter/UserEvents.h"

namespace dunmere {

extern std::atomic<Dunmere*> g_instance;
int NewFileDelay();
void Sleep(int ms);
// UTF-8 copy of a wide text (malloc'd), null for null.
char* Utf8Of(const char16_t* text);
// Absolute form of a UTF-8 path, at most 1024 bytes (the path itself when it cannot be made).
std::string Absolute(const char* path);
// A table cell (data row r from 1, column c), null when missing.
inline const char* Cell(char** table, int cols, int r, int c) { return table ? table[r * cols + c] : nullptr; }
inline const char* Or(const char* v, const char* def) { return v ? v : def; }
// Lets go of libavformat, which ReadAvcConfig opens on first use and keeps for the rest of a
// scan; called where a scan or a single change has been handed to the metadata library.
void ReleaseAvFormat();
// The H.264 configuration the metadata library read from a video's header as it analysed it:
// true with the fields set when it names one, true and untouched when it names none, false when
// the record does not say (none, or analysed before the library kept it).
bool RecordedAvcConfig(const char* path, int* profile, int* constraints, int* level);
// Frees the files a pass recorded for its clean-up, under the lock of their other users.
void DropScannedFiles(Dunmere* d);

}  // namespace dunmere

// The scanner callback this library registers and calls itself (GetScanEvent forwards to it).
int DunmereScanEvent(const char16_t* path, ScanEventType type, FS_PathList companions);
// Ends the analysis threads of a full scan (release); files analysed but not built are dropped.
void DunmereCloseLookahead();
