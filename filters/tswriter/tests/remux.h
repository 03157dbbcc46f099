// Drives the TS writer's per-sample path from an MP4 file read by libavformat, the way the
// filter does in a graph: samples popped across streams in start-time order (each unfinished
// stream must hold one), stamped in seconds with the 0.3 s offset, formatted and muxed into a
// CFileWriter. Used by the peer tests and the remux benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tswriter_test {

struct RemuxStats {
  std::string error;  // empty on success
  int64_t videoSamples = 0;
  int64_t audioSamples = 0;
  int64_t inputBytes = 0;
  double zeroOffset = 0.0;  // seconds subtracted from every source time stamp
};

RemuxStats RemuxMp4ToTs(const std::string& input, const std::string& output);

// The first SPS and PPS, the profile and the NAL length size of an avcC record
// (ISO/IEC 14496-15); false when a length runs past the record.
struct AvcConfig {
  int profile = 0;
  int nalLengthSize = 0;
  std::vector<uint8_t> sps, pps;
};
bool ParseAvcC(const uint8_t* p, size_t n, AvcConfig* config);

}  // namespace tswriter_test
