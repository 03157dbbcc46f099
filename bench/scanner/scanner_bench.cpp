// Scan rate on a library of 10,000 files: hard links of four real files (a tagged MP3 with cover
// art, a JPEG, a PNG and an H.264/AAC MP4) in 100 folders, as a user's library of copies looks.
//   BM_Scan/0          the scanner alone (events 20 ... 16, nothing done per file)
//   BM_Scan/1          the scanner with the metadata library analysing each file (request 9)
//   BM_Minidlna        minidlnad -R indexing the same tree, inside a network namespace
// Files per second are the "files_per_second" counter; the ratios are printed at the end.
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
  char tmpl[] = "/tmp/scanner-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  gTop = tmpl;
  gTree = gTop + "/library";
  std::string src = gTop + "/src";
  if (!Sh("mkdir -p '" + src + "' '" + gTree + "' '" + gTop + "/data'")) return false;
  const std::string ff = "ffmpeg -v error -y ";
  if (!Sh(ff + "-f lavfi -i color=c=red:s=300x300 -frames:v 1 '" + src + "/cover.jpg'") ||
      !Sh(ff + "-f lavfi -i sine=d=3 -i '" + src +
          "/cover.jpg' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic -metadata title=T "
          "-metadata artist=A -metadata album=B '" +
          src + "/song.mp3'") ||
      !Sh(ff + "-f lavfi -i testsrc=size=1280x720 -frames:v 1 '" + src + "/photo.jpg'") ||
      !Sh(ff + "-f lavfi -i testsrc=size=640x480 -frames:v 1 '" + src + "/shot.png'") ||
      !Sh(ff +
          "-f lavfi -i testsrc=size=320x240:rate=25:d=3 -f lavfi -i sine=d=3 -c:v libx264 -pix_fmt yuv420p "
          "-c:a aac -shortest '" +
          src + "/clip.mp4'"))
    return false;
  const char* names[] = {"song.mp3", "photo.jpg", "shot.png", "clip.mp4"};
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = gTree + "/folder" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kPerFolder; ++f) {
      const char* n = names[f % 4];
      std::string dst = dir + "/f" + std::to_string(f) + "_" + n;
      if (link((src + "/" + n).c_str(), dst.c_str()) != 0) return false;
    }
  }
  setenv("VXL_DATA_DIR", (gTop + "/data").c_str(), 1);
  return true;
}

void BM_Scan(benchmark::State& state) {
  gWithMetadata = state.range(0) == 1;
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
    FS_Update();
    std::unique_lock<std::mutex> lock(gMu);
    gCv.wait(lock, [] { return gDone; });
    lock.unlock();
    state.PauseTiming();
    FS_Terminate();
    if (gWithMetadata) ArlenthTerminate();
    state.ResumeTiming();
  }
  if (gFiles != kFolders * kPerFolder) state.SkipWithError("not every file was reported");
  state.counters["files_per_second"] =
      benchmark::Counter(double(gFiles) * state.iterations(), benchmark::Counter::kIsRate);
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
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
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
