// Pictures coded by the core, decoded by ffmpeg: the decoder's output must equal our
// reconstruction byte for byte, without a warning.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ParameterSets.h"
#include "PeerDecode.h"
#include "PictureCoder.h"
#include "PictureParam.h"
#include "WorkerContext.h"

namespace marvolt {
namespace {

struct Coded {
  std::vector<uint8_t> stream, recon;
  int64_t pIntra4x4Trials = 0, pIntra4x4Blocks = 0, pIntraChromaTrials = 0;
};

Coded EncodeClip(const std::vector<uint8_t>& clip, int w, int h, int frames, int qp, int idrInterval, int deblockOff) {
  brolH264Param p = PictureParam(w, h, deblockOff);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, InitWorkerContexts(&p));
  testing::internal::GetCapturedStdout();
  WorkerContext& ctx = WorkerContexts(&p)[0];
  Coded out;
  std::vector<uint8_t> buf(static_cast<size_t>(w * h * 3 / 2) + 4096);
  out.stream.resize(WriteSequenceParameterSet(p, buf.data(), 0));
  std::memcpy(out.stream.data(), buf.data(), out.stream.size());
  const uint32_t ppsLen = WritePictureParameterSet(p, buf.data(), 0);
  out.stream.insert(out.stream.end(), buf.begin(), buf.begin() + ppsLen);

  const size_t frameSize = static_cast<size_t>(w * h * 3 / 2);
  const int P = w + 96;
  const size_t planeSize = static_cast<size_t>(P * (h + 96));
  std::vector<uint8_t> recon[2], planes[2][4];
  std::vector<int16_t> sum(planeSize);
  int idrCount = 0;
  for (int f = 0; f < frames; ++f) {
    const int cur = f % 2;
    recon[cur].assign(frameSize, 0);
    for (auto& pl : planes[cur]) pl.assign(planeSize, 0);
    const bool idr = f % idrInterval == 0;
    PictureJob job{};
    job.source = clip.data() + f * frameSize;
    job.recon = recon[cur].data();
    job.planes = {
        planes[cur][0].data(), planes[cur][1].data(), planes[cur][2].data(), planes[cur][3].data(), sum.data(), w, h};
    job.refRecon = idr ? nullptr : recon[1 - cur].data();
    ReferencePlanes refPlanes{planes[1 - cur][0].data(),
                              planes[1 - cur][1].data(),
                              planes[1 - cur][2].data(),
                              planes[1 - cur][3].data(),
                              nullptr,
                              w,
                              h};
    job.refPlanes = &refPlanes;
    job.idr = idr;
    job.frameNum = f % idrInterval;
    job.idrPicId = idr ? (idrCount++ & 1) : 0;
    job.qp = qp;
    job.deblockOff = deblockOff;
    job.startCode = 1;
    job.out = buf.data();
    const uint32_t n = EncodePicture(ctx, job);
    out.stream.insert(out.stream.end(), buf.begin(), buf.begin() + n);
    out.recon.insert(out.recon.end(), recon[cur].begin(), recon[cur].end());
  }
  out.pIntra4x4Trials = ctx.pIntra4x4Trials;
  out.pIntra4x4Blocks = ctx.pIntra4x4Blocks;
  out.pIntraChromaTrials = ctx.pIntraChromaTrials;
  FreeWorkerContexts(&p);
  return out;
}

TEST(PictureCoder, DecoderOutputEqualsOurReconstruction) {
  TempDir dir;
  struct Case {
    const char* source;
    int w, h, frames, qp, idr, deblockOff;
  };
  for (const Case& c : {Case{"testsrc2", 176, 144, 6, 26, 3, 0}, Case{"mandelbrot", 176, 144, 4, 36, 10, 0},
                        Case{"smptebars", 176, 144, 3, 18, 1, 1}, Case{"testsrc2", 48, 48, 4, 30, 2, 0},
                        Case{"testsrc2", 16, 16, 3, 30, 5, 0}, Case{"testsrc2", 336, 48, 3, 8, 2, 0}}) {
    const auto clip = MakeClip(c.source, c.w, c.h, c.frames);
    ASSERT_EQ(static_cast<size_t>(c.w * c.h * 3 / 2 * c.frames), clip.size()) << "ffmpeg could not make the clip";
    const Coded coded = EncodeClip(clip, c.w, c.h, c.frames, c.qp, c.idr, c.deblockOff);
    std::string log;
    const auto decoded = Decode(dir, coded.stream, &log);
    EXPECT_EQ("", log) << c.source << " " << c.w << "x" << c.h;
    ASSERT_EQ(coded.recon.size(), decoded.size()) << c.source << " " << c.w << "x" << c.h;
    EXPECT_TRUE(coded.recon == decoded) << c.source << " " << c.w << "x" << c.h << " qp " << c.qp;
  }
}

// Temporal noise over a test pattern: intra 16x16 wins many macroblocks there, and the intra 4x4
// trials after it seldom do. Away from intra 4x4 neighbours they are not run where intra 16x16
// costs far more than inter, and stop after a quadrant far over its share of the best so far: at
// QP 38 they go through under half as many blocks (before: 12.9 a P macroblock, now 6.0). The
// chroma modes are not chosen where vertical, horizontal and DC lose even with the least chroma
// cost and intra 4x4 would not be tried (before: for 1099 of 1100 P macroblocks, now 1052).
TEST(PictureCoder, IntraFourByFourTrialsOnNoiseStopEarly) {
  TempDir dir;
  const int w = 320, h = 176, frames = 6;
  const std::string path = vxl::testing::CachedMedia(
      "-f lavfi -i testsrc2=size=320x176:rate=25,noise=alls=30:allf=t+u -frames:v 6 -pix_fmt yuv420p -f rawvideo",
      ".yuv");
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
  const auto clip = ReadAll(path);
  ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2 * frames), clip.size());
  const int pMacroblocks = (w / 16) * (h / 16) * (frames - 1);
  const Coded coded = EncodeClip(clip, w, h, frames, 38, 100, 0);
  std::string log;
  EXPECT_TRUE(Decode(dir, coded.stream, &log) == coded.recon);
  EXPECT_EQ("", log);
  std::printf(
      "noise, QP 38: %zu bytes; intra 4x4 tried for %lld of %d P macroblocks, %lld blocks; intra chroma "
      "modes chosen for %lld\n",
      coded.stream.size(), static_cast<long long>(coded.pIntra4x4Trials), pMacroblocks,
      static_cast<long long>(coded.pIntra4x4Blocks), static_cast<long long>(coded.pIntraChromaTrials));
  EXPECT_LT(coded.pIntra4x4Blocks, 8 * pMacroblocks);
  EXPECT_LT(coded.pIntraChromaTrials * 100, 97 * pMacroblocks);
}

}  // namespace
}  // namespace marvolt
