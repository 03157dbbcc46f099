// How our encoder's picture workers scale beside x264's threads, 1080p, in the same run: wall
// seconds at 1, 2, 4, 8 and 16 threads (ours and x264 taking turns, so a burst of load falls on
// both), the speed-up over one thread, the CPU seconds of each run, and whether our streams are
// identical for every worker count. Each clip is made once and timed `rounds` times: on a shared
// machine one round's speed-ups swing by a third, so the speed-ups of each round are taken within
// that round and their median is printed after the rounds.
//   h264threads_bench [frames] [kbit/s] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Machine.h"
#include "OurEncoder.h"

using namespace h264bench;

namespace {

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Wall seconds of an x264 run; its CPU seconds into `cpu`.
double X264Seconds(const std::string& yuv, int w, int h, unsigned kbps, int threads, double& cpu) {
  const std::string cmd = "x264 --quiet --profile baseline --preset veryfast --threads " + std::to_string(threads) +
                          " --bitrate " + std::to_string(kbps) + " --fps 25 --input-res " + std::to_string(w) + "x" +
                          std::to_string(h) + " -o '" + File("x264.264") + "' '" + yuv + "' 2>/dev/null";
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  if (Run(cmd) != 0) return -1;
  cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of one worker count's speed-ups over the rounds (the upper middle for an even count).
double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto [frames, kbps] = ReadArgs(argc, argv, 150, 4000);
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);
  if (!MakeWorkDir("h264threads")) return 1;
  const int w = 1920, h = 1080;
  const std::string s = "1920x1080";
  const std::pair<const char*, std::string> clips[] = {
      {"noise", "testsrc2=s=" + s + ":r=25,noise=alls=30:allf=t+u"},
      {"zoom", "mandelbrot=s=" + s + ":rate=25:maxiter=256:start_scale=1.5:end_scale=0.002:end_pts=5"},
      {"cuts", CutsSource(s)},
  };
  PrintMachine("start");
  // CPU seconds beside the wall: on a machine busier than its cores the wall speed-up says little,
  // the CPU a run spends over its one-thread run says what threading costs.
  std::printf("%-6s %-5s %5s %7s %8s %8s %8s %7s %8s %8s %8s %7s %s\n", "clip", "thr", "round", "open s", "ours s",
              "ours x", "ours cpu", "kbit/s", "x264 s", "x264 x", "x264 cpu", "ratio", "same stream");
  const int counts[] = {1, 2, 4, 8, 16};
  constexpr size_t kCounts = sizeof counts / sizeof counts[0];
  for (const auto& [name, graph] : clips) {
    const std::string yuv = File("clip.yuv");
    if (Run("ffmpeg -v error -y -f lavfi -i \"" + graph + "\" -frames:v " + std::to_string(frames) +
            " -pix_fmt yuv420p -f rawvideo '" + yuv + "'") != 0)
      continue;
    const auto clip = ReadAll(yuv);
    if (clip.size() < static_cast<size_t>(w) * h * 3 / 2 * frames) continue;
    std::vector<uint8_t> first;
    std::vector<double> oursUp[kCounts], x264Up[kCounts];
    for (int round = 1; round <= rounds; ++round) {
      double ours1 = 0, x1 = 0;
      for (size_t k = 0; k < kCounts; ++k) {
        const int threads = counts[k];
        const Timing t = EncodeWithOurs(clip, w, h, frames, kbps, threads, File("ours.264"));
        const auto stream = ReadAll(File("ours.264"));
        if (first.empty()) first = stream;
        double xCpu = 0;
        const double x = X264Seconds(yuv, w, h, kbps, threads, xCpu);
        if (threads == 1) ours1 = t.seconds, x1 = x;
        oursUp[k].push_back(ours1 / t.seconds);
        x264Up[k].push_back(x1 / x);
        std::printf("%-6s %-5d %5d %7.3f %8.2f %8.2f %8.2f %7.0f %8.2f %8.2f %8.2f %7.2f %s\n", name, threads, round,
                    t.openSeconds, t.seconds, ours1 / t.seconds, t.cpu,
                    static_cast<double>(stream.size()) * 8 * 25 / frames / 1000, x, x1 / x, xCpu, x / t.seconds,
                    stream == first ? "yes" : "NO");
        std::fflush(stdout);
      }
      PrintMachine(name);
    }
    for (size_t k = 0; k < kCounts && rounds > 1; ++k)
      std::printf("%-6s %-5d median of %d rounds: ours x %.2f, x264 x %.2f\n", name, counts[k], rounds,
                  MedianOf(oursUp[k]), MedianOf(x264Up[k]));
    std::fflush(stdout);
  }
  Run("rm -rf '" + WorkDir() + "'");
  return 0;
}
