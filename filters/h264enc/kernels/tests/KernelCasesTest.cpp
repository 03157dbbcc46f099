// Hand-checked cases from the standard's formulas, run through every level this CPU offers, and
// the capability detection and slot selection rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h264kernels/KernelTable.h"

namespace marvolt {
namespace {

std::vector<KernelTable> AllLevels(int option = 0) {
  uint32_t cpu;
  DetectCpu(&cpu);
  std::vector<uint32_t> flags = {0};
  if (cpu & CPU_FLAG_SSE2) flags.push_back(CPU_FLAG_SSE2);
  if ((cpu & CPU_FLAG_SSE2) && (cpu & CPU_FLAG_SSSE3)) flags.push_back(CPU_FLAG_SSE2 | CPU_FLAG_SSSE3);
  std::vector<KernelTable> tables(flags.size());
  for (size_t k = 0; k < flags.size(); ++k) FillKernelTable(&tables[k], option, flags[k]);
  return tables;
}

TEST(KernelCases, CostsOfKnownBlocks) {
  alignas(16) uint8_t white[256], black[256], one[256];
  std::memset(white, 255, sizeof white);
  std::memset(black, 0, sizeof black);
  std::memset(one, 0, sizeof one);
  one[16 * 1 + 2] = 1;
  for (const KernelTable& t : AllLevels()) {
    EXPECT_EQ(65280, t.sad[kShape16x16](white, black, 16));
    EXPECT_EQ(32640, t.cost[kShape16x16](white, black, 16));
    EXPECT_EQ(0, t.cost[kShape8x8](white, white, 16));
    EXPECT_EQ(8, t.cost[kShape4x4](one, black, 16));
    EXPECT_EQ(16, t.cost[kShape4x8](one, one + 0, 16) + 2 * t.cost[kShape4x4](one, black, 16));
    // A constant difference d over 4x4 gives 8|d|.
    alignas(16) uint8_t d5[256];
    std::memset(d5, 5, sizeof d5);
    EXPECT_EQ(40, t.cost[kShape4x4](d5, black, 16));
    EXPECT_EQ(40, t.intraCost4x4(d5, 16, black, 16));
    EXPECT_EQ(128 * 5, t.intraCost16x16(d5, black, 16));
  }
}

TEST(KernelCases, SadOptionPutsSadInTheCostSlots) {
  KernelTable t{};
  for (uint32_t flags : {0u, 1u, 3u}) {
    for (int option : {72, 201}) {
      FillKernelTable(&t, option, flags);
      for (int k = 0; k < kShapeCount; ++k) EXPECT_EQ(t.cost[k], t.sad[k]);
      EXPECT_EQ(t.intraCost16x16, t.sad[kShape16x16]);
    }
    FillKernelTable(&t, 32, flags);
    EXPECT_NE(t.cost[0], t.sad[0]);
  }
}

TEST(KernelCases, DetectionFlagsAndOverride) {
  EXPECT_EQ(0u, CpuFlagsFromCpuid(0, 0));
  EXPECT_EQ(CPU_FLAG_SSE2, CpuFlagsFromCpuid(0, 1u << 26));
  EXPECT_EQ(CPU_FLAG_SSSE3, CpuFlagsFromCpuid(1u << 9, 0));
  EXPECT_EQ(3u, CpuFlagsFromCpuid(1u << 9, 1u << 26));
  EXPECT_EQ(0u, ApplyCpuOverride(3, "c"));
  EXPECT_EQ(1u, ApplyCpuOverride(3, "sse2"));
  EXPECT_EQ(1u, ApplyCpuOverride(7, "sse2"));
  EXPECT_EQ(3u, ApplyCpuOverride(7, "ssse3"));
  EXPECT_EQ(7u, ApplyCpuOverride(7, nullptr));
  EXPECT_EQ(3u, ApplyCpuOverride(3, nullptr));

  // The library prints nothing; the caller's log names every instruction set the kernels use.
  setenv("VESK_CPU", "c", 1);
  testing::internal::CaptureStdout();
  uint32_t flags = 99;
  DetectCpu(&flags);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, flags);
  unsetenv("VESK_CPU");
  testing::internal::CaptureStdout();
  DetectCpu(&flags);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  const struct {
    uint32_t flags;
    const char* name;
  } names[] = {{0, "C only (no SSE2)"},
               {CPU_FLAG_SSE2, "SSE2"},
               {CPU_FLAG_SSE2 | CPU_FLAG_SSSE3, "SSE2 / SSSE3"},
               {CPU_FLAG_SSE2 | CPU_FLAG_SSSE3 | CPU_FLAG_AVX2, "SSE2 / SSSE3 / AVX2"}};
  for (const auto& n : names) EXPECT_EQ(n.name, CpuLevelName(n.flags));
}

TEST(KernelCases, TransformsOfKnownBlocks) {
  uint8_t a[16], b[16];
  std::memset(a, 100, 16);
  std::memset(b, 93, 16);
  for (const KernelTable& t : AllLevels()) {
    int16_t coef[16];
    t.forwardTransform4x4(coef, a, 4, b, 4);
    EXPECT_EQ(16 * 7, coef[0]);
    for (int k = 1; k < 16; ++k) EXPECT_EQ(0, coef[k]);

    int16_t single[16] = {};
    single[5] = 63;
    uint8_t pred[16], out[16];
    std::memset(pred, 128, 16);
    t.inverseTransformAdd4x4(single, pred, 4, out, 4);
    const uint8_t expect[16] = {129, 128, 128, 127, 128, 128, 128, 128, 128, 128, 128, 129, 127, 128, 128, 129};
    EXPECT_EQ(0, std::memcmp(expect, out, 16));

    for (auto [p, dc, want] :
         {std::tuple{250, 20 * 64, 255}, std::tuple{5, -20 * 64, 0}, std::tuple{240, 300 * 64, 255},
          std::tuple{100, -32, 100}, std::tuple{100, 31, 100}, std::tuple{100, 32, 101}}) {
      std::memset(pred, p, 16);
      t.addDc4x4(dc, pred, 4, out, 4);
      for (int k = 0; k < 16; ++k) EXPECT_EQ(want, out[k]) << p << " " << dc;
      int16_t only[16] = {};
      only[0] = static_cast<int16_t>(dc);
      if (dc > -20000 && dc < 20000 && dc != 300 * 64) {
        t.inverseTransformAdd4x4(only, pred, 4, out, 4);
        EXPECT_EQ(want, out[0]);
      }
    }
  }
}

TEST(KernelCases, QuantisationCodedBlockBits) {
  int16_t qm[16], dqm[16];
  for (int k = 0; k < 16; ++k) qm[k] = 13107, dqm[k] = 10;
  for (const KernelTable& t : AllLevels()) {
    for (auto [block, bits] :
         {std::pair{-1, 0}, std::pair{10, 8}, std::pair{4, 1}, std::pair{2, 2}, std::pair{13, 4}}) {
      std::vector<int16_t> coef(256, 0), levels(256), signs(256);
      if (block >= 0) coef[16 * block + 3] = -200;
      EXPECT_EQ(bits, t.quantizeLuma16(levels.data(), signs.data(), coef.data(), qm, dqm, 0, 15, 1 << 14));
      if (block >= 0) {
        EXPECT_EQ(80, levels[16 * block + 3]);  // (200 x 13107 + 16384) >> 15
        EXPECT_EQ(-1, signs[16 * block + 3]);
        EXPECT_EQ(-800, coef[16 * block + 3]);
      }
    }
    std::vector<int16_t> zero(16, 0), l(16), s(16);
    EXPECT_EQ(0, t.quantize4x4(l.data(), s.data(), zero.data(), qm, dqm, 0, 15, 1 << 14));
  }
}

TEST(KernelCases, AveragesRoundUp) {
  uint8_t a[64], b[64], out[16 * 4];
  for (const KernelTable& t : AllLevels()) {
    std::memset(a, 0, 64);
    std::memset(b, 1, 64);
    t.average[kShape4x4](out, a, b, 16);
    EXPECT_EQ(1, out[0]);
    std::memset(a, 254, 64);
    std::memset(b, 255, 64);
    t.average[kShape4x4](out, a, b, 16);
    EXPECT_EQ(255, out[3 * 16 + 3]);
  }
}

TEST(KernelCases, HalfSamplePlanesOfFlatAndImpulse) {
  const int W = 16, P = W + 96, rows = 12;
  for (uint32_t flags : {0u, static_cast<uint32_t>(CPU_FLAG_SSE2)}) {
    const HalfSampleKernels k = SelectHalfSampleKernels(flags);
    std::vector<uint8_t> full(P * rows, 77), b(P * rows, 1), h(P * rows, 1), j(P * rows, 1);
    std::vector<int16_t> sum(P * rows);
    k.rowsH(b.data(), full.data() + 2, sum.data(), P, rows);
    k.rowsV(h.data() + 3 * P, full.data() + 3 * P + 2, P, 4);
    k.rowsJ(j.data() + 3 * P, sum.data() + 3 * P, P, 4);
    EXPECT_EQ(77, b[5]);
    EXPECT_EQ(77, h[3 * P + 7]);
    EXPECT_EQ(77, j[4 * P + 9]);
    EXPECT_EQ(1, b[P - 32]);  // the last 32 positions of each row stay untouched
    // An isolated 255 at column 40 of row 5: b around it is 8, 0, 159, 159, 0, 8.
    std::fill(full.begin(), full.end(), 0);
    full[5 * P + 40] = 255;
    k.rowsH(b.data(), full.data() + 8, sum.data(), P, rows);
    const int at = 5 * P + 40 - 8;
    const uint8_t expect[6] = {8, 0, 159, 159, 0, 8};
    for (int d = 0; d < 6; ++d) EXPECT_EQ(expect[d], b[at - 3 + d]) << d;
    k.rowsV(h.data() + 2 * P, full.data() + 2 * P + 8, P, 7);
    for (int d = 0; d < 6; ++d) EXPECT_EQ(expect[d], h[(2 + d) * P + 32]) << d;
  }
}

// Intra cases on a small picture buffer with the block at (4, 4).
struct Picture {
  static constexpr int kStride = 32;
  uint8_t px[kStride * 24] = {};
  uint8_t* At(int x, int y) { return px + (4 + y) * kStride + 4 + x; }
};

TEST(KernelCases, IntraPredictionCases) {
  KernelTable t{};
  FillKernelTable(&t, 0, 0);
  Picture pic;
  for (int x = 0; x < 16; ++x) *pic.At(x, -1) = static_cast<uint8_t>(x * 17);        // rising top row
  for (int y = 0; y < 16; ++y) *pic.At(-1, y) = static_cast<uint8_t>(255 - y * 17);  // falling left column
  *pic.At(-1, -1) = 128;
  uint8_t out[256];
  t.intra16x16[3](out, pic.At(0, 0), Picture::kStride);
  EXPECT_EQ(255, out[15]);  // saturated, never wrapped
  EXPECT_EQ(0, out[15 * 16]);
  // H = sum (x'+1)(p[8+x'] - p[6-x']) and V likewise; every sample follows the clipped formula.
  int H = 0, V = 0;
  for (int k = 0; k < 8; ++k) {
    H += (k + 1) * (*pic.At(8 + k, -1) - *pic.At(6 - k, -1));
    V += (k + 1) * (*pic.At(-1, 8 + k) - *pic.At(-1, 6 - k));
  }
  const int bb = (5 * H + 32) >> 6, cc = (5 * V + 32) >> 6, aa = 16 * (*pic.At(-1, 15) + *pic.At(15, -1));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int v = (aa + bb * (x - 7) + cc * (y - 7) + 16) >> 5;
      EXPECT_EQ(v < 0 ? 0 : (v > 255 ? 255 : v), out[16 * y + x]);
    }

