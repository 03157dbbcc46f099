// The transcoder's output side in a graph: stand-in source and decoders of a 1080p clip with
// stereo audio, our H.264 and AAC encoder filters, the TS writer's file; beside
// "ffmpeg -c:v libx264 -preset veryfast -profile:v baseline -c:a aac -f mpegts" at the same bit
// rates. One encoder thread, then one per usable core (or the counts given as arguments). Prints
// frames per second, CPU seconds, the usable CPUs and the machine's load before and after.
// ENCODERS_BENCH_SECONDS sets the clip's length (60 by default); ENCODERS_BENCH_PEER=0 leaves
// ffmpeg out (for profiling our graph alone).
//   encoder_filters_bench [threads ...]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../h264enc/Machine.h"

#include "aacenc/drivanne.h"
#include "dshow/graph.h"
#include "h264enc/marvolt.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

namespace {

// Both sides take these bit rates, in bits per second: the graph through its encoders' setters,
// ffmpeg through -b:v and -b:a. A change here therefore keeps the two comparable. kFps sets both
// the generated clip's rate and the frame count used for the fps figures.
constexpr int kVideoBitrate = 4000000, kAudioBitrate = 128000, kFps = 25;

// User plus system time since the process began, so a caller takes it before and after a run and
// subtracts. RUSAGE_SELF covers all threads of this process, where our graph runs; RUSAGE_CHILDREN
// covers only children that have ended and been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

CComPtr<IPin> Pin(IBaseFilter* f, const char16_t* name) {
  CComPtr<IPin> p;
  f->FindPin(name, &p);
  return p;
}

// Our filters, start to finish; false when the graph cannot be built or does not complete.
bool RunGraph(const std::string& in, const std::string& out, int threads) {
  CComPtr<IGraphBuilder> graph;
  if (graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL) != S_OK) return false;
  CComPtr<IMediaFilter> mediaFilter;
  graph.QueryInterface(&mediaFilter);
  // Without a reference clock the graph is not paced by the samples' time stamps: it runs as fast
  // as the filters can work, which is what a throughput figure needs.
  mediaFilter->SetSyncSource(nullptr);
  auto add = [&](const GUID& clsid, const char16_t* name) {
    CComPtr<IBaseFilter> f;
    f.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
    if (f) graph->AddFilter(f, name);
    return f;
  };
  CComPtr<IBaseFilter> source = add(CLSID_LAVSource, u"source");
  CComPtr<IBaseFilter> vdec = add(CLSID_FfdshowVideoDecoder, u"video decoder");
  CComPtr<IBaseFilter> adec = add(CLSID_LAVAudioDecoder, u"audio decoder");
  CComPtr<IBaseFilter> video = add(CLSID_Marvolt, u"video encoder");
  CComPtr<IBaseFilter> audio = add(CLSID_Drivanne, u"audio encoder");
  CComPtr<IBaseFilter> writer = add(CLSID_Tovalen, u"writer");
  CComPtr<IFileSourceFilter> load;
  CComPtr<IMarvolt> h264;
  CComPtr<IAacEncoder> aac;
  CComPtr<IFileSinkFilter> sink;
  CComPtr<ITovalen> tovalen;
  // A filter that could not be created leaves its pointer null; for the four filters queried here
  // the round ends before anything is connected.
  if (source.QueryInterface(&load) != S_OK || video.QueryInterface(&h264) != S_OK ||
      audio.QueryInterface(&aac) != S_OK || writer.QueryInterface(&sink) != S_OK ||
      writer.QueryInterface(&tovalen) != S_OK)
    return false;
  // Each byte is widened to one UTF-16 unit, which is right only for ASCII. The paths keep to
  // that: a fixed /tmp prefix, the mkdtemp suffix and a fixed file name.
  load->Load(std::u16string(in.begin(), in.end()).c_str(), nullptr);
  h264->SetBitrate(kVideoBitrate);
  h264->SetThreadCount(threads);
  aac->SetBitRate(kAudioBitrate);
  // Ordered from source to writer, so each decoder and encoder has its input connected before its
  // output. Video goes to the writer's first input and audio to its second.
  const std::pair<IBaseFilter*, const char16_t*> links[][2] = {
      {{source, u"Video"}, {vdec, u"In"}}, {{source, u"Audio"}, {adec, u"In"}},  {{vdec, u"Out"}, {video, u"In"}},
      {{adec, u"Out"}, {audio, u"In"}},    {{video, u"Out"}, {writer, u"In 0"}}, {{audio, u"Out"}, {writer, u"In 1"}},
  };
  for (const auto& link : links) {
    // ConnectDirect adds no filters in between, so the graph that is timed holds exactly the six
    // added above. The null media type leaves the format to the two pins. Pins are looked up one
    // link at a time, after the earlier links are made.
    if (graph->ConnectDirect(Pin(link[0].first, link[0].second), Pin(link[1].first, link[1].second), nullptr) != S_OK)
      return false;
  }
  sink->SetFileName(std::u16string(out.begin(), out.end()).c_str(), nullptr);
  if (tovalen->Initialize() != S_OK) return false;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph.QueryInterface(&control);
  graph.QueryInterface(&events);
  if (control->Run() != S_OK) return false;
  LONG code = 0;
  // Waits at most an hour (3600 * 1000 ms). S_OK only says that some ending event came, an abort
  // by error included, so the code has to be EC_COMPLETE as well.
  const bool done = events->WaitForCompletion(3600 * 1000, &code) == S_OK && code == EC_COMPLETE;
  // Reached after a failed or timed-out run too, so the filters are never taken out of a running
  // graph.
  control->Stop();
  for (IBaseFilter* f : {writer.p(), audio.p(), video.p(), adec.p(), vdec.p(), source.p()}) graph->RemoveFilter(f);
  return done;
}

