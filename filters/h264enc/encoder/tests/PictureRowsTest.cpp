// When a picture tells its readers that a row is final, and which reference rows it waits for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PictureCoder.h"
#include "PictureParam.h"
#include "Pipeline.h"
#include "WorkerContext.h"

namespace marvolt {
namespace {

constexpr int kRowsW = 176, kRowsH = 144, kRowsMbh = kRowsH / 16;

// A frame whose top `noisyRows` macroblock rows are noise (a fixed generator) and the rest flat.
std::vector<uint8_t> TopHeavyFrame(int noisyRows) {
  std::vector<uint8_t> f(kRowsW * kRowsH * 3 / 2, 128);
  uint32_t state = 12345;
  for (int y = 0; y < 16 * noisyRows; ++y)
    for (int x = 0; x < kRowsW; ++x) {
      state = state * 1664525u + 1013904223u;
      f[y * kRowsW + x] = static_cast<uint8_t>(state >> 24);
    }
  return f;
}

struct RowLog {
  uint32_t bytes = 0;
  bool overRate = false;
  std::vector<int> announced, waitedFor;
};

// Codes `frame` as an IDR picture (reference == null) or as a P picture of `reference`.
RowLog CodeRows(const std::vector<uint8_t>& frame, const std::vector<uint8_t>* reference, uint32_t rateLimit) {
  brolH264Param p = PictureParam(kRowsW, kRowsH);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, InitWorkerContexts(&p));
  testing::internal::GetCapturedStdout();
  const size_t planeSize = static_cast<size_t>((kRowsW + 96) * (kRowsH + 96));
  std::vector<uint8_t> recon[2], planes[2][4], out(kRowsW * kRowsH * 3 + 4096);
  std::vector<int16_t> sum(planeSize);
  for (int k = 0; k < 2; ++k) {
    recon[k].assign(frame.size(), 0);
    for (auto& pl : planes[k]) pl.assign(planeSize, 0);
  }
  RowLog log;
  auto code = [&](int cur, const std::vector<uint8_t>& source, bool idr, uint32_t limit) {
    PictureJob job{};
    job.source = source.data();
    job.recon = recon[cur].data();
    job.planes = {planes[cur][0].data(),
                  planes[cur][1].data(),
                  planes[cur][2].data(),
                  planes[cur][3].data(),
                  sum.data(),
                  kRowsW,
                  kRowsH};
    ReferencePlanes ref{planes[1 - cur][0].data(),
                        planes[1 - cur][1].data(),
                        planes[1 - cur][2].data(),
                        planes[1 - cur][3].data(),
                        nullptr,
                        kRowsW,
                        kRowsH};
    job.refRecon = idr ? nullptr : recon[1 - cur].data();
    job.refPlanes = idr ? nullptr : &ref;
    job.idr = idr;
    job.frameNum = idr ? 0 : 1;
    job.qp = 20;
    job.startCode = 1;
    job.out = out.data();
    job.outLimit = static_cast<uint32_t>(out.size());
    job.rateLimit = limit;
    job.rowCoded = [&](int r) { log.announced.push_back(r); };
    job.waitReferenceRow = [&](int r) {
      log.waitedFor.push_back(r);
      return true;
    };
    log.bytes = EncodePicture(*WorkerContexts(&p), job);
    log.overRate = job.overRate;
  };
  if (reference != nullptr) {
    code(0, *reference, true, 0);
    log = RowLog{};
  }
  code(1, frame, reference == nullptr, rateLimit);
  FreeWorkerContexts(&p);
  return log;
}

std::vector<int> RowsFrom(int first, int last) {
  std::vector<int> v;
  for (int r = first; r <= last; ++r) v.push_back(r);
  return v;
}

TEST(PictureRows, EveryRowIsAnnouncedWithoutARateLimit) {
  const RowLog log = CodeRows(TopHeavyFrame(4), nullptr, 0);
  EXPECT_EQ(RowsFrom(0, kRowsMbh - 1), log.announced);
  EXPECT_TRUE(log.waitedFor.empty());  // an IDR picture reads no reference
}

// A P picture of row r waits for reference row r + 4, whose band holds all it may read.
TEST(PictureRows, PRowWaitsForReferenceRowFourBelow) {
  const auto frame = TopHeavyFrame(4);
  const RowLog log = CodeRows(frame, &frame, 0);
  EXPECT_EQ(RowsFrom(4, kRowsMbh + 3), log.waitedFor);
  EXPECT_EQ(RowsFrom(0, kRowsMbh - 1), log.announced);
}

// Rows whose pace over the whole picture passes the rate limit are kept back until the pace falls
// below it; a picture that passes the limit itself stops with none of its rows given out.
TEST(PictureRows, RowsOnTheWayOverTheRateLimitAreKeptBack) {
  const auto frame = TopHeavyFrame(3);
  const uint32_t whole = CodeRows(frame, nullptr, 0).bytes;
  ASSERT_GT(whole, 1000u);
  const RowLog under = CodeRows(frame, nullptr, whole + 16);
  EXPECT_FALSE(under.overRate);
  EXPECT_EQ(whole, under.bytes);  // keeping rows back changes nothing of the picture
  ASSERT_FALSE(under.announced.empty());
  EXPECT_GE(under.announced.front(), 3) << "a row at three times the limit's pace was given out";
  EXPECT_EQ(kRowsMbh - 1, under.announced.back());
  const RowLog over = CodeRows(frame, nullptr, whole / 2);
  EXPECT_TRUE(over.overRate);
  EXPECT_EQ(0u, over.bytes);
  EXPECT_TRUE(over.announced.empty());
}

// The QP of the next try: from the size the stopped try was heading for (not from the limit it
// passed), at the fall per QP step that the two last tries showed on the rows both coded.
TEST(RetryQp, RisesByTheFallTheTriesShowed) {
  // A 10 x 10 macroblock picture, limit 1000 bytes; lengths after each row.
  const uint32_t evenTo1000[] = {200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000};
  const uint32_t costlyFifthRow[] = {200, 400, 600, 800, 1400, 0, 0, 0, 0, 0};
  const uint32_t sixStepsOn[] = {130, 260, 390, 520, 650, 780, 910, 1050, 0, 0};
  const uint32_t eightHundredAtFive[] = {160, 320, 480, 640, 800, 0, 0, 0, 0, 0};
  const uint32_t noFall[] = {200, 400, 600, 800, 1000, 1200, 0, 0, 0, 0};
  const struct {
    const char* what;
    StoppedTry now, before;
    int margin, qp;
  } cases[] = {
      {"heading for 2000: one halving", {20, 50, evenTo1000, 5}, {}, 0, 26},
      {"a costly row passed the limit by 40%", {20, 50, costlyFifthRow, 5}, {}, 0, 29},
      {"area: two steps beyond", {20, 50, evenTo1000, 5}, {}, 2, 28},
      {"stopped in the first row: 20 times the limit", {20, 5, evenTo1000, 0}, {}, 0, 46},
      // The area stopped it at macroblock 55 with its whole rows at 800: heading for 1818, not 1600.
      {"area: stopped within a row", {20, 55, eightHundredAtFive, 5}, {}, 2, 28},
      // Six steps took the five rows both coded from 1000 to 650 bytes: 9.65 steps per halving
      // (6 would give 29); heading for 1312.
      {"slower fall measured", {26, 80, sixStepsOn, 8}, {20, 50, evenTo1000, 5}, 0, 30},
      {"no fall: 12 steps per halving", {26, 60, noFall, 6}, {20, 50, evenTo1000, 5}, 0, 38},
      {"never past 51", {40, 5, evenTo1000, 0}, {}, 0, 51},
  };
  for (const auto& c : cases) EXPECT_EQ(c.qp, RetryQp(c.now, c.before, 1000, 10, 10, c.margin)) << c.what;
}

}  // namespace
}  // namespace marvolt
