// Push sources: a filter whose output pins each run one streaming thread that fills samples and
// delivers them downstream. The thread starts when the filter leaves Stopped and ends when it
// stops; seeking code stops it around a flush and starts it again on the new segment.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "dshow/filter.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // Takes ownership of the pin.
  void AddPin(CSourceStream* pin);
  CCritSec* pStateLock() { return &m_cStateLock; }

 protected:
  std::vector<CSourceStream*> m_paStreams;
  CCritSec m_cStateLock;
};

class CSourceStream : public CBaseOutputPin {
 public:
  CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pFilter, LPCWSTR pPinName);
  ~CSourceStream() override;

  // Fills one sample: S_OK to deliver it, S_FALSE at the end of the stream, an error to abort.
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  // Called on the streaming thread before the first FillBuffer of each run of the thread.
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  // Types come from GetMediaType; a type is accepted when it equals one of them.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // For seeking: StopThread ends the thread (unblocking a wait for a buffer); StartThread starts
  // it again when the filter is active.
  void StopThread();
  HRESULT StartThread();
  bool ThreadExists() const { return m_thread.joinable(); }

 protected:
  CSource* m_pSourceFilter;

 private:
  void ThreadProc();

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  CCritSec m_threadLock;  // thread start and end
};
