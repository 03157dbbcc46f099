#include "media.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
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

ProbedStreams::ProbedStreams(const std::string& path, const std::string& fields, bool countFrames) {
  const std::string out =
      Run("ffprobe -v error " + std::string(countFrames ? "-count_frames " : "") + "-show_entries stream=codec_type," +
          fields + (countFrames ? ",nb_read_frames" : "") + " -of flat '" + path + "'");
  // Lines such as streams.stream.0.width=320 and streams.stream.1.codec_type="audio", in stream order.
  std::map<long, std::map<std::string, std::string>> byIndex;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "streams.stream.";
    const size_t eq = line.find('=');
    if (line.compare(0, prefix.size(), prefix) != 0 || eq == std::string::npos) continue;
    char* end = nullptr;
    const long index = std::strtol(line.c_str() + prefix.size(), &end, 10);
    if (*end != '.') continue;
    const std::string key = line.substr(static_cast<size_t>(end + 1 - line.c_str()), eq - (end + 1 - line.c_str()));
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    byIndex[index][key] = value;
  }
  for (const auto& [index, values] : byIndex) {
    const auto type = values.find("codec_type");
    if (type == values.end()) continue;
    const std::string name = type->second == "video" ? "v:0" : type->second == "audio" ? "a:0" : "";
    if (!name.empty() && !streams_.count(name)) streams_[name] = values;
  }
}

std::string ProbedStreams::Field(const std::string& stream, const std::string& field) const {
  const auto s = streams_.find(stream);
  if (s == streams_.end()) return "";
  const auto f = s->second.find(field);
  return f == s->second.end() ? "" : f->second;
}

long ProbedStreams::FrameCount(const std::string& stream) const {
  return std::strtol(Field(stream, "nb_read_frames").c_str(), nullptr, 10);
}

long ProbeFrameCount(const std::string& path, const std::string& stream) {
  std::string out = Run("ffprobe -v error -count_frames -select_streams " + stream +
                        " -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'");
  return std::strtol(out.c_str(), nullptr, 10);
}

}  // namespace standin_test
