// Every slot of the kernel table, at every CPU level this machine has, against the portable
// member over random inputs with a fixed seed, extremes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "h264kernels/KernelTable.h"

namespace marvolt {
namespace {

constexpr int kW[kShapeCount] = {16, 16, 8, 8, 8, 4, 4};
constexpr int kH[kShapeCount] = {16, 8, 16, 8, 4, 8, 4};
constexpr int kIterations = 3000;

// The CPU levels a test checks: those with SIMD members this machine has, or the portable level
// "c" first and then those (for slots whose portable member is itself checked, against the
// single-block members it must agree with).
enum class From { kSimd, kPortable };
std::vector<std::pair<const char*, uint32_t>> Levels(From from) {
  static const uint32_t cpu = [] {
    uint32_t flags;
    DetectCpu(&flags);
    return flags;
  }();
  std::vector<std::pair<const char*, uint32_t>> list;
  if (from == From::kPortable) list.push_back({"c", 0u});
  if (cpu & CPU_FLAG_SSE2) list.push_back({"sse2", CPU_FLAG_SSE2});
  if ((cpu & CPU_FLAG_SSE2) && (cpu & CPU_FLAG_SSSE3)) list.push_back({"ssse3", CPU_FLAG_SSE2 | CPU_FLAG_SSSE3});
  if (cpu & CPU_FLAG_AVX2) list.push_back({"avx2", CPU_FLAG_SSE2 | CPU_FLAG_SSSE3 | CPU_FLAG_AVX2});
  return list;
}

// Both cost kinds of the cost slots, or the default alone for slots that do not depend on it.
constexpr int kBothCosts[] = {0, kOptionSadCost};
constexpr int kDefaultCost[] = {0};

// check(name, c, s, option) for each encoder option and each level: c holds the portable members,
// s the level's; the failure messages name both. Stops at the first fatal failure.
template <size_t N, typename Check>
void ForEachLevel(const int (&options)[N], From from, Check&& check) {
  for (int option : options) {
    KernelTable c{};
    FillKernelTable(&c, option, 0);
    for (const auto& [name, flags] : Levels(from)) {
      KernelTable s{};
      FillKernelTable(&s, option, flags);
      SCOPED_TRACE(std::string("level ") + name + ", option " + std::to_string(option));
      check(name, c, s, option);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

void Fill(GuardedBlock& b, int w, int h, std::mt19937& rng, int pattern, int base) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Row(y)[x] = Sample(rng, pattern, base);
}

TEST(CheckKernels, CostAndAverageSlotsMatchPortable) {
  ForEachLevel(kBothCosts, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(1234);
    for (int it = 0; it < kIterations; ++it) {
      const int pattern = it % 3, base = static_cast<int>(rng() & 255);
      for (int k = 0; k < kShapeCount; ++k) {
        GuardedBlock blk(16, kH[k], 16), ref(kW[k], kH[k], kW[k] + static_cast<int>(rng() % 40));
        Fill(blk, 16, kH[k], rng, pattern, base);
        Fill(ref, kW[k], kH[k], rng, it % 5 == 0 ? 1 : pattern, base);
        ASSERT_EQ(c.sad[k](blk.data, ref.data, ref.stride), s.sad[k](blk.data, ref.data, ref.stride)) << name << k;
        ASSERT_EQ(c.cost[k](blk.data, ref.data, ref.stride), s.cost[k](blk.data, ref.data, ref.stride)) << name << k;
        GuardedBlock a(kW[k], kH[k], ref.stride), dc(kW[k], kH[k], 16), ds(kW[k], kH[k], 16);
        Fill(a, kW[k], kH[k], rng, pattern, base);
        c.average[k](dc.data, a.data, ref.data, ref.stride);
        s.average[k](ds.data, a.data, ref.data, ref.stride);
        for (int y = 0; y < kH[k]; ++y) ASSERT_EQ(0, std::memcmp(dc.Row(y), ds.Row(y), kW[k])) << name << k;
        // Only the block is written: the partitions of a macroblock are averaged side by side
        // into one buffer.
        for (int y = 0; y + 1 < kH[k]; ++y)
          for (int x = kW[k]; x < 16; ++x) ASSERT_EQ(0, dc.Row(y)[x] | ds.Row(y)[x]) << name << k << ' ' << x;
        // The fused slots: the portable cost of the portable average.
        ASSERT_EQ(c.sad[k](blk.data, dc.data, 16), s.sadOfAverage[k](blk.data, a.data, ref.data, ref.stride))
            << name << k;
        ASSERT_EQ(c.cost[k](blk.data, dc.data, 16), s.costOfAverage[k](blk.data, a.data, ref.data, ref.stride))
            << name << k;
      }
      GuardedBlock b16(16, 16, 16), p8(8, 8, 8), r(16, 16, 16 + static_cast<int>(rng() % 40));
      GuardedBlock a4(4, 4, 4 + static_cast<int>(rng() % 20));
      Fill(b16, 16, 16, rng, pattern, base);
      Fill(p8, 8, 8, rng, pattern, base);
      Fill(r, 16, 16, rng, pattern, base);
      Fill(a4, 4, 4, rng, pattern, base);
      ASSERT_EQ(c.intraCost16x16(b16.data, r.data, r.stride), s.intraCost16x16(b16.data, r.data, r.stride));
      ASSERT_EQ(c.intraCost8x8(p8.data, r.data, r.stride), s.intraCost8x8(p8.data, r.data, r.stride));
      ASSERT_EQ(c.intraCost4x4(a4.data, a4.stride, r.data, r.stride),
                s.intraCost4x4(a4.data, a4.stride, r.data, r.stride));
    }
  });
}

// The batched intra 4x4 cost gives, for every count, what the single-block slot gives per prediction.
TEST(CheckKernels, IntraCostBatchMatchesSingleBlocks) {
  ForEachLevel(kBothCosts, From::kPortable, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(77);
    for (int it = 0; it < kIterations; ++it) {
      const int count = 1 + it % 9, pattern = it % 3, base = static_cast<int>(rng() & 255);
      GuardedBlock blk(4, 4, 4 + static_cast<int>(rng() % 30)), preds(16 * count, 1, 16 * count);
      Fill(blk, 4, 4, rng, pattern, base);
      Fill(preds, 16 * count, 1, rng, it % 5 == 0 ? 1 : pattern, base);
      int costs[9];
      s.intraCost4x4Batch(blk.data, blk.stride, preds.data, count, costs);
      for (int k = 0; k < count; ++k)
        ASSERT_EQ(c.intraCost4x4(blk.data, blk.stride, preds.data + 16 * k, 4), costs[k]) << name << k;
    }
  });
}

// The batched intra 4x4 predictor against each portable single-mode member, for the slot lists of
// every neighbour availability; without the top row the block starts its allocation, so that a
// read above it would be caught by AddressSanitizer.
TEST(CheckKernels, Intra4x4SetMatchesSingleModes) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(31);
    for (int it = 0; it < kIterations; ++it) {
      const bool left = it & 1, top = it & 2, topRight = top && (it & 4);
      const int stride = 12 + static_cast<int>(rng() % 20), rows = top ? 5 : 4;
      GuardedBlock area(stride, rows, stride);
      Fill(area, stride, rows, rng, it % 3, static_cast<int>(rng() & 255));
      const uint8_t* block = area.Row(top ? 1 : 0) + 1;
      int slots[9], n = 0;
      if (top) slots[n++] = 0;
      if (left) slots[n++] = 1;
      slots[n++] = left && top ? 2 : (left ? 9 : (top ? 10 : 11));
      if (top) slots[n++] = topRight ? 3 : 12;
      if (left && top) slots[n++] = 4, slots[n++] = 5, slots[n++] = 6;
      if (top) slots[n++] = topRight ? 7 : 13;
      if (left) slots[n++] = 8;
      uint8_t got[9][16], want[16];
      s.intra4x4Set(got[0], block, stride, slots, n);
      for (int k = 0; k < n; ++k) {
        c.intra4x4[slots[k]](want, block, stride);
        ASSERT_EQ(0, std::memcmp(want, got[k], 16)) << name << " slot " << slots[k];
      }
    }
  });
}

