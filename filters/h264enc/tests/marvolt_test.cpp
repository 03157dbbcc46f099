// The H.264 encoder filter between a test source and a sink: settings, connection and output
// type, the frame path with its timing rules, end of stream, flushing with a blocked downstream.
#include <gtest/gtest.h>

#include <thread>

#include "filter_harness.h"
#include "packed_yuv.h"

using namespace marvolt_test;

namespace {

constexpr REFERENCE_TIME kFrame25 = 400000;

TEST(Marvolt, SettersCheckTheirValues) {
  EncoderChain c;
  IMarvolt* s = c.settings;
  EXPECT_EQ(s->SetProfile(77), E_INVALIDARG);
  EXPECT_EQ(s->SetProfile(66), S_OK);
  struct {
    unsigned w, h;
    HRESULT hr;
  } sizes[] = {{1920, 1081, E_INVALIDARG}, {62, 64, E_INVALIDARG}, {64, 62, E_INVALIDARG}, {64, 64, S_OK}};
  for (const auto& size : sizes) EXPECT_EQ(s->SetSize(size.w, size.h), size.hr) << size.w << "x" << size.h;
  EXPECT_EQ(s->SetSize(0, 0), E_INVALIDARG);
  for (int preset : {1, -1, 33}) EXPECT_EQ(s->SetPreset(preset), E_INVALIDARG) << preset;
  for (int preset : {0, 32, 72, 201}) EXPECT_EQ(s->SetPreset(preset), S_OK) << preset;
  EXPECT_EQ(s->SetThreadCount(0), S_OK);
}

TEST(Marvolt, RefusesOtherInputTypes) {
  EncoderChain c;
  CMediaType rgb = VideoType(MEDIASUBTYPE_RGB24, 320, 240, kFrame25);
  EXPECT_EQ(c.marvolt->CheckInputType(&rgb), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType odd = VideoType(MEDIASUBTYPE_YV12, 321, 240, kFrame25);
  EXPECT_TRUE(FAILED(c.Connect(odd)));
  EXPECT_EQ(c.marvolt->OpenParam().encoder, nullptr);
}

TEST(Marvolt, OutputTypeCarriesTheParameterSets) {
  EncoderChain c;
  ASSERT_EQ(c.settings->SetBitrate(1000000), S_OK);
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 320, 240, 333667)), S_OK);
  const marvolt::brolH264Param p = c.marvolt->OpenParam();
  EXPECT_NEAR(p.fps, 29.97, 0.01);
  EXPECT_EQ(p.idr_interval, 30u);
  // Settings of the stream are fixed once the encoder is open.
  EXPECT_EQ(c.settings->SetBitrate(5), E_FAIL);
  EXPECT_EQ(c.settings->SetFrameRate(10), E_FAIL);
  EXPECT_EQ(c.settings->SetIdrInterval(10), E_FAIL);
  EXPECT_EQ(c.settings->SetProfile(66), E_FAIL);
  EXPECT_EQ(c.settings->SetReservedValue(1), E_FAIL);
  EXPECT_EQ(c.settings->SetReservedFlag(1), E_FAIL);

  CMediaType out;
  ASSERT_EQ(c.marvolt->GetMediaType(0, &out), S_OK);
  EXPECT_EQ(c.marvolt->GetMediaType(1, &out), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(c.marvolt->GetMediaType(-1, &out), E_INVALIDARG);
  EXPECT_EQ(out.subtype, MEDIASUBTYPE_H264);
  ASSERT_EQ(out.formattype, FORMAT_MPEG2Video);
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(out.Format());
  const BYTE* seq = MPEG2VIDEOINFO_SEQHEADER(info);
  const size_t spsLength = static_cast<size_t>(seq[0] << 8 | seq[1]);
  ASSERT_LT(spsLength + 2, info->cbSequenceHeader);
  const BYTE* pps = seq + 2 + spsLength;
  const size_t ppsLength = static_cast<size_t>(pps[0] << 8 | pps[1]);
  EXPECT_EQ(info->cbSequenceHeader, spsLength + ppsLength + 4);
  EXPECT_EQ(out.FormatLength(), 132 + info->cbSequenceHeader);
  EXPECT_EQ(seq[2] & 0x1F, 7);
  EXPECT_EQ(seq[3], 66);  // profile_idc
  EXPECT_EQ(pps[2] & 0x1F, 8);
  EXPECT_EQ(info->dwFlags, 4u);
  EXPECT_EQ(info->dwProfile, 66u);
  EXPECT_EQ(info->dwLevel, static_cast<DWORD>(p.level));
  EXPECT_EQ(info->hdr.dwBitRate, 1000000u);
  EXPECT_EQ(info->hdr.AvgTimePerFrame, 333667);
  EXPECT_EQ(info->hdr.bmiHeader.biCompression, 0x34363248u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioX, 4u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioY, 3u);
  // Another output type is refused.
  CMediaType other = out;
  other.subtype = MEDIASUBTYPE_AVC1;
  EXPECT_EQ(c.marvolt->CheckTransform(nullptr, &other), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(c.marvolt->CheckTransform(nullptr, &out), S_OK);
}

// Frame rate and thread count chosen at connection.
TEST(Marvolt, RateAndWorkersFollowTheSource) {
  struct Case {
    double userFps;
    REFERENCE_TIME avgTimePerFrame;
    int threads;
    int height;
    double fps;
    unsigned idr;
    unsigned workers;
  } cases[] = {
      {0, 0, 1, 240, 25.0, 25, 1},            // no rate anywhere
      {0, 83333, 1, 240, 60.0, 60, 1},        // 120 frames/s is coded at 60
      {30, kFrame25, 1, 240, 30.0, 30, 1},    // a user rate above the source's stays too
      {25, kFrame25, 1, 240, 25.0, 25, 1},    // the source's own rate: nothing to convert
      {15, 333333, 1, 240, 15.0, 15, 1},      // a lower user rate stays
      {0, kFrame25, 4, 1080, 25.0, 25, 4},    // four workers for 1080 lines
      {0, kFrame25, 4, 144, 25.0, 25, 1},     // one per 80 lines
      {0, kFrame25, 4, 72, 25.0, 25, 0},      // none: the encoder takes one
      {0, kFrame25, 64, 1600, 25.0, 25, 16},  // never more than the encoder takes
  };
  for (const Case& k : cases) {
    EncoderChain c;
    if (k.userFps > 0) {
      ASSERT_EQ(c.settings->SetFrameRate(k.userFps), S_OK);
    }
    ASSERT_EQ(c.settings->SetThreadCount(k.threads), S_OK);
    ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 160, k.height, k.avgTimePerFrame)), S_OK) << k.height;
    const marvolt::brolH264Param p = c.marvolt->OpenParam();
    EXPECT_NEAR(p.fps, k.fps, 0.001) << k.avgTimePerFrame;
    EXPECT_EQ(p.idr_interval, k.idr);
    EXPECT_EQ(p.num_of_thread, k.workers) << k.threads << " threads, " << k.height << " lines";
  }
}

