// CDrivanne: the transform filter around the AAC encoder. PCM is staged until one encoder block
// is whole; each block gives one raw AAC frame, stamped from a running sample position.
#pragma once

#include <atomic>
#include <vector>

#include "aacenc/drivanne.h"
#include "aacenc/heaac.h"
#include "dshow/transform.h"

class CDrivanne : public CTransformFilter, public IDrivanne {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CDrivanne() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IAacEncoder
  STDMETHODIMP SetSampleRate(uint32_t rate) override;
  STDMETHODIMP SetProfile(int32_t profile) override;
  STDMETHODIMP SetChannels(uint32_t channels) override;
  STDMETHODIMP SetBitRate(int32_t bitsPerSecond) override;
  STDMETHODIMP Reserved(int32_t value) override;

  // CTransformFilter
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // For tests: whether an encoder is open, and the PCM bytes waiting for a whole block.
  bool HasInstance();
  int32_t StagedBytes() const { return m_stagedBytes; }

 private:
  explicit CDrivanne(LPUNKNOWN pUnk);

  void CloseInstance();  // under m_encoderLock
  // Opens from the saved configuration; false (and EC_ERRORABORT raised) when the encoder
  // refuses: the audio would otherwise stop without a word. Under m_encoderLock.
  bool Reopen(const char* where);
  // Feeds one block of `realFrames` sample frames (the rest is padding) and delivers the frame
  // that comes out. `in` gives the output sample its flags; null at the tail.
  HRESULT EncodeBlock(const BYTE* block, int64_t realFrames, IMediaSample* in);
  // Delivers the frame the encoder still holds, with its lookahead of silence.
  HRESULT FlushTail();
  HRESULT DeliverFrame(IMediaSample* out, uint32_t bytes);

  CMediaType m_mtOut;
  brolHEAACConfig m_config;
  brolHEAACConfig m_savedConfig;
  bool m_haveSaved = false;
  int32_t m_blockBytes = 0;
  std::vector<BYTE> m_staging;
  int32_t m_stagedBytes = 0;
  int64_t m_blockFrames = 0;
  double m_position = 0.0;
  bool m_firstSample = false;
  int32_t m_frameBytes = 0;
  uint32_t m_rateOverride = 0;
  uint32_t m_outputRate = 0;
  CMediaType m_mtLastIn;
  CCritSec m_encoderLock;
  std::atomic<bool> m_flushing{false};
  // The encoder codes each block one call late: the sample frames of the block it holds (its
  // frame comes out with the next call), -1 when it holds none.
  int64_t m_heldFrames = -1;
  std::vector<BYTE> m_silence;  // one block of zeros: the lookahead after the last block
};
