// Feeds mutated pictures and media files to the thumbnail maker (size query, both thumbnails and
// their description). The first byte picks the file's extension, which picks the decoding road.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cressly/Cressly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/thumbnail-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  static const char* const kExtensions[] = {"mp4", "jpg", "png", "mkv"};
  if (size == 0) return 0;
  const std::string path = dir + "/input." + kExtensions[data[0] % 4];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  const int pathKind = (data[0] >> 2) & 1;  // narrow or wide path: the same file
  cressly::Release(cressly::Generate(pathKind, path.c_str(), dir.c_str(), "t"));
  std::remove((dir + "/t_thumb1.jpg").c_str());
  std::remove((dir + "/t_thumb2.jpg").c_str());
  std::remove(path.c_str());
  return 0;
}
