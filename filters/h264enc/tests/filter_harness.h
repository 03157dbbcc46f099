// The graph around the encoder filter in the unit tests: the test source of the TS writer's tests
// in front, the test renderer behind.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "encoder_sink.h"
#include "graph_harness.h"
#include "h264enc/marvolt.h"
#include "marvolt_filter.h"
#include "tswriter/media_sample_ex.h"

namespace marvolt_test {

using encoder_test::Received;
using encoder_test::SinkFilter;
using encoder_test::SinkPin;

// A video input type: 4:2:0 YV12 or packed YUY2 in a plain video header.
inline CMediaType VideoType(const GUID& subtype, int width, int height, REFERENCE_TIME avgTimePerFrame) {
  CMediaType mt;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->AvgTimePerFrame = avgTimePerFrame;
  vih->rcSource = RECT{0, 0, width, height};
  vih->rcTarget = vih->rcSource;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  const bool packed = subtype == MEDIASUBTYPE_YUY2;
  vih->bmiHeader.biBitCount = packed ? 16 : 12;
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(width * height * (packed ? 2 : 3) / (packed ? 1 : 2));
  return mt;
}

// A moving gradient, so that pictures differ and predict from each other.
inline std::vector<uint8_t> Yv12Frame(int width, int height, int index) {
  std::vector<uint8_t> f(static_cast<size_t>(width * height * 3 / 2));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) f[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(x + y + 3 * index);
  for (size_t k = static_cast<size_t>(width * height); k < f.size(); ++k) f[k] = static_cast<uint8_t>(128 + k % 7);
  return f;
}

// NAL unit types behind the start codes of an Annex B picture.
inline std::vector<int> NalTypes(const std::vector<uint8_t>& data) {
  std::vector<int> types;
  for (size_t k = 0; k + 4 < data.size(); ++k) {
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
      types.push_back(data[k + 3] & 0x1F);
      k += 3;
    }
  }
  return types;
}

// source -> CMarvolt -> sink, in a graph that collects events.
struct EncoderChain {
  EncoderChain() {
    Marvolt_DllRegisterServer();
    EXPECT_EQ(filter.CoCreateInstance(CLSID_Marvolt, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(filter.QueryInterface(&settings), S_OK);
    marvolt = static_cast<CMarvolt*>(settings.p());
    filter->JoinFilterGraph(graph, u"Marvolt");
  }
  ~EncoderChain() {
    Stop();
    for (IPin* pin : {static_cast<IPin*>(source), static_cast<IPin*>(marvolt->GetPin(0)),
                      static_cast<IPin*>(marvolt->GetPin(1)), static_cast<IPin*>(&sink->pin)}) {
      if (pin != nullptr) pin->Disconnect();
    }
    filter->JoinFilterGraph(nullptr, nullptr);
    settings.Release();
    filter.Release();
    source_filter->NonDelegatingRelease();
    sink->NonDelegatingRelease();
    graph->NonDelegatingRelease();
  }
  // Connects both sides; the input result is returned (the output is connected only after it).
  HRESULT Connect(const CMediaType& in, LONG buffers = 4) {
    const BITMAPINFOHEADER& bmi = reinterpret_cast<const VIDEOINFOHEADER*>(in.Format())->bmiHeader;
    const LONG size = bmi.biSizeImage != 0 ? static_cast<LONG>(bmi.biSizeImage) : 4096;
    source = source_filter->AddPin(in, size, buffers);
    HRESULT hr = source->Connect(marvolt->GetPin(0), nullptr);
    if (FAILED(hr)) return hr;
    return marvolt->GetPin(1)->Connect(&sink->pin, nullptr);
  }
  void Run() {
    sink->Pause();
    marvolt->Pause();
    source_filter->Pause();
    sink->Run(0);
    marvolt->Run(0);
    source_filter->Run(0);
  }
  void Stop() {
    source_filter->Stop();
    marvolt->Stop();
    sink->Stop();
  }
  HRESULT SendFrame(const std::vector<uint8_t>& frame, REFERENCE_TIME start) {
    return source->Send(frame.data(), frame.size(), start, true);
  }

  tswriter_test::EventGraph* graph = new tswriter_test::EventGraph();
  tswriter_test::SourceFilter* source_filter = new tswriter_test::SourceFilter();
  tswriter_test::SourcePin* source = nullptr;
  CComPtr<IBaseFilter> filter;
  CComPtr<IMarvolt> settings;
  CMarvolt* marvolt = nullptr;
  SinkFilter* sink = new SinkFilter();
};

}  // namespace marvolt_test
