// Remux rate of an MP4 (H.264 + AAC, 1 GB by default; TSWRITER_BENCH_MB sets the size) to a
// transport stream through the TS writer's per-sample path, side by side with
// "ffmpeg -i in.mp4 -c copy -f mpegts out.ts" in the same run. Both read the same file from the
// page cache (a warm-up pass reads it first) and write to the same folder. Prints MB/s of input
// for each and the ratio.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "remux.h"

namespace {

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct Material {
  std::string dir;
  std::string mp4;
  int64_t bytes = 0;
  Material() {
    const char* mb = std::getenv("TSWRITER_BENCH_MB");
    const int64_t targetMb = mb != nullptr ? std::atoll(mb) : 1024;
    const char* base = std::getenv("TSWRITER_BENCH_DIR");
    dir = std::string(base != nullptr ? base : "/tmp") + "/tswriter_bench_" + std::to_string(getpid());
    Sh("mkdir -p '" + dir + "'");
    // A 20 s clip at a high rate, looped by stream copy until the target size is reached.
    const std::string clip = dir + "/clip.mp4";
    Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 "
       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset ultrafast -qp 8 -g 60 "
       "-c:a aac -b:a 192k '" +
       clip + "'");
    const int64_t clipBytes = FileSize(clip);
    const int64_t loops = clipBytes > 0 ? (targetMb * 1024 * 1024 + clipBytes - 1) / clipBytes : 1;
    mp4 = dir + "/in.mp4";
    Sh("ffmpeg -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops - 1) + " -i '" + clip +
       "' -c copy '" + mp4 + "'");
    bytes = FileSize(mp4);
    Sh("cat '" + mp4 + "' > /dev/null");
  }
  ~Material() { Sh("rm -rf '" + dir + "'"); }
};

Material& material() {
  static Material m;
  return m;
}

std::map<std::string, double> g_rates;

void Report(benchmark::State& state, const char* name, double seconds) {
  const double mb = static_cast<double>(material().bytes) / (1024.0 * 1024.0);
  state.counters["MB_per_s"] = mb * static_cast<double>(state.iterations()) / seconds;
  g_rates[name] = state.counters["MB_per_s"];
}

void BM_TsWriterRemux(benchmark::State& state) {
  Material& m = material();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const tswriter_test::RemuxStats stats = tswriter_test::RemuxMp4ToTs(m.mp4, m.dir + "/ours.ts");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stats.error.empty()) state.SkipWithError(stats.error.c_str());
  }
  Report(state, "ours", seconds);
}

void BM_FfmpegRemux(benchmark::State& state) {
  Material& m = material();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        Sh("ffmpeg -hide_banner -loglevel error -y -i '" + m.mp4 + "' -c copy -f mpegts '" + m.dir + "/ffmpeg.ts'");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("ffmpeg failed");
  }
  Report(state, "ffmpeg", seconds);
}

BENCHMARK(BM_FfmpegRemux)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TsWriterRemux)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("input: %.1f MB\n", static_cast<double>(material().bytes) / (1024.0 * 1024.0));
  benchmark::RunSpecifiedBenchmarks();
  if (g_rates.count("ours") && g_rates.count("ffmpeg") && g_rates["ffmpeg"] > 0)
    std::printf("remux MB/s: ours %.1f, ffmpeg %.1f, ratio %.2f\n", g_rates["ours"], g_rates["ffmpeg"],
                g_rates["ours"] / g_rates["ffmpeg"]);
  return 0;
}
