// Key frame in process against `ffmpeg -threads 1 -ss T -i F -frames:v 1 -vf scale=640:-1 out.jpg`,
// both on one ffmpeg-made 60 s 1080p H.264 file in the same run; and the first call of a fresh
// process (the helper loads the library, then times its first and second call) beside ffmpeg's
// whole run, which is a fresh process too.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/Library.h"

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

// Medians over fresh processes: loading the library (its set-up included), the first call and
// the second call, in milliseconds.
void BM_FirstCallInFreshProcess(benchmark::State& state) {
  const std::string& video = Video();
  if (video.empty()) {
    state.SkipWithError("ffmpeg could not make the video");
    return;
  }
  const std::string cmd = std::string("'") + KEYFRAME_FIRST_CALL + "' '" + GANTHORP_LIBRARY + "' '" + video + "'";
  std::vector<double> load, first, second;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double l = 0, f = 0, s = 0;
    const bool read = p && std::fscanf(p, "%lf %lf %lf", &l, &f, &s) == 3;
    if (p) pclose(p);
    if (!read) {
      state.SkipWithError("the helper failed");
      return;
    }
    load.push_back(l);
    first.push_back(f);
    second.push_back(s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["load_ms"] = median(load);
  state.counters["first_call_ms"] = median(first);
  state.counters["second_call_ms"] = median(second);
}
BENCHMARK(BM_FirstCallInFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vxl::bench::PrintLoad("before");
  benchmark::RunSpecifiedBenchmarks();
  vxl::bench::PrintLoad("after");
  benchmark::Shutdown();
  return 0;
}
