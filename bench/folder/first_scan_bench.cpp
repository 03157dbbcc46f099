// A new user's first scan: how long until a library is browsable, with the folder provider's
// per-file delay left at its default (100 ms) as the server ships, beside minidlna; a small
// library of 500 files (arg 0) and a large one of 20,000 (arg 1), of the same make.
// The library is what users have, not what is quick to index: distinct files (each copy carries
// its own trailing bytes, so no two share content or inode), at rest (modified a day ago), one
// huge folder (10,000 files; 100 in the small library) beside 500 small ones (20), hostile names (quotes, backslashes,
// ampersands, angle brackets, non-Latin scripts, 200-byte names) and 500 broken files (empty,
// garbage, truncated) among them (20 in the small library).
// VXL_FIRST_SCAN_SMALL=1 runs the small library's rows only.
//   BM_FirstScan     Dunmere with the presenter, the scanner, the metadata library and the
//                    categorised views, as the media server runs them: from FS_Update to the
//                    end-of-scan event (2003), when every item can be browsed. Also reported: the
//                    time at which every small folder was browsable (the huge folder's scan
//                    began) and the file resources made (items and their thumbnails); then the
//                    first Search by class (200 audio items) once the scan has ended, while the
//                    views still analyse pictures ("search1_ms"), and the same again ("search2_ms").
//   BM_Minidlna      minidlnad -R indexing the same tree, inside a network namespace
// It does not measure live changes, a second scan, or thumbnails made after the scan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/FolderRound.h"
#include "../common/MediaBench.h"

