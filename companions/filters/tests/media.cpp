#include "media.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vxl/testing/media.h"

namespace standin_test {

std::string Run(const std::string& command, bool* ok) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

namespace {
char g_dir[] = "/tmp/vxl-standin-XXXXXX";
}

const std::string& WorkDir() {
  static const std::string dir = [] {
    if (!mkdtemp(g_dir)) return std::string("/tmp");
    // The media made for this run goes with the program (the name outlives the string).
    std::atexit([] { std::system((std::string("rm -rf '") + g_dir + "'").c_str()); });
    return std::string(g_dir);
  }();
  return dir;
}

std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs) {
  std::string path = WorkDir() + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  // Through the build folder's media cache: every test process wants the same few clips.
  return vxl::testing::CopyCachedMedia(ffmpegArgs, path) ? path : std::string();
}

long ProbeFrameCount(const std::string& path, const std::string& stream) {
  std::string out = Run("ffprobe -v error -count_frames -select_streams " + stream +
                        " -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'");
  return std::strtol(out.c_str(), nullptr, 10);
}

}  // namespace standin_test
