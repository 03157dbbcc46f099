// What libexif tells about a picture.
#pragma once

#include <cstddef>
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

// From the first bytes of a picture file (a JPEG's EXIF block follows its start marker, at most
// 64 KB long); false when they carry no EXIF data.
bool ReadExif(const uint8_t* data, size_t size, ExifInfo* out);

}  // namespace arlenth
