// A filter graph for the peer tests of the encoder filters: the stand-in source and decoders in
// front of the filters under test, filters added by class id, pins connected by name, the run
// waited for to its completion.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dshow/graph.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

namespace encoder_peer {

class Graph {
 public:
  Graph() {
    StandInRegisterFilters();
    EXPECT_EQ(graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(graph.QueryInterface(&control), S_OK);
    EXPECT_EQ(graph.QueryInterface(&events), S_OK);
    EXPECT_EQ(graph.QueryInterface(&seeking), S_OK);
    // No clock: samples flow as fast as the filters take them.
    CComPtr<IMediaFilter> mediaFilter;
    EXPECT_EQ(graph.QueryInterface(&mediaFilter), S_OK);
    mediaFilter->SetSyncSource(nullptr);
  }
  ~Graph() {
    if (control) control->Stop();
    // Filters leave the graph before the graph goes: a file writer closes its file here.
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) graph->RemoveFilter(*it);
  }
  CComPtr<IBaseFilter> Add(const GUID& clsid, const char16_t* name) {
    CComPtr<IBaseFilter> f;
    EXPECT_EQ(f.CoCreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
    if (f) {
      EXPECT_EQ(graph->AddFilter(f, name), S_OK);
    }
    filters.push_back(f);
    return f;
  }
  CComPtr<IBaseFilter> AddSource(const std::string& path) {
    CComPtr<IBaseFilter> f = Add(CLSID_LAVSource, u"source");
    CComPtr<IFileSourceFilter> load;
    EXPECT_EQ(f.QueryInterface(&load), S_OK);
    EXPECT_EQ(load->Load(std::u16string(path.begin(), path.end()).c_str(), nullptr), S_OK);
    return f;
  }
  // The TS writer, writing to `path` once its inputs are connected and the graph runs.
  CComPtr<IBaseFilter> AddTsWriter(const std::string& path) {
    EXPECT_EQ(Tovalen_DllRegisterServer(), S_OK);
    CComPtr<IBaseFilter> f = Add(CLSID_Tovalen, u"writer");
    CComPtr<IFileSinkFilter> sink;
    EXPECT_EQ(f.QueryInterface(&sink), S_OK);
    if (sink) {
      EXPECT_EQ(sink->SetFileName(std::u16string(path.begin(), path.end()).c_str(), nullptr), S_OK);
    }
    return f;
  }
  // Starts the TS writer's file; after the connections, before the run.
  static bool InitializeTsWriter(IBaseFilter* writer) {
    CComPtr<ITovalen> tovalen;
    return writer->QueryInterface(IID_ITovalen, reinterpret_cast<void**>(&tovalen)) == S_OK &&
           tovalen->Initialize() == S_OK;
  }
  static CComPtr<IPin> Pin(IBaseFilter* f, const char16_t* name) {
    CComPtr<IPin> p;
    f->FindPin(name, &p);
    return p;
  }
  HRESULT Connect(IBaseFilter* from, const char16_t* out, IBaseFilter* to, const char16_t* in,
                  const AM_MEDIA_TYPE* mt = nullptr) {
    CComPtr<IPin> a = Pin(from, out), b = Pin(to, in);
    if (!a || !b) return VFW_E_NOT_FOUND;
    return graph->ConnectDirect(a, b, mt);
  }
  // Runs to EC_COMPLETE (false on another event or a hang) and stops.
  bool RunToCompletion() {
    if (control->Run() != S_OK) return false;
    LONG code = 0;
    const HRESULT hr = events->WaitForCompletion(120000, &code);
    control->Stop();
    return hr == S_OK && code == EC_COMPLETE;
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  CComPtr<IMediaSeeking> seeking;
  std::vector<CComPtr<IBaseFilter>> filters;
};

}  // namespace encoder_peer
