// Media files made by ffmpeg for the tests, and the outside programs' answers about them.
#pragma once

#include <string>

namespace standin_test {

// Runs a shell command; its standard output, or empty with ok false when it failed.
std::string Run(const std::string& command, bool* ok = nullptr);
// A folder for this test program's files, made once.
const std::string& WorkDir();
// Makes WorkDir()/name with the given ffmpeg arguments unless it is there; its path.
std::string MakeMedia(const std::string& name, const std::string& ffmpegArgs);
// Decoded video frames of the first video stream, as ffprobe counts them.
long ProbeFrameCount(const std::string& path, const std::string& stream = "v:0");

}  // namespace standin_test
