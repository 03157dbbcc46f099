// What libavformat tells about an audio or video file, and one decoded frame for a thumbnail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace arlenth {

struct AvInfo {
  double durationSec = -1;
  int64_t bitRate = 0;
  std::string container;  // the demuxer's short name
  int probeScore = 0;     // how sure its choice is (ffprobe's probe_score)
  std::string vcodec, acodec;
  int width = 0, height = 0;
  std::string frameRate;  // "30000/1001"
  int channels = 0, sampleRate = 0;
  std::map<std::string, std::string> tags;  // lower-case keys, the container's before the streams'
  std::vector<uint8_t> attachedPicture;     // cover art, as stored (JPEG or PNG)
  int quarterTurns = 0;                     // clockwise quarter turns the display matrix asks for
  // The H.264 decoder configuration the container's header names, as "avc1.PPCCLL" (profile,
  // constraint flags, level; RFC 6381 3.3), before any frame is read; empty when it names none.
  // Read from the open file so that the item built from this record need not open it again.
  std::string avcConfig;
  bool avcKnown = false;  // false when the probe could not look (a kept probe reused)
};

// A video's probe stays open on the calling thread for the GrabVideoFrame of the same file that
// follows it; ForgetKeptProbe closes it (the analysis of a file ends with it).
// song: the file may start with an ID3v2 tag (audio files do; a video's container does not).
bool ProbeMedia(const std::string& path, AvInfo* out, bool song = true);
void ForgetKeptProbe();
// Media files opened for probing or grabbing so far in this process (for tests).
long MediaOpens();
// Packets the frame grabs have handed to a decoder so far in this process (for tests).
long FramesDecoded();
// Decoders the frame grabs have opened so far in this process (for tests).
long DecoderOpens();
// Frame grabs whose packets went through a parser so far in this process (for tests).
long GrabsParsed();
// H.264 and HEVC frames the frame grabs decoded with their in-loop filters on so far in this
// process (for tests).
long LoopFilteredDecodes();
// Files whose demuxer was found past their ID3v2 tag rather than by FFmpeg's probe (for tests).
long ProbesPastId3();
// Files whose demuxer was known from their File Type box rather than by FFmpeg's probe (for tests).
long ProbesFromFileType();
// Songs whose demuxer was known from their first MPEG audio frames rather than by FFmpeg's probe
// (for tests).
long ProbesFromMpegAudio();
// Files whose record was read from their header alone, without FFmpeg's stream probe (for tests).
long ProbesFromHeader();

// A frame about a tenth in (at most 10 s), scaled into a box of `box` pixels keeping its aspect,
// as RGB24 rows.
// The frame is as stored: a display matrix turns it when it is shown (AvInfo::quarterTurns).
bool GrabVideoFrame(const std::string& path, int box, std::vector<uint8_t>* rgb, int* width, int* height);

// "H:MM:SS.mmm", the form of a res@duration.
std::string DurationText(double seconds);

}  // namespace arlenth
