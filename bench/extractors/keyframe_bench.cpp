// Key frame in process against `ffmpeg -threads 1 -ss T -i F -frames:v 1 -vf scale=640:-1 out.jpg`,
// both on one ffmpeg-made 60 s 1080p H.264 file in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ganthorp/Ganthorp.h"

namespace {

const std::string& Video() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/keyframe-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string p = std::string(d ? d : "/tmp") + "/1080p60s.mp4";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=60 "
        "-c:v libx264 -preset ultrafast -g 250 -pix_fmt yuv420p '" +
        p + "'";
    if (std::system(cmd.c_str()) != 0) p.clear();
    return p;
  }();
  return path;
}

void BM_GenerateVideoKeyFrame(benchmark::State& state) {
  const std::string& video = Video();
  if (video.empty()) {
    state.SkipWithError("ffmpeg could not make the video");
    return;
  }
  for (auto _ : state) {
    unsigned char** jpegs = nullptr;
    int* sizes = nullptr;
    int produced = 0, position = 0;
    GenerateVideoKeyFrame(video.c_str(), &position, 1, &jpegs, &sizes, &produced);
    if (produced != 1) state.SkipWithError("no key frame");
    FreeVideoThumb(jpegs, sizes, produced);
  }
}
BENCHMARK(BM_GenerateVideoKeyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegKeyFrame(benchmark::State& state) {
  const std::string& video = Video();
  if (video.empty()) {
    state.SkipWithError("ffmpeg could not make the video");
    return;
  }
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -threads 1 -ss 10 -i '" + video +
                          "' -frames:v 1 -vf scale=640:-1 '" + video + ".jpg'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegKeyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
