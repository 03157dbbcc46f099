// A small stand-in for the graph around a mux filter in the tests: source filters whose output
// pins offer one media type and deliver samples (stamped like the encoders do), and a graph
// object that only collects the filters' events.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "dshow/filter.h"
#include "tswriter/media_sample_ex.h"

namespace tswriter_test {

// Drives a filter from outside a real graph: a test pushes samples through the source pins and
// then blocks until the filter reports an event. A source filter owns its pins and lends them its
// lock; each pin offers one fixed media type, sizes the allocator during connection and then
// copies caller data into pooled samples. Events come back on whichever thread raises them and are
// appended to a list under a mutex, which waiting and counting share. Pins must be connected and
// their allocator committed before samples are sent.
class EventGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
 public:
  // The object holds one reference on itself, so balanced AddRef and Release calls by filters
  // never reach zero, where CUnknown would delete it.
  EventGraph() : CUnknown("EventGraph", nullptr) { NonDelegatingAddRef(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Notify(LONG code, LONG_PTR, LONG_PTR) override {
    std::lock_guard<std::mutex> lock(m_lock);
    events.push_back(code);
    m_changed.notify_all();
    return S_OK;
  }
  // Waits for `count` events of `code`; false after the (generous) limit.
  bool WaitFor(LONG code, size_t count = 1) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is tested before the first sleep, so events that arrived earlier count too. It
    // runs with m_lock held and therefore uses Count; CountOf would lock the same non-recursive
    // mutex again.
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return Count(code) >= count; });
  }
  size_t CountOf(LONG code) {
    std::lock_guard<std::mutex> lock(m_lock);
    return Count(code);
  }
  // Graph building is refused from here on, so a test has to connect its pins itself.
  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

  std::vector<LONG> events;

 private:
  // The caller must hold m_lock.
  size_t Count(LONG code) const {
    size_t n = 0;
    for (LONG e : events) n += e == code;
    return n;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
};

class SourcePin : public CBaseOutputPin {
 public:
  SourcePin(CBaseFilter* filter, CCritSec* lock, const CMediaType& mt, LONG bufferSize, LONG buffers)
      : CBaseOutputPin("SourcePin", filter, lock, &m_hr, u"Out"),
        m_type(mt),
        m_bufferSize(bufferSize),
        m_buffers(buffers) {}
  HRESULT CheckMediaType(const CMediaType* pmt) override { return *pmt == m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT GetMediaType(int position, CMediaType* pmt) override {
    // This is a success code, so callers have to compare with S_OK to know that a type was filled
    // in.
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_type;
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    // Count, size, alignment and prefix, in that order: 8 buffers of 5000 bytes give {8, 5000, 1,
    // 0}.
    ALLOCATOR_PROPERTIES want{m_buffers, m_bufferSize, 1, 0};
    ALLOCATOR_PROPERTIES got{};
    return alloc->SetProperties(&want, &got);
  }
  // Delivers one sample: 100 ns start/stop, and when the sample has an extended time, pts and
  // dts in `clock` ticks (clock 0: not stamped). Returns what the input pin answered.
  HRESULT Send(const uint8_t* data, size_t size, REFERENCE_TIME start, bool sync, int64_t pts = 0, int64_t dts = 0,
               int32_t clock = 0) {
    IMediaSample* sample = nullptr;
    // With no flags this waits while downstream holds all the buffers, so the buffer count limits
    // how far a sender can run ahead.
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    if (size > static_cast<size_t>(sample->GetSize())) {
      sample->Release();
      return E_OUTOFMEMORY;
    }
    if (size > 0) std::memcpy(buffer, data, size);
    // Pooled samples are reused, so the length must be set each time, even for an empty sample.
    sample->SetActualDataLength(static_cast<LONG>(size));
    REFERENCE_TIME stop = start;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(sync);
    if (clock != 0) {
      IMediaSampleEx* ex = nullptr;
      // A sample without this interface is still delivered, just without the extended time.
      if (SUCCEEDED(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)))) {
        ex->SetTimeEx(&pts, &dts, clock);
        ex->Release();
      }
    }
    hr = Deliver(sample);
    // Drops only this method's reference; a receiver that keeps the sample needs its own.
    sample->Release();
    return hr;
  }
  HRESULT m_hr = S_OK;

 private:
  CMediaType m_type;
  LONG m_bufferSize;
  LONG m_buffers;
};

class SourceFilter : public CBaseFilter {
 public:
  SourceFilter() : CBaseFilter("SourceFilter", nullptr, &m_lock, GUID_NULL) { NonDelegatingAddRef(); }
  ~SourceFilter() override {
    // Pins go first, while the lock they point to still exists.
    for (SourcePin* pin : pins) delete pin;
  }
  // The returned pointer stays owned by the filter and must not be deleted by the caller.
  SourcePin* AddPin(const CMediaType& mt, LONG bufferSize, LONG buffers = 16) {
    pins.push_back(new SourcePin(this, &m_lock, mt, bufferSize, buffers));
    return pins.back();
  }
  int GetPinCount() override { return static_cast<int>(pins.size()); }
  CBasePin* GetPin(int n) override {
    return n >= 0 && n < static_cast<int>(pins.size()) ? pins[static_cast<size_t>(n)] : nullptr;
  }
  std::vector<SourcePin*> pins;

 private:
  CCritSec m_lock;
};

}  // namespace tswriter_test
