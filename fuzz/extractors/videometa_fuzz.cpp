// Feeds mutated media files to the video metadata reader (demuxers, stream facts, key frame).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/videometa-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  const std::string path = dir + "/input.mp4";
  const std::string jpeg = dir + "/input.jpg";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  pindrel::Release(pindrel::Parse(path.c_str(), jpeg.c_str()));
  std::remove(jpeg.c_str());
  return 0;
}