TEST(Marvolt, EveryFrameComesOutInOrderWithItsTime) {
  EncoderChain c;
  ASSERT_EQ(c.settings->SetThreadCount(2), S_OK);
  ASSERT_EQ(c.settings->SetIdrInterval(10), S_OK);
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 176, 160, kFrame25)), S_OK);
  c.Run();
  const int frames = 24;
  for (int i = 0; i < frames; ++i) ASSERT_EQ(c.SendFrame(Yv12Frame(176, 160, i), 1000 + i * kFrame25), S_OK);
  ASSERT_EQ(c.source->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& p) { return p.endOfStreams == 1; }));
  const std::vector<Received> got = c.sink->pin.Take();
  ASSERT_EQ(got.size(), static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const Received& r = got[static_cast<size_t>(i)];
    EXPECT_EQ(r.start, 1000 + i * kFrame25) << i;
    EXPECT_EQ(r.stop, r.start);
    EXPECT_EQ(r.timescale, 10000000);
    EXPECT_EQ(r.startEx, r.start);
    const std::vector<int> types = NalTypes(r.data);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(r.sync, types[0] == 5) << i;
    if (i % 10 == 0) {
      EXPECT_EQ(types[0], 5) << i;
    }
  }
  EXPECT_EQ(c.marvolt->PendingCount(), 0u);
  // The drained encoder takes no more frames until a flush or a new run.
  EXPECT_EQ(c.SendFrame(Yv12Frame(176, 160, 0), 100 * kFrame25), VFW_E_SAMPLE_REJECTED_EOS);
  // A new run after a stop codes again, from an IDR picture.
  c.Stop();
  c.Run();
  ASSERT_EQ(c.SendFrame(Yv12Frame(176, 160, 1), 0), S_OK);
  ASSERT_EQ(c.source->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& p) { return p.endOfStreams == 2; }));
  const std::vector<Received> again = c.sink->pin.Take();
  ASSERT_EQ(again.size(), static_cast<size_t>(frames + 1));
  EXPECT_EQ(NalTypes(again.back().data)[0], 5);
}

// Samples the encoder cannot place in time: repeated or late times are dropped, an empty sample
// answers S_FALSE, a sample without a time follows its predecessor.
TEST(Marvolt, TimingRules) {
  EncoderChain c;
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 96, 96, kFrame25)), S_OK);
  c.Run();
  const std::vector<uint8_t> frame = Yv12Frame(96, 96, 0);
  ASSERT_EQ(c.SendFrame(frame, 0), S_OK);
  ASSERT_EQ(c.SendFrame(frame, kFrame25), S_OK);
  EXPECT_EQ(c.SendFrame(frame, kFrame25), S_OK);  // repeated: dropped
  EXPECT_EQ(c.SendFrame(frame, 0), S_OK);         // back in time: dropped
  EXPECT_EQ(c.source->Send(frame.data(), 0, 3 * kFrame25, true), S_FALSE);
  // Without a time.
  IMediaSample* sample = nullptr;
  ASSERT_EQ(c.source->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  sample->GetPointer(&p);
  std::copy(frame.begin(), frame.end(), p);
  sample->SetActualDataLength(static_cast<LONG>(frame.size()));
  EXPECT_EQ(c.source->Deliver(sample), S_OK);
  sample->Release();
  ASSERT_EQ(c.source->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& pin) { return pin.endOfStreams == 1; }));
  const std::vector<Received> got = c.sink->pin.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].start, 0);
  EXPECT_EQ(got[1].start, kFrame25);
  EXPECT_EQ(got[2].start, 2 * kFrame25);
}

