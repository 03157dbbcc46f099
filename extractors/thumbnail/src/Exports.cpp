// The thumbnail maker's exports over its core.
#include "cressly/Cressly.h"

extern "C" {

// Exposes the thumbnail functions with C linkage; each export passes its arguments straight to the
// cressly namespace and returns the result unchanged.
ThumbnailInfo** GenerateThumbnail(int pathKind, const char* source, const char* outputDir, const char* baseName) {
  return cressly::Generate(pathKind, source, outputDir, baseName);
}

int ImportThumbnail(const char* contentId, ThumbnailInfo** info, sqlite3* database) {
  return cressly::Import(contentId, info, database);
}

int ReleaseThumbnailMemory(ThumbnailInfo** info) { return cressly::Release(info); }
}
