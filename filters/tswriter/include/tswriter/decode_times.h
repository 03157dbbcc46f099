// Decoding times for a video input whose samples carry presentation times only (a demuxer's
// packets passed through the graph): a stream with B-frames arrives in decoding order with
// presentation times that go back and forth, and a PES with a PTS alone tells the reader that
// decoding time equals presentation time, which then runs backwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tswriter {

// How many pictures may precede a picture in decoding order and follow it in output order,
// from an H.264 sequence parameter set NAL unit (header byte first, emulation prevention bytes
// in place): max_num_reorder_frames of the VUI (ITU-T H.264 E.1.1), else its inferred value
// (E.2.1: 0 for the intra profiles, else MaxDpbFrames of the level, Table A-1). None when the
// unit is no SPS or is cut short.
std::optional<int32_t> H264ReorderDepth(const uint8_t* nal, size_t size);

// The same for the first SPS of an Annex B block ("00 00 00 01 SPS 00 00 00 01 PPS").
std::optional<int32_t> H264ReorderDepthOfAnnexB(const uint8_t* data, size_t size);

// Decoding times in decoding order from presentation times, for a stream whose reordering is at
// most `depth` pictures: each decoding time is the (depth+1)-th largest presentation time seen
// so far, so it never exceeds its picture's presentation time and rises with every picture. The
// first `depth` pictures are placed before the first presentation time, `step` seconds apart.
class DecodeTimeline {
 public:
  DecodeTimeline(int32_t depth, double step);
  // The decoding time of the next picture in decoding order, seconds, from its presentation time.
  double Next(double pts);
  void Restart();

 private:
  int32_t m_depth;
  double m_step;
  std::vector<double> m_largest;  // the depth+1 largest times so far, ascending
  int64_t m_count = 0;
  double m_first = 0.0;
  double m_last = 0.0;
};

}  // namespace tswriter
