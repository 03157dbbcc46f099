// The TS writer filter in a graph: a stand-in source filter plays the packets of an ffmpeg-made
// MP4 (H.264 + AAC) on one output pin per stream, each from its own streaming thread and stamped
// as the encoder filters stamp their samples; CTovalen writes the file. The result must pass the
// same peer checks as the kit's own path.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <thread>
#include <vector>

#include "graph_harness.h"
#include "media_types.h"
#include "peer_checks.h"
#include "remux.h"
#include "tovalen_file_graph.h"

using namespace tswriter_test;

namespace {

struct Packet {
  std::vector<uint8_t> data;
  REFERENCE_TIME pts = 0;  // 100 ns
  REFERENCE_TIME dts = 0;
  bool key = false;
};

struct Stream {
  CMediaType type;
  std::vector<Packet> packets;
  size_t largest = 0;
};

// The streams of `path` as the stand-in source offers them, with all their packets.
bool ReadStreams(const std::string& path, std::vector<Stream>* streams) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  std::vector<int> slot(format->nb_streams, -1);
  for (unsigned i = 0; ok && i < format->nb_streams; ++i) {
    const AVCodecParameters* c = format->streams[i]->codecpar;
    Stream s;
    if (c->codec_id == AV_CODEC_ID_H264) {
      AvcConfig avc;
      ok = ParseAvcC(c->extradata, static_cast<size_t>(c->extradata_size), &avc);
      const AVRational rate = format->streams[i]->avg_frame_rate;
      const REFERENCE_TIME frameTime = rate.num > 0 ? 10000000LL * rate.den / rate.num : 0;
      s.type = AvcType(c->width, c->height, avc.profile, avc.nalLengthSize, avc.sps, avc.pps, frameTime);
    } else if (c->codec_id == AV_CODEC_ID_AAC) {
      s.type = AacType(c->ch_layout.nb_channels, c->sample_rate,
                       std::vector<uint8_t>(c->extradata, c->extradata + c->extradata_size));
    } else {
      continue;
    }
    slot[i] = static_cast<int>(streams->size());
    streams->push_back(std::move(s));
  }
  AVPacket* pkt = av_packet_alloc();
  while (ok && av_read_frame(format, pkt) >= 0) {
    const int k = slot[static_cast<size_t>(pkt->stream_index)];
    if (k >= 0) {
      const AVRational tb = format->streams[pkt->stream_index]->time_base;
      Packet p;
      p.data.assign(pkt->data, pkt->data + pkt->size);
      p.pts = av_rescale_q(pkt->pts, tb, AVRational{1, 10000000});
      p.dts = pkt->dts != AV_NOPTS_VALUE ? av_rescale_q(pkt->dts, tb, AVRational{1, 10000000}) : p.pts;
      p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      Stream& s = (*streams)[static_cast<size_t>(k)];
      s.largest = std::max(s.largest, p.data.size());
      s.packets.push_back(std::move(p));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&format);
  return ok;
}

class GraphPeer : public ::testing::TestWithParam<Source> {};

TEST_P(GraphPeer, FileOutputReadByPeers) {
  const Source& src = GetParam();
  TempDir dir;
  const std::string in = dir.path + "/in.mp4";
  const std::string out = dir.path + "/out.ts";
  std::string message;
  ASSERT_TRUE(MakeSource(src, in, &message)) << message;
  std::vector<Stream> streams;
  ASSERT_TRUE(ReadStreams(in, &streams));

  TovalenFileGraph g;
  std::vector<SourcePin*> pins;
  for (const Stream& s : streams) {
    pins.push_back(g.AddInput(s.type, static_cast<LONG>(s.largest), 8));
    ASSERT_NE(pins.back(), nullptr);
  }
  ASSERT_EQ(g.Open(out), S_OK);
  ASSERT_EQ(g.filter->Run(0), S_OK);

  // One streaming thread per output pin, as upstream filters deliver.
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(streams.size(), S_OK);
  for (size_t i = 0; i < streams.size(); ++i) {
    threads.emplace_back([&, i] {
      SourcePin* pin = pins[i];
      for (const Packet& p : streams[i].packets) {
        const HRESULT r = pin->Send(p.data.data(), p.data.size(), p.pts, p.key, p.pts, p.dts, 10000000);
        if (FAILED(r)) {
          results[i] = r;
          break;
        }
      }
      pin->DeliverEndOfStream();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(g.graph->WaitFor(EC_COMPLETE));
  EXPECT_EQ(g.graph->CountOf(EC_COMPLETE), 1u);
  for (HRESULT r : results) EXPECT_EQ(r, S_OK);
  const double zeroOffset = g.filter->PtsZeroOffset();
  g.Close();  // the file is closed with the writer

  CheckAgainstPeers(src, in, out, zeroOffset, dir.path);
}

INSTANTIATE_TEST_SUITE_P(Sources, GraphPeer, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
