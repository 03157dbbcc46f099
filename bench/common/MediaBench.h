// What the media benchmarks share: minidlna indexing the same tree inside a network namespace
// ("minidlnad -R"), timed as the peer of our own indexing, and a reporter that keeps each run's
// files-per-second figure so the program can print the ratio at the end. minidlna's rate counts
// the files its database holds after the scan, not the files of the tree: it leaves some kinds
// out (PNG pictures among them), and a rate over files it never read would flatter it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Library.h"
#include "vxl/testing/netns.h"

namespace vxl::bench {

// Indexes `tree` with minidlna (work files under `top`/minidlna) once per iteration. Counters:
// "files_per_second" over the files minidlna indexed, "indexed" and "of_files" (the tree's).
inline void RunMinidlnaIndex(benchmark::State& state, const std::string& top, const std::string& tree, int files) {
  auto Sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  const std::string& gTop = top;
  const std::string& gTree = tree;
  vxl::testing::NetTopology topo;
  auto& ns = topo.AddNamespace("mdlna");
  const std::string dir = gTop + "/minidlna";
  std::map<std::string, int> indexed;
  double cpu = 0;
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
    cpu = TreeCpuSeconds(p.pid());
    p.Kill(15);
    p.Wait(std::chrono::seconds(10));
    if (!finished) {
      // The timer stays paused: resuming it after an error aborts the whole program.
      state.SkipWithError("minidlna did not finish its scan");
      break;
    }
    indexed = MinidlnaIndexed(dir + "/db");
    state.ResumeTiming();
  }
  std::printf("minidlna indexed %d of %d files: %s\n", Total(indexed), files, Breakdown(indexed).c_str());
  state.counters["files_per_second"] =
      benchmark::Counter(double(Total(indexed)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["indexed"] = double(Total(indexed));
  state.counters["of_files"] = double(files);
  // The work itself, whatever else the machine runs: CPU milliseconds per file indexed.
  state.counters["cpu_ms_per_file"] = Total(indexed) > 0 ? 1000.0 * cpu / Total(indexed) : 0.0;
}

// The sizes of the four real files an indexing bench copies into its library. The defaults are
// what a user's library holds; the first-scan bench takes smaller ones, its library being twice as
// large and its point the waits, not the decoding.
struct SourceSizes {
  int seconds = 3;                           // of the song and of the clip
  bool album = true;                         // the song is an album track: an album tag and cover art
  int photoWidth = 1280, photoHeight = 720;  // the JPEG
  int shotWidth = 640, shotHeight = 480;     // the PNG
  int clipWidth = 320, clipHeight = 240, clipRate = 25;
};

// The four sources, made with ffmpeg under `src`: a tagged MP3, a JPEG, a PNG and an H.264/AAC
// MP4, in that order; empty when ffmpeg failed.
inline std::vector<std::filesystem::path> MakeMediaTemplates(const std::string& src, const SourceSizes& z = {}) {
  auto Sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
  const std::string ff = "ffmpeg -v error -y ", d = std::to_string(z.seconds);
  const std::string song =
      z.album ? "-f lavfi -i sine=d=" + d + " -i '" + src +
                    "/cover.jpg' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic "
                    "-metadata title=T -metadata artist=A -metadata album=B '"
              : "-f lavfi -i sine=d=" + d + " -c:a libmp3lame -metadata title=T -metadata artist=A '";
  if (!Sh("mkdir -p '" + src + "'") ||
      (z.album && !Sh(ff + "-f lavfi -i color=c=red:s=300x300 -frames:v 1 '" + src + "/cover.jpg'")) ||
      !Sh(ff + song + src + "/song.mp3'") ||
      !Sh(ff + "-f lavfi -i testsrc=size=" + size(z.photoWidth, z.photoHeight) + " -frames:v 1 '" + src +
          "/photo.jpg'") ||
      !Sh(ff + "-f lavfi -i testsrc=size=" + size(z.shotWidth, z.shotHeight) + " -frames:v 1 '" + src + "/shot.png'") ||
      !Sh(ff + "-f lavfi -i testsrc=size=" + size(z.clipWidth, z.clipHeight) + ":rate=" + std::to_string(z.clipRate) +
          ":d=" + d + " -f lavfi -i sine=d=" + d + " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + src +
          "/clip.mp4'"))
    return {};
  return {src + "/song.mp3", src + "/photo.jpg", src + "/shot.png", src + "/clip.mp4"};
}

// The library of an indexing bench: `folders` folders ("folder0" ...) of `perFolder` copies of the
// templates, refused when any file is not one of its own. Prints what it made.
inline bool MakeCopiedLibrary(const std::string& tree, const std::vector<std::filesystem::path>& templates, int folders,
                              int perFolder) {
  if (templates.empty()) return false;
  std::map<std::string, int> made;
  int serial = 0;
  const int n = CopyLibrary(tree, "folder", folders, perFolder, templates, &made, &serial);
  if (n != folders * perFolder || SharedFiles(tree) != 0) return false;
  std::printf("library: %d distinct files (copies, no links): %s\n", n, Breakdown(made).c_str());
  return true;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("files_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    }
  }
  // The wall time of one iteration, in seconds (0 when the run is unknown).
  double Seconds(const std::string& prefix) const {
    for (auto& kv : seconds)
      if (kv.first.compare(0, prefix.size(), prefix) == 0) return kv.second;
    return 0;
  }
  std::map<std::string, double> seconds;
  double Rate(const std::string& prefix) const {
    for (auto& kv : rates)
      if (kv.first.compare(0, prefix.size(), prefix) == 0) return kv.second;
    return 0;
  }
  std::map<std::string, double> rates;
};

}  // namespace vxl::bench
