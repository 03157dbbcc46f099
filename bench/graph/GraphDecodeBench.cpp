// Decoding through the media graph (source -> video decoder -> null renderer, no clock) side by
// side with "ffmpeg -threads 1 -f null -" on the same file in the same run: the graph's cost over
// FFmpeg's own decoding.
//   graph_decode_bench [seconds of 1080p video, default 60] [runs, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin/filters.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gives the wall time of one full decode in seconds, or -1 when the graph can't be built or the
// run doesn't end in EC_COMPLETE. The early failures return before *frames is written.
double DecodeThroughGraph(const std::string& path, long* frames) {
  CComPtr<IGraphBuilder> graph;
  if (FAILED(graph.CoCreateInstance(CLSID_FilterGraph))) return -1;
  CComPtr<IMediaFilter> mf;
  graph.QueryInterface(&mf);
  // With no clock the renderer doesn't hold samples until their presentation time; otherwise a 60
  // s clip would take about 60 s however fast the decoder is.
  mf->SetSyncSource(nullptr);
  CComPtr<IBaseFilter> src, dec, ren;
  src.CoCreateInstance(CLSID_LAVSource);
  dec.CoCreateInstance(CLSID_FfdshowVideoDecoder);
  ren.CoCreateInstance(CLSID_NullRenderer);
  graph->AddFilter(src, u"LAV Source");
  graph->AddFilter(dec, u"video decoder");
  graph->AddFilter(ren, u"Null Renderer");
  CComPtr<IFileSourceFilter> file;
  src.QueryInterface(&file);
  // Widens byte by byte, which is enough for the ASCII path that main builds.
  std::u16string wide(path.begin(), path.end());
  if (FAILED(file->Load(wide.c_str(), nullptr))) return -1;
  CComPtr<IPin> video, in, out, rin;
  src->FindPin(u"Video", &video);
  dec->FindPin(u"In", &in);
  dec->FindPin(u"Out", &out);
  ren->FindPin(u"In", &rin);
  // ConnectDirect puts no other filter in between, so just these three are timed.
  if (FAILED(graph->ConnectDirect(video, in, nullptr)) || FAILED(graph->ConnectDirect(out, rin, nullptr))) return -1;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph.QueryInterface(&control);
  graph.QueryInterface(&events);
  // Creating, loading and connecting the filters stay outside the measured time.
  auto t0 = std::chrono::steady_clock::now();
  control->Run();
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // A timeout of -1 blocks until an event comes; events other than completion or abort are passed
  // over.
  while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, -1)) && code != EC_COMPLETE && code != EC_ERRORABORT) {
  }
  double t = Seconds(t0);
  control->Stop();
  CComPtr<IRendererProbe> probe;
  ren.QueryInterface(&probe);
  *frames = probe->SampleCount();
  return code == EC_COMPLETE ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/vxl-graph-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string path = dir + "/clip1080.mp4";
  std::string make =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds) +
      " -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p '" + path + "'";
  std::printf("making %d s of 1080p H.264...\n", seconds);
  if (std::system(make.c_str()) != 0) return 1;
  StandInRegisterFilters();
  // Start values above any real run; the minimum is kept because other load on the machine only
  // adds time.
  double bestGraph = 1e9, bestPeer = 1e9;
  long frames = 0;
  for (int i = 0; i < runs; ++i) {
    double g = DecodeThroughGraph(path, &frames);
    if (g < 0) {
      std::printf("graph failed\n");
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    // This time covers the whole process, with its start and the opening of the file.
    if (std::system(("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f null -").c_str()) != 0) return 1;
    double p = Seconds(t0);
    std::printf("run %d: graph %.3f s (%ld frames), ffmpeg -threads 1 %.3f s\n", i + 1, g, frames, p);
    if (g < bestGraph) bestGraph = g;
    if (p < bestPeer) bestPeer = p;
  }
  // For example, 3.3 s against 3.0 s prints +10.0%; a negative figure means the graph was faster.
  std::printf("best: graph %.3f s, ffmpeg %.3f s, graph overhead %+.1f%%\n", bestGraph, bestPeer,
              (bestGraph / bestPeer - 1) * 100);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