  // Chroma DC: no neighbours 128; left only: each half its own left average.
  uint8_t c8[64];
  t.intraChroma[0](c8, pic.At(0, 0), Picture::kStride, 0);
  for (uint8_t v : c8) EXPECT_EQ(128, v);
  t.intraChroma[0](c8, pic.At(0, 0), Picture::kStride, kChromaLeftAvailable);
  EXPECT_EQ((255 + 238 + 221 + 204 + 2) >> 2, c8[0]);
  EXPECT_EQ((255 + 238 + 221 + 204 + 2) >> 2, c8[7]);
  EXPECT_EQ((187 + 170 + 153 + 136 + 2) >> 2, c8[63]);
  t.intraChroma[0](c8, pic.At(0, 0), Picture::kStride, kChromaLeftAvailable | kChromaTopAvailable);
  EXPECT_EQ((0 + 17 + 34 + 51 + 255 + 238 + 221 + 204 + 4) >> 3, c8[0]);
  EXPECT_EQ((68 + 85 + 102 + 119 + 2) >> 2, c8[4]);     // top-right: its top samples
  EXPECT_EQ((187 + 170 + 153 + 136 + 2) >> 2, c8[32]);  // bottom-left: its left samples

  // 4x4 modes on the edge L = 10,20,30,40 (rows 0..3), Q = 50, T = 60..130.
  Picture q;
  for (int k = 0; k < 4; ++k) *q.At(-1, k) = static_cast<uint8_t>(10 * (k + 1));
  *q.At(-1, -1) = 50;
  for (int k = 0; k < 8; ++k) *q.At(k, -1) = static_cast<uint8_t>(60 + 10 * k);
  uint8_t o[16];
  t.intra4x4[2](o, q.At(0, 0), Picture::kStride);
  EXPECT_EQ((60 + 70 + 80 + 90 + 10 + 20 + 30 + 40 + 4) >> 3, o[0]);
  t.intra4x4[3](o, q.At(0, 0), Picture::kStride);  // diagonal down left
  EXPECT_EQ((60 + 2 * 70 + 80 + 2) >> 2, o[0]);
  EXPECT_EQ((120 + 3 * 130 + 2) >> 2, o[15]);
  t.intra4x4[4](o, q.At(0, 0), Picture::kStride);  // diagonal down right
  EXPECT_EQ((60 + 2 * 50 + 10 + 2) >> 2, o[0]);
  EXPECT_EQ((50 + 2 * 10 + 20 + 2) >> 2, o[4]);
  EXPECT_EQ((50 + 2 * 60 + 70 + 2) >> 2, o[1]);
  t.intra4x4[5](o, q.At(0, 0), Picture::kStride);  // vertical right
  EXPECT_EQ((50 + 60 + 1) >> 1, o[0]);
  EXPECT_EQ((10 + 2 * 50 + 60 + 2) >> 2, o[4]);
  EXPECT_EQ((50 + 2 * 10 + 20 + 2) >> 2, o[8]);    // zVR = -2
  t.intra4x4[6](o, q.At(0, 0), Picture::kStride);  // horizontal down
  EXPECT_EQ((50 + 10 + 1) >> 1, o[0]);
  EXPECT_EQ((10 + 2 * 50 + 60 + 2) >> 2, o[1]);
  EXPECT_EQ((50 + 2 * 60 + 70 + 2) >> 2, o[2]);    // zHD = -2
  t.intra4x4[7](o, q.At(0, 0), Picture::kStride);  // vertical left
  EXPECT_EQ((60 + 70 + 1) >> 1, o[0]);
  EXPECT_EQ((70 + 2 * 80 + 90 + 2) >> 2, o[5]);
  t.intra4x4[8](o, q.At(0, 0), Picture::kStride);  // horizontal up
  EXPECT_EQ((10 + 20 + 1) >> 1, o[0]);
  EXPECT_EQ((30 + 3 * 40 + 2) >> 2, o[4 + 3]);  // zHU = 5
  EXPECT_EQ(40, o[15]);
  // Without the top-right samples, slots 12/13 equal 3/7 on an edge whose p[4..7,-1] repeat p[3,-1].
  uint8_t o2[16];
  for (int k = 4; k < 8; ++k) *q.At(k, -1) = 90;
  for (int m : {3, 7}) {
    t.intra4x4[m](o, q.At(0, 0), Picture::kStride);
    for (int k = 4; k < 8; ++k) *q.At(k, -1) = static_cast<uint8_t>(200 + k);  // ignored by 12/13
    t.intra4x4[m == 3 ? 12 : 13](o2, q.At(0, 0), Picture::kStride);
    for (int k = 4; k < 8; ++k) *q.At(k, -1) = 90;
    EXPECT_EQ(0, std::memcmp(o, o2, 16)) << m;
  }
}