// The fused intra 4x4 prediction and cost against the portable prediction and cost of each
// candidate, at every level and with SAD costs, for every set of neighbours (the top right given
// without the top as well, where it must be ignored); the candidates in mode order. Without the
// top row the block starts its allocation, so that a read above it would be caught by
// AddressSanitizer.
TEST(CheckKernels, Intra4x4CostsMatchPredictedCosts) {
  ForEachLevel(kBothCosts, From::kPortable, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(67);
    for (int it = 0; it < kIterations; ++it) {
      const int neighbours = it & 7;
      const bool left = neighbours & kIntra4x4Left, top = neighbours & kIntra4x4Top;
      const bool topRight = top && (neighbours & kIntra4x4TopRight);
      const int stride = 12 + static_cast<int>(rng() % 20), rows = top ? 5 : 4;
      const int kind = (it >> 3) % 4, base = static_cast<int>(rng() & 255);
      GuardedBlock area(stride, rows, stride), blk(4, 4, 4 + static_cast<int>(rng() % 20));
      Fill(area, stride, rows, rng, kind < 3 ? kind : 1, base);
      Fill(blk, 4, 4, rng, kind < 3 ? kind : 1, kind == 3 ? 255 - base : base);
      const uint8_t* src = area.Row(top ? 1 : 0) + 1;
      const Intra4x4Candidates& cand = kIntra4x4Candidates.of[neighbours];
      ASSERT_EQ((top ? 3 : 0) + (left ? 2 : 0) + (left && top ? 3 : 0) + 1, cand.count);
      alignas(16) uint8_t preds[9][16];
      int costs[9];
      std::fill(costs, costs + 9, -12345);  // the places past the candidates must keep it
      s.intraCosts4x4(blk.data, blk.stride, src, stride, neighbours, preds[0], costs);
      for (int k = cand.count; k < 9; ++k) ASSERT_EQ(-12345, costs[k]) << name << " place " << k;
      for (int k = 0; k < cand.count; ++k) {
        const int slot = cand.slots[k];
        ASSERT_EQ(slot == 3 || slot == 7, topRight && (cand.modes[k] == 3 || cand.modes[k] == 7));
        uint8_t want[16];
        c.intra4x4[slot](want, src, stride);
        ASSERT_EQ(0, std::memcmp(want, preds[k], 16)) << name << " slot " << slot << " it " << it;
        ASSERT_EQ(c.intraCost4x4(blk.data, blk.stride, want, 4), costs[k]) << name << " slot " << slot << " it " << it;
      }
    }
  });
}

