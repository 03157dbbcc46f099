// CMarvolt: the transform filter around the H.264 encoder. Receive hands each frame and an empty
// output sample to the encoder and returns; the encoder's output thread calls back with the coded
// picture, and the filter delivers that sample downstream from there.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "dshow/transform.h"
#include "h264enc/H264Encoder.h"
#include "h264enc/marvolt.h"

class CMarvolt : public CTransformFilter, public IMarvolt {
 public:
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CMarvolt() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IMarvolt
  STDMETHODIMP SetFrameRate(double fps) override;
  STDMETHODIMP SetIdrInterval(int frames) override;
  STDMETHODIMP SetReservedValue(int value) override;
  STDMETHODIMP SetBitrate(int bitsPerSecond) override;
  STDMETHODIMP SetProfile(int profileIdc) override;
  STDMETHODIMP SetReservedFlag(int value) override;
  STDMETHODIMP SetSize(unsigned width, unsigned height) override;
  STDMETHODIMP SetPreset(int preset) override;
  STDMETHODIMP SetThreadCount(int threads) override;

  // CTransformFilter
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
  HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin) override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // For tests: the open encoder's record (fps, idr_interval, num_of_thread, level, size) and
  // the output samples the encoder still holds.
  marvolt::brolH264Param OpenParam();
  size_t PendingCount();

 private:
  CMarvolt(LPUNKNOWN pUnk);

  bool InitializeEncoder(const CMediaType& mt);
  // Drains and closes an open encoder and clears the record; under m_csEncoder.
  void CloseEncoder();
  // Reopens the encoder from m_savedParam; under m_csEncoder. False (and EC_ERRORABORT raised)
  // when the encoder refuses: video would otherwise stop without a word.
  bool ReopenEncoder(const char* where);
  bool IsOpen() const { return m_param.encoder != nullptr; }
  void ReleaseEncoder();
  // Codes one picture with this start time; S_OK, or why it could not.
  HRESULT EncodePicture(IMediaSample* pSample, BYTE* input, LONG length, REFERENCE_TIME start);
  HRESULT BuildOutputType(const BYTE* sps, size_t spsLength, const BYTE* pps, size_t ppsLength);

  static void OnEncodedPicture(marvolt::brolH264Output* out, void* user);
  void DeliverPicture(const marvolt::brolH264Output& out);
  // Takes the pending sample of an output buffer out of the map; null when there is none.
  IMediaSample* TakePending(uint8_t* buffer);

  marvolt::brolH264Param m_param{};
  marvolt::brolH264Param m_savedParam{};
  double m_dUserFps = 0.0;
  int m_nIdrInterval = 0;
  int m_nReservedValue = 0;
  int m_nProfile = 66;
  BYTE m_bReservedFlag = 1;
  int m_nBitrate = 4000000;
  int m_nThreadCount = 1;
  CMediaType m_mtOut;
  double m_dNextFrameTime = 0.0;
  bool m_bFirstFrame = true;
  unsigned m_nFrameCount = 0;
  CMediaType m_mtIn;
  unsigned m_nWidth = 0;
  unsigned m_nHeight = 0;
  // Written by the application thread, read by the streaming and output threads.
  std::atomic<bool> m_bFlushing{false};
  CCritSec m_csEncoder;
  int m_nPreset = 0;
  int m_nDeblockOff = 0;
  double m_dBufferFactor = 1.0;
  double m_dPrevTime = 0.0;
  CComPtr<IMemInputPin> m_pDownstream;
  std::mutex m_mtxPending;
  std::map<uint8_t*, IMediaSample*> m_mapPending;  // guarded by m_mtxPending
  std::atomic<long> m_lIoCount{0};

  // Guarded by m_csEncoder. The encoder has been drained by an end of stream: it codes nothing
  // more until it is reopened (by a flush or the next start), so frames are refused meanwhile.
  bool m_bDrained = false;
  // Packed 4:2:2 input is converted to planar 4:2:0 here first (the encoder reads only planar
  // frames); sized at connection, used under the streaming lock.
  bool m_bPackedInput = false;
  std::vector<uint8_t> m_planar;
  // Start time given to a sample that arrives without one (100 ns).
  REFERENCE_TIME m_tPrevStart = 0;
  // Frame-rate conversion: the last picture that came in, which the slots the source leaves
  // empty show again (streaming thread only). A gap longer than this is a jump, not repeated.
  std::vector<uint8_t> m_held;
  static constexpr double kMaxRepeatSeconds = 2.0;
};
