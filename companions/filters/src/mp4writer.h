// The MP4 writer: one input pin per stream (a new one each time the last is connected), written
// with libavformat's MP4 muxer into the file named through IFileSinkFilter. The file is opened
// when the graph leaves Stopped and finished when every connected input has ended (then the
// graph hears EC_COMPLETE) or when the graph stops.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "avtypes.h"
#include "writerinput.h"
#include "dshow/streams.h"
#include "dshow/seeking.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

class CMp4Writer : public CBaseFilter,
                   public IFileSinkFilter,
                   public IUmcMp4Muxer,
                   public IAMFilterMiscFlags,
                   public IStreamingInfo,
                   private CWriterInputPin::Sink {
 public:
  CMp4Writer(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMp4Writer() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Initialize() override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
  STDMETHODIMP GetStreamingInfo(LONG* bitrate) override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

 private:
  HRESULT Open();
  HRESULT Finish();
  void Fail(HRESULT hr);
  HRESULT WriteSample(CWriterInputPin* pin, IMediaSample* sample) override;
  void InputEnded(CWriterInputPin* pin) override;
  void InputConnected() override;

  CCritSec m_lock;
  CWriterInputs m_inputs;  // after m_lock, which its pins take
  std::u16string m_fileName;
  std::mutex m_writeLock;  // the muxer, from every input's streaming thread
  AVFormatContext* m_out = nullptr;
  std::vector<int> m_streamOf;  // pin index -> output stream, -1 when not connected
  std::vector<int64_t> m_lastDts;
  // Per input: the last start time and the step from the one before, the duration given to a
  // sample that carries none (encoders stamp stop = start).
  std::vector<int64_t> m_lastPts;
  std::vector<int64_t> m_lastStep;
  CStreamsPosition m_streamsPosition;  // per pin
  std::vector<bool> m_ended;
  bool m_finished = false;
  std::atomic<bool> m_failed{false};  // EC_ERRORABORT was raised since the file was opened
  CRateMeter m_rate;
};