// The 16x16 and chroma predictors against the portable members for every neighbour
// availability, each slot reading only the neighbours it may (without the top row the block
// starts its allocation, so a read above it would be caught by AddressSanitizer). The extremes
// pattern drives the plane modes' gradients to their limits, where a 16-bit lane could overflow.
TEST(CheckKernels, Intra16x16AndChromaSlotsMatchPortable) {
  // Slots of intra16x16 by what they read: 0 top, 1 left, 2 both, 3 both and the corner, 4 left,
  // 5 top, 6 nothing; chroma: 0 (DC) what `avail` says, 1 left, 2 top, 3 both and the corner.
  constexpr int kNeeds16[7] = {2, 1, 3, 7, 1, 2, 0};  // bit 0 left, 1 top, 2 corner
  constexpr int kNeedsChroma[4] = {0, 1, 2, 7};
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(41);
    for (int it = 0; it < kIterations; ++it) {
      const bool left = it & 1, top = it & 2;
      const int have = (left ? 1 : 0) | (top ? 2 : 0) | (left && top ? 4 : 0);
      const int stride = 17 + static_cast<int>(rng() % 20), rows = top ? 17 : 16;
      GuardedBlock area(stride, rows, stride);
      Fill(area, stride, rows, rng, it % 3, static_cast<int>(rng() & 255));
      const uint8_t* block = area.Row(top ? 1 : 0) + 1;
      uint8_t want[256], got[256];
      for (int slot = 0; slot < 7; ++slot) {
        if ((kNeeds16[slot] & have) != kNeeds16[slot]) continue;
        c.intra16x16[slot](want, block, stride);
        s.intra16x16[slot](got, block, stride);
        ASSERT_EQ(0, std::memcmp(want, got, 256)) << name << " 16x16 slot " << slot << " it " << it;
      }
      const int avail = (left ? kChromaLeftAvailable : 0) | (top ? kChromaTopAvailable : 0);
      for (int mode = 0; mode < 4; ++mode) {
        if ((kNeedsChroma[mode] & have) != kNeedsChroma[mode]) continue;
        c.intraChroma[mode](want, block, stride, avail);
        s.intraChroma[mode](got, block, stride, avail);
        ASSERT_EQ(0, std::memcmp(want, got, 64)) << name << " chroma mode " << mode << " it " << it;
      }
    }
  });
}

// A block and its neighbours for the intra cost tests, the neighbours present as iteration it
// says: random, or (kinds 3 and 4) 255 beside 0 and the reverse, which drive the transform-domain
// members' coefficients and their differences to their limits.
struct IntraCostCase {
  bool left, top;
  int have;  // bit 0 left, 1 top, 2 corner
  int stride, rows;
  GuardedBlock area, blk;
  const uint8_t* src;
  IntraCostCase(int size, int it, std::mt19937& rng)
      : left(it & 1),
        top(it & 2),
        have((left ? 1 : 0) | (top ? 2 : 0) | (left && top ? 4 : 0)),
        stride(size + 1 + static_cast<int>(rng() % 20)),
        rows(top ? size + 1 : size),
        area(stride, rows, stride),
        blk(size, size, size),
        src(area.Row(top ? 1 : 0) + 1) {
    const int kind = (it >> 2) % 5, base = static_cast<int>(rng() & 255);
    Fill(area, stride, rows, rng, kind < 3 ? kind : 1, base);
    Fill(blk, size, size, rng, kind < 3 ? (it % 7 == 0 ? 2 : kind) : 1, base);
    if (kind >= 3) {
      std::memset(area.data, kind == 3 ? 0 : 255, static_cast<size_t>((rows - 1) * stride + stride));
      std::memset(blk.data, kind == 3 ? 255 : 0, static_cast<size_t>(size * size));
    }
  }
};

// The intra 16x16 cost slot against the portable prediction and cost of each slot, at every level
// and with SAD costs, for the slot lists the mode choice makes and every slot on its own, reading
// only the neighbours those slots may.
TEST(CheckKernels, Intra16x16CostsMatchPredictedCosts) {
  constexpr int kNeeds16[7] = {2, 1, 3, 7, 1, 2, 0};  // bit 0 left, 1 top, 2 corner
  ForEachLevel(kBothCosts, From::kPortable,
               [&](const char* name, const KernelTable& c, const KernelTable& s, int option) {
                 std::mt19937 rng(53);
                 for (int it = 0; it < kIterations; ++it) {
                   IntraCostCase t(16, it, rng);
                   const bool left = t.left, top = t.top;
                   const int have = t.have, stride = t.stride;
                   const uint8_t* src = t.src;
                   GuardedBlock& blk = t.blk;
                   std::vector<std::vector<int>> lists;
                   std::vector<int> chosen;
                   if (top) chosen.push_back(0);
                   if (left) chosen.push_back(1);
                   chosen.push_back(left && top ? 2 : (left ? 4 : (top ? 5 : 6)));
                   lists.push_back(chosen);
                   for (int slot = 0; slot < 7; ++slot)
                     if ((kNeeds16[slot] & have) == kNeeds16[slot]) lists.push_back({slot});
                   for (const auto& list : lists) {
                     int got[7];
                     s.intraCosts16x16(blk.data, src, stride, list.data(), static_cast<int>(list.size()), got);
                     for (size_t k = 0; k < list.size(); ++k) {
                       uint8_t pred[256];
                       c.intra16x16[list[k]](pred, src, stride);
                       ASSERT_EQ(c.intraCost16x16(blk.data, pred, 16), got[k])
                           << name << " option " << option << " slot " << list[k] << " it " << it;
                     }
                   }
                 }
               });
}

