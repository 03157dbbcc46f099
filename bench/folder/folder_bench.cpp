// Indexing rate of the folder provider on a library of 10,000 files: hard links of four real
// files (a tagged MP3 with cover art, a JPEG, a PNG and an H.264/AAC MP4) in 100 folders.
//   BM_Index      Dunmere with the presenter, the scanner and the metadata library, the per-file
//                 throttle at 0: from FS_Update to the end-of-scan event (2003)
//   BM_Index/1    the same with the categorised-view provider attached (every file also filed
//                 into its views); the cost it adds per file is printed at the end
//   BM_Minidlna   minidlnad -R indexing the same tree, inside a network namespace
// Files per second are the "files_per_second" counter; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "folder/Dunmere.h"
#include "views/Ostvik.h"
#include "vxl/testing/netns.h"
#include "../common/MediaBench.h"

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
std::string gTop, gTree;

class EndOfScan : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void*, void**) override {
    if (code == 2003) {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    }
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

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
  setenv("TZ", "UTC", 1);
  return true;
}

void BM_Index(benchmark::State& state) {
  long items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sh("rm -rf '" + gTop + "/data' && mkdir -p '" + gTop + "/data'");
    Veltroy::SetDatabasePath((gTop + "/data/presenter.db").c_str());
    Veltroy* v = Veltroy::GetInstance();
    EndOfScan end;
    v->RegisterUserDefinedObserver(&end);
    Dunmere::SetNewFileDelay(0);
    Dunmere* d = Dunmere::GetInstance();
    Ostvik* views = state.range(0) ? Ostvik::GetInstance() : nullptr;
    for (const char16_t* e : {u".mp3", u".jpg", u".png", u".mp4"}) FS_AddExtension(e);
    FS_AddSubExtension(u".srt");
    std::u16string root(gTree.begin(), gTree.end());
    v->AddFolder(root.c_str());
    v->BeginWrite();
    FS_Init();
    FS_AddPath(root.c_str());
    state.ResumeTiming();
    FS_Update();
    {
      std::unique_lock<std::mutex> lock(end.mu);
      end.cv.wait(lock, [&] { return end.done; });
    }
    state.PauseTiming();
    QLMLinkedList* res = nullptr;
    items = 0;
    if (v->GetResListByProvider(v->fileProviderId, &res) == 0)
      for (QLMLinkedList* n = res; n; n = n->getNext()) ++items;
    if (res) res->freeThis();
    FS_Terminate();
    if (views) views->freeThis();
    d->freeThis();
    v->UnregisterUserDefinedObserver(&end);
    Veltroy::DestroyInstance();
    state.ResumeTiming();
  }
  state.counters["files_per_second"] =
      benchmark::Counter(double(kFolders * kPerFolder) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["file_resources"] = double(items);
}

void BM_Minidlna(benchmark::State& state) { vxl::bench::RunMinidlnaIndex(state, gTop, gTree, kFolders * kPerFolder); }

BENCHMARK(BM_Index)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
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
  double ours = reporter.Rate("BM_Index/0"), withViews = reporter.Rate("BM_Index/1");
  double peer = reporter.Rate("BM_Minidlna");
  if (peer > 0)
    std::printf("folder provider %.0f files/s, minidlna -R %.0f files/s, ratio %.1f\n", ours, peer, ours / peer);
  if (ours > 0 && withViews > 0)
    std::printf("with the views attached %.0f files/s: %.3f ms more per file; minidlna -R %.0f files/s, ratio %.1f\n",
                withViews, 1000.0 / withViews - 1000.0 / ours, peer, peer > 0 ? withViews / peer : 0.0);
  return 0;
}
