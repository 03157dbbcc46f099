// Test media made by ffmpeg, and what ffmpeg/ffprobe say about files: shared by the extractor tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vxl/testing/media.h"

namespace testmedia {

// Runs a shell command and returns its standard output (empty on failure).
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The test program's private folder, removed with everything in it when the program ends.
inline std::string Dir() {
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (path != "/tmp") std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder dir{[] {
    char tmpl[] = "/tmp/vxl-extract-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }()};
  return dir.path;
}

// Makes `name` in the test folder with ffmpeg arguments `args` (stable inputs only) once, through
// the build folder's media cache; returns its path.
inline std::string Make(const std::string& name, const std::string& args) {
  const std::string path = Dir() + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) vxl::testing::CopyCachedMedia(args, path);
  return path;
}

// A luma ramp: picture brightness 20 + 15 x t, one key frame per second.
inline std::string RampArgs(int w, int h, int seconds, const std::string& extra = "") {
  return "-f lavfi -i \"nullsrc=s=" + std::to_string(w) + "x" + std::to_string(h) +
         ":r=25:d=" + std::to_string(seconds) + ",geq=lum='20+15*T':cb=128:cr=128\" -g 25 " + extra;
}

// Mean luma of a picture file (JPEG) or of ffmpeg's frame `at` seconds into a video.
inline double MeanLuma(const std::string& file, double at = -1) {
  std::string cmd = "ffmpeg -nostdin -loglevel error ";
  if (at >= 0) cmd += "-ss " + std::to_string(at) + " ";
  cmd += "-i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt gray -";
  const std::string raw = Run(cmd);
  if (raw.empty()) return -1;
  double sum = 0;
  for (unsigned char ch : raw) sum += ch;
  return sum / static_cast<double>(raw.size());
}

// "WxH" of the first video stream by ffprobe.
inline std::string ProbeSize(const std::string& file) {
  std::string s =
      Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" + file + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Mean absolute difference (0 to 255) of a picture file against ffmpeg's own upright decoding of
// `video` at `at` seconds, scaled to the same size; -1 when either cannot be read.
inline double DifferenceFromUpright(const std::string& picture, const std::string& video, double at,
                                    const std::string& size) {
  const std::string ref = picture + ".ref.png";
  Run("ffmpeg -nostdin -loglevel error -y -ss " + std::to_string(at) + " -i '" + video +
      "' -frames:v 1 -vf scale=" + size + " '" + ref + "'");
  const std::string diff = Run("ffmpeg -nostdin -loglevel error -i '" + picture + "' -i '" + ref +
                               "' -lavfi \"[0][1]blend=all_mode=difference,format=gray\" -f rawvideo -");
  if (diff.empty()) return -1;
  double sum = 0;
  for (unsigned char ch : diff) sum += ch;
  return sum / static_cast<double>(diff.size());
}

inline std::string WriteBytes(const std::string& name, const void* data, size_t size) {
  const std::string path = Dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    if (size) fwrite(data, 1, size, f);
    fclose(f);
  }
  return path;
}

}  // namespace testmedia