// The chroma counterpart: every level and cost kind, the mode lists of every availability and
// each mode on its own, extremes included.
TEST(CheckKernels, IntraChromaCostsMatchPredictedCosts) {
  constexpr int kNeedsChroma[4] = {0, 1, 2, 7};  // bit 0 left, 1 top, 2 corner
  ForEachLevel(kBothCosts, From::kPortable,
               [&](const char* name, const KernelTable& c, const KernelTable& s, int option) {
                 std::mt19937 rng(59);
                 for (int it = 0; it < kIterations; ++it) {
                   IntraCostCase t(8, it, rng);
                   const int have = t.have, stride = t.stride;
                   const int avail = (t.left ? kChromaLeftAvailable : 0) | (t.top ? kChromaTopAvailable : 0);
                   const uint8_t* src = t.src;
                   GuardedBlock& blk = t.blk;
                   std::vector<std::vector<int>> lists{{}};
                   for (int mode = 0; mode < 4; ++mode)
                     if ((kNeedsChroma[mode] & have) == kNeedsChroma[mode]) {
                       lists[0].push_back(mode);
                       lists.push_back({mode});
                     }
                   for (const auto& list : lists) {
                     int got[4];
                     s.intraChromaCosts(blk.data, src, stride, avail, list.data(), static_cast<int>(list.size()), got);
                     for (size_t k = 0; k < list.size(); ++k) {
                       uint8_t pred[64];
                       c.intraChroma[list[k]](pred, src, stride, avail);
                       ASSERT_EQ(c.intraCost8x8(blk.data, pred, 8), got[k])
                           << name << " option " << option << " mode " << list[k] << " it " << it;
                     }
                   }
                 }
               });
}

// Chroma motion compensation for every block size and fraction, reading only the samples it needs.
TEST(CheckKernels, ChromaMcMatchesPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(5);
    for (int it = 0; it < kIterations; ++it) {
      const int w = 2 << (it % 3), h = 2 << ((it / 3) % 3), fx = static_cast<int>(rng() & 7),
                fy = static_cast<int>(rng() & 7);
      GuardedBlock src(w + 1, h + 1, w + 1 + static_cast<int>(rng() % 30));
      Fill(src, w + 1, h + 1, rng, it % 3, static_cast<int>(rng() & 255));
      uint8_t dc[64] = {}, ds[64] = {};
      c.chromaMc(dc, src.data, src.stride, fx, fy, w, h);
      s.chromaMc(ds, src.data, src.stride, fx, fy, w, h);
      ASSERT_EQ(0, std::memcmp(dc, ds, sizeof dc)) << name << " " << w << "x" << h << " " << fx << "," << fy;
    }
  });
}

// Lengths around the vector widths and a whole 1080p plane of extremes (the largest sum).
TEST(CheckKernels, PlaneSadMatchesPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(11);
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{33}, size_t{1000}, size_t{1920 * 1088}}) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        // One byte in, so that the planes start unaligned and end at their allocation's end.
        GuardedBlock a(static_cast<int>(n) + 1, 1, 0), b(static_cast<int>(n) + 1, 1, 0);
        uint8_t *pa = a.data + 1, *pb = b.data + 1;
        const int base = static_cast<int>(rng() & 255);
        for (size_t k = 0; k < n; ++k) {
          pa[k] = Sample(rng, pattern, base);
          pb[k] = pattern == 1 ? static_cast<uint8_t>(255 - pa[k]) : Sample(rng, pattern, base);
        }
        ASSERT_EQ(c.planeSad(pa, pb, n), s.planeSad(pa, pb, n)) << name << " " << n;
      }
    }
  });
}