// A frame shorter than the picture is refused by the encoder: the output sample entered for it
// must leave the pending map again, or the allocator would run dry.
TEST(Marvolt, AFailedEncodeLeavesNothingPending) {
  EncoderChain c;
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 96, 96, kFrame25)), S_OK);
  c.Run();
  const std::vector<uint8_t> frame = Yv12Frame(96, 96, 0);
  EXPECT_EQ(c.source->Send(frame.data(), frame.size() / 2, 0, true), E_FAIL);
  EXPECT_EQ(c.marvolt->PendingCount(), 0u);
  ASSERT_EQ(c.SendFrame(frame, kFrame25), S_OK);
  EXPECT_EQ(c.EndAndTake().size(), 1u);
}

TEST(Marvolt, LowerUserRateDropsFramesOntoItsGrid) {
  EncoderChain c;
  ASSERT_EQ(c.settings->SetFrameRate(15), S_OK);
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 96, 96, 333333)), S_OK);
  c.Run();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.SendFrame(Yv12Frame(96, 96, i), i * 333333), S_OK);
  ASSERT_EQ(c.source->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& pin) { return pin.endOfStreams == 1; }));
  const std::vector<Received> got = c.sink->pin.Take();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(static_cast<double>(got[i].start), i * 666666.7, 1.0) << i;
}

// A phone clip declares its average rate (21 frames/s here) and runs at 30 for a second, then
// at 12.5: the job's 25 comes out on its grid, every slot filled, faster pictures dropped and
// slower ones shown again.
TEST(Marvolt, UserRateHoldsOverAVariableSource) {
  EncoderChain c;
  ASSERT_EQ(c.settings->SetFrameRate(25), S_OK);
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 96, 96, 10000000 / 21)), S_OK);
  c.Run();
  int n = 0;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(c.SendFrame(Yv12Frame(96, 96, n++), i * 10000000LL / 30), S_OK);
  for (int i = 0; i < 13; ++i) ASSERT_EQ(c.SendFrame(Yv12Frame(96, 96, n++), 10100000LL + i * 800000LL), S_OK);
  const std::vector<Received> got = c.EndAndTake();
  // The last picture starts at 1.97 s: slots 0 to 49 of 40 ms.
  ASSERT_EQ(got.size(), 50u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(static_cast<double>(got[i].start), i * 400000.0, 1.0) << i;
  // The rate control counts the pictures coded: the job's rate.
  EXPECT_NEAR(c.marvolt->OpenParam().fps, 25.0, 0.001);
}

// The encoder's output thread is stuck delivering into a downstream that waits for a flush, and
// the streaming thread is stuck handing frames to the full encoder: BeginFlush must free both.
TEST(Marvolt, FlushFreesABlockedDownstream) {
  EncoderChain c;
  ASSERT_EQ(c.settings->SetIdrInterval(100), S_OK);
  ASSERT_EQ(c.Connect(VideoType(MEDIASUBTYPE_YV12, 96, 96, kFrame25)), S_OK);
  c.Run();
  c.sink->pin.Hold(true);
  std::thread streaming([&] {
    for (int i = 0; i < 60; ++i) c.SendFrame(Yv12Frame(96, 96, i), i * kFrame25);
  });
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& p) { return p.Waiting() == 1; }));
  ASSERT_EQ(c.marvolt->GetPin(0)->BeginFlush(), S_OK);
  streaming.join();
  EXPECT_EQ(c.marvolt->PendingCount(), 0u);
  c.sink->pin.Hold(false);
  ASSERT_EQ(c.marvolt->GetPin(0)->EndFlush(), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.SendFrame(Yv12Frame(96, 96, i), i * kFrame25), S_OK);
  ASSERT_EQ(c.source->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(c.sink->pin.WaitUntil([](SinkPin& p) { return p.endOfStreams == 1; }));
  const std::vector<Received> got = c.sink->pin.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(NalTypes(got[0].data)[0], 5);
  EXPECT_TRUE(got[0].sync);
  EXPECT_EQ(c.graph->CountOf(EC_ERRORABORT), 0u);
}

TEST(PackedYuv, Yuy2ToI420) {
  // 4 x 2 pixels: Y0 U Y1 V per pair.
  const uint8_t yuy2[] = {1, 10, 2, 20, 3, 30, 4, 40,  //
                          5, 11, 6, 21, 7, 33, 8, 44};
  uint8_t out[12] = {};
  PackedYuy2ToI420(yuy2, 4, 2, out);
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 32, 21, 42};
  EXPECT_TRUE(std::equal(out, out + 12, expected));
}

}  // namespace
