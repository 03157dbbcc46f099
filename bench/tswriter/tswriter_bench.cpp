// Remux rate of an MP4 (H.264 + AAC, 1 GB by default; TSWRITER_BENCH_MB sets the size) to a
// transport stream through a filter graph (the stand-in source into CTovalen, no clock), and
// through the writer's per-sample path alone, side by side with
// "ffmpeg -i in.mp4 -c copy -f mpegts out.ts" in the same run; and its rate into on-demand HLS
// of 4 s segments through the graph (CTovalen's on-demand writer, file sink) beside
// "ffmpeg -c copy -f hls -hls_time 4 -hls_playlist_type vod". All read the same file from the
// page cache (a warm-up pass reads it first) and write to the same folder. Prints MB/s of input
// for each and the ratios.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "dshow/graph.h"
#include "remux.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

namespace {

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct Material {
  std::string dir;
  std::string mp4;
  int64_t bytes = 0;
  double seconds = 0;
  Material() {
    const char* mb = std::getenv("TSWRITER_BENCH_MB");
    const int64_t targetMb = mb != nullptr ? std::atoll(mb) : 1024;
    const char* base = std::getenv("TSWRITER_BENCH_DIR");
    dir = std::string(base != nullptr ? base : "/tmp") + "/tswriter_bench_" + std::to_string(getpid());
    Sh("mkdir -p '" + dir + "'");
    // A 20 s clip at a high rate, looped by stream copy until the target size is reached.
    const std::string clip = dir + "/clip.mp4";
    Sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 "
       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset ultrafast -qp 8 -g 60 "
       "-c:a aac -b:a 192k '" +
       clip + "'");
    const int64_t clipBytes = FileSize(clip);
    const int64_t loops = clipBytes > 0 ? (targetMb * 1024 * 1024 + clipBytes - 1) / clipBytes : 1;
    mp4 = dir + "/in.mp4";
    Sh("ffmpeg -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops - 1) + " -i '" + clip +
       "' -c copy '" + mp4 + "'");
    bytes = FileSize(mp4);
    Sh("cat '" + mp4 + "' > /dev/null");
    // The playing time the on-demand playlist is built from.
    if (FILE* probe =
            popen(("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + mp4 + "'").c_str(), "r")) {
      if (std::fscanf(probe, "%lf", &seconds) != 1) seconds = 0;
      pclose(probe);
    }
  }
  ~Material() { Sh("rm -rf '" + dir + "'"); }
};

Material& material() {
  static Material m;
  return m;
}

std::map<std::string, double> g_rates;

void Report(benchmark::State& state, const char* name, double seconds) {
  const double mb = static_cast<double>(material().bytes) / (1024.0 * 1024.0);
  state.counters["MB_per_s"] = mb * static_cast<double>(state.iterations()) / seconds;
  g_rates[name] = state.counters["MB_per_s"];
}

// Runs `run` once per iteration (after the untimed `prepare`); a non-empty answer is an error.
void Timed(benchmark::State& state, const char* name, const std::function<std::string()>& run,
           const std::function<void()>& prepare = nullptr) {
  double seconds = 0;
  for (auto _ : state) {
    if (prepare) prepare();
    const auto start = std::chrono::steady_clock::now();
    const std::string error = run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  Report(state, name, seconds);
}

std::string Ffmpeg(const std::string& arguments) {
  return Sh("ffmpeg -hide_banner -loglevel error -y " + arguments) ? "" : "ffmpeg failed";
}

void BM_TsWriterRemux(benchmark::State& state) {
  Material& m = material();
  Timed(state, "ours", [&] { return tswriter_test::RemuxMp4ToTs(m.mp4, m.dir + "/ours.ts").error; });
}

// One graph run: source pins to the writer's inputs, the output `configure` sets, until
// EC_COMPLETE.
std::string GraphRun(const std::string& in, const std::function<HRESULT(IBaseFilter*)>& configure) {
  StandInRegisterFilters();
  Tovalen_DllRegisterServer();
  CComPtr<IGraphBuilder> graph;
  if (graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL) != S_OK) return "no graph";
  CComPtr<IMediaFilter> mediaFilter;
  graph.QueryInterface(&mediaFilter);
  mediaFilter->SetSyncSource(nullptr);
  CComPtr<IBaseFilter> source, writer;
  if (source.CoCreateInstance(CLSID_LAVSource, nullptr, CLSCTX_ALL) != S_OK) return "no source";
  if (writer.CoCreateInstance(CLSID_Tovalen, nullptr, CLSCTX_ALL) != S_OK) return "no writer";
  graph->AddFilter(source, u"source");
  graph->AddFilter(writer, u"writer");
  CComPtr<IFileSourceFilter> load;
  source.QueryInterface(&load);
  if (load->Load(std::u16string(in.begin(), in.end()).c_str(), nullptr) != S_OK) return "load failed";
  CComPtr<IEnumPins> pins;
  source->EnumPins(&pins);
  for (char16_t n = u'0';; ++n) {
    CComPtr<IPin> o, i;
    ULONG got = 0;
    if (pins->Next(1, &o, &got) != S_OK) break;
    const char16_t name[] = {u'I', u'n', u' ', n, 0};
    writer->FindPin(name, &i);
    if (graph->ConnectDirect(o, i, nullptr) != S_OK) return "connect failed";
  }
  if (configure(writer) != S_OK) return "output set-up failed";
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph.QueryInterface(&control);
  graph.QueryInterface(&events);
  control->Run();
  LONG code = 0;
  const HRESULT waited = events->WaitForCompletion(600000, &code);
  control->Stop();
  graph->RemoveFilter(writer);
  graph->RemoveFilter(source);
  return waited == S_OK && code == EC_COMPLETE ? "" : "no completion";
}

HRESULT FileOutput(IBaseFilter* writer, const std::string& out) {
  CComPtr<IFileSinkFilter> sink;
  writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  sink->SetFileName(std::u16string(out.begin(), out.end()).c_str(), nullptr);
  CComPtr<ITovalen> tovalen;
  writer->QueryInterface(IID_ITovalen, reinterpret_cast<void**>(&tovalen));
  return tovalen->Initialize();
}

// The on-demand writer into a fresh folder: 4 s segments over the whole playing time.
HRESULT VodOutput(IBaseFilter* writer, const std::string& folder, double seconds) {
  CComPtr<IVodTsSegmenter> vod;
  writer->QueryInterface(IID_IVodTsSegmenter, reinterpret_cast<void**>(&vod));
  if (!vod) return E_NOINTERFACE;
  return vod->SetFileSink(4, std::u16string(folder.begin(), folder.end()).c_str(),
                          static_cast<REFERENCE_TIME>(seconds * 1e7));
}

void BM_GraphVodHls(benchmark::State& state) {
  Material& m = material();
  Timed(
      state, "vod",
      [&] { return GraphRun(m.mp4, [&](IBaseFilter* w) { return VodOutput(w, m.dir + "/vod", m.seconds); }); },
      [&] { Sh("rm -rf '" + m.dir + "/vod'"); });
}

void BM_FfmpegHls(benchmark::State& state) {
  Material& m = material();
  Timed(
      state, "ffmpeg_hls",
      [&] {
        return Ffmpeg("-i '" + m.mp4 + "' -c copy -f hls -hls_time 4 -hls_playlist_type vod '" + m.dir +
                      "/hls/index.m3u8'");
      },
      [&] { Sh("rm -rf '" + m.dir + "/hls' && mkdir -p '" + m.dir + "/hls'"); });
}

void BM_GraphRemux(benchmark::State& state) {
  Material& m = material();
  Timed(state, "graph",
        [&] { return GraphRun(m.mp4, [&](IBaseFilter* w) { return FileOutput(w, m.dir + "/graph.ts"); }); });
}

void BM_FfmpegRemux(benchmark::State& state) {
  Material& m = material();
  Timed(state, "ffmpeg", [&] { return Ffmpeg("-i '" + m.mp4 + "' -c copy -f mpegts '" + m.dir + "/ffmpeg.ts'"); });
}

BENCHMARK(BM_FfmpegRemux)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphRemux)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TsWriterRemux)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegHls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphVodHls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("input: %.1f MB\n", static_cast<double>(material().bytes) / (1024.0 * 1024.0));
  benchmark::RunSpecifiedBenchmarks();
  if (g_rates["ffmpeg"] > 0) {
    std::printf("remux MB/s: graph %.1f, writer path %.1f, ffmpeg %.1f; graph/ffmpeg %.2f, path/ffmpeg %.2f\n",
                g_rates["graph"], g_rates["ours"], g_rates["ffmpeg"], g_rates["graph"] / g_rates["ffmpeg"],
                g_rates["ours"] / g_rates["ffmpeg"]);
  }
  if (g_rates["ffmpeg_hls"] > 0) {
    std::printf("on-demand HLS MB/s: graph %.1f, ffmpeg %.1f; graph/ffmpeg %.2f\n", g_rates["vod"],
                g_rates["ffmpeg_hls"], g_rates["vod"] / g_rates["ffmpeg_hls"]);
  }
  return 0;
}
