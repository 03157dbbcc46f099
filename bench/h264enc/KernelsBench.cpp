// Per-call cost of every timed kernel at each CPU level (AVX2 where the machine has it), then the
// speed-up of each SIMD member over its portable member ("speed-ups" table at the end). Cycles are
// TSC ticks per call.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "h264kernels/KernelTable.h"

using namespace marvolt;

namespace {

struct Data {
  alignas(64) uint8_t block[16 * 16];
  std::vector<uint8_t> ref, full, planeOut;
  std::vector<uint8_t> smooth;  // a gentle slope with a little noise: edges the filters act on
  std::vector<int16_t> sum;
  int16_t coef[256], levels[256], signs[256], qm[16], dqm[16];
  static constexpr int kW = 1280, kP = kW + 96, kRows = 16;
  Data() : ref(64 * 64), full(kP * (kRows + 6)), planeOut(kP * (kRows + 6)), smooth(64 * 64), sum(kP * (kRows + 6)) {
    std::mt19937 rng(1);
    for (auto& v : block) v = static_cast<uint8_t>(rng());
    for (auto& v : ref) v = static_cast<uint8_t>(rng());
    for (auto& v : full) v = static_cast<uint8_t>(rng());
    for (int k = 0; k < 64 * 64; ++k) smooth[k] = static_cast<uint8_t>(100 + (k % 64 + k / 64) / 4 + (rng() & 3));
    for (int k = 0; k < 16; ++k) qm[k] = 13107, dqm[k] = 10;
  }
};
Data& D() {
  static Data d;
  return d;
}

std::map<std::string, double> g_cyclesPerCall;

// The call is inlined into the timed loop, so only the kernel's own indirect call is measured.
template <typename Call>
void Run(benchmark::State& state, const std::string& name, const Call& call) {
  uint64_t ticks = 0, calls = 0;
  for (auto _ : state) {
    const uint64_t t0 = __rdtsc();
    for (int k = 0; k < 64; ++k) call();
    ticks += __rdtsc() - t0;
    calls += 64;
  }
  const double cycles = static_cast<double>(ticks) / static_cast<double>(calls);
  state.counters["cycles/call"] = cycles;
  g_cyclesPerCall[name] = cycles;
}

void RegisterLevel(const char* level, uint32_t flags) {
  static std::vector<std::unique_ptr<KernelTable>> tables;
  tables.push_back(std::make_unique<KernelTable>());
  KernelTable* t = tables.back().get();
  FillKernelTable(t, 0, flags);
  const HalfSampleKernels hs = SelectHalfSampleKernels(flags);
  auto add = [&](const std::string& kernel, auto call) {
    const std::string name = kernel + "/" + level;
    benchmark::RegisterBenchmark(name.c_str(), [name, call](benchmark::State& s) { Run(s, name, call); });
  };
  static const char* kShapes[kShapeCount] = {"16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4"};
  for (int k = 0; k < kShapeCount; ++k) {
    add(std::string("Sad") + kShapes[k],
        [t, k] { benchmark::DoNotOptimize(t->sad[k](D().block, D().ref.data() + 3, 64)); });
    add(std::string("Satd") + kShapes[k],
        [t, k] { benchmark::DoNotOptimize(t->cost[k](D().block, D().ref.data() + 3, 64)); });
  }
  // The mode choices' batched intra costs: vertical, horizontal and DC against the neighbours of
  // a block inside the reference (the AVX2 members from one transform, the others predicting).
  add("Intra16x16Costs_VHDC", [t] {
    static const int slots[3] = {0, 1, 2};
    int costs[3];
    t->intraCosts16x16(D().block, D().ref.data() + 64 + 1, 64, slots, 3, costs);
    benchmark::DoNotOptimize(costs);
  });
  add("IntraChromaCosts_DHV", [t] {
    static const int modes[3] = {0, 1, 2};
    int costs[3];
    t->intraChromaCosts(D().block, D().ref.data() + 64 + 1, 64, kChromaLeftAvailable | kChromaTopAvailable, modes, 3,
                        costs);
    benchmark::DoNotOptimize(costs);
  });
  // All nine intra 4x4 modes of a block with every neighbour, predicted and costed.
  add("Intra4x4Costs_All", [t] {
    alignas(16) uint8_t preds[9][16];
    int costs[9];
    t->intraCosts4x4(D().block, 16, D().ref.data() + 64 + 1, 64, kIntra4x4Left | kIntra4x4Top | kIntra4x4TopRight,
                     preds[0], costs);
    benchmark::DoNotOptimize(costs);
    benchmark::DoNotOptimize(preds);
  });
  // A sub-sample candidate of the search: the cost against the average of two planes, unstored.
  add("CostOfAverage16x16", [t] {
    benchmark::DoNotOptimize(t->costOfAverage[kShape16x16](D().block, D().ref.data() + 1, D().ref.data() + 2, 64));
  });
  add("ChromaMc8x8", [t] {
    t->chromaMc(D().block, D().ref.data() + 1, 64, 3, 5, 8, 8);
    benchmark::ClobberMemory();
  });
  add("Average16x16", [t] {
    t->average[0](D().block, D().ref.data() + 1, D().ref.data() + 2, 64);
    benchmark::ClobberMemory();
  });
  add("Forward4x4", [t] {
    t->forwardTransform4x4(D().coef, D().block, 16, D().ref.data(), 64);
    benchmark::ClobberMemory();
  });
  add("InverseAdd4x4", [t] {
    int16_t c[16] = {40, -12, 3, 0, 8, 1, 0, 0, -5, 0, 0, 0, 0, 0, 0, 1};
    t->inverseTransformAdd4x4(c, D().ref.data(), 64, D().block, 16);
    benchmark::ClobberMemory();
  });
  add("QuantLuma16", [t] {
    Data& d = D();
    for (int k = 0; k < 256; ++k) d.coef[k] = static_cast<int16_t>((k * 37) % 301 - 150);
    benchmark::DoNotOptimize(t->quantizeLuma16(d.levels, d.signs, d.coef, d.qm, d.dqm, 0, 15, 1 << 14));
  });
  add("LumaHorizontalEdge", [t] {
    static const int8_t tc[4] = {2, 3, 1, 4};
    t->filterLumaHorizontalEdge(D().smooth.data() + 4 * 64, 64, 40, 10, tc);
    benchmark::ClobberMemory();
  });
  add("LumaVerticalEdge", [t] {
    static const int8_t tc[4] = {2, 3, 1, 4};
    t->filterLumaVerticalEdge(D().smooth.data() + 4 * 64 + 8, 64, 40, 10, tc);
    benchmark::ClobberMemory();
  });
  // The inner vertical edges of a macroblock, left to right as the deblocking runs them: each edge
  // reads samples the one before has just written.
  add("LumaVerticalEdges_x4_8_12", [t] {
    static const int8_t tc[4] = {2, 3, 1, 4};
    for (int x = 4; x <= 12; x += 4) t->filterLumaVerticalEdge(D().smooth.data() + 4 * 64 + 8 + x, 64, 40, 10, tc);
    benchmark::ClobberMemory();
  });
  add("LumaHorizontalStrong", [t] {
    t->filterLumaHorizontalEdgeStrong(D().smooth.data() + 4 * 64, 64, 40, 10);
    benchmark::ClobberMemory();
  });
  add("LumaVerticalStrong", [t] {
    t->filterLumaVerticalEdgeStrong(D().smooth.data() + 4 * 64 + 8, 64, 40, 10);
    benchmark::ClobberMemory();
  });
  add("ChromaVerticalEdge", [t] {
    static const int8_t tc[4] = {2, 3, 1, 4};
    t->filterChromaVerticalEdge(D().smooth.data() + 4 * 64 + 8, 64, 40, 10, tc);
    benchmark::ClobberMemory();
  });
  add("HalfSampleH_row1280", [hs] {
    Data& d = D();
    hs.rowsH(d.planeOut.data() + 2 * Data::kP + 16, d.full.data() + 2 * Data::kP + 16, d.sum.data() + 2 * Data::kP + 16,
             Data::kP, 1);
  });
  add("HalfSampleV_row1280", [hs] {
    Data& d = D();
    hs.rowsV(d.planeOut.data() + 2 * Data::kP + 16, d.full.data() + 2 * Data::kP + 16, Data::kP, 1);
  });
  add("HalfSampleJ_row1280", [hs] {
    Data& d = D();
    hs.rowsJ(d.planeOut.data() + 2 * Data::kP + 16, d.sum.data() + 2 * Data::kP + 16, Data::kP, 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t cpu;
  DetectCpu(&cpu);
  RegisterLevel("c", 0);
  if (cpu & CPU_FLAG_SSE2) RegisterLevel("sse2", CPU_FLAG_SSE2);
  if ((cpu & CPU_FLAG_SSE2) && (cpu & CPU_FLAG_SSSE3)) RegisterLevel("ssse3", CPU_FLAG_SSE2 | CPU_FLAG_SSSE3);
  if ((cpu & CPU_FLAG_SSE2) && (cpu & CPU_FLAG_SSSE3) && (cpu & CPU_FLAG_AVX2))
    RegisterLevel("avx2", CPU_FLAG_SSE2 | CPU_FLAG_SSSE3 | CPU_FLAG_AVX2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-22s %10s %10s %10s %10s %9s %9s %9s\n", "kernel (cycles/call)", "c", "sse2", "ssse3", "avx2",
              "sse2 x", "ssse3 x", "avx2 x");
  for (const auto& [name, cycles] : g_cyclesPerCall) {
    const auto slash = name.rfind('/');
    if (name.substr(slash + 1) != "c") continue;
    const std::string kernel = name.substr(0, slash);
    auto get = [&](const char* lvl) {
      auto it = g_cyclesPerCall.find(kernel + "/" + lvl);
      return it == g_cyclesPerCall.end() ? 0.0 : it->second;
    };
    const double s2 = get("sse2"), s3 = get("ssse3"), a2 = get("avx2");
    std::printf("%-22s %10.1f %10.1f %10.1f %10.1f %8.1fx %8.1fx %8.1fx\n", kernel.c_str(), cycles, s2, s3, a2,
                s2 > 0 ? cycles / s2 : 0.0, s3 > 0 ? cycles / s3 : 0.0, a2 > 0 ? cycles / a2 : 0.0);
  }
  return 0;
}
