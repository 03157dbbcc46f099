// Cressly: two JPEG thumbnails of a media file (boxes 640x480 and 160x160) and their rows in the
// caller's "Thumbnails" table.
#pragma once

#include <cstdint>

#define CRESSLY_API __attribute__((visibility("default")))

struct sqlite3;

extern "C" {

struct ThumbnailInfo {
  int32_t width;   // -1 when unknown
  int32_t height;  // -1 when unknown
  char* fileSize;
  char* resolution;  // "WxH"
  char* filePath;
};

// pathKind 0 or 1; returns [large, small] or null when nothing was made.
CRESSLY_API ThumbnailInfo** GenerateThumbnail(int pathKind, const char* source, const char* outputDir,
                                              const char* baseName);
// 0, 11 without a description, 15 when a row cannot be prepared or stored. Never ends the caller's
// transaction.
CRESSLY_API int ImportThumbnail(const char* contentId, ThumbnailInfo** info, sqlite3* database);
CRESSLY_API int ReleaseThumbnailMemory(ThumbnailInfo** info);
}

namespace cressly {
struct Box {
  int width, height;
};
// Fits W x H: the large box against 4/3, the small against 1 (the side not changed keeps its value).
void Fit(int w, int h, Box& large, Box& small);
ThumbnailInfo** Generate(int pathKind, const char* source, const char* outputDir, const char* baseName);
int Import(const char* contentId, ThumbnailInfo** info, sqlite3* database);
int Release(ThumbnailInfo** info);
}  // namespace cressly
