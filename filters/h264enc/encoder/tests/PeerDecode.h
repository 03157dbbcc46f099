// Helpers for tests that check our streams with ffmpeg: make a raw clip with an ffmpeg source,
// decode a stream to raw frames. Files go to a private temporary folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vxl/testing/media.h"

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/h264peerXXXXXX";
    const char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

// In one read: raw clips run to hundreds of megabytes, and a byte iterator in an unoptimised
// test build took most of a minute over them.
inline std::vector<uint8_t> ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

inline int Run(const std::string& command) { return std::system(command.c_str()); }

// I420 frames of an ffmpeg lavfi source (testsrc2, mandelbrot, smptebars ...), made once per build
// folder: several cases and programs encode the same clip.
inline std::vector<uint8_t> MakeClip(const std::string& source, int w, int h, int frames) {
  const std::string clip =
      vxl::testing::CachedMedia("-f lavfi -i " + source + "=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                    ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo",
                                ".yuv");
  if (clip.empty()) return {};
  return ReadAll(clip);
}

// Decodes an Annex B stream; warnings and errors of the decoder go to `log`.
inline std::vector<uint8_t> Decode(const TempDir& dir, const std::vector<uint8_t>& stream, std::string* log) {
  const std::string in = dir.File("s.264"), out = dir.File("d.yuv"), err = dir.File("err.txt");
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  Run("ffmpeg -v warning -y -f h264 -i '" + in + "' -f rawvideo -pix_fmt yuv420p '" + out + "' 2> '" + err + "'");
  const auto e = ReadAll(err);
  if (log) log->assign(e.begin(), e.end());
  return ReadAll(out);
}
