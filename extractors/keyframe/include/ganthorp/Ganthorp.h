// Ganthorp: one picture of a video as JPEG, fitted into 640x480 with the picture's aspect ratio.
#pragma once

#define GANTHORP_API __attribute__((visibility("default")))

extern "C" {

// Decodes `count` pictures of `path` (all from one sixth of the duration, or 0 for WMV names),
// writes each position in seconds into `positions`, and hands back malloc'ed JPEG buffers, their
// sizes and how many were made. The outputs are written only once decoding started; the caller
// presets them to null, null and 0. Always returns 1: `produced` tells success.
GANTHORP_API int GenerateVideoKeyFrame(const char* path, int* positions, int count, unsigned char*** jpegs, int** sizes,
                                       int* produced);

// Frees what GenerateVideoKeyFrame handed back; null arrays are skipped.
GANTHORP_API void FreeVideoThumb(unsigned char** jpegs, int* sizes, int count);
}