TEST(CheckKernels, TransformSlotsMatchPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(99);
    for (int it = 0; it < kIterations; ++it) {
      const int pattern = it % 3, base = static_cast<int>(rng() & 255);
      GuardedBlock a(4, 4, 4 + static_cast<int>(rng() % 30)), b(4, 4, 4 + static_cast<int>(rng() % 30));
      Fill(a, 4, 4, rng, pattern, base);
      Fill(b, 4, 4, rng, it % 4 == 0 ? 1 : pattern, 255 - base);
      int16_t fc[16], fs[16];
      c.forwardTransform4x4(fc, a.data, a.stride, b.data, b.stride);
      s.forwardTransform4x4(fs, a.data, a.stride, b.data, b.stride);
      ASSERT_EQ(0, std::memcmp(fc, fs, sizeof fc)) << name;
      // The strip form: each of its four blocks as the portable single-block member gives it.
      GuardedBlock sa(16, 4, 16 + static_cast<int>(rng() % 30)), sb(16, 4, 16 + static_cast<int>(rng() % 30));
      Fill(sa, 16, 4, rng, pattern, base);
      Fill(sb, 16, 4, rng, it % 4 == 0 ? 1 : pattern, 255 - base);
      int16_t strip[64], single[64];
      s.forwardTransform16x4(strip, sa.data, sa.stride, sb.data, sb.stride);
      for (int k = 0; k < 4; ++k)
        c.forwardTransform4x4(single + 16 * k, sa.data + 4 * k, sa.stride, sb.data + 4 * k, sb.stride);
      ASSERT_EQ(0, std::memcmp(strip, single, sizeof strip)) << name << " strip";
      // The 8x8 form: its four blocks in raster order, each as the single-block member gives it.
      GuardedBlock ea(8, 8, 8 + static_cast<int>(rng() % 30)), eb(8, 8, 8 + static_cast<int>(rng() % 30));
      Fill(ea, 8, 8, rng, pattern, base);
      Fill(eb, 8, 8, rng, it % 4 == 0 ? 1 : pattern, 255 - base);
      for (int k = 0; k < 4; ++k) {
        const int ka = (k >> 1) * 4 * ea.stride + (k & 1) * 4, kb = (k >> 1) * 4 * eb.stride + (k & 1) * 4;
        c.forwardTransform4x4(single + 16 * k, ea.data + ka, ea.stride, eb.data + kb, eb.stride);
      }
      s.forwardTransform8x8(strip, ea.data, ea.stride, eb.data, eb.stride);
      ASSERT_EQ(0, std::memcmp(strip, single, sizeof strip)) << name << " 8x8";
      c.forwardTransform8x8(strip, ea.data, ea.stride, eb.data, eb.stride);
      ASSERT_EQ(0, std::memcmp(strip, single, sizeof strip)) << name << " portable 8x8";

      // Inverse: coefficients within the standard's range (every intermediate fits 16 bits).
      int16_t ic[16], is[16];
      const int range = (it % 7 == 0) ? 2000 : 300;
      for (int k = 0; k < 16; ++k)
        ic[k] = is[k] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      if (it % 11 == 0) ic[0] = is[0] = static_cast<int16_t>((rng() & 1) ? 2000 : -2000);
      GuardedBlock dc(4, 4, 4 + static_cast<int>(rng() % 30)), ds(4, 4, dc.stride);
      c.inverseTransformAdd4x4(ic, a.data, a.stride, dc.data, dc.stride);
      s.inverseTransformAdd4x4(is, a.data, a.stride, ds.data, ds.stride);
      for (int y = 0; y < 4; ++y) ASSERT_EQ(0, std::memcmp(dc.Row(y), ds.Row(y), 4)) << name << " inverse " << it;
      // The strip form of the inverse, on the strip's coefficients within the same range.
      int16_t stripCoef[64], singleCoef[64];
      for (int k = 0; k < 64; ++k)
        stripCoef[k] = singleCoef[k] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      GuardedBlock sc(16, 4, 16 + static_cast<int>(rng() % 30)), ss(16, 4, sc.stride);
      s.inverseTransformAdd16x4(stripCoef, sa.data, sa.stride, ss.data, ss.stride);
      for (int k = 0; k < 4; ++k)
        c.inverseTransformAdd4x4(singleCoef + 16 * k, sa.data + 4 * k, sa.stride, sc.data + 4 * k, sc.stride);
      for (int y = 0; y < 4; ++y)
        ASSERT_EQ(0, std::memcmp(sc.Row(y), ss.Row(y), 16)) << name << " strip inverse " << it;

      const int dcValue = (it % 5 == 0) ? static_cast<int>(rng()) : static_cast<int>(rng() % 40001) - 20000;
      c.addDc4x4(dcValue, a.data, a.stride, dc.data, dc.stride);
      s.addDc4x4(dcValue, a.data, a.stride, ds.data, ds.stride);
      for (int y = 0; y < 4; ++y) ASSERT_EQ(0, std::memcmp(dc.Row(y), ds.Row(y), 4)) << name << " dc " << dcValue;
    }
  });
}

