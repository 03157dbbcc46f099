// The reader's exports. The driver instance is only a flag: FFmpeg 5.1 registers its formats and
// codecs by itself.
#include "Parse.h"
#include "pindrel/Pindrel.h"

namespace {
bool g_driver = false;
}

extern "C" {

int VideoMetaInitialize() {
  if (g_driver) return 2;
  g_driver = true;
  return 0;
}

int VideoMetaTerminate() {
  if (!g_driver) return 2;
  g_driver = false;
  return 0;
}

VideoMetaRecord* VideoMetaParse(const char* path, const char* jpegPath) {
  VideoMetaInitialize();
  if (!g_driver) return nullptr;
  return pindrel::Parse(path, jpegPath);
}

int VideoMetaRelease(VideoMetaRecord* record) {
  if (!g_driver) return 0;
  pindrel::Release(record);
  return 1;
}

int SetVideoCaptionInfo(VideoMetaRecord** record) {
  if (!g_driver) return 2;
  (void)record;  // No caption text reaches the store through this call.
  return 11;
}
}
