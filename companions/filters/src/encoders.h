// The outside encoders the transcoder can name instead of the system's own, as stand-ins on
// libavcodec: the V4 and IPP H.264 encoders on libx264, the MPEG-2 encoder on mpeg2video (YV12
// in), the IPP AAC encoder on FFmpeg's AAC encoder (16-bit PCM in). Each answers only its own
// settings interface. Frames go out on the upstream streaming thread as the codec gives them;
// end of stream drains the codec. No B-frames: the writers take decoding order as shown order.
#pragma once

#include <vector>

#include "avtypes.h"
#include "dshow/transform.h"
#include "standin/filters.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

// The system's AAC interface (the outside AAC encoder answers it too).
#include "aacenc/drivanne.h"

enum class EncoderKind { H264V4, H264Ipp, Mpeg2, Aac };

// The frame rate an encoder uses: the one set, the 29.97 marker as 30000/1001, else the
// source's, else 25. The marker is never taken for a rate.
AVRational EncoderFrameRate(double set, bool marker, AVRational source);

class CAvEncoder : public CTransformFilter,
                   public IQviH264V4Encoder,
                   public IQviUmcH264Encoder,
                   public IUmcMpeg2Encoder,
                   public IAacEncoder {
 public:
  CAvEncoder(LPUNKNOWN pUnk, EncoderKind kind, REFCLSID clsid);
  ~CAvEncoder() override;
  static CUnknown* CreateV4(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* CreateIpp(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* CreateMpeg2(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* CreateIppAac(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Settings, taken before the input connects (E_FAIL after).
  STDMETHODIMP SetFrameRate(int32_t rate, BOOL noNewPts) override;  // V4: 100 is the 29.97 marker
  STDMETHODIMP SetFrameRate(double fps) override;                   // 1000 is the 29.97 marker
  STDMETHODIMP SetIdrInterval(int32_t frames) override;
  STDMETHODIMP SetRefDist(int32_t) override { return Settable(); }
  STDMETHODIMP SetBitrate(int32_t bitsPerSecond) override;
  STDMETHODIMP SetProfile(int32_t profile) override;  // H.264 profile_idc, or the AAC profile
  STDMETHODIMP SetThreads(int32_t threads) override;
  STDMETHODIMP SetPreset(int32_t) override { return Settable(); }
  STDMETHODIMP SetDeblockOff(int32_t) override { return Settable(); }
  STDMETHODIMP SetVbvBufferSize(int32_t) override { return Settable(); }
  STDMETHODIMP SetPictureSize(int32_t width, int32_t height, int32_t, int32_t, bool) override;
  STDMETHODIMP SetSampleRate(uint32_t) override { return Settable(); }
  STDMETHODIMP SetChannels(uint32_t) override { return Settable(); }
  STDMETHODIMP SetBitRate(int32_t bitsPerSecond) override { return SetBitrate(bitsPerSecond); }
  STDMETHODIMP Reserved(int32_t) override { return E_NOTIMPL; }

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT BreakConnect(PIN_DIRECTION dir) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 private:
  bool Video() const { return m_kind != EncoderKind::Aac; }
  HRESULT Settable();
  template <class Store>
  HRESULT Set(bool valid, Store store);
  HRESULT Open(const CMediaType& input);
  void Close();
  HRESULT SendFrame(AVFrame* frame);  // null drains
  HRESULT DeliverPackets();
  HRESULT ReceiveAudio(const BYTE* data, LONG len, REFERENCE_TIME start, bool timed);

  EncoderKind m_kind;
  CCritSec m_settingsLock;
  double m_fps = 0;
  bool m_fpsMarker = false;
  int m_gop = 0, m_bitrate = 0, m_profile = 0, m_threads = 1;
  AVCodecContext* m_codec = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  CMediaType m_outType;
  CMediaType m_altType;  // MPEG-2 only: the RIFF-tagged type other writers take
  int m_width = 0, m_height = 0;
  // Audio: interleaved 16-bit in, the codec's planar float out, in frames of the codec's size.
  SwrContext* m_swr = nullptr;
  AVAudioFifo* m_fifo = nullptr;
  int64_t m_samplesOut = 0;
  REFERENCE_TIME m_audioStart = -1;
};
