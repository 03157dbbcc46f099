// What a benchmark prints about the machine it ran on: the CPUs it may use and the load around
// it, so that figures taken on a busy machine can be told apart from quiet ones.
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace h264bench {

// "cpus 6, load 3.21 2.90 2.75" (the 1, 5 and 15 minute load averages of the whole machine).
inline void PrintMachine(const char* when) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  double load[3] = {0, 0, 0};
  const int n = getloadavg(load, 3);
  std::printf("[%s] cpus %d, load %.2f %.2f %.2f\n", when, cpus, n > 0 ? load[0] : 0.0, n > 1 ? load[1] : 0.0,
              n > 2 ? load[2] : 0.0);
  std::fflush(stdout);
}

// The bench's working folder, made by MakeWorkDir ("$TMPDIR/<prefix>XXXXXX", /tmp without
// TMPDIR: runs side by side keep apart from each other's clean-ups), and a file in it.
inline std::string& WorkDir() {
  static std::string dir;
  return dir;
}
inline std::string File(const std::string& name) { return WorkDir() + "/" + name; }
inline bool MakeWorkDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  WorkDir() = tmpl;
  return true;
}

// The "cuts" clip: five 20-picture scenes of unlike content at size `s` ("1920x1080"), repeated.
inline std::string CutsSource(const std::string& s) {
  const std::string cut = ",trim=end_frame=20,setpts=PTS-STARTPTS";
  return "testsrc2=s=" + s + ":r=25" + cut + "[a];mandelbrot=s=" + s + ":r=25:maxiter=256" + cut +
         "[b];smptehdbars=s=" + s + ":r=25" + cut + "[c];cellauto=s=" + s + ":r=25:rule=110" + cut + "[d];life=s=" + s +
         ":r=25:mold=20" + cut + "[e];[a][b][c][d][e]concat=n=5,format=yuv420p,loop=loop=-1:size=100";
}

// The command line's [frames] [kbit/s]: frames at least 25.
struct BenchArgs {
  int frames;
  unsigned kbps;
};
inline BenchArgs ReadArgs(int argc, char** argv, int frames, unsigned kbps) {
  if (argc > 1) frames = std::max(25, std::atoi(argv[1]));
  if (argc > 2) kbps = static_cast<unsigned>(std::atoi(argv[2]));
  return {frames, kbps};
}

}  // namespace h264bench