TEST(CheckKernels, QuantSlotsMatchPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(7);
    for (int it = 0; it < kIterations; ++it) {
      int16_t qm[16], dqm[16];
      for (int k = 0; k < 16; ++k) {
        qm[k] = static_cast<int16_t>(rng() % 32768);
        dqm[k] = static_cast<int16_t>(rng() & 0xFFFF);
      }
      const int qShift = 15 + static_cast<int>(rng() % 10), dqShift = static_cast<int>(rng() % 9);
      const int round = static_cast<int>(rng() % (1u << qShift));
      std::vector<int16_t> coefC(256), coefS(256), lc(256), ls(256), sc(256), ss(256);
      for (int k = 0; k < 256; ++k) {
        int v;
        switch (it % 4) {
          case 0:
            v = static_cast<int>(rng() % 65536) - 32768;
            break;  // every 16-bit value, -32768 included
          case 1:
            v = (rng() % 8 == 0) ? static_cast<int>(rng() % 2001) - 1000 : 0;
            break;  // sparse
          case 2:
            v = (rng() & 1) ? 32767 : -32768;
            break;
          default:
            v = static_cast<int>(rng() % 19) - 9;
            break;
        }
        coefC[k] = coefS[k] = static_cast<int16_t>(v);
      }
      const int rc = c.quantizeLuma16(lc.data(), sc.data(), coefC.data(), qm, dqm, dqShift, qShift, round);
      const int rs = s.quantizeLuma16(ls.data(), ss.data(), coefS.data(), qm, dqm, dqShift, qShift, round);
      ASSERT_EQ(rc, rs) << name;
      ASSERT_EQ(lc, ls);
      ASSERT_EQ(sc, ss);
      ASSERT_EQ(coefC, coefS);
      // The chroma form on a fresh copy of the first four blocks, some of them made all zero.
      std::vector<int16_t> chromaC(coefC.begin(), coefC.begin() + 64);
      for (int b = 0; b < 4; ++b)
        if (rng() % 3 == 0) std::fill(chromaC.begin() + 16 * b, chromaC.begin() + 16 * b + 16, int16_t{0});
      std::vector<int16_t> chromaS(chromaC), chromaSingle(chromaC), lq(64), sq(64), lp(64), sp(64);
      int single = 0;
      for (int b = 0; b < 4; ++b)
        if (c.quantize4x4(&lq[16 * b], &sq[16 * b], &chromaSingle[16 * b], qm, dqm, dqShift, qShift, round))
          single |= 1 << b;
      ASSERT_EQ(single, s.quantizeChroma4(lp.data(), sp.data(), chromaS.data(), qm, dqm, dqShift, qShift, round))
          << name;
      ASSERT_EQ(lq, lp);
      ASSERT_EQ(sq, sp);
      ASSERT_EQ(chromaSingle, chromaS);
      std::fill(lp.begin(), lp.end(), int16_t{0});
      ASSERT_EQ(single, c.quantizeChroma4(lp.data(), sp.data(), chromaC.data(), qm, dqm, dqShift, qShift, round))
          << name;
      ASSERT_EQ(lq, lp);
      ASSERT_EQ(chromaSingle, chromaC);
      const int b = static_cast<int>(rng() % 16);
      for (int k = 0; k < 16; ++k) coefC[16 * b + k] = coefS[16 * b + k] = static_cast<int16_t>(rng() % 201 - 100);
      ASSERT_EQ(c.quantize4x4(&lc[0], &sc[0], &coefC[16 * b], qm, dqm, dqShift, qShift, round),
                s.quantize4x4(&ls[0], &ss[0], &coefS[16 * b], qm, dqm, dqShift, qShift, round));
      ASSERT_EQ(lc, ls);
      ASSERT_EQ(coefC, coefS);
    }
  });
}

