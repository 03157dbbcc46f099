// The MP4 writer: one input pin per stream (a new one each time the last is connected), written
// with libavformat's MP4 muxer into the file named through IFileSinkFilter. The file is opened
// when the graph leaves Stopped and finished when every connected input has ended (then the
// graph hears EC_COMPLETE) or when the graph stops.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "avtypes.h"
#include "dshow/streams.h"
#include "dshow/seeking.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"

class CMp4Writer;

class CMp4InputPin : public CBaseInputPin {
 public:
  CMp4InputPin(CMp4Writer* writer, HRESULT* phr, LPCWSTR name, int index);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  int Index() const { return m_index; }

 private:
  CMp4Writer* m_writer;
  int m_index;
};

// Seeking goes upstream through the first input (the graph asks its renderers); the rate is the
// bits written during the last whole second of media time.
class CMp4Writer : public CBaseFilter,
                   public IFileSinkFilter,
                   public IUmcMp4Muxer,
                   public IAMFilterMiscFlags,
                   public IStreamingInfo {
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
  friend class CMp4InputPin;
  HRESULT Open();
  void Finish();
  HRESULT Write(CMp4InputPin* pin, IMediaSample* sample);
  void Ended(CMp4InputPin* pin);
  void AddPinIfNoneFree();

  CCritSec m_lock;
  std::vector<CMp4InputPin*> m_pins;
  std::u16string m_fileName;
  std::mutex m_writeLock;  // the muxer, from every input's streaming thread
  AVFormatContext* m_out = nullptr;
  std::vector<int> m_streamOf;  // pin index -> output stream, -1 when not connected
  std::vector<int64_t> m_lastDts;
  std::vector<bool> m_ended;
  bool m_finished = false;
  // The rate counter: bytes of the current media second, and the bits of the last whole one.
  int64_t m_rateSecond = -1;
  int64_t m_rateBytes = 0;
  LONG m_bitrate = 0;
  CRendererPosPassThru* m_position = nullptr;  // made on the first seeking question
};