// 60 s at 25 fps is 1500 frames: done in 10 s of wall time, that prints 150.0 fps. CPU seconds may
// exceed wall seconds once several threads work.
void Report(const char* what, int threads, int frames, double wall, double cpu) {
  std::printf("%-28s threads %2d: %7.1f fps, %7.2f s wall, %8.2f CPU s\n", what, threads, frames / wall, wall, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("ENCODERS_BENCH_SECONDS");
  // Zero, negative or non-numeric text gives a clip of 1 s.
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
  const char* peerEnv = std::getenv("ENCODERS_BENCH_PEER");
  const bool peer = peerEnv == nullptr || std::atoi(peerEnv) != 0;
  char dirTemplate[] = "/tmp/encoder_filters_bench_XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate, in = dir + "/in.mp4";
  const std::string make =
      "ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=" + std::to_string(kFps) +
      ":duration=" + std::to_string(seconds) +
      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
      " -ac 2 -c:v libx264 -preset ultrafast -qp 10 -c:a aac -b:a 256k '" + in + "'";
  if (std::system(make.c_str()) != 0) return 1;
  const int frames = seconds * kFps;
  // Must come before the first RunGraph, which creates the filters by their class ids.
  StandInRegisterFilters();
  Marvolt_DllRegisterServer();
  Drivanne_DllRegisterServer();
  Tovalen_DllRegisterServer();
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // Counts the CPUs this process may run on, not those fitted: pinned to 4 of 16, it gives 4. If
  // the call fails, one is assumed.
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? std::max(1, CPU_COUNT(&usable)) : 1;
  std::vector<int> counts;
  for (int k = 1; k < argc; ++k) counts.push_back(std::max(1, std::atoi(argv[k])));
  if (counts.empty()) counts = {1, cores};
  h264bench::PrintMachine("start");
  for (int threads : counts) {
    const std::string ours = dir + "/ours.ts", theirs = dir + "/ffmpeg.ts";
    double cpu = CpuSeconds(RUSAGE_SELF);
    // The wall time covers building the graph and taking it down as well as encoding, as ffmpeg's
    // below covers its process start and exit.
    auto start = std::chrono::steady_clock::now();
    const bool ok = RunGraph(in, ours, threads);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) std::printf("our graph failed with %d threads\n", threads);
    Report("Marvolt + Drivanne graph", threads, frames, wall, CpuSeconds(RUSAGE_SELF) - cpu);
    if (!peer) continue;
    // -threads before the input sets the decoder's, after it the encoders': both, like ours.
    const std::string ffmpeg = "ffmpeg -hide_banner -v error -y -threads " + std::to_string(threads) + " -i '" + in +
                               "' -threads " + std::to_string(threads) +
                               " -c:v libx264 -preset veryfast -profile:v baseline -b:v " +
                               std::to_string(kVideoBitrate) + " -c:a aac -b:a " + std::to_string(kAudioBitrate) +
                               " -f mpegts '" + theirs + "'";
    // Making the input clip has already added to the children's total, so only the difference
    // belongs to this run. std::system waits for its shell, so the finished ffmpeg is counted by
    // the second reading.
    cpu = CpuSeconds(RUSAGE_CHILDREN);
    start = std::chrono::steady_clock::now();
    if (std::system(ffmpeg.c_str()) != 0) std::printf("ffmpeg failed\n");
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Report("ffmpeg libx264 veryfast", threads, frames, wall, CpuSeconds(RUSAGE_CHILDREN) - cpu);
  }

  h264bench::PrintMachine("end");
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