// The one-call intra 4x4 residual at every level, the portable one included, against the separate
// portable transform, quantiser and inverse, with the quantiser's real multipliers at every QP
// (which keep the inverse's intermediates within 16 bits, as the stream's levels do).
TEST(CheckKernels, Residual4x4MatchesSeparateSlots) {
  static const int kQuant[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                   {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
  static const int kDequant[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                     {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  ForEachLevel(kDefaultCost, From::kPortable, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(31);
    for (int it = 0; it < kIterations; ++it) {
      const int qp = static_cast<int>(rng() % 52), q6 = qp / 6, qShift = 15 + q6;
      const int round = (rng() & 1) ? (1 << qShift) / 3 : (1 << qShift) / 6;
      int16_t qm[16], dqm[16];
      for (int k = 0; k < 16; ++k) {
        const int x = k & 3, y = k >> 2, kind = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1 ? 1 : 2);
        qm[k] = static_cast<int16_t>(kQuant[qp % 6][kind]);
        dqm[k] = static_cast<int16_t>(kDequant[qp % 6][kind]);
      }
      const int pattern = it % 3, base = static_cast<int>(rng() & 255);
      GuardedBlock src(4, 4, 4 + static_cast<int>(rng() % 30)), pred(16, 1, 16);
      Fill(src, 4, 4, rng, pattern, base);
      Fill(pred, 16, 1, rng, it % 4 == 0 ? 1 : pattern, 255 - base);
      GuardedBlock dc(4, 4, 4 + static_cast<int>(rng() % 30)), ds(4, 4, dc.stride);
      Fill(dc, 4, 4, rng, 0, 0);
      for (int y = 0; y < 4; ++y) std::memcpy(ds.Row(y), dc.Row(y), 4);
      int16_t coef[16], lc[16], sc[16], ls[16], ss[16];
      c.forwardTransform4x4(coef, src.data, src.stride, pred.data, 4);
      const int rc = c.quantize4x4(lc, sc, coef, qm, dqm, q6, qShift, round);
      c.inverseTransformAdd4x4(coef, pred.data, 4, dc.data, dc.stride);
      const int rs =
          s.residual4x4(ls, ss, src.data, src.stride, pred.data, ds.data, ds.stride, qm, dqm, q6, qShift, round);
      ASSERT_EQ(rc, rs) << name << " " << it;
      ASSERT_EQ(0, std::memcmp(lc, ls, sizeof lc)) << name << " " << it;
      ASSERT_EQ(0, std::memcmp(sc, ss, sizeof sc)) << name << " " << it;
      for (int y = 0; y < 4; ++y) ASSERT_EQ(0, std::memcmp(dc.Row(y), ds.Row(y), 4)) << name << " " << it;
    }
  });
}

// The zigzag scan at every level against its definition, for both first positions, on levels
// of every 16-bit value (-32768 included), sparse blocks and blocks of zeros; the bits it returns
// name the nonzero magnitudes.
TEST(CheckKernels, Scan4x4MatchesZigzag) {
  constexpr int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  ForEachLevel(kDefaultCost, From::kPortable, [&](const char* name, const KernelTable&, const KernelTable& s, int) {
    std::mt19937 rng(13);
    for (int it = 0; it < kIterations; ++it) {
      int16_t levels[16], signs[16];
      for (int k = 0; k < 16; ++k) {
        const int v = it % 3 == 0   ? static_cast<int>(rng() % 65536) - 32768
                      : it % 3 == 1 ? (rng() % 4 == 0 ? static_cast<int>(rng() % 41) - 20 : 0)
                                    : 0;
        levels[k] = static_cast<int16_t>(v);
        signs[k] = (rng() & 1) ? -1 : 1;
      }
      for (int first = 0; first < 2; ++first) {
        int16_t mags[16], scanSigns[16];
        const int nonzero = s.scan4x4(levels, signs, first, mags, scanSigns);
        for (int k = 0; k < 16; ++k) {
          ASSERT_EQ(mags[k] != 0, ((nonzero >> k) & 1) != 0) << name << " first " << first << " k " << k;
          const int scan = first + k, raster = scan < 16 ? kZigzag[scan] : -1;
          const int16_t wantMag = raster < 0 ? 0 : static_cast<int16_t>(std::abs(levels[raster]));
          const int16_t wantSign = raster < 0 || levels[raster] == 0 ? 1 : signs[raster];
          ASSERT_EQ(wantMag, mags[k]) << name << " first " << first << " k " << k;
          ASSERT_EQ(wantSign, scanSigns[k]) << name << " first " << first << " k " << k;
        }
      }
    }
  });
}

// The decimation score against the portable walk: blocks of zeros and +-1 levels at every
// density, a quarter of them with one large level (16-bit extremes and the values next to the
// byte limits included), from scan position 0 and 1. (Scores worked out by hand are checked with
// the inter residual's tests.)
TEST(CheckKernels, DecimationScoreMatchesPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(29);
    constexpr int kLarge[] = {2, -2, 127, 128, -128, -129, 255, 256, 32767, -32768};
    for (int it = 0; it < kIterations; ++it) {
      int16_t block[16];
      const unsigned density = rng() % 5;  // about a level in 1, 2, 4, 8 or 16 positions
      for (int16_t& v : block) v = static_cast<int16_t>(rng() % (1u << density) == 0 ? ((rng() & 1) ? 1 : -1) : 0);
      if (it % 4 == 0) block[rng() % 16] = static_cast<int16_t>(kLarge[rng() % 10]);
      for (int first = 0; first < 2; ++first)
        ASSERT_EQ(c.decimationScore(block, first), s.decimationScore(block, first)) << name << " first " << first;
    }
  });
}

// Deblocking: an edge region of 8 sample lines across (p3..q3), along 16 (luma) or 8 (chroma).
struct EdgeCase {
  bool luma, horizontal;
};

TEST(CheckKernels, DeblockSlotsMatchPortable) {
  ForEachLevel(kDefaultCost, From::kSimd, [&](const char* name, const KernelTable& c, const KernelTable& s, int) {
    std::mt19937 rng(2024);
    for (int it = 0; it < kIterations; ++it) {
      for (EdgeCase e : {EdgeCase{true, true}, EdgeCase{true, false}, EdgeCase{false, true}, EdgeCase{false, false}}) {
        const int along = e.luma ? 16 : 8;
        const int w = e.horizontal ? along : 8, h = e.horizontal ? 8 : along;
        GuardedBlock bc(w, h, w + static_cast<int>(rng() % 16)), bs(w, h, bc.stride);
        const int base = static_cast<int>(rng() & 255), step = static_cast<int>(rng() % 40) - 20;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const bool qSide = e.horizontal ? y >= 4 : x >= 4;
            int v = Sample(rng, it % 7 == 0 ? 0 : (it % 13 == 0 ? 1 : 2), base) + (qSide ? step : 0);
            bc.Row(y)[x] = bs.Row(y)[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
          }
        uint8_t* pc = e.horizontal ? bc.Row(4) : bc.data + 4;
        uint8_t* ps = e.horizontal ? bs.Row(4) : bs.data + 4;
        const int alpha = static_cast<int>(rng() % 256), beta = static_cast<int>(rng() % 19);
        int8_t tc[4];
        for (int8_t& t : tc) t = static_cast<int8_t>(static_cast<int>(rng() % 28) - (e.luma && !e.horizontal ? 1 : 0));
        const bool strong = rng() % 3 == 0;
        if (e.luma && e.horizontal) {
          strong ? c.filterLumaHorizontalEdgeStrong(pc, bc.stride, alpha, beta)
                 : c.filterLumaHorizontalEdge(pc, bc.stride, alpha, beta, tc);
          strong ? s.filterLumaHorizontalEdgeStrong(ps, bs.stride, alpha, beta)
                 : s.filterLumaHorizontalEdge(ps, bs.stride, alpha, beta, tc);
        } else if (e.luma) {
          strong ? c.filterLumaVerticalEdgeStrong(pc, bc.stride, alpha, beta)
                 : c.filterLumaVerticalEdge(pc, bc.stride, alpha, beta, tc);
          strong ? s.filterLumaVerticalEdgeStrong(ps, bs.stride, alpha, beta)
                 : s.filterLumaVerticalEdge(ps, bs.stride, alpha, beta, tc);
        } else if (e.horizontal) {
          strong ? c.filterChromaHorizontalEdgeStrong(pc, bc.stride, alpha, beta)
                 : c.filterChromaHorizontalEdge(pc, bc.stride, alpha, beta, tc);
          strong ? s.filterChromaHorizontalEdgeStrong(ps, bs.stride, alpha, beta)
                 : s.filterChromaHorizontalEdge(ps, bs.stride, alpha, beta, tc);
        } else {
          strong ? c.filterChromaVerticalEdgeStrong(pc, bc.stride, alpha, beta)
                 : c.filterChromaVerticalEdge(pc, bc.stride, alpha, beta, tc);
          strong ? s.filterChromaVerticalEdgeStrong(ps, bs.stride, alpha, beta)
                 : s.filterChromaVerticalEdge(ps, bs.stride, alpha, beta, tc);
        }
        for (int y = 0; y < h; ++y) ASSERT_EQ(0, std::memcmp(bc.Row(y), bs.Row(y), w)) << name << " it " << it;
      }
    }
  });
}

