// The library's two exports over the core.
#include "ganthorp/Ganthorp.h"
#include "ganthorp/KeyFrameCore.h"

extern "C" {

int GenerateVideoKeyFrame(const char* path, int* positions, int count, unsigned char*** jpegs, int** sizes,
                          int* produced) {
  return ganthorp::GenerateKeyFrames(path, positions, count, jpegs, sizes, produced, nullptr);
}

void FreeVideoThumb(unsigned char** jpegs, int* sizes, int count) { ganthorp::FreeKeyFrames(jpegs, sizes, count); }
}

namespace {
// Runs when the library is loaded.
__attribute__((constructor)) void WarmUpAtLoad() { ganthorp::WarmUp(); }
}  // namespace
