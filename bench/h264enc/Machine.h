// What a benchmark prints about the machine it ran on: the CPUs it may use and the load around
// it, so that figures taken on a busy machine can be told apart from quiet ones.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace h264bench
