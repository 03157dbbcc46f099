// What the media benchmarks share: minidlna indexing the same tree inside a network namespace
// ("minidlnad -R"), timed as the peer of our own indexing, and a reporter that keeps each run's
// files-per-second figure so the program can print the ratio at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxl/testing/netns.h"

namespace vxl::bench {

// Indexes `tree` with minidlna (work files under `top`/minidlna) once per iteration.
inline void RunMinidlnaIndex(benchmark::State& state, const std::string& top, const std::string& tree, int files) {
  auto Sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  const std::string& gTop = top;
  const std::string& gTree = tree;
  vxl::testing::NetTopology topo;
  auto& ns = topo.AddNamespace("mdlna");
  const std::string dir = gTop + "/minidlna";
  for (auto _ : state) {
    state.PauseTiming();
    Sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/db'");
    std::ofstream(dir + "/minidlna.conf") << "media_dir=" << gTree << "\ndb_dir=" << dir << "/db\nlog_dir=" << dir
                                          << "\nport=8200\nnetwork_interface=lo\ninotify=no\nfriendly_name=bench\n";
    state.ResumeTiming();
    auto& p = ns.Spawn({"minidlnad", "-R", "-S", "-f", dir + "/minidlna.conf", "-P", dir + "/minidlna.pid"},
                       dir + "/out.txt");
    // minidlna logs the end of its scan; the log is polled only to measure, every 5 ms.
    bool finished = false;
    for (int i = 0; i < 120000 && !finished; ++i) {
      std::ifstream log(dir + "/minidlna.log");
      std::stringstream ss;
      ss << log.rdbuf();
      finished = ss.str().find("Scanning " + gTree + " finished") != std::string::npos;
      if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    p.Kill(15);
    p.Wait(std::chrono::seconds(10));
    if (!finished) state.SkipWithError("minidlna did not finish its scan");
    state.ResumeTiming();
  }
  state.counters["files_per_second"] =
      benchmark::Counter(double(files) * state.iterations(), benchmark::Counter::kIsRate);
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("files_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  double Rate(const std::string& prefix) const {
    for (auto& kv : rates)
      if (kv.first.compare(0, prefix.size(), prefix) == 0) return kv.second;
    return 0;
  }
  std::map<std::string, double> rates;
};

}  // namespace vxl::bench
