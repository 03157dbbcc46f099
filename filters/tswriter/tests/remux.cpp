/*
 * Remuxes the H.264 and AAC streams of a source file into a transport stream, one access unit at a
 * time. Each usable stream becomes an input and a muxer track at the same index, with its decoder
 * configuration taken from the container's extradata. Packets wait in one queue per stream, and
 * the earliest start time among the queue fronts goes first, stamped by a clock that all tracks
 * share. The muxer is set up once all tracks are known and writes through the file writer, so at
 * the end it is flushed before the writer is flushed and closed.
 */
#include "remux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <deque>
#include <memory>
#include <vector>

#include "file_writer.h"
#include "tswriter/sample_muxer.h"
#include "vxl/text/Utf.h"

namespace tswriter_test {

namespace {

// av_packet_free drops the payload reference as well as the struct, so packets still queued on an
// early return release their data.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// The position in the inputs deque is the muxer's track number. It differs from streamIndex once a
// stream is skipped: with subtitles at 0 and video at 1, the video has streamIndex 1 and track 0.
struct Input {
  int streamIndex = -1;
  tswriter::TrackInput track;
  AVRational timeBase{1, 1};
  std::deque<Packet> queue;
  bool ended = false;
};

// Rewrites the avcC as the 16-bit length + SPS, 16-bit length + PPS sequence header of the
// filter's format block, and reads that back as the filter does.
bool ReadAvcConfig(const uint8_t* p, size_t n, tswriter::H264AuConfig* config) {
  AvcConfig avc;
  if (!ParseAvcC(p, n, &avc)) return false;
  config->accessUnitDelimiter = tswriter::AccessUnitDelimiterFor(avc.profile);
  config->nalLengthSize = avc.nalLengthSize;
  std::vector<uint8_t> header;
  for (const auto* set : {&avc.sps, &avc.pps}) {
    // High byte first: a set of 300 bytes gets the length bytes 1 and 44.
    header.push_back(static_cast<uint8_t>(set->size() >> 8));
    header.push_back(static_cast<uint8_t>(set->size()));
    header.insert(header.end(), set->begin(), set->end());
  }
  return tswriter::ParseParameterSets(header.data(), header.size(), &config->parameterSets);
}

}  // namespace

// pos never passes n, so the unsigned differences n - pos cannot wrap. Bytes after the PPS list
// are ignored, and on false the config may be partly filled.
bool ParseAvcC(const uint8_t* p, size_t n, AvcConfig* config) {
  if (p == nullptr || n < 7) return false;
  config->profile = p[1];
  config->nalLengthSize = (p[4] & 3) + 1;
  size_t pos = 5;
  for (int set = 0; set < 2; ++set) {
    if (pos >= n) return false;
    // The SPS count shares its byte with three reserved bits, so 0xE1 means one SPS; the PPS count
    // takes the whole byte.
    const int count = set == 0 ? (p[pos] & 0x1F) : p[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (n - pos < 2) return false;
      const size_t len = (size_t{p[pos]} << 8) | p[pos + 1];
      if (n - pos - 2 < len) return false;
      // Further sets are stepped over, not kept, because the PPS count lies behind the last SPS.
      if (i == 0) (set == 0 ? config->sps : config->pps).assign(p + pos + 2, p + pos + 2 + len);
      pos += 2 + len;
    }
  }
  return !config->sps.empty() && !config->pps.empty();
}

RemuxStats RemuxMp4ToTs(const std::string& input, const std::string& output) {
  RemuxStats stats;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, input.c_str(), nullptr, nullptr) < 0) {
    stats.error = "cannot open " + input;
    return stats;
  }
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
      raw, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    stats.error = "no stream info";
    return stats;
  }

  // Locals are destroyed in reverse order, so the writer outlives the muxer that is given its
  // address.
  CFileWriter writer;
  FileWriterParams writerParams;
  writerParams.m_path = vxl::text::Utf8ToUtf16(output);
  if (writer.Init(&writerParams) != UMC::UMC_OK) {
    stats.error = "cannot create " + output;
    return stats;
  }
  CMPEG2MuxerParams params;
  std::deque<Input> inputs;  // no reallocation: an Input holds its queue
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* codec = format->streams[i]->codecpar;
    Input in;
    in.streamIndex = static_cast<int>(i);
    in.timeBase = format->streams[i]->time_base;
    UMC::TrackParams t;
    if (codec->codec_id == AV_CODEC_ID_H264) {
      in.track.kind = tswriter::InputKind::H264LengthPrefixed;
      if (!ReadAvcConfig(codec->extradata, static_cast<size_t>(codec->extradata_size), &in.track.h264)) {
        stats.error = "bad avcC";
        return stats;
      }
      t.type = UMC::VIDEO_TRACK;
      t.video = new UMC::VideoStreamInfo();
      t.video->streamType = UMC::H264_VIDEO;
      t.video->width = codec->width;
      t.video->height = codec->height;
      const int32_t frame = codec->width * codec->height * 3 / 2;
      t.bufferParams = {frame, 30, frame};
    } else if (codec->codec_id == AV_CODEC_ID_AAC) {
      in.track.kind = tswriter::InputKind::AacRaw;
      const auto prefix = tswriter::AdtsPrefixFromConfig(codec->extradata, static_cast<size_t>(codec->extradata_size));
      if (!prefix) {
        stats.error = "bad AudioSpecificConfig";
        return stats;
      }
      in.track.adts = *prefix;
      t.type = UMC::AUDIO_TRACK;
      t.audio = new UMC::AudioStreamInfo();
      t.audio->streamType = UMC::AAC_AUDIO;
      t.audio->channels = codec->ch_layout.nb_channels;
      t.audio->sampleRate = codec->sample_rate;
      t.bufferParams = {1024, 128, 1024};
    } else {
      // Skipping both lists together keeps tracks and inputs parallel; packets of this stream
      // later match no input and are dropped.
      continue;
    }
    params.pTrackParams.push_back(t);
    inputs.push_back(std::move(in));
  }
  params.m_lpDataWriter = &writer;
  qvi::mux::CMpeg2Muxer muxer;
  if (inputs.empty() || muxer.Init(&params) != UMC::UMC_OK) {
    stats.error = "muxer Init failed";
    return stats;
  }
  tswriter::StampClock clock;
  clock.ptsOffset = params.systemTimeDelay;

  auto muxOne = [&](size_t track, const AVPacket& pkt) -> bool {
    Input& in = inputs[track];
    MuxSampleInfo s;
    s.bHasTimeEx = true;
    // Times are counted in units of 1/den second, hence the multiplication by num below: with a
    // time base of 1/12800, a pts of 6400 is 0.5 s.
    s.clock = in.timeBase.den;
    const int64_t scale = in.timeBase.num;
    s.pts = (pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts) * scale;
    s.dts = pkt.dts != AV_NOPTS_VALUE ? pkt.dts * scale : -2147483647;
    s.bSyncPoint = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    const tswriter::SampleTimes times = tswriter::StampSample(clock, s, in.track, track, 0);
    UMC::Status status = UMC::UMC_OK;
    const tswriter::PutResult r = tswriter::PutAccessUnit(muxer, static_cast<int32_t>(track), in.track, pkt.data,
                                                          static_cast<size_t>(pkt.size), s.bSyncPoint, times, &status);
    if (clock.zeroOffsetPending) {
      stats.zeroOffset = clock.zeroOffset;
      clock.zeroOffsetPending = false;
    }
    if (r == tswriter::PutResult::Failed) {
      stats.error = std::string("muxing failed: ") + UMC::GetStatusString(status);
      return false;
    }
    (in.track.IsVideo() ? stats.videoSamples : stats.audioSamples)++;
    stats.inputBytes += pkt.size;
    return true;
  };
  // Pops the earliest front across the inputs while every unfinished one holds a packet.
  auto drain = [&]() -> bool {
    for (;;) {
      int best = -1;
      double bestTime = 0;
      for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].queue.empty()) {
          if (inputs[i].ended) continue;
          // This stream may still deliver an earlier packet, so nothing can be picked yet. True
          // means read on; false is kept for a muxing error.
          return true;
        }
        const AVPacket& p = *inputs[i].queue.front();
        const double t = static_cast<double>(p.pts != AV_NOPTS_VALUE ? p.pts : p.dts) * av_q2d(inputs[i].timeBase);
        // Only fronts compete, so each stream keeps its decode order even where reordered pictures
        // make the PTS go back. On a tie the lower track goes first.
        if (best < 0 || t < bestTime) {
          best = static_cast<int>(i);
          bestTime = t;
        }
      }
      if (best < 0) return true;
      Packet p = std::move(inputs[static_cast<size_t>(best)].queue.front());
      inputs[static_cast<size_t>(best)].queue.pop_front();
      if (!muxOne(static_cast<size_t>(best), *p)) return false;
    }
  };

  Packet pkt(av_packet_alloc());
  while (av_read_frame(format.get(), pkt.get()) >= 0) {
    for (Input& in : inputs) {
      if (in.streamIndex != pkt->stream_index) continue;
      in.queue.push_back(Packet(av_packet_alloc()));
      // The move hands over the payload without a copy and leaves pkt blank for the next read; the
      // unref below releases packets that no input took.
      av_packet_move_ref(in.queue.back().get(), pkt.get());
    }
    av_packet_unref(pkt.get());
    if (!drain()) return stats;
  }
  // With no more packets to wait for, empty queues stop blocking and the last drain sends
  // everything left.
  for (Input& in : inputs) in.ended = true;
  if (!drain()) return stats;
  muxer.Flush();
  writer.FlushStream();
  writer.Close();
  return stats;
}

}  // namespace tswriter_test