namespace {

// The two libraries: files in the huge folder, small folders, broken files.
struct Shape {
  int huge, smallFolders, broken;
};
constexpr Shape kShapes[2] = {{100, 20, 20}, {10000, 500, 500}};
constexpr int kPerSmall = 19;
std::string gTop, gTrees[2];
int gMediaFiles[2] = {0, 0};

bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// Each folder of the path, made with mkdir(2): the names hold quotes a shell would read.
bool MakeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A distinct copy of `content`: the number goes after the end of the media data, where players
// and parsers ignore it. Modified a day ago, as a library at rest is.
bool Write(const std::string& path, const std::string& content, int number) {
  std::ofstream out(path, std::ios::binary);
  out << content << "vesk-bench-" << number;
  out.close();
  const time_t day = time(nullptr) - 86400;
  struct timespec times[2] = {{day, 0}, {day, 0}};
  return out && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

const char* const kHostile[] = {
    "it's \"quoted\"",
    "back\\slash",
    "a & b <c>",
    "caf\xC3\xA9 na\xC3\xAFve",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "\xD0\xBC\xD1\x83\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB0",
    "-leading dash",
    "dots.in.the.name",
    "  spaces  ",
    "100%",
};

bool MakeTree(const std::string& tree, const Shape& shape, const std::string* content, int* files) {
  if (!MakeDirs(tree + "/Huge")) return false;
  const char* ext[] = {"mp3", "jpg", "png", "mp4"};
  int n = 0;
  for (int f = 0; f < shape.huge; ++f, ++n)
    if (!Write(tree + "/Huge/h" + std::to_string(f) + "." + ext[f % 4], content[f % 4], n)) return false;
  for (int d = 0; d < shape.smallFolders; ++d) {
    // Some small folders sit below others, some carry a hostile name themselves.
    std::string dir =
        tree + "/" + (d % 5 == 0 ? std::string(kHostile[d / 5 % 10]) + " " : "folder ") + std::to_string(d);
    if (d % 3 == 1) dir = tree + "/Nested " + std::to_string(d / 3) + "/" + std::to_string(d);
    if (!MakeDirs(dir)) return false;
    for (int f = 0; f < kPerSmall; ++f, ++n) {
      std::string name = f % 4 == 3 ? std::string(kHostile[(d + f) % 10]) + " " + std::to_string(f)
                         : f == 0   ? std::string(200, 'x') + std::to_string(f)
                                    : "file " + std::to_string(f);
      if (!Write(dir + "/" + name + "." + ext[(d + f) % 4], content[(d + f) % 4], n)) return false;
    }
  }
  // Broken files with media extensions: empty, garbage, cut off after 100 bytes.
  const std::string broken = tree + "/Broken";
  if (!MakeDirs(broken)) return false;
  for (int b = 0; b < shape.broken; ++b, ++n) {
    std::string body = b % 3 == 0   ? std::string()
                       : b % 3 == 1 ? std::string(512, char(b))
                                    : content[b % 4].substr(0, 100);
    if (!Write(broken + "/broken " + std::to_string(b) + "." + ext[b % 4], body, n)) return false;
  }
  *files = n;
  return true;
}

bool Setup(bool smallOnly) {
  std::string tree;
  if (!vxl::bench::MakeBenchTop("first-scan-bench", &gTop, &tree)) return false;
  vxl::bench::SourceSizes sizes;
  sizes.seconds = 1;
  sizes.album = false;
  sizes.photoWidth = 320, sizes.photoHeight = 240;
  sizes.shotWidth = 160, sizes.shotHeight = 120;
  sizes.clipWidth = 160, sizes.clipHeight = 120, sizes.clipRate = 10;
  const std::vector<std::filesystem::path> sources = vxl::bench::MakeMediaTemplates(gTop + "/src", sizes);
  if (sources.size() != 4) return false;
  std::string content[4];
  for (int k = 0; k < 4; ++k) content[k] = ReadAll(sources[static_cast<size_t>(k)]);
  for (int t = 0; t < (smallOnly ? 1 : 2); ++t) {
    gTrees[t] = tree + (t == 0 ? "/small" : "/large");
    if (!MakeTree(gTrees[t], kShapes[t], content, &gMediaFiles[t])) return false;
  }
  setenv("TZ", "UTC", 1);
  return true;
}

void BM_FirstScan(benchmark::State& state) {
  const size_t shape = static_cast<size_t>(state.range(0));
  long items = 0;
  double smallSeconds = 0, firstSearchMs = 0, secondSearchMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::chrono::steady_clock::time_point start, smallDone;
    bool hugeStarted = false;
    std::mutex mu;  // the events come on the presenter's threads
    // The huge folder's start (2004 with its path) is when every small folder is browsable.
    auto onEvent = [&](int code, void* data) {
      if (code != 2004 || !data) return;
      const std::u16string folder(static_cast<const char16_t*>(data));
      std::lock_guard<std::mutex> lock(mu);
      if (!hugeStarted && folder.size() >= 5 && folder.compare(folder.size() - 5, 5, u"/Huge") == 0) {
        hugeStarted = true;
        smallDone = std::chrono::steady_clock::now();
      }
    };
    auto round = std::make_unique<vxl::bench::FolderRound>(gTop, gTrees[shape], true, -1, onEvent);  // delay as shipped
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    round->Scan();
    state.PauseTiming();
    std::lock_guard<std::mutex> lock(mu);
    if (hugeStarted) smallSeconds = std::chrono::duration<double>(smallDone - start).count();
    // The first Search by class a control point sends once the scan has ended (the views still
    // analysing pictures), then the same again.
    for (double* ms : {&firstSearchMs, &secondSearchMs}) {
      SearchArgIN in("0", "upnp:class derivedfrom \"object.item.audioItem\"", "*", 0, 200, "");
      BrowseArgOUT* out = nullptr;
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = round->presenter()->SearchXML("http://127.0.0.1:1", &in, &out);
      *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (rc != 0 || !out || out->GetNumberReturned() != 200) *ms = -1;
      if (out) out->freeThis();
    }
    QLMLinkedList* res = nullptr;
    items = 0;
    if (round->presenter()->GetResListByProvider(round->presenter()->fileProviderId, &res) == 0)
      for (QLMLinkedList* r = res; r; r = r->getNext()) ++items;
    if (res) res->freeThis();
    round.reset();
    state.ResumeTiming();
  }
  state.counters["files_per_second"] =
      benchmark::Counter(double(gMediaFiles[shape]) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["resources"] = double(items);
  state.counters["small_folders_s"] = smallSeconds;
  state.counters["search1_ms"] = firstSearchMs;
  state.counters["search2_ms"] = secondSearchMs;
}

void BM_Minidlna(benchmark::State& state) {
  const size_t shape = static_cast<size_t>(state.range(0));
  vxl::bench::RunMinidlnaIndex(state, gTop, gTrees[shape], gMediaFiles[shape]);
}

// Beside each other per library: the small one first.
void Rows(benchmark::internal::Benchmark* b) { b->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond); }
void LargeRows(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool smallOnly = std::getenv("VXL_FIRST_SCAN_SMALL") != nullptr;
  if (!Setup(smallOnly)) {
    std::fprintf(stderr, "set-up failed (ffmpeg?)\n");
    return 1;
  }
  for (size_t t = 0; t < (smallOnly ? 1u : 2u); ++t)
    std::printf("library %zu: %d files (%d broken), one folder of %d, %d small folders\n", t, gMediaFiles[t],
                kShapes[t].broken, kShapes[t].huge, kShapes[t].smallFolders);
  std::printf("load %s", ReadAll("/proc/loadavg").c_str());
  benchmark::RegisterBenchmark("BM_FirstScan", BM_FirstScan)->Apply(Rows);
  benchmark::RegisterBenchmark("BM_Minidlna", BM_Minidlna)->Apply(Rows);
  if (!smallOnly) {
    benchmark::RegisterBenchmark("BM_FirstScan", BM_FirstScan)->Apply(LargeRows);
    benchmark::RegisterBenchmark("BM_Minidlna", BM_Minidlna)->Apply(LargeRows);
  }
  vxl::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Sh("rm -rf '" + gTop + "'");
  for (const char* arg : {"/0", "/1"}) {
    const std::string ourRow = std::string("BM_FirstScan") + arg, peerRow = std::string("BM_Minidlna") + arg;
    const double ours = reporter.Rate(ourRow), peer = reporter.Rate(peerRow);
    if (ours <= 0) continue;
    std::printf("first scan of library %s with the default delay: %.1f s until browsable (%.0f files/s)", arg + 1,
                reporter.Seconds(ourRow), ours);
    // minidlna's rate is over the files it indexed, fewer than the tree's: its time is its own.
    if (peer > 0)
      std::printf("; minidlna -R %.1f s (%.0f files/s of those it indexed)", reporter.Seconds(peerRow), peer);
    std::printf("\n");
  }
  vxl::bench::PrintLoad("after");
  return 0;
}
