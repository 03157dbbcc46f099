// The display-matrix reader against ffprobe reading the same file's display matrix, on:
//   30, 300: a file whose one mdat holds that many MB (memory must not follow the mdat size);
//   333:     a 333 MB file that ffmpeg fragments per frame (about 143,000 boxes, a moof and an
//            mdat per frame), where the cost per box shows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mp4parser/Mp4MoovParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  Put32(b, uint32_t(8 + body.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// moov with one video track rotated by 90 degrees.
Bytes Moov() {
  Bytes tkhd = {0, 0, 0, 3};
  for (uint32_t v : {1u, 2u, 1u, 0u, 100u, 0u, 0u}) Put32(tkhd, v);
  Put32(tkhd, 0);  // layer, alternate group
  Put32(tkhd, 0);  // volume, reserved
  for (uint32_t v : {0u, 0x10000u, 0u, 0xFFFF0000u, 0u, 0u, 0u, 0u, 0x40000000u}) Put32(tkhd, v);
  Put32(tkhd, 64u << 16);
  Put32(tkhd, 48u << 16);
  Bytes mdhd = {0, 0, 0, 0};
  for (uint32_t v : {1u, 2u, 1000u, 100u}) Put32(mdhd, v);
  Put32(mdhd, 0x55c40000);
  Bytes hdlr = {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes vmhd = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes minf = Box("minf", Cat({Box("vmhd", vmhd), Box("stbl", {})}));
  Bytes mdia = Box("mdia", Cat({Box("mdhd", mdhd), Box("hdlr", hdlr), minf}));
  return Box("moov", Box("trak", Cat({Box("tkhd", tkhd), mdia})));
}

// ftyp, an mdat of `megabytes` MB of real (written) bytes, then moov.
std::string MakeFile(const std::string& dir, int megabytes) {
  const std::string path = dir + "/mdat" + std::to_string(megabytes) + ".mp4";
  std::ofstream f(path, std::ios::binary);
  Bytes head = Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'});
  const uint64_t body = uint64_t(megabytes) << 20;
  Put32(head, uint32_t(8 + body));
  head.insert(head.end(), {'m', 'd', 'a', 't'});
  f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  std::vector<char> chunk(1 << 20, 0x5a);
  for (int i = 0; i < megabytes; ++i) f.write(chunk.data(), std::streamsize(chunk.size()));
  Bytes moov = Moov();
  f.write(reinterpret_cast<const char*>(moov.data()), std::streamsize(moov.size()));
  return path;
}

// 250 intra frames encoded once, then copied 82 times over into one fragment per frame.
std::string MakeFragmented(const std::string& dir) {
  const std::string seg = dir + "/seg.mp4", path = dir + "/frag333.mp4";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 250 -c:v mpeg4 "
      "-g 1 -q:v 7 -f mp4 '" +
      seg + "' && ffmpeg -v error -y -stream_loop 81 -i '" + seg +
      "' -c copy -metadata:s:v rotate=270 -movflags frag_every_frame+empty_moov '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", path.c_str());
  return path;
}

struct Files {
  std::string dir;
  std::map<int, std::string> bySize;
  Files() {
    char tmpl[] = "/tmp/mp4parser-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    for (int mb : {30, 300}) bySize[mb] = MakeFile(dir, mb);
    bySize[333] = MakeFragmented(dir);
  }
  ~Files() { std::system(("rm -rf '" + dir + "'").c_str()); }
};
Files& TheFiles() {
  static Files files;
  return files;
}

bool ReadMatrix(const std::string& path) {
  qvi::xcoder::imp::CMp4MoovParser reader;
  double m[9];
  return reader.Initilize(std::u16string(path.begin(), path.end())) && reader.GetDisplayMatrix(m) && m[1] == 1.0;
}

// Peak resident memory (kB) of a child that runs `work`; the parent's own memory stays apart.
template <class Work>
long ChildPeakKb(Work work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

void BM_MoovParser(benchmark::State& state) {
  const std::string path = TheFiles().bySize[int(state.range(0))];
  for (auto _ : state)
    if (!ReadMatrix(path)) state.SkipWithError("matrix not read");
  state.counters["peak_rss_kB"] = double(ChildPeakKb([&] { return ReadMatrix(path); }));
}
BENCHMARK(BM_MoovParser)->Arg(30)->Arg(300)->Arg(333)->Unit(benchmark::kMillisecond);

bool RunFfprobe(const std::string& path) {
  const std::string cmd =
      "exec ffprobe -v error -select_streams v -show_entries stream_side_data=rotation -of csv=p=0 '" + path +
      "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void BM_Ffprobe(benchmark::State& state) {
  const std::string path = TheFiles().bySize[int(state.range(0))];
  for (auto _ : state)
    if (!RunFfprobe(path)) state.SkipWithError("ffprobe failed");
  // The child's peak includes the shell that starts ffprobe, replaced by it through exec.
  state.counters["peak_rss_kB"] = double(ChildPeakKb([&] {
    FILE* null = std::fopen("/dev/null", "w");
    if (null) dup2(fileno(null), STDOUT_FILENO);
    execlp("ffprobe", "ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream_side_data=rotation",
           "-of", "csv=p=0", path.c_str(), static_cast<char*>(nullptr));
    return false;
  }));
}
BENCHMARK(BM_Ffprobe)->Arg(30)->Arg(300)->Arg(333)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
