// Random encoder outputs into the TS writer's per-sample path: the first bytes pick the tracks
// and their formats, the rest is a sequence of samples (track, flags, time step, length, bytes).
// Every packet that reaches the data writer must be a whole 188-byte packet with its sync byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tswriter/sample_muxer.h"

namespace {

class CheckingWriter : public UMC::DataWriter {
 public:
  UMC::Status Init(UMC::DataWriterParams*) override { return UMC::UMC_OK; }
  UMC::Status Close() override { return UMC::UMC_OK; }
  UMC::Status Reset() override { return UMC::UMC_OK; }
  UMC::Status PutData(const void* data, int32_t& length) override {
    if (length != 188 || static_cast<const uint8_t*>(data)[0] != 0x47) std::abort();
    return UMC::UMC_OK;
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input as an SPS unit too: the reorder depth reader stays within it.
  if (const auto depth = tswriter::H264ReorderDepth(data, size); depth && (*depth < 0 || *depth > 16)) std::abort();
  Reader in{data, size};
  CheckingWriter writer;
  CMPEG2MuxerParams params;
  std::vector<tswriter::TrackInput> inputs;
  const int trackCount = 1 + in.Byte() % 3;
  for (int i = 0; i < trackCount; ++i) {
    const uint8_t kind = in.Byte() % 4;
    tswriter::TrackInput input;
    UMC::TrackParams t;
    if (kind < 2) {
      input.kind = kind == 0 ? tswriter::InputKind::H264AnnexB : tswriter::InputKind::H264LengthPrefixed;
      input.h264.nalLengthSize = in.Byte() % 6;
      input.h264.accessUnitDelimiter = tswriter::AccessUnitDelimiterFor(in.Byte());
      uint8_t header[32];
      const size_t headerSize = in.Byte() % sizeof header;
      for (size_t k = 0; k < headerSize; ++k) header[k] = in.Byte();
      tswriter::ParseParameterSets(header, headerSize, &input.h264.parameterSets);
      input.reorderDepth =
          tswriter::H264ReorderDepthOfAnnexB(input.h264.parameterSets.data(), input.h264.parameterSets.size())
              .value_or(0);
      t.type = UMC::VIDEO_TRACK;
      t.video = new UMC::VideoStreamInfo();
      t.video->streamType = UMC::H264_VIDEO;
      t.bufferParams = {1 + in.Byte() * 16, 1 + in.Byte() % 8, 0};
    } else {
      input.kind = kind == 2 ? tswriter::InputKind::AacRaw : tswriter::InputKind::AacAdts;
      const uint8_t config[2] = {in.Byte(), in.Byte()};
      const auto prefix = tswriter::AdtsPrefixFromConfig(config, 2);
      if (prefix) input.adts = *prefix;
      t.type = UMC::AUDIO_TRACK;
      t.audio = new UMC::AudioStreamInfo();
      t.audio->streamType = UMC::AAC_AUDIO;
      t.bufferParams = {1 + in.Byte() * 16, 1 + in.Byte() % 8, 0};
    }
    params.pTrackParams.push_back(t);
    inputs.push_back(input);
  }
  params.m_lpDataWriter = &writer;
  qvi::mux::CMpeg2Muxer muxer;
  if (muxer.Init(&params) != UMC::UMC_OK) return 0;

  tswriter::StampClock clock;
  clock.ptsOffset = 0.3;
  int64_t time = 0;
  while (in.n > 0) {
    const int32_t track = in.Byte() % (trackCount + 1);  // one past the end on purpose
    const uint8_t flags = in.Byte();
    time += static_cast<int8_t>(in.Byte()) * 100000;  // time may go back
    size_t length = (size_t{in.Byte()} << 8) | in.Byte();
    if (length > in.n) length = in.n;
    MuxSampleInfo s;
    s.tStart = time;
    s.bHasTimeEx = flags & 1;
    s.clock = 10000000;
    s.pts = time;
    s.dts = (flags & 2) ? time - 400000 : -2147483647;
    s.bSyncPoint = flags & 4;
    const size_t t = static_cast<size_t>(track) < inputs.size() ? static_cast<size_t>(track) : 0;
    const tswriter::SampleTimes times = tswriter::StampSample(clock, s, inputs[t], t, 0);
    clock.zeroOffsetPending = false;
    UMC::Status status = UMC::UMC_OK;
    tswriter::PutAccessUnit(muxer, track, inputs[t], in.p, length, s.bSyncPoint, times, &status);
    in.p += length;
    in.n -= length;
  }
  muxer.Flush();
  return 0;
}
