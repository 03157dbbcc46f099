// The transcoder program on a 1080p -> 720p TS job (our H.264 and AAC encoders, job server on
// loopback, no reference clock) beside the equivalent ffmpeg command (libx264 baseline veryfast,
// aac) in the same run: frames per second and CPU seconds of each. The two take turns `repeats`
// times so that a burst of load on the machine falls on both; the median counts. A second source
// is the same 1080p picture stored with a quarter-turn display matrix, as phones store theirs:
// both programs turn it upright and fit it into the 1280x720 box (406x720).
//   velmora_transcode_bench [seconds of source] [repeats]
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/Library.h"
#include "jobserver/JobServer.h"
#include "run_velmora.h"

namespace {

namespace fs = std::filesystem;

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds of the children
};

double ChildrenCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Job>
Cost Measure(Job job) {
  const double cpu0 = ChildrenCpu();
  const auto t0 = std::chrono::steady_clock::now();
  job();
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cost.cpu = ChildrenCpu() - cpu0;
  return cost;
}

bool Velmora(const std::string& source, const fs::path& out) {
  const std::string profile =
      "<profile version=\"0\"><source capture=\"url\" playback_rate=\"2\"><url>" + source +
      "</url></source><job id=\"bench\"><video><capture><fps>25</fps><resize><width>1280</width><height>720</height>"
      "</resize></capture><encode codec=\"h.264\" module=\"qviv2\"><profile>baseline</profile><rc><kbps>2500</kbps>"
      "</rc><gop><size>50</size></gop></encode></video><audio><encode codec=\"aac-lc\"><rc><kbps>128</kbps></rc>"
      "</encode></audio><format muxer=\"ts\"/><output><url>" +
      out.string() + "</url></output></job></profile>";
  vxl::testing::JobServer::Script script;
  script.profile = profile;
  vxl::testing::JobServer server(script);
  const velmora_test::Result r =
      velmora_test::RunVelmora({"-hostip", "127.0.0.1", "-hostport", std::to_string(server.Port())});
  return r.exit_code == 0 && fs::exists(out);
}

// ffmpeg turns a source by its display matrix before its filters; the box is then fitted.
bool Ffmpeg(const std::string& source, const fs::path& out) {
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + source +
                              "' -vf scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2 "
                              "-c:v libx264 -profile:v baseline -preset veryfast -b:v 2500k "
                              "-g 50 -c:a aac -b:a 128k -f mpegts '" +
                              out.string() + "'";
  return std::system(command.c_str()) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string source = (dir / "source.mp4").string();
  const std::string make =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds) +
      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
      " -ac 2 -c:v libx264 -preset veryfast -b:v 8000k -pix_fmt yuv420p -c:a aac -b:a 192k '" + source + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the source\n");
    return 1;
  }
  const std::string turned = (dir / "turned.mp4").string();
  if (std::system(
          ("ffmpeg -nostdin -v error -i '" + source + "' -c copy -metadata:s:v rotate=90 '" + turned + "'").c_str()) !=
      0) {
    std::fprintf(stderr, "cannot make the turned source\n");
    return 1;
  }
  const double frames = 25.0 * seconds;
  // Under taskset both programs have fewer cores than the machine: say how many they had.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  vxl::bench::PrintLoad("before");
  const struct {
    const char* what;
    std::string source;
  } cases[] = {{"1080p -> 720p TS", source}, {"1080p turned 90 -> 406x720 TS", turned}};
  for (const auto& c : cases) {
    std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
    for (int i = 0; i < repeats; ++i) {
      bool ok = true;
      const Cost ours = Measure([&] { ok = Velmora(c.source, dir / ("ours" + std::to_string(i) + ".ts")); });
      const Cost peer = Measure([&] { ok = Ffmpeg(c.source, dir / ("peer" + std::to_string(i) + ".ts")) && ok; });
      if (!ok) {
        std::fprintf(stderr, "a transcode failed\n");
        return 1;
      }
      // Every turn, with the load it ran under: on a shared machine the ratio of one turn counts.
      std::printf("turn %d: ours %6.1f fps %5.2f s CPU, ffmpeg %6.1f fps %5.2f s CPU, ratio %.2f; %s\n", i + 1,
                  frames / ours.wall, ours.cpu, frames / peer.wall, peer.cpu, peer.wall / ours.wall,
                  vxl::bench::LoadLine().c_str());
      ours_wall.push_back(ours.wall);
      ours_cpu.push_back(ours.cpu);
      peer_wall.push_back(peer.wall);
      peer_cpu.push_back(peer.cpu);
    }
    const double ours_fps = frames / Median(ours_wall), peer_fps = frames / Median(peer_wall);
    std::printf("%s, %d s (%.0f frames), median of %d, %d of %ld cores\n", c.what, seconds, frames, repeats, usable,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-34s %8.1f fps %8.2f s CPU\n", "Velmora (own H.264 + AAC)", ours_fps, Median(ours_cpu));
    std::printf("%-34s %8.1f fps %8.2f s CPU\n", "ffmpeg (libx264 veryfast, aac)", peer_fps, Median(peer_cpu));
    std::printf("ratio %.2f, CPU ratio %.2f\n", ours_fps / peer_fps, Median(ours_cpu) / Median(peer_cpu));
  }
  vxl::bench::PrintLoad("after");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
