// The TS writer in a graph of test sources that writes a file: the filter, a graph that collects
// its events and a source filter whose pins connect to the writer's inputs in order. Open names
// the file, initialises the writer and pauses both filters; Close (or the destructor) stops them,
// disconnects every pin and releases everything, which closes the file.
#pragma once

#include <string>
#include <vector>

#include "graph_harness.h"
#include "tovalen_filter.h"

namespace tswriter_test {

class TovalenFileGraph {
 public:
  TovalenFileGraph() {
    HRESULT hr = S_OK;
    filter = static_cast<CTovalen*>(CTovalen::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    graph = new EventGraph();
    filter->JoinFilterGraph(graph, u"Tovalen");
    source = new SourceFilter();
  }
  ~TovalenFileGraph() { Close(); }
  TovalenFileGraph(const TovalenFileGraph&) = delete;
  TovalenFileGraph& operator=(const TovalenFileGraph&) = delete;

  // A source pin of type `mt` connected to the writer's next input; null when it does not connect.
  SourcePin* AddInput(const CMediaType& mt, LONG bufferSize, LONG buffers = 16) {
    SourcePin* pin = source->AddPin(mt, bufferSize, buffers);
    if (pin->Connect(filter->GetPin(static_cast<int>(m_inputs.size())), nullptr) != S_OK) return nullptr;
    m_inputs.push_back(pin);
    return pin;
  }

  HRESULT Open(const std::string& path) {
    IFileSinkFilter* sink = nullptr;
    ITovalen* writer = nullptr;
    HRESULT hr = filter->NonDelegatingQueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
    if (SUCCEEDED(hr)) hr = sink->SetFileName(std::u16string(path.begin(), path.end()).c_str(), nullptr);
    if (SUCCEEDED(hr)) hr = filter->NonDelegatingQueryInterface(IID_ITovalen, reinterpret_cast<void**>(&writer));
    if (SUCCEEDED(hr)) hr = writer->Initialize();
    if (SUCCEEDED(hr)) hr = source->Pause();
    if (SUCCEEDED(hr)) hr = filter->Pause();
    if (sink) sink->Release();
    if (writer) writer->Release();
    return hr;
  }

  void Close() {
    if (!filter) return;
    filter->Stop();
    source->Stop();
    for (size_t i = 0; i < m_inputs.size(); ++i) {
      m_inputs[i]->Disconnect();
      filter->GetPin(static_cast<int>(i))->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    filter->NonDelegatingRelease();
    source->NonDelegatingRelease();
    graph->NonDelegatingRelease();
    filter = nullptr;
  }

  CTovalen* filter = nullptr;
  EventGraph* graph = nullptr;
  SourceFilter* source = nullptr;

 private:
  std::vector<SourcePin*> m_inputs;
};

}  // namespace tswriter_test
