// The first byte picks the parser; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Exif.h"
#include "Parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the input, so that any read past it is caught.
  std::vector<uint8_t> body(data + 1, data + size);
  if (data[0] & 1) {
    auto conf = arlenth::ParseConfig(std::string(body.begin(), body.end()));
    (void)conf;
  } else if (data[0] & 4) {
    // The first bytes of a media file, as the probe looks at them.
    uint32_t first = 0;
    bool alike = false;
    (void)arlenth::IsMediaFileType(body.data(), body.size());
    if (arlenth::MpegAudioRun(body.data(), body.size(), 7, &first, &alike) && arlenth::Layer3FrameSize(first) <= 0)
      __builtin_trap();
  } else if (data[0] & 2) {
    arlenth::ExifInfo info;
    (void)arlenth::ReadExif(body.data(), body.size(), &info);
  } else {
    int w = 0, h = 0;
    if (arlenth::ImageSize(body.data(), body.size(), &w, &h) && (w <= 0 || h <= 0)) __builtin_trap();
  }
  return 0;
}
