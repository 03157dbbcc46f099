// The file source and splitter: one output pin per audio or video stream of a file that
// libavformat opens, each with its own streaming thread pulling packets from the shared demuxer.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "avtypes.h"
#include "dshow/source.h"
#include "standin/filters.h"

class CAvSource;

class CAvStreamPin : public CSourceStream, public IMediaSeeking {
 public:
  CAvStreamPin(HRESULT* phr, CAvSource* filter, LPCWSTR name, int streamIndex, const CMediaType& mt);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT FillBuffer(IMediaSample* pSample) override;
  HRESULT OnThreadStartPlay() override;

  // IMediaSeeking: positions go to the filter; only one pin's calls act (see CAvSource::Seek).
  DECLARE_IMEDIASEEKING

  int StreamIndex() const { return m_streamIndex; }
  void MarkDiscontinuity() { m_discontinuity = true; }

 private:
  CAvSource* m_pAvSource;
  int m_streamIndex;
  CMediaType m_type;
  std::atomic<bool> m_discontinuity{true};
};

class CAvSource : public CSource, public IFileSourceFilter, public ILAVFSettings {
 public:
  CAvSource(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid = CLSID_LAVSource);
  ~CAvSource() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFileSourceFilter
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  // ILAVFSettings
  STDMETHODIMP SetRuntimeConfig(BOOL) override { return S_OK; }

  // The next packet of a stream, or null at its end. Packets of other connected streams read on
  // the way are queued for their pins.
  AVPacket* NextPacket(int streamIndex);
  // Why the packets ran out: a failure once (a read error, or an end before the source's known
  // duration: the first pin to ask raises it with the graph), else S_FALSE.
  HRESULT TakeEndResult();
  REFERENCE_TIME ToStreamTime(int64_t ts, int streamIndex) const;
  REFERENCE_TIME Duration() const;
  REFERENCE_TIME SegmentStart() const { return m_segmentStart; }
  // Seeks every stream: flushes downstream, stops the threads, moves the demuxer and starts a
  // new segment. Only the calls of the first connected pin act, so that a seek that reaches the
  // filter through several renderers happens once.
  HRESULT Seek(CAvStreamPin* caller, REFERENCE_TIME position);

 protected:
  // Opens the stream with libavformat (options such as HTTP headers) and makes the pins.
  HRESULT Open(const std::string& url, AVDictionary** options, const std::u16string& name);

  struct Queue {
    int streamIndex;
    std::deque<AVPacket*> packets;
  };
  void ClearQueues();
  CAvStreamPin* SeekingPin();

  std::mutex m_demuxLock;  // the demuxer and the queues
  AVFormatContext* m_format = nullptr;
  std::vector<Queue> m_queues;
  bool m_eof = false;
  // Where the source's streams end and how far the packets read since the last seek reached, in
  // AV_TIME_BASE units (INT64_MIN: unknown, nothing read); the end's failure, once.
  int64_t m_knownEnd = INT64_MIN;
  int64_t m_reached = INT64_MIN;
  HRESULT m_endResult = S_FALSE;
  std::u16string m_fileName;
  std::atomic<REFERENCE_TIME> m_segmentStart{0};
  // Nothing read since the last seek: a repeat of that seek (it may come through several
  // renderers) changes nothing.
  std::atomic<bool> m_untouched{false};
  CCritSec m_seekLock;
};
