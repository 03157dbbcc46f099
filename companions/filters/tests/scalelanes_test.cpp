// The decoder's scaling lanes against libswscale on the calling thread: the same bytes for every
// output the video decoder offers, pictures handed back in the order given, and nothing left
// running or held when the lanes go with pictures in flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scalelanes.h"

namespace {

// A noisy picture with a gradient, different for every seed, so that every filter tap matters.
AVFrame* MakeSource(int w, int h, unsigned seed) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  std::mt19937 rng(seed);
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>((x + 2 * y) / 3 + static_cast<int>(rng() % 64));
  }
  return f;
}

// A tightly packed target in `buf`, laid out as the decoder lays out its samples.
CScaleLanes::Target Layout(int w, int h, AVPixelFormat format, std::vector<uint8_t>& buf) {
  CScaleLanes::Target t{{}, {}, w, h, format};
  if (format == AV_PIX_FMT_YUV420P) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    buf.assign(static_cast<size_t>(w * h + 2 * cw * ch), 0);
    t.planes[0] = buf.data();
    t.planes[2] = buf.data() + w * h;  // V before U, as in YV12
    t.planes[1] = buf.data() + w * h + cw * ch;
    t.strides[0] = w;
    t.strides[1] = t.strides[2] = cw;
  } else if (format == AV_PIX_FMT_YUYV422) {
    buf.assign(static_cast<size_t>(w * 2 * h), 0);
    t.planes[0] = buf.data();
    t.strides[0] = w * 2;
  } else {
    const int stride = (w * 3 + 3) & ~3;
    buf.assign(static_cast<size_t>(stride * h), 0);
    t.planes[0] = buf.data() + (h - 1) * stride;  // bottom-up
    t.strides[0] = -stride;
  }
  return t;
}

std::vector<uint8_t> ScaledOnOneThread(const AVFrame* src, int w, int h, AVPixelFormat format) {
  std::vector<uint8_t> buf;
  const CScaleLanes::Target t = Layout(w, h, format, buf);
  SwsContext* sws =
      sws_getContext(src->width, src->height, AV_PIX_FMT_YUV420P, w, h, format, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws) sws_scale(sws, src->data, src->linesize, 0, src->height, t.planes, t.strides);
  sws_freeContext(sws);
  return buf;
}

TEST(ScaleLanes, PicturesComeBackInOrderAsOneThreadMakesThem) {
  struct Case {
    int srcW, srcH, w, h;
    AVPixelFormat format;
  };
  // Sizes that odd widths and heights make awkward for the scaler's bands, and a transcode's.
  const Case cases[] = {{1920, 1080, 1280, 720, AV_PIX_FMT_YUV420P},
                        {641, 363, 322, 182, AV_PIX_FMT_YUV420P},
                        {641, 363, 322, 182, AV_PIX_FMT_YUYV422},
                        {640, 360, 854, 480, AV_PIX_FMT_BGR24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h << " format "
                                    << c.format);
    constexpr int kPictures = 5;  // more than the lanes: the ring wraps
    std::vector<AVFrame*> sources;
    std::vector<std::vector<uint8_t>> targets(kPictures);
    std::vector<void*> returned;
    CScaleLanes lanes(3);
    auto collect = [&](const CScaleLanes::Finished& done) {
      if (!done.tag) return;
      EXPECT_TRUE(done.ok);
      returned.push_back(done.tag);
    };
    for (int i = 0; i < kPictures; ++i) {
      sources.push_back(MakeSource(c.srcW, c.srcH, static_cast<unsigned>(i + 1)));
      ASSERT_NE(sources.back(), nullptr);
      CScaleLanes::Finished done;
      ASSERT_TRUE(lanes.Submit(sources.back(), Layout(c.w, c.h, c.format, targets[i]), &targets[i], &done));
      collect(done);
      // The lanes hold their own reference: the decoder reuses its frame at once.
      av_frame_free(&sources.back());
      sources.back() = MakeSource(c.srcW, c.srcH, static_cast<unsigned>(i + 1));
      EXPECT_LE(lanes.InFlight(), 3u);
    }
    CScaleLanes::Finished done;
    while (lanes.Next(&done)) collect(done);
    ASSERT_EQ(returned.size(), static_cast<size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
      EXPECT_EQ(returned[i], &targets[i]);
      EXPECT_TRUE(targets[i] == ScaledOnOneThread(sources[i], c.w, c.h, c.format)) << "picture " << i;
      av_frame_free(&sources[i]);
    }
  }
}

TEST(ScaleLanes, LeaveNothingRunningWithPicturesInFlight) {
  std::vector<std::vector<uint8_t>> targets(2);
  AVFrame* src = MakeSource(320, 240, 7);
  ASSERT_NE(src, nullptr);
  {
    CScaleLanes lanes(2);
    CScaleLanes::Finished done;
    for (auto& t : targets) ASSERT_TRUE(lanes.Submit(src, Layout(160, 120, AV_PIX_FMT_YUV420P, t), &t, &done));
    EXPECT_EQ(lanes.InFlight(), 2u);
  }  // the lanes finish what they hold before they go
  const std::vector<uint8_t> expected = ScaledOnOneThread(src, 160, 120, AV_PIX_FMT_YUV420P);
  for (const auto& t : targets) EXPECT_TRUE(t == expected);
  av_frame_free(&src);
}

TEST(ScaleLanes, RefusedPairComesBackNotScaled) {
  AVFrame* src = MakeSource(64, 64, 3);
  ASSERT_NE(src, nullptr);
  std::vector<uint8_t> buf;
  CScaleLanes::Target t = Layout(64, 64, AV_PIX_FMT_YUV420P, buf);
  t.format = AV_PIX_FMT_NONE;
  CScaleLanes lanes(1);
  CScaleLanes::Finished done;
  ASSERT_TRUE(lanes.Submit(src, t, &buf, &done));
  ASSERT_TRUE(lanes.Next(&done));
  EXPECT_EQ(done.tag, &buf);
  EXPECT_FALSE(done.ok);
  EXPECT_FALSE(lanes.Next(&done));
  av_frame_free(&src);
}

}  // namespace
