// Fennick: the size of a picture or video and a JPEG thumbnail of it.
#pragma once

#include <cstdint>

// What get_size returns: width, height and, at byte 208, the status (0: Fennick makes the
// thumbnails, 41: Torvish makes them, other: no thumbnails).
struct FennickImageInfo {
  int32_t width;
  int32_t height;
  uint8_t reserved[200];
  uint8_t status;
  uint8_t pad[3];
};
static_assert(sizeof(FennickImageInfo) == 212, "image information record is 212 bytes");

constexpr uint8_t kFennickOwn = 0;
constexpr uint8_t kFennickTorvish = 41;
constexpr uint8_t kFennickUnusable = 11;

FennickImageInfo get_size(const char* path);
FennickImageInfo get_sizeW(const char16_t* path);
// Writes a width x height JPEG of the source's first picture; the low byte of the result is 2 on
// success.
int gen_thumbnailW(const char* source, const char* jpegPath, int width, int height);
