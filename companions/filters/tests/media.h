// Media files made by ffmpeg for the tests, and the outside programs' answers about them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace standin_test {

// Runs a shell command; its standard output, or empty with ok false when it failed.
std::string Run(const std::string& command, bool* ok = nullptr);
// A folder for this test program's files, made once.
const std::string& WorkDir();
// Makes WorkDir()/name with the given ffmpeg arguments unless it is there; its path.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs);
// Decoded video frames of the first video stream, as ffprobe counts them.
long ProbeFrameCount(const std::string& path, const std::string& stream = "v:0");

// Several fields of the first video ("v:0") and first audio ("a:0") stream from one ffprobe run
// (each run costs about 0.2 s of CPU before it reads a byte). With countFrames, "nb_read_frames"
// is each stream's decoded frame count, as ProbeFrameCount gives it.
class ProbedStreams {
 public:
  ProbedStreams(const std::string& path, const std::string& fields, bool countFrames = false);
  std::string Field(const std::string& stream, const std::string& field) const;
  long FrameCount(const std::string& stream = "v:0") const;

 private:
  std::map<std::string, std::map<std::string, std::string>> streams_;
};

}  // namespace standin_test
