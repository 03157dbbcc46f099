// Our H.264 encoder side by side with x264 on the same clips in the same run: frames per second
// and PSNR-Y (ffmpeg's psnr filter against the source), one thread each and then four. Each
// encoder runs `repeats` times, the encoders taking turns so that a burst of load on the machine
// falls on both; the median time counts (the streams, hence the PSNR, are the same every time).
//   h264encoder_bench [frames] [bitrate kbit/s] [repeats]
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
double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the encoding time in seconds (frames already in memory).
double EncodeOurs(const std::vector<uint8_t>& clip, int w, int h, int frames, unsigned kbps, int threads,
                  const std::string& out) {
  return EncodeWithOurs(clip, w, h, frames, kbps, threads, out).seconds;
}

double EncodeX264(const std::string& yuv, int w, int h, unsigned kbps, int threads, const std::string& preset,
                  const std::string& out) {
  const std::string cmd = "x264 --quiet --profile baseline --preset " + preset + " --tune psnr --threads " +
                          std::to_string(threads) + " --bitrate " + std::to_string(kbps) + " --fps 25 --input-res " +
                          std::to_string(w) + "x" + std::to_string(h) + " -o '" + out + "' '" + yuv + "' 2>/dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (Run(cmd) != 0) return -1;
  return Seconds(t0);
}

double PsnrY(const std::string& stream, const std::string& yuv, int w, int h) {
  const std::string log = File("psnr.txt");
  Run("ffmpeg -v info -i '" + stream + "' -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
      std::to_string(h) + " -i '" + yuv + "' -lavfi \"[0:v][1:v]psnr\" -f null - 2> '" + log + "' >/dev/null");
  const auto text = ReadAll(log);
  const std::string s(text.begin(), text.end());
  const auto at = s.rfind(" y:");
  return at == std::string::npos ? 0.0 : std::atof(s.c_str() + at + 3);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Kbps(const std::string& stream, int frames) {
  return static_cast<double>(ReadAll(stream).size()) * 8 * 25 / frames / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [frames, kbps] = ReadArgs(argc, argv, 100, 2000);
  const int repeats = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  if (!MakeWorkDir("h264bench")) return 1;
  std::printf("%-6s %-22s %7s %8s %9s %9s\n", "clip", "encoder", "threads", "fps", "PSNR-Y", "kbit/s");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const std::string yuv = File("clip.yuv");
    Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
        ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo '" + yuv + "'");
    const auto clip = ReadAll(yuv);
    const std::string name = std::to_string(h) + "p";
    for (int threads : {1, 4}) {
      const std::string ours = File("ours.264");
      const char* presets[] = {"veryfast", "ultrafast"};
      std::vector<double> oursTimes, xTimes[2];
      for (int r = 0; r < repeats; ++r) {
        oursTimes.push_back(EncodeOurs(clip, w, h, frames, kbps, threads, ours));
        for (int k = 0; k < 2; ++k)
          xTimes[k].push_back(
              EncodeX264(yuv, w, h, kbps, threads, presets[k], File(std::string("x264-") + presets[k])));
      }
      const double oursFps = frames / Median(oursTimes), oursPsnr = PsnrY(ours, yuv, w, h);
      std::printf("%-6s %-22s %7d %8.1f %9.2f %9.0f\n", name.c_str(), "ours", threads, oursFps, oursPsnr,
                  Kbps(ours, frames));
      for (int k = 0; k < 2; ++k) {
        const std::string x = File(std::string("x264-") + presets[k]);
        const double xFps = frames / Median(xTimes[k]), xPsnr = PsnrY(x, yuv, w, h);
        std::printf("%-6s x264 %-17s %7d %8.1f %9.2f %9.0f   fps ratio %.2f, PSNR-Y diff %+.2f dB\n", name.c_str(),
                    presets[k], threads, xFps, xPsnr, Kbps(x, frames), oursFps / xFps, oursPsnr - xPsnr);
      }
    }
  }
  Run("rm -rf '" + WorkDir() + "'");
  return 0;
}
