// Encode speed of the AAC core against ffmpeg's native AAC encoder (-threads 1) on the same
// 60 s of 44.1 kHz stereo at 128 kbit/s, with the SNR of both decoded by ffmpeg. HE-AAC v1 and
// v2 have no encoder to compare with on this machine: their speed is printed beside the AAC-LC
// figure with the error of the band energies ffmpeg rebuilds above the crossover. The time of
// each iteration is the CPU time spent encoding (the thread's own, or ffmpeg's as a child), so
// that the comparison holds on a loaded machine; the wall time is reported beside it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aacenc/heaac.h"
#include "peer_util.h"

using namespace aacenc_test;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kBitRate = 128000;
constexpr double kSeconds = 60.0;

struct Material {
  std::string dir;
  std::vector<int16_t> pcm;
  Material() {
    char tmpl[] = "/tmp/aacenc_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    const CommandResult r = runCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc=0.25*sin(2*PI*220*t+2*sin(2*PI*5*t))+"
        "0.15*sin(2*PI*660*t)*sin(2*PI*0.3*t)+0.1*sin(2*PI*1760*t)+0.3*exp(-mod(t\\,0.5)*30)*sin(2*PI*90*t)+"
        "0.02*random(0)|0.2*sin(2*PI*330*t+3*sin(2*PI*4*t))+0.12*sin(2*PI*990*t)+0.3*exp(-mod(t+0.25\\,0.5)*30)*"
        "sin(2*PI*120*t)+0.02*random(1):s=44100:d=60\" -f s16le " +
        dir + "/in.pcm");
    if (r.status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
    pcm = readPcm(dir + "/in.pcm");
  }
  ~Material() { runCommand("rm -rf " + dir); }
};

