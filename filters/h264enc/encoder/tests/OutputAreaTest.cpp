// The coded picture stays inside its output area: noise at QP 0 codes larger than the raw frame,
// so such a picture is coded again at a higher QP, whole; a caller that gives no out_size still
// has an area of the documented width x height x 3 / 2.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264enc/H264Encoder.h"

using namespace marvolt;

namespace {

struct Sizes {
  std::vector<int> bytes;
  int truncated = 0;
};

TEST(OutputArea, NoiseAtQpZeroStaysInsideTheArea) {
  struct Case {
    unsigned width, height;
    unsigned outSize;  // 0: not given
  } cases[] = {{352, 288, 0}, {352, 288, 352 * 288 * 3 / 2}, {1920, 1080, 0}};
  for (const Case& k : cases) {
    brolH264Param p{};
    p.width = k.width;
    p.height = k.height;
    p.fps = 25;
    p.idr_interval = 25;
    p.bps = 1000000;
    p.cbr_flag = 0;
    p.QP = 0;
    p.num_ref_frames = 1;
    p.start_code = 1;
    p.csp = H264_CSP_I420;
    p.num_of_thread = 2;
    Sizes sizes;
    p.callback = [](brolH264Output* out, void* user) {
      static_cast<Sizes*>(user)->bytes.push_back(out->size);
      static_cast<Sizes*>(user)->truncated += out->truncated;
    };
    ASSERT_EQ(brolH264EncodeInit(&p), H264_ENCODE_OK);
    const size_t area = static_cast<size_t>(p.width) * p.height * 3 / 2;
    const size_t frame = static_cast<size_t>(k.width) * k.height * 3 / 2;
    std::mt19937 rng(7);
    const int frames = k.width > 1000 ? 1 : 2;
    // Each area exactly as large as documented, so that AddressSanitizer sees a byte past it.
    std::vector<std::vector<uint8_t>> outputs(static_cast<size_t>(frames), std::vector<uint8_t>(area));
    std::vector<uint8_t> input(frame);
    for (int i = 0; i < frames; ++i) {
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      p.input = input.data();
      p.out_buf = outputs[static_cast<size_t>(i)].data();
      p.out_size = k.outSize;
      p.frame_flag = 1;
      ASSERT_EQ(brolH264Encode(&p, i == 0, &sizes), H264_ENCODE_OK);
    }
    brolH264EncodeLast(&p);
    brolH264EncodeClose(&p);
    ASSERT_EQ(sizes.bytes.size(), static_cast<size_t>(frames));
    for (int bytes : sizes.bytes) EXPECT_LE(static_cast<size_t>(bytes), area) << k.width;
    // Noise at QP 0 codes larger than the raw picture: coded again, nothing is left out.
    EXPECT_EQ(sizes.truncated, 0) << k.width;
    for (int bytes : sizes.bytes) EXPECT_GT(static_cast<size_t>(bytes), area / 4) << k.width;
  }
}

}  // namespace