// Deblocking: one line across a horizontal luma edge, p3..q3, computed by hand from 8.7.2.3/8.7.2.4.
struct DeblockLine {
  uint8_t in[8];
  int alpha, beta, tc0;  // tc0 < 0: bS 4
  uint8_t out[8];
};

TEST(KernelCases, DeblockHandComputedLines) {
  const DeblockLine cases[] = {
      // Step of 10 with flat sides, alpha 20, beta 5, tC0 2: ap = aq = 0 < beta, tC = 4;
      // delta = clip(-4, 4, (4*10 + 0 + 4) >> 3 = 5) = 4; p1: (p2 + ((p0+q0+1)>>1) - 2 p1) >> 1 = (100+105-200)>>1 = 2.
      {{100, 100, 100, 100, 110, 110, 110, 110}, 20, 5, 2, {100, 100, 102, 104, 106, 108, 110, 110}},
      // |p0 - q0| = alpha: untouched.
      {{100, 100, 100, 100, 120, 120, 120, 120}, 20, 5, 2, {100, 100, 100, 100, 120, 120, 120, 120}},
      // |p1 - p0| = beta: untouched.
      {{100, 100, 95, 100, 110, 110, 110, 110}, 20, 5, 2, {100, 100, 95, 100, 110, 110, 110, 110}},
      // tC0 0 (bS filtered but smallest): tC = 2 from ap and aq, p1/q1 unchanged.
      {{100, 100, 100, 100, 110, 110, 110, 110}, 20, 5, 0, {100, 100, 100, 102, 108, 110, 110, 110}},
      // bS 4 with |p0 - q0| < (alpha >> 2) + 2 = 7 and flat sides: the strong filter.
      // p0 = (100 + 200 + 200 + 212 + 106 + 4) >> 3 = 102, p1 = (100+100+100+106+2)>>2 = 102,
      // p2 = (200 + 300 + 100 + 100 + 106 + 4) >> 3 = 101; q0 = (106 + 212 + 212 + 200 + 100 + 4) >> 3 = 104,
      // q1 = (318 + 100 + 2) >> 2 = 105, q2 = (212 + 318 + 106 + 106 + 100 + 4) >> 3 = 105.
      {{100, 100, 100, 100, 106, 106, 106, 106}, 20, 5, -1, {100, 101, 102, 102, 104, 105, 105, 106}},
      // bS 4 but |p0 - q0| >= 7: only p0/q0 by the 3-tap: p0 = (200 + 100 + 110 + 2) >> 2 = 103,
      // q0 = (220 + 110 + 100 + 2) >> 2 = 108.
      {{100, 100, 100, 100, 110, 110, 110, 110}, 20, 5, -1, {100, 100, 100, 103, 108, 110, 110, 110}},
      // alpha 0 (indexA < 16): nothing changes whatever bS says.
      {{100, 100, 100, 100, 101, 101, 101, 101}, 0, 0, -1, {100, 100, 100, 100, 101, 101, 101, 101}},
  };
  for (const KernelTable& t : AllLevels()) {
    for (const DeblockLine& c : cases) {
      for (bool horizontal : {true, false}) {
        uint8_t px[8 * 16];
        for (int i = 0; i < 16; ++i)
          for (int k = 0; k < 8; ++k) px[horizontal ? k * 16 + i : i * 8 + k] = c.in[k];
        const int stride = horizontal ? 16 : 8;
        uint8_t* q0 = horizontal ? px + 4 * 16 : px + 4;
        if (c.tc0 < 0) {
          (horizontal ? t.filterLumaHorizontalEdgeStrong : t.filterLumaVerticalEdgeStrong)(q0, stride, c.alpha, c.beta);
        } else {
          const int8_t v = static_cast<int8_t>(horizontal ? c.tc0 + 1 : c.tc0);
          const int8_t tc[4] = {v, v, v, v};
          (horizontal ? t.filterLumaHorizontalEdge : t.filterLumaVerticalEdge)(q0, stride, c.alpha, c.beta, tc);
        }
        for (int i = 0; i < 16; ++i)
          for (int k = 0; k < 8; ++k)
            ASSERT_EQ(c.out[k], px[horizontal ? k * 16 + i : i * 8 + k]) << k << " " << horizontal;
      }
    }
    // A skipped segment (bS 0) is never changed.
    uint8_t px[8 * 16];
    for (int k = 0; k < 8; ++k) std::memset(px + 16 * k, k < 4 ? 100 : 110, 16);
    const int8_t tc[4] = {0, 3, 0, 3};
    t.filterLumaHorizontalEdge(px + 64, 16, 20, 5, tc);
    EXPECT_EQ(100, px[3 * 16 + 0]);
    EXPECT_EQ(104, px[3 * 16 + 4]);
    const int8_t ctc[4] = {0, 3, 0, 0};
    for (int k = 0; k < 8; ++k) std::memset(px + 16 * k, k < 4 ? 100 : 110, 16);
    t.filterChromaHorizontalEdge(px + 64, 16, 20, 5, ctc);
    EXPECT_EQ(100, px[3 * 16 + 0]);
    EXPECT_EQ(103, px[3 * 16 + 2]);  // delta 5 clipped to tc 3
    EXPECT_EQ(100, px[3 * 16 + 4]);
  }
}

}  // namespace
}  // namespace marvolt