TEST(CheckKernels, HalfSamplePlanesMatchPortable) {
  const HalfSampleKernels c = SelectHalfSampleKernels(0);
  for (const auto& [name, flags] : Levels(From::kSimd)) {
    const HalfSampleKernels s = SelectHalfSampleKernels(flags);
    std::mt19937 rng(5);
    for (int it = 0; it < 40; ++it) {
      // Odd iterations give rows that are not a multiple of sixteen positions long.
      const int W = 16 * (1 + static_cast<int>(rng() % 6)), P = W + 96 + 8 * (it & 1),
                rows = 8 + static_cast<int>(rng() % 8);
      const int total = rows + 6;  // two rows of context above the rows, three below and one spare
      std::vector<uint8_t> full(static_cast<size_t>(P * total));
      for (size_t k = 0; k < full.size(); ++k) full[k] = Sample(rng, it % 3, 128);
      std::vector<uint8_t> bc(full.size()), bs(full.size()), hc(full.size()), hs(full.size());
      std::vector<int16_t> sumC(full.size()), sumS(full.size());
      // Row starts 16 samples into the left border, as the row bands pass them.
      c.rowsH(bc.data() + 16, full.data() + 16, sumC.data() + 16, P, total);
      s.rowsH(bs.data() + 16, full.data() + 16, sumS.data() + 16, P, total);
      ASSERT_EQ(bc, bs) << name;
      ASSERT_EQ(sumC, sumS) << name;
      c.rowsV(hc.data() + 2 * P + 16, full.data() + 2 * P + 16, P, rows);
      s.rowsV(hs.data() + 2 * P + 16, full.data() + 2 * P + 16, P, rows);
      ASSERT_EQ(hc, hs) << name;
      std::vector<uint8_t> jc(full.size()), js(full.size());
      c.rowsJ(jc.data() + 2 * P + 16, sumC.data() + 2 * P + 16, P, rows);
      s.rowsJ(js.data() + 2 * P + 16, sumC.data() + 2 * P + 16, P, rows);
      ASSERT_EQ(jc, js) << name;
    }
  }
}

// The j plane from sums anywhere in the range six taps of samples give (-2550..10710), its ends
// most of all: a form in narrower lanes must neither overflow nor round early there.
TEST(CheckKernels, HalfSampleCentreOverTheWholeSumRange) {
  const HalfSampleKernels c = SelectHalfSampleKernels(0);
  for (const auto& [name, flags] : Levels(From::kSimd)) {
    const HalfSampleKernels s = SelectHalfSampleKernels(flags);
    std::mt19937 rng(11);
    for (int it = 0; it < 40; ++it) {
      const int P = 64 + 96, rows = 8, total = rows + 5;
      std::vector<int16_t> sum(static_cast<size_t>(P * total));
      for (int16_t& v : sum) {
        const uint32_t pick = rng() % 4;
        v = static_cast<int16_t>(pick == 0   ? -2550
                                 : pick == 1 ? 10710
                                             : -2550 + static_cast<int>(rng() % (10710 + 2550 + 1)));
      }
      std::vector<uint8_t> jc(sum.size()), js(sum.size());
      c.rowsJ(jc.data() + 2 * P + 16, sum.data() + 2 * P + 16, P, rows);
      s.rowsJ(js.data() + 2 * P + 16, sum.data() + 2 * P + 16, P, rows);
      ASSERT_EQ(jc, js) << name << " it " << it;
    }
  }
}

}  // namespace
}  // namespace marvolt
