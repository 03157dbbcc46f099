/*
 * Checks how encoder parameters are validated, how opening an encoder treats the picture size, and
 * what the aligned block allocator promises. The parameter and size tests start from one accepted
 * parameter set, change it, and compare both the returned code and the exact text printed to
 * stdout. The allocator tests use sizes on both sides of its thresholds and look at alignment,
 * contents and the last byte. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "h264enc/H264Encoder.h"
#include "h264enc/H264Param.h"

namespace marvolt {
namespace {

// The braces zero every field not set here, and zero passes the check for those the cases below
// alter, such as cbr_flag or num_of_thread. A case that changes one field therefore fails for that
// field alone.
brolH264Param Valid() {
  brolH264Param p{};
  p.width = 320;
  p.height = 240;
  p.fps = 30.0;
  p.idr_interval = 30;
  p.bps = 1000000;
  p.QP = 26;
  p.num_ref_frames = 1;
  p.csp = 1;
  p.start_code = 1;
  return p;
}

TEST(ParamCheck, EachTestPrintsItsMessageAndCode) {
  struct Case {
    // Takes a reference so that the edit lands in the loop's own copy, which is built afresh for
    // each case.
    std::function<void(brolH264Param&)> change;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {[](brolH264Param& p) { p.csp = 3; }, 2, "color space format range error 1 ~ 2\n"},
      {[](brolH264Param& p) { p.fps = 0.5; }, 3, "FPS range error 1 ~ 60\n"},
      {[](brolH264Param& p) { p.fps = 60.5; }, 3, "FPS range error 1 ~ 60\n"},
      {[](brolH264Param& p) { p.idr_interval = 0; }, 5, "IDR_interval only positive value\n"},
      {[](brolH264Param& p) { p.cbr_flag = 2; }, 4, "CBR_flga only 0,1 value\n"},
      {[](brolH264Param& p) { p.QP = 52; }, 6, "QP range error 1 ~ 50\n"},
      {[](brolH264Param& p) { p.bps = 999; }, 7, "BPS range error (bit/s)\n"},
      {[](brolH264Param& p) { p.chroma_QP_offset = 13; }, 8, "chroma qp offset range error\n"},
      {[](brolH264Param& p) { p.chroma_QP_offset = -13; }, 8, "chroma qp offset range error\n"},
      {[](brolH264Param& p) { p.start_code = 2; }, 13, "start code flag only 0,1 value\n"},
      {[](brolH264Param& p) { p.two_pass_encoding_mode = 3; }, 14, "two pass encoding flag range error 0 ~ 2"},
      {[](brolH264Param& p) { p.rc_type = 3; }, 15, "RC type flag ragne error 0~2\n"},
      {[](brolH264Param& p) { p.num_ref_frames = 17; }, 11, "number of refrence frame range error 1 ~ 16\n"},
      {[](brolH264Param& p) { p.num_ref_frames = 0; }, 11, "number of refrence frame range error 1 ~ 16\n"},
      {[](brolH264Param& p) { p.num_of_thread = 17; }, 10, "number of thread range error 0 ~ 16\n"},
      // The first failing test wins: fps is checked before QP.
      {[](brolH264Param& p) { p.QP = 60, p.fps = 0; }, 3, "FPS range error 1 ~ 60\n"},
  };
  for (const Case& c : cases) {
    brolH264Param p = Valid();
    c.change(p);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.code, CheckH264Param(&p));
    // One side is a std::string, so this compares the text, not pointers, down to a trailing
    // newline or its absence.
    EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
  }
}

TEST(ParamCheck, BoundariesPassAndCspZeroBecomesI420) {
  brolH264Param p = Valid();
  p.QP = 0;
  p.num_of_thread = 0;
  // 10 is accepted although 3 is refused above, so the accepted values are not one unbroken range.
  p.rc_type = 10;
  p.chroma_QP_offset = -12;
  p.fps = 60.0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, CheckH264Param(&p));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Zero is not an error: the check returns 0 but prints a notice and writes 1 back into the
  // caller's struct.
  p.csp = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, CheckH264Param(&p));
  EXPECT_EQ("color space format range 1 ~ 2....set H264_CSP_I420 !!\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, p.csp);
}

// 4:2:0 is cropped in steps of two samples, so an odd size is refused rather than shown with a
// line of filler; even sizes that are not multiples of 16 open and keep their size as the crop.
TEST(EncoderOpen, OddSizesAreRefusedEvenOnesCropped) {
  const struct {
    unsigned w, h;
    int code;
  } cases[] = {{641, 361, H264_ERR_SIZE}, {641, 360, H264_ERR_SIZE},  {640, 361, H264_ERR_SIZE},
               {0, 240, H264_ERR_SIZE},   {642, 362, H264_ENCODE_OK}, {2, 2, H264_ENCODE_OK}};
  for (const auto& c : cases) {
    brolH264Param p = Valid();
    p.width = c.w;
    p.height = c.h;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.code, brolH264EncodeInit(&p)) << c.w << "x" << c.h;
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.code != H264_ENCODE_OK) {
      // A refused open leaves no encoder behind, so the loop moves on without the closing calls.
      EXPECT_EQ(nullptr, p.encoder);
      EXPECT_EQ("picture size error: width and height must be even\n", out);
      continue;
    }
    EXPECT_EQ(static_cast<int>(c.w), p.crop_width);
    EXPECT_EQ(static_cast<int>(c.h), p.crop_height);
    // Opening rewrites width and height to the next multiple of 16 and keeps the asked size in the
    // crop fields: 642 x 362 becomes 656 x 368, and 2 x 2 becomes 16 x 16.
    EXPECT_EQ((c.w + 15) / 16 * 16, p.width);
    EXPECT_EQ((c.h + 15) / 16 * 16, p.height);
    brolH264EncodeLast(&p);
    brolH264EncodeClose(&p);
  }
}

TEST(AlignedAllocation, BlocksAre64ByteAligned) {
  for (size_t size : {1u, 63u, 64u, 1000u, 1u << 20}) {
    void* p = AlignedMalloc(size);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
    static_cast<uint8_t*>(p)[size - 1] = 1;
    AlignedFree(p);
  }
  AlignedFree(nullptr);
  // So close to SIZE_MAX, adding room for alignment would wrap round to a tiny size; the request
  // must fail instead.
  EXPECT_EQ(nullptr, AlignedMalloc(SIZE_MAX - 8));
}

// Small blocks are cleared, picture-sized ones are mapped: both read as zero everywhere, keep
// their alignment, and give their memory back to where it came from.
TEST(AlignedAllocation, CallocBlocksAreZero) {
  // The sizes sit just below, at and above 256 KiB and 2 MiB, and some are no whole number of
  // pages.
  for (size_t size : {1u, 1000u, (256u << 10) - 1, 256u << 10, (720u << 10) + 3, (2u << 20) - 1, 2u << 20,
                      (3u << 20) + 5, 12u << 20}) {
    auto* p = static_cast<uint8_t*>(AlignedCalloc(size));
    ASSERT_NE(nullptr, p);
    // From 2 MiB up a block must start on a 2 MiB boundary; one byte less and only 64 is asked.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % (size >= (2u << 20) ? (2u << 20) : 64));
    size_t nonZero = 0;
    for (size_t k = 0; k < size; ++k) nonZero += p[k] != 0;
    EXPECT_EQ(0u, nonZero) << size;
    p[0] = p[size - 1] = 1;
    AlignedFree(p);
  }
  EXPECT_EQ(nullptr, AlignedCalloc(SIZE_MAX - 8));
}

// Faulting a block in ahead (on a fresh block, on one half written, on small and odd sizes)
// changes no byte; the block stays writable to its last byte.
TEST(AlignedAllocation, PrefaultKeepsEveryByte) {
  for (size_t size : {1000u, (720u << 10) + 3, (2u << 20) + 4097, 12u << 20}) {
    auto* p = static_cast<uint8_t*>(AlignedCalloc(size));
    ASSERT_NE(nullptr, p);
    // Marks run from 1 to 251, never 0, so a lost one shows. Only the first half is written; at
    // size 1000 that leaves just offset 0.
    for (size_t k = 0; k < size / 2; k += 997) p[k] = static_cast<uint8_t>(k % 251 + 1);
    PrefaultBlock(p, size);
    // The second call meets a block that has already been faulted in, and must leave it unchanged
    // too.
    PrefaultBlock(p, size);
    size_t wrong = 0;
    // Recomputes each expected byte: offset 1994 in a larger block holds 1994 % 251 + 1 = 238,
    // while its neighbours and the whole second half stay 0.
    for (size_t k = 0; k < size; ++k) wrong += p[k] != (k < size / 2 && k % 997 == 0 ? k % 251 + 1 : 0);
    EXPECT_EQ(0u, wrong) << size;
    p[size - 1] = 1;
    AlignedFree(p);
  }
  // A null block must be ignored even when the size given with it is large.
  PrefaultBlock(nullptr, 12u << 20);
}

}  // namespace
}  // namespace marvolt
