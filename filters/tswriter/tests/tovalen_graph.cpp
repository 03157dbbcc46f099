/*
 * Registers the filters, joins a source and a writer in one graph and plays the file to its end. A
 * failure while building or connecting returns at once with a fresh result that holds only the
 * error. Later failures are kept in run.error, so control still reaches the removal of both
 * filters. The callbacks run on the calling thread, poll between two waits.
 */
#include "tovalen_graph.h"

#include "standin/filters.h"
#include "tovalen_filter.h"

namespace tswriter_test {

namespace {

std::string Failed(const char* step, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed: 0x%08x", step, static_cast<unsigned>(hr));
  return text;
}

}  // namespace

StandInRun RunStandInGraph(const std::string& in, bool onClock, const std::function<HRESULT(IBaseFilter*)>& configure,
                           const std::function<void(IBaseFilter*)>& started, const std::function<void()>& poll,
                           REFCLSID writerClass) {
  StandInRun run;
  // Registration comes first because the filters are created by class ID below.
  StandInRegisterFilters();
  Tovalen_DllRegisterServer();
  CComPtr<IGraphBuilder> graph;
  HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) return {Failed("graph", hr)};
  if (!onClock) {
    CComPtr<IMediaFilter> mediaFilter;
    graph.QueryInterface(&mediaFilter);
    mediaFilter->SetSyncSource(nullptr);
  }
  CComPtr<IBaseFilter> source;
  CComPtr<IBaseFilter> writer;
  CComPtr<IFileSourceFilter> load;
  if (FAILED(hr = source.CoCreateInstance(CLSID_LAVSource, nullptr, CLSCTX_ALL)) ||
      FAILED(hr = graph->AddFilter(source, u"LAV Source")) || FAILED(hr = source.QueryInterface(&load)) ||
      FAILED(hr = load->Load(std::u16string(in.begin(), in.end()).c_str(), nullptr)) ||
      FAILED(hr = writer.CoCreateInstance(writerClass, nullptr, CLSCTX_ALL)) ||
      FAILED(hr = graph->AddFilter(writer, u"Tovalen")))
    return {Failed("building the graph", hr)};
  CComPtr<IEnumPins> pins;
  source->EnumPins(&pins);
  // run.inputs doubles as the index of the next writer pin: the first source output goes to "In
  // 0", the second to "In 1".
  for (;;) {
    CComPtr<IPin> out;
    ULONG got = 0;
    if (pins->Next(1, &out, &got) != S_OK) break;
    CComPtr<IPin> input;
    const std::string name = "In " + std::to_string(run.inputs);
    if (FAILED(hr = writer->FindPin(std::u16string(name.begin(), name.end()).c_str(), &input)) ||
        FAILED(hr = graph->ConnectDirect(out, input, nullptr)))
      return {Failed("connecting", hr)};
    ++run.inputs;
  }
  if (FAILED(hr = configure(writer))) run.error = Failed("configuring the writer", hr);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  graph.QueryInterface(&control);
  graph.QueryInterface(&events);
  if (run.error.empty() && FAILED(hr = control->Run())) run.error = Failed("Run", hr);
  if (run.error.empty()) {
    if (started) started(writer);
    LONG code = 0;
    // The stream ends well within this; a graph that stalls fails the test instead of hanging it.
    for (int waits = 0;; ++waits) {
      // E_ABORT means only that the 50 ms passed without completion; any other result leaves the
      // loop. The limit of 20 * 120 waits is about 120 seconds.
      hr = events->WaitForCompletion(50, &code);
      if (hr != E_ABORT) break;
      if (poll) poll();
      if (waits > 20 * 120) {
        run.error = "the stream did not end";
        break;
      }
    }
    if (run.error.empty() && (FAILED(hr) || code != EC_COMPLETE)) run.error = Failed("WaitForCompletion", hr);
    // The downcast is valid only for this class; with another writer zeroOffset stays 0.
    if (writerClass == CLSID_Tovalen)
      run.zeroOffset = static_cast<CTovalen*>(static_cast<CBaseFilter*>(writer.p()))->PtsZeroOffset();
    control->Stop();
  }
  graph->RemoveFilter(writer);  // the writer goes with its last reference
  graph->RemoveFilter(source);
  return run;
}

}  // namespace tswriter_test
