// Indexing rate of the folder provider on a library of 10,000 distinct files (byte copies of four
// real files: a tagged MP3 with cover art, a 1280x720 JPEG, a 640x480 PNG and an H.264/AAC MP4, in
// 100 folders; never links, which our metadata library would analyse once for all).
//   BM_Index/0/1  the per-file delay as shipped (no SetNewFileDelay), on one folder of 100 files:
//                 what a user's first scan costs; runs first, before any run sets the delay
//   BM_Index/0/0  Dunmere with the presenter, the scanner and the metadata library, delay 0: from
//                 FS_Update to the end-of-scan event (2003)
//   BM_Index/1/0  the same with the categorised-view provider attached (every file also filed
//                 into its views); the cost it adds per file is printed at the end
//   BM_Minidlna   minidlnad -R indexing the same tree, inside a network namespace
// Each side's "files_per_second" counts the files it indexed (ours: the library's files the store
// holds a resource of; minidlna: media rows of its database, which holds no PNG), printed beside
// the tree's count.
// "cpu_ms_per_file" is the CPU each side spent per file indexed: on a shared machine the rates
// move with the load, the CPU much less.
// Measures: the whole first indexing of a library whose files are in the page cache (they were
// just written), each iteration from an empty store, so every run is a cold one for the indexer.
// Does not measure: disk reads, a rescan of an unchanged library, the views provider's work after
// the end-of-scan event, memory. The machine's load is printed before and after.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../common/FolderRound.h"
#include "../common/MediaBench.h"

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
std::string gTop, gTree;

bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

bool Setup() {
  if (!vxl::bench::MakeBenchTop("folder-bench", &gTop, &gTree) ||
      !vxl::bench::MakeCopiedLibrary(gTree, vxl::bench::MakeMediaTemplates(gTop + "/src"), kFolders, kPerFolder))
    return false;
  setenv("TZ", "UTC", 1);
  return true;
}

// The library's files the store holds a resource of (a file may have more: cover art, thumbnails
// kept elsewhere), read from the closed store with the sqlite3 program.
long IndexedFiles(const std::string& top) {
  const std::string cmd = "sqlite3 -readonly '" + gTop + "/data/presenter.db' \"SELECT COUNT(DISTINCT path) FROM res " +
                          "WHERE substr(path, 1, " + std::to_string(top.size() + 1) + ") = '" + top + "/'\"";
  long n = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%ld", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

void BM_Index(benchmark::State& state) {
  const bool shipped = state.range(1) != 0;
  // The shipped delay paces every new file: one folder of the tree is enough to show it.
  const std::string top = shipped ? gTree + "/folder0" : gTree;
  long items = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto round = std::make_unique<vxl::bench::FolderRound>(gTop, top, state.range(0) != 0, shipped ? -1 : 0);
    state.ResumeTiming();
    const double cpu0 = vxl::bench::TreeCpuSeconds(getpid());
    round->Scan();
    state.PauseTiming();
    cpu = vxl::bench::TreeCpuSeconds(getpid()) - cpu0;
    round.reset();
    items = IndexedFiles(top);
    state.ResumeTiming();
  }
  state.counters["files_per_second"] =
      benchmark::Counter(double(items) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["indexed"] = double(items);
  state.counters["of_files"] = double(shipped ? kPerFolder : kFolders * kPerFolder);
  // The work itself, whatever else the machine runs (this process's CPU, the views' work after
  // the end-of-scan event left out).
  state.counters["cpu_ms_per_file"] = items > 0 ? 1000.0 * cpu / double(items) : 0.0;
}

void BM_Minidlna(benchmark::State& state) { vxl::bench::RunMinidlnaIndex(state, gTop, gTree, kFolders * kPerFolder); }

BENCHMARK(BM_Index)->Args({0, 1})->Args({0, 0})->Args({1, 0})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Minidlna)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

using vxl::bench::RateReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    std::fprintf(stderr, "set-up failed (ffmpeg?)\n");
    return 1;
  }
  vxl::bench::PrintLoad("before");
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  vxl::bench::PrintLoad("after");
  Sh("rm -rf '" + gTop + "'");
  double ours = reporter.Rate("BM_Index/0/0"), withViews = reporter.Rate("BM_Index/1/0");
  double asShipped = reporter.Rate("BM_Index/0/1");
  if (asShipped > 0)
    std::printf("as shipped (per-file delay): %.1f files/s, %.0f min for %d files; delay 0: %.0f files/s\n", asShipped,
                kFolders * kPerFolder / asShipped / 60.0, kFolders * kPerFolder, ours);
  double peer = reporter.Rate("BM_Minidlna");
  if (peer > 0)
    std::printf("folder provider %.0f files/s, minidlna -R %.0f files/s, ratio %.1f\n", ours, peer, ours / peer);
  if (ours > 0 && withViews > 0)
    std::printf("with the views attached %.0f files/s: %.3f ms more per file; minidlna -R %.0f files/s, ratio %.1f\n",
                withViews, 1000.0 / withViews - 1000.0 / ours, peer, peer > 0 ? withViews / peer : 0.0);
  return 0;
}
