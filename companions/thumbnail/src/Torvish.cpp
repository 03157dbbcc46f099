// Torvish makes both thumbnails through the same decoder and scaler as Fennick.
#include "thumbnail/Torvish.h"

#include "thumbnail/Fennick.h"

// Returns 0 when both thumbnails were written, otherwise 1. The second is tried even if the first
// fails. When the size cannot be read, width and height keep the caller's values.
int makeImageMagickThumbs(const char* source, int& width, int& height, const char* largePath, int& largeWidth,
                          int& largeHeight, const char* smallPath, int& smallWidth, int& smallHeight) {
  const FennickImageInfo info = get_size(source);
  if (info.width > 0 && info.height > 0) {
    width = info.width;
    height = info.height;
  }
  const int a = gen_thumbnailW(source, largePath, largeWidth, largeHeight);
  const int b = gen_thumbnailW(source, smallPath, smallWidth, smallHeight);
  return (a & 0xFF) == 2 && (b & 0xFF) == 2 ? 0 : 1;
}