namespace marvolt {
namespace {

// At the top of a picture nothing lies above the block: the modes that do not use the top row must
// not read it (the block's rows are the whole allocation, so AddressSanitizer sees any such read).
TEST(KernelCases, IntraModesWithoutTopReadNothingAbove) {
  KernelTable t{};
  FillKernelTable(&t, 0, 0);
  const int stride = 24;
  for (int size : {4, 8, 16}) {
    std::vector<uint8_t> rows(static_cast<size_t>(stride * size), 77);
    const uint8_t* block = rows.data() + 1;  // column 0 holds the left neighbours
    uint8_t out[256];
    if (size == 4)
      for (int slot : {1, 8, 9, 11}) {
        t.intra4x4[slot](out, block, stride);
        EXPECT_EQ(slot == 11 ? 128 : 77, out[15]) << slot;
      }
    if (size == 16)
      for (int slot : {1, 4, 6}) {
        t.intra16x16[slot](out, block, stride);
        EXPECT_EQ(slot == 6 ? 128 : 77, out[255]) << slot;
      }
    if (size == 8) {
      t.intraChroma[0](out, block, stride, kChromaLeftAvailable);
      t.intraChroma[1](out, block, stride, kChromaLeftAvailable);
      EXPECT_EQ(77, out[63]);
    }
  }
}

}  // namespace
}  // namespace marvolt
