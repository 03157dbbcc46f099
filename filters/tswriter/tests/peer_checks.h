// What the peer tests share: shell runs, ffprobe packet lists, the ffmpeg-made sources and the
// checks a written transport stream must pass with our reader, ffprobe, ffmpeg, mediainfo and VLC.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tswriter_test {

struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult Shell(const std::string& command);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path;
};

struct Source {
  const char* name;
  const char* ffmpegArgs;  // inputs and codec options
  int videoStreams;
  int audioStreams;
};
extern const Source kSources[4];

// Makes `in` (an MP4) from the source's ffmpeg arguments; false with a message on failure.
bool MakeSource(const Source& src, const std::string& in, std::string* message);

// Every check on `out`, written from `in` with the given zero offset (seconds subtracted from
// the source times before the 0.3 s offset is added).
void CheckAgainstPeers(const Source& src, const std::string& in, const std::string& out, double zeroOffset,
                       const std::string& dir);

}  // namespace tswriter_test
