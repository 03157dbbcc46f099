// What libexif tells about a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arlenth {

struct ExifInfo {
  std::string make, model;
  std::string dateOriginal, dateTime;  // "YYYY:MM:DD hh:mm:ss" as stored
  std::string iso, exposure, fnumber, flash, focal;
  int orientation = 0;  // 1-8, 0 unknown
  bool hasGps = false;
  double latitude = 0, longitude = 0;
  std::string datum;
  int width = 0, height = 0;       // PixelXDimension / PixelYDimension
  std::vector<uint8_t> thumbnail;  // the embedded JPEG thumbnail, when any
};

// False when the file carries no EXIF data.
bool ReadExif(const std::string& path, ExifInfo* out);

}  // namespace arlenth
