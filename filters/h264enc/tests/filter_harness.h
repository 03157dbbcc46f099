// The graph around the encoder filter in the unit tests: the test source of the TS writer's tests
// in front, and behind it a sink that lends extended samples like the TS writer does and keeps
// what it receives. The sink can hold the deliveries back until a flush, as a full mux queue does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/seeking.h"
#include "graph_harness.h"
#include "h264enc/marvolt.h"
#include "marvolt_filter.h"
#include "tswriter/media_sample_ex.h"

namespace marvolt_test {

struct Received {
  std::vector<uint8_t> data;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool sync = false;
  int32_t timescale = 0;
  int64_t startEx = 0;
};

class SinkPin : public CBaseInputPin {
 public:
  SinkPin(CBaseFilter* filter, CCritSec* lock) : CBaseInputPin("SinkPin", filter, lock, &m_hr, u"In") {}

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return pmt->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override { return CreateMemAllocatorEx(ppAllocator); }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_hold) {
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return !m_hold || m_flushing; });
      --m_waiting;
      if (m_flushing) return S_FALSE;
    }
    Received r;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    r.data.assign(p, p + sample->GetActualDataLength());
    sample->GetTime(&r.start, &r.stop);
    r.sync = sample->IsSyncPoint() == S_OK;
    IMediaSampleEx* ex = nullptr;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
      ex->GetTimeEx(&r.startEx, nullptr, &r.timescale);
      ex->Release();
    }
    samples.push_back(std::move(r));
    m_changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++endOfStreams;
      m_changed.notify_all();
    }
    // As a renderer in a graph: the end of its stream completes the run.
    m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
  }
  STDMETHODIMP BeginFlush() override {
    CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> lock(m_lock);
    m_flushing = true;
    m_changed.notify_all();
    return S_OK;
  }
  STDMETHODIMP EndFlush() override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_flushing = false;
      samples.clear();
    }
    return CBaseInputPin::EndFlush();
  }

  HRESULT Inactive() override {
    {
      // A stopped renderer takes nothing more and lets a held delivery go.
      std::lock_guard<std::mutex> lock(m_lock);
      m_hold = false;
      m_changed.notify_all();
    }
    return CBaseInputPin::Inactive();
  }
  // Deliveries wait (until a flush, a stop or Hold(false)) while held.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  // Waits until the predicate holds (under the sink's lock); false after a limit that only a
  // hang reaches.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(120), [&] { return pred(*this); });
  }
  int Waiting() const { return m_waiting; }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return samples;
  }

  std::vector<Received> samples;  // under m_lock
  int endOfStreams = 0;           // under m_lock
  HRESULT m_hr = S_OK;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_hold = false;
  bool m_flushing = false;
  int m_waiting = 0;
};

class SinkFilter : public CBaseFilter {
 public:
  SinkFilter() : CBaseFilter("SinkFilter", nullptr, &m_filterLock, GUID_NULL), pin(this, &m_filterLock) {
    NonDelegatingAddRef();
    HRESULT hr = S_OK;
    // Seeking a graph goes through its renderers to the source.
    m_position = new CPosPassThru("SinkFilter seeking", static_cast<IBaseFilter*>(this), &hr, &pin);
    m_position->NonDelegatingAddRef();
  }
  ~SinkFilter() override { m_position->NonDelegatingRelease(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaSeeking) return m_position->NonDelegatingQueryInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

 private:
  CCritSec m_filterLock;
  CPosPassThru* m_position = nullptr;

 public:
  SinkPin pin;
};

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
