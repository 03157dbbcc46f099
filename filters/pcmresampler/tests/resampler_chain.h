// The resampler between the TS writer tests' source and the encoder filters' test renderer, and
// wave-format media types for its input.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder_sink.h"
#include "graph_harness.h"
#include "yarrowin_filter.h"

namespace yarrowin_test {

inline CMediaType WaveType(const GUID& subtype, WORD tag, uint32_t rate, WORD channels, WORD bits,
                           WORD blockAlign = 0xFFFF) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
  wfx->wFormatTag = tag;
  wfx->nChannels = channels;
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = bits;
  wfx->nBlockAlign = blockAlign != 0xFFFF ? blockAlign : static_cast<WORD>(channels * bits / 8);
  wfx->nAvgBytesPerSec = rate * wfx->nBlockAlign;
  return mt;
}

struct ResamplerChain {
  ResamplerChain() {
    Yarrowin_DllRegisterServer();
    EXPECT_EQ(filter.CoCreateInstance(CLSID_Yarrowin, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(filter.QueryInterface(&settings), S_OK);
    yarrowin = static_cast<CYarrowin*>(settings.p());
    filter->JoinFilterGraph(graph, u"Yarrowin");
  }
  ~ResamplerChain() {
    sourceFilter->Stop();
    yarrowin->Stop();
    sink->Stop();
    for (IPin* pin : {static_cast<IPin*>(source), static_cast<IPin*>(yarrowin->GetPin(0)),
                      static_cast<IPin*>(yarrowin->GetPin(1)), static_cast<IPin*>(&sink->pin)}) {
      if (pin != nullptr) pin->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    settings.Release();
    filter.Release();
    sourceFilter->NonDelegatingRelease();
    sink->NonDelegatingRelease();
    graph->NonDelegatingRelease();
  }
  HRESULT Connect(const CMediaType& in, LONG bufferSize = 64 * 1024) {
    source = sourceFilter->AddPin(in, bufferSize, 4);
    HRESULT hr = source->Connect(yarrowin->GetPin(0), nullptr);
    if (FAILED(hr)) return hr;
    return yarrowin->GetPin(1)->Connect(&sink->pin, nullptr);
  }
  void Run() {
    sink->Pause();
    yarrowin->Pause();
    sourceFilter->Pause();
  }
  // Sends the bytes in samples of at most `chunk` bytes and ends the stream; returns all output.
  std::vector<uint8_t> Convert(const std::vector<uint8_t>& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk)
      EXPECT_EQ(source->Send(bytes.data() + at, std::min(chunk, bytes.size() - at), 0, true), S_OK);
    EXPECT_EQ(source->DeliverEndOfStream(), S_OK);
    EXPECT_TRUE(sink->pin.WaitUntil([](encoder_test::SinkPin& p) { return p.endOfStreams == 1; }));
    std::vector<uint8_t> out;
    for (const auto& r : sink->pin.Take()) out.insert(out.end(), r.data.begin(), r.data.end());
    return out;
  }

  tswriter_test::EventGraph* graph = new tswriter_test::EventGraph();
  tswriter_test::SourceFilter* sourceFilter = new tswriter_test::SourceFilter();
  tswriter_test::SourcePin* source = nullptr;
  CComPtr<IBaseFilter> filter;
  CComPtr<IYarrowin> settings;
  CYarrowin* yarrowin = nullptr;
  encoder_test::SinkFilter* sink = new encoder_test::SinkFilter();
};

}  // namespace yarrowin_test
