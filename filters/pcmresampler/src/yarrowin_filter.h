// CYarrowin: a transform filter that converts each PCM or float sample to 16-bit PCM at the
// channel count and rate its owner asks for, through libswresample.
#pragma once

#include <cstdint>
#include <vector>

#include "dshow/transform.h"
#include "pcmresampler/yarrowin.h"

struct SwrContext;

class CYarrowin : public CTransformFilter, public IYarrowin {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CYarrowin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetOutputFormat(uint32_t channels, int32_t samplesPerSecond) override;

  HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 private:
  explicit CYarrowin(LPUNKNOWN pUnk);
  // A fresh context for the pair of the last accepted check; false when it cannot be set up.
  bool OpenContext();  // under m_resamplerLock
  void FreeContext();  // under m_resamplerLock

  WAVEFORMATEX m_outFormat{};
  SwrContext* m_context = nullptr;
  // The pair the context converts, from the last accepted check.
  int m_inChannels = 0, m_inRate = 0, m_inFormat = -1, m_outChannels = 0, m_outRate = 0;
  bool m_packed24 = false;    // 24-bit input, widened to 32 bits before conversion
  int32_t m_inFrameSize = 0;  // channels x bytes per sample, never a block alignment
  int32_t m_outFrameSize = 0;
  std::vector<int32_t> m_widened;  // 24-bit input as 32-bit samples
  // Bytes of a frame split across two samples wait here for the rest of the frame.
  std::vector<uint8_t> m_carry;
  std::vector<uint8_t> m_joined;
  bool m_firstTransform = true;
  CCritSec m_resamplerLock;
  int32_t m_faults = 0;
};
