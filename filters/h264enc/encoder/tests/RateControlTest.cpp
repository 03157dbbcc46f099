// Rate control over 10 s: the output bit rate stays within 5% of the target at 1 Mbit/s (640x360)
// and at 2 and 4 Mbit/s (1280x720), and no picture exceeds the overflow level.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "PeerDecode.h"
#include "RateControl.h"
#include "h264enc/H264Encoder.h"

namespace marvolt {
namespace {

struct Sizes {
  std::mutex mutex;
  std::vector<int> bytes;
};
void Collect(brolH264Output* out, void* user) {
  auto* s = static_cast<Sizes*>(user);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->bytes.push_back(out->size);
}

TEST(RateControl, TenSecondsWithinFivePercent) {
  const int frames = 250;
  const struct {
    int w, h;
    unsigned bps;
  } cases[] = {{640, 360, 1000000u}, {1280, 720, 2000000u}, {1280, 720, 4000000u}};
  for (const auto& c : cases) {
    const int w = c.w, h = c.h;
    const unsigned bps = c.bps;
    const auto clip = MakeClip("testsrc2", w, h, frames);
    ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2 * frames), clip.size());
    brolH264Param p{};
    p.width = w;
    p.height = h;
    p.fps = 25;
    p.idr_interval = 50;
    p.cbr_flag = 1;
    p.bps = bps;
    p.QP = 26;
    p.num_ref_frames = 1;
    p.start_code = 1;
    p.csp = 1;
    p.num_of_thread = 2;
    p.callback = Collect;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, brolH264EncodeInit(&p));
    testing::internal::GetCapturedStdout();
    Sizes sizes;
    std::vector<std::vector<uint8_t>> outs(12, std::vector<uint8_t>(p.width * p.height * 3 / 2));
    for (int f = 0; f < frames; ++f) {
      p.input = const_cast<uint8_t*>(clip.data() + static_cast<size_t>(f) * w * h * 3 / 2);
      p.out_buf = outs[static_cast<size_t>(f) % outs.size()].data();
      ASSERT_EQ(0, brolH264Encode(&p, 0, &sizes));
    }
    brolH264EncodeLast(&p);
    brolH264EncodeClose(&p);
    ASSERT_EQ(static_cast<size_t>(frames), sizes.bytes.size());
    double total = 0;
    for (int b : sizes.bytes) {
      total += 8.0 * b;
      EXPECT_LE(8.0 * b, 16.0 * (bps / 2)) << "a picture beyond the overflow level";
    }
    const double rate = total * 25 / frames;
    EXPECT_NEAR(rate, bps, 0.05 * bps) << bps;
  }
}

TEST(RateControl, FixedQpAndStartupTable) {
  RateControl rc;
  RcPictureInfo info{false, 33, 1000000, 25, 30, 1280, 720, true, 0};
  EXPECT_EQ(33, rc.SelectPictureQp(0, info));
  RateControl a, b;
  RcPictureInfo first{true, 26, 4000000, 25, 30, 1280, 720, true, 0};
  EXPECT_EQ(30, a.SelectPictureQp(0, first));  // bpp 0.1736
  first.bps = 1000000;
  first.width = 1920;
  first.height = 1088;
  EXPECT_EQ(38, b.SelectPictureQp(0, first));  // bpp 0.0191
}

// The window grows from one picture at the start of the stream, so the control decides from the
// second picture on (as a single worker's window would) and not only from the eighth; which
// pictures it reads does not depend on the worker count.
TEST(RateControl, ThirdPictureFollowsTheSecond) {
  RateControl rc;
  RcPictureInfo info{true, 26, 4000000, 25, 250, 1280, 720, true, 0};
  const int budgetBytes = 160000 / 8;
  EXPECT_EQ(30, rc.SelectPictureQp(0, info));
  rc.RecordPicture(0, info, budgetBytes, 30);
  info.idr = false;
  info.frameNum = 1;
  EXPECT_EQ(30, rc.SelectPictureQp(1, info));  // an empty history: the model is the last QP
  rc.RecordPicture(1, info, 10 * budgetBytes, 30);
  info.frameNum = 2;
  EXPECT_EQ(31, rc.SelectPictureQp(2, info));  // ten budgets: the model wants far more, one step allowed
}

}  // namespace
}  // namespace marvolt
