// Decoders on libavcodec. One input sample may give any number of output samples, so Receive,
// EndOfStream and the flush calls of the transform base are replaced: frames are delivered on
// the upstream streaming thread as the codec gives them, and end of stream drains the codec.
#pragma once

#include <map>

#include "avtypes.h"
#include "dshow/transform.h"
#include "scalelanes.h"
#include "standin/filters.h"

extern "C" {
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

class CAvDecoder : public CTransformFilter {
 public:
  CAvDecoder(LPCTSTR name, LPUNKNOWN pUnk, REFCLSID clsid);
  ~CAvDecoder() override;

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT StopStreaming() override;

 protected:
  virtual AVMediaType Kind() const = 0;
  // Converts one decoded frame into output samples and delivers them.
  virtual HRESULT DeliverFrame(AVFrame* frame) = 0;
  // Frames whose output is still being made: delivered in order at the end of the stream,
  // dropped by a flush or a stop. Called on the streaming thread or under the receive lock.
  virtual HRESULT DeliverPending() { return S_OK; }
  virtual void DropPending() {}
  // Decoding threads; 0 lets libavcodec take one a processor.
  virtual int ThreadCount() const { return 1; }
  HRESULT OpenCodec(const CMediaType& input);
  void CloseCodec();
  // Receives every frame the codec has ready; S_OK, or the first delivery failure.
  HRESULT DrainFrames();
  REFERENCE_TIME FrameStart(const AVFrame* frame) const;

  AVCodecContext* m_codec = nullptr;
  AVCodecParameters* m_params = nullptr;
  AVFrame* m_frame = nullptr;
};

// ThreadSanitizer cannot see libavcodec's frame threads hand their buffers over (atomics inside
// an uninstrumented library) and reports every hand-over, so a build under it decodes on one
// thread; the scaling lanes, our own threads, stay.
#if defined(__SANITIZE_THREAD__)
#define VXL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VXL_UNDER_TSAN 1
#endif
#endif
#ifdef VXL_UNDER_TSAN
constexpr int kDefaultThreads = 1;
#else
constexpr int kDefaultThreads = 0;
#endif

class CVideoDecoder : public CAvDecoder, public IffdshowBaseW, public IffdshowDecVideoW, public IffdshowDecVideoA {
 public:
  CVideoDecoder(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVideoDecoder() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP putParam(unsigned int paramID, int value) override;
  STDMETHODIMP getParam(unsigned int paramID, int* value) override;
  STDMETHODIMP getOutputDimensions(unsigned int* x, unsigned int* y) override;
  STDMETHODIMP setThreadCount(int threads) override;
  STDMETHODIMP setDecodeSwitches(int, int, int, int) override { return S_OK; }

  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

 protected:
  AVMediaType Kind() const override { return AVMEDIA_TYPE_VIDEO; }
  HRESULT DeliverFrame(AVFrame* frame) override;
  HRESULT DeliverPending() override;
  void DropPending() override;
  int ThreadCount() const override { return m_threads; }

 private:
  void OutputSize(int* w, int* h) const;
  // Delivers and releases a sample the lanes handed back (none: S_OK).
  HRESULT DeliverScaled(const CScaleLanes::Finished& done);

  CCritSec m_paramLock;
  std::map<unsigned, int> m_params2;
  // Frame threads unless told otherwise: on one thread, decoding held the whole video path of a
  // 1080p transcode to about one core. Frame threading changes when pictures come out, never
  // what they hold.
  int m_threads = kDefaultThreads;
  CScaleLanes m_lanes;
};

class CAudioDecoder : public CAvDecoder, public ILAVAudioSettings {
 public:
  CAudioDecoder(LPUNKNOWN pUnk, HRESULT* phr);
  ~CAudioDecoder() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetRuntimeConfig(BOOL) override { return S_OK; }
  STDMETHODIMP SetFormatConfiguration(int, BOOL) override { return S_OK; }
  STDMETHODIMP SetBitstreamConfig(int, BOOL) override { return S_OK; }
  STDMETHODIMP SetSampleFormat(int, BOOL) override { return S_OK; }
  STDMETHODIMP SetAutoAVSync(BOOL) override { return S_OK; }
  STDMETHODIMP SetAllowRawSPDIFInput(BOOL) override { return S_OK; }
  STDMETHODIMP SetAudioDelay(BOOL, int) override { return S_OK; }
  STDMETHODIMP SetDRC(BOOL, int) override { return S_OK; }
  STDMETHODIMP SetDTSHDFraming(BOOL) override { return S_OK; }
  STDMETHODIMP SetExpand61(BOOL) override { return S_OK; }
  STDMETHODIMP SetExpandMono(BOOL) override { return S_OK; }
  STDMETHODIMP SetOutputStandardLayout(BOOL) override { return S_OK; }

  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

 protected:
  AVMediaType Kind() const override { return AVMEDIA_TYPE_AUDIO; }
  HRESULT DeliverFrame(AVFrame* frame) override;

 private:
  SwrContext* m_swr = nullptr;
  int m_swrRate = 0;
  int m_swrFormat = -1;
  int m_swrChannels = 0;
};
