// The key-frame extractor's core, for callers that link it statically and need to stop a call
// from another thread (the video metadata reader's worker).
#pragma once

#include <atomic>

namespace ganthorp {

struct Target {
  int width;
  int height;
};

// The 640x480 box fitted to a display size (already corrected for sample aspect ratio and
// rotation); a size that is not above 0 keeps 640x480.
Target FitTarget(int width, int height);

// GenerateVideoKeyFrame with a cancel flag: once set, FFmpeg's blocking calls are interrupted and
// the call ends at its next check, releasing everything it opened. Null means never cancelled.
int GenerateKeyFrames(const char* path, int* positions, int count, unsigned char*** jpegs, int** sizes, int* produced,
                      const std::atomic<bool>* cancel);

void FreeKeyFrames(unsigned char** jpegs, int* sizes, int count);

// The one-time set-up of FFmpeg's H.264 decoder, the scaler and the JPEG encoder (static
// tables, first use of their code): done when the library is loaded, so that the first call
// costs what later ones do.
void WarmUp();

// Quarter turns clockwise (0 to 3) that the display matrix of the first video stream of `path`
// asks for; 0 when there is none or the file cannot be opened.
int DisplayQuarterTurns(const char* path);

// Turns the JPEG file at `path` by `turns` quarter turns clockwise, in place; false when it cannot
// be read or written (the file is then left as it was).
bool TurnJpegFile(const char* path, int turns);

}  // namespace ganthorp