Material& material() {
  static Material m;
  return m;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double childrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double snrOf(const std::string& aac) {
  Material& m = material();
  const std::string out = aac + ".pcm";
  runCommand("ffmpeg -hide_banner -loglevel error -y -i " + aac + " -f s16le " + out);
  const std::vector<int16_t> dec = readPcm(out);
  const long lag = findLag(m.pcm, kChannels, dec, kChannels);
  return measure(m.pcm, kChannels, dec, kChannels, lag, kRate, 16000).snrDb;
}

// Times our encoder over the material (CPU time of this thread per iteration) and sets the
// speed counters; returns the last stream.
std::vector<uint8_t> timeOurs(benchmark::State& state, int bitRate, int profile) {
  Material& m = material();
  std::vector<uint8_t> adts;
  double wall = 0, cpuTotal = 0;
  for (auto _ : state) {
    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds();
    adts = encodeAdts(m.pcm, kRate, kChannels, bitRate, &frames, profile);
    benchmark::DoNotOptimize(adts.data());
    const double used = threadCpuSeconds() - cpu;
    state.SetIterationTime(used);
    cpuTotal += used;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["wall_realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / wall;
  state.counters["cpu_realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / cpuTotal;
  state.counters["kbit_s"] = static_cast<double>(adts.size()) * 8 / kSeconds / 1000;
  return adts;
}

void BM_AacCoreEncode(benchmark::State& state) {
  const std::vector<uint8_t> adts = timeOurs(state, kBitRate, 0);
  const std::string path = material().dir + "/ours.aac";
  writeFile(path, adts);
  state.counters["snr_db"] = snrOf(path);
}
BENCHMARK(BM_AacCoreEncode)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

// Mean absolute difference (dB) of the 2 kHz band powers from 8 to 16 kHz, decoded against source.
double sbrBandError(const std::string& aac) {
  Material& m = material();
  const std::string out = aac + ".pcm";
  runCommand("ffmpeg -hide_banner -loglevel error -y -i " + aac + " -f s16le " + out);
  const std::vector<int16_t> dec = readPcm(out);
  const long from = kRate, to = static_cast<long>(kSeconds - 1) * kRate;
  const std::vector<double> src = bandPowersDb(m.pcm, kChannels, 0, kRate, 2000, from, to);
  const std::vector<double> got = bandPowersDb(dec, kChannels, 0, kRate, 2000, from, to);
  double sum = 0;
  for (int b = 4; b < 8; ++b) sum += std::fabs(got[b] - src[b]);
  return sum / 4;
}

// state.range(0): profile 1 (HE-AAC, 48 kbit/s) or 2 (HE-AAC v2, 32 kbit/s).
void BM_HeAacEncode(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const std::vector<uint8_t> adts = timeOurs(state, profile == 1 ? 48000 : 32000, profile);
  const std::string path = material().dir + "/he" + std::to_string(profile) + ".aac";
  writeFile(path, adts);
  state.counters["sbr_band_err_db"] = sbrBandError(path);
}
BENCHMARK(BM_HeAacEncode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

void BM_FfmpegAacEncode(benchmark::State& state) {
  Material& m = material();
  const std::string path = m.dir + "/ffmpeg.aac";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -threads 1 -f s16le -ar 44100 -ac 2 -i " + m.dir +
                          "/in.pcm -threads 1 -c:a aac -b:a 128000 -f adts " + path;
  double wall = 0, cpuTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = childrenCpuSeconds();
    const CommandResult r = runCommand(cmd);
    const double used = childrenCpuSeconds() - cpu;
    state.SetIterationTime(used);
    cpuTotal += used;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0) state.SkipWithError(r.output.c_str());
  }
  state.counters["wall_realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / wall;
  state.counters["cpu_realtime_x"] = kSeconds * static_cast<double>(state.iterations()) / cpuTotal;
  state.counters["snr_db"] = snrOf(path);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    state.counters["kbit_s"] = static_cast<double>(std::ftell(f)) * 8 / kSeconds / 1000;
    std::fclose(f);
  }
}
BENCHMARK(BM_FfmpegAacEncode)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

// A transient clip (castanet-like clicks from two drifting players, so that second onsets come
// 1-20 ms behind first ones) at 64 and 128 kbit/s: the SNR of ours and of ffmpeg's encoder,
// both decoded by ffmpeg. state.range(0): bit rate; state.range(1): 0 ours, 1 ffmpeg.
void BM_AacTransientSnr(benchmark::State& state) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/aacenc_transient_XXXXXX";
    const std::string d = mkdtemp(tmpl);
    runCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc=0.7*exp(-mod(t\\,0.137)*400)*"
        "sin(2*PI*2300*t)*sin(2*PI*2300*t+1)+0.5*exp(-mod(t+0.05\\,0.211)*500)*sin(2*PI*3700*t):"
        "s=44100:d=10\" -ac 2 -f s16le " +
        d + "/clicks.pcm");
    return d;
  }();
  const int bitRate = static_cast<int>(state.range(0));
  const bool peer = state.range(1) != 0;
  const std::vector<int16_t> pcm = readPcm(dir + "/clicks.pcm");
  const std::string aac = dir + (peer ? "/ffmpeg" : "/ours") + std::to_string(bitRate) + ".aac";
  for (auto _ : state) {
    if (peer) {
      runCommand("ffmpeg -hide_banner -loglevel error -y -f s16le -ar 44100 -ac 2 -i " + dir +
                 "/clicks.pcm -c:a aac -b:a " + std::to_string(bitRate) + " -f adts " + aac);
    } else {
      int frames = 0;
      writeFile(aac, encodeAdts(pcm, kRate, kChannels, bitRate, &frames));
    }
  }
  runCommand("ffmpeg -hide_banner -loglevel error -y -i " + aac + " -f s16le " + aac + ".pcm");
  const std::vector<int16_t> dec = readPcm(aac + ".pcm");
  state.counters["snr_db"] = measure(pcm, kChannels, dec, kChannels, findLag(pcm, kChannels, dec, kChannels), kRate,
                                     brolHEAACLcBandwidth(kChannels, kRate, bitRate))
                                 .snrDb;
}
BENCHMARK(BM_AacTransientSnr)
    ->ArgsProduct({{64000, 128000}, {0, 1}})
    ->ArgNames({"bit_rate", "ffmpeg"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
