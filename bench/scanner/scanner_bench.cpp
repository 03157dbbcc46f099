// Scan rate on a library of 10,000 distinct files (byte copies of four real files: a tagged MP3
// with cover art, a 1280x720 JPEG, a 640x480 PNG and an H.264/AAC MP4, in 100 folders; never
// links, which the metadata library would analyse once for all).
//   BM_Scan/0          the scanner alone (events 20 ... 16, nothing done per file)
//   BM_Scan/1          the scanner with the metadata library analysing each file (request 9)
//   BM_Minidlna        minidlnad -R indexing the same tree, inside a network namespace
// Files per second are the "files_per_second" counter over the files each side took in (ours: the
// rows of the metadata library's database; minidlna: the media rows of its own, which holds no
// PNG); "first_ms" is the first iteration alone (a cold process), the rate is over all three.
// Measures: indexing of files in the page cache (just written). Does not measure: disk reads, the
// per-file delay of the folder provider (folder_bench shows it), the presenter, memory. The
// machine's load is printed before and after.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "metadata/Arlenth.h"
#include "scanner/Bremwick.h"
#include "vxl/testing/netns.h"
#include "../common/MediaBench.h"

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
std::string gTop, gTree;

std::mutex gMu;
std::condition_variable gCv;
bool gDone = false;
std::atomic<long> gFiles{0};
bool gWithMetadata = false;

std::string U8(const char16_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));  // the tree's names are ASCII
  return s;
}

int OnEvent(const char16_t* path, ScanEventType type, FS_PathList) {
  if (type == FS_METADATA_START && gWithMetadata) ArlenthInit("configure.txt", nullptr);
  if (type == FS_FILE_FOUND) {
    ++gFiles;
    if (gWithMetadata) {
      std::string p = U8(path);
      MetadataRequest rec{};
      rec.count = 1;
      rec.path = const_cast<char*>(p.c_str());
      ArlenthAPI(ARLENTH_REQUEST_SCAN, &rec);
    }
  }
  if (type == FS_SCAN_COMPLETE || type == FS_SCAN_CANCELED) {
    if (gWithMetadata) ArlenthAPI(ARLENTH_REQUEST_SCAN_DONE, nullptr);
    std::lock_guard<std::mutex> lock(gMu);
    gDone = true;
    gCv.notify_all();
  }
  return 1;
}

bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

bool Setup() {
  return vxl::bench::MakeBenchTop("scanner-bench", &gTop, &gTree) &&
         vxl::bench::MakeCopiedLibrary(gTree, vxl::bench::MakeMediaTemplates(gTop + "/src"), kFolders, kPerFolder);
}

// The rows of the metadata library's database by kind (1 image, 2 audio, 3 video, ...).
std::map<std::string, int> Analysed() {
  std::map<std::string, int> byKind;
  const std::string cmd = "sqlite3 -readonly -separator ' ' '" + gTop +
                          "/data/arlenth.db' 'SELECT kind, COUNT(*) FROM media GROUP BY kind'";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    int kind = 0, count = 0;
    while (std::fscanf(p, "%d %d", &kind, &count) == 2) byKind["kind " + std::to_string(kind)] = count;
    pclose(p);
  }
  return byKind;
}

void BM_Scan(benchmark::State& state) {
  gWithMetadata = state.range(0) == 1;
  double firstMs = -1;
  std::map<std::string, int> analysed;
  for (auto _ : state) {
    state.PauseTiming();
    Sh("rm -rf '" + gTop + "/data/arlenth.db'* '" + gTop + "/data/arlenth-thumbnails'");
    gFiles = 0;
    gDone = false;
    FS_AddEventHandler(&OnEvent, 0xffff);
    for (const char16_t* e : {u".mp3", u".jpg", u".png", u".mp4"}) FS_AddExtension(e);
    FS_AddSubExtension(u".srt");
    std::u16string root(gTree.begin(), gTree.end());
    FS_Init();
    FS_AddPath(root.c_str());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    FS_Update();
    std::unique_lock<std::mutex> lock(gMu);
    gCv.wait(lock, [] { return gDone; });
    lock.unlock();
    if (firstMs < 0) firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    FS_Terminate();
    if (gWithMetadata) {
      ArlenthTerminate();
      analysed = Analysed();
    }
    state.ResumeTiming();
  }
  if (gFiles != kFolders * kPerFolder) state.SkipWithError("not every file was reported");
  const int taken = gWithMetadata ? vxl::bench::Total(analysed) : static_cast<int>(gFiles);
  if (gWithMetadata)
    std::printf("metadata library analysed %d files: %s\n", taken, vxl::bench::Breakdown(analysed).c_str());
  state.counters["files_per_second"] =
      benchmark::Counter(double(taken) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["indexed"] = double(taken);
  state.counters["first_ms"] = firstMs;
}

void BM_Minidlna(benchmark::State& state) { vxl::bench::RunMinidlnaIndex(state, gTop, gTree, kFolders * kPerFolder); }

BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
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
  double scan = reporter.Rate("BM_Scan/0"), meta = reporter.Rate("BM_Scan/1"), peer = reporter.Rate("BM_Minidlna");
  if (peer > 0) {
    std::printf(
        "scan alone %.0f files/s (%.1fx minidlna), scan + metadata %.0f files/s (%.1fx minidlna), "
        "minidlna -R %.0f files/s\n",
        scan, scan / peer, meta, meta / peer, peer);
  }
  return 0;
}
