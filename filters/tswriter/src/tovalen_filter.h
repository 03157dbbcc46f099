// The TS writer filter: encoder outputs on its input pins, interleaved by the mux base, turned
// into access units and multiplexed into a transport stream for the chosen output: a file, RTP,
// live segments with their playlist, or the segments of an on-demand playlist.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "mux_filter.h"
#include "tswriter/mpeg2_muxer.h"
#include "periodical_timer.h"
#include "tswriter/sample_muxer.h"
#include "tswriter/tovalen.h"

class RtpWriterParams;
class SegmentWriterParams;
class CVodTsSegmentWriter;

class CTovalen : public CMuxFilter,
                 public IFileSinkFilter,
                 public ITovalen,
                 public IQviRtpWriter,
                 public IStreamingInfo,
                 public IUmcTsSegmentWriter {
 public:
  CTovalen(LPUNKNOWN pUnk, HRESULT* phr);
  ~CTovalen() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckInputType(const CMediaType* pmt) override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT OnMux(const CMediaType& mt, const MuxSampleInfo& sample) override;
  HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

  // IFileSinkFilter
  STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  // ITovalen and IUmcTsSegmentWriter
  STDMETHODIMP Initialize() override;
  // IQviRtpWriter
  STDMETHODIMP SetMaxPacketSize(int32_t bytes) override;
  STDMETHODIMP SetNic(LPCWSTR address) override;
  STDMETHODIMP SetTtl(int32_t hops) override;
  STDMETHODIMP SetPlayTime(REFERENCE_TIME duration) override;
  STDMETHODIMP SetBufferingTime(int32_t seconds) override;
  STDMETHODIMP Initialize(LPCWSTR destination) override;
  STDMETHODIMP SetServerPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) override;
  STDMETHODIMP SetClientPort(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) override;
  STDMETHODIMP GetSdp(char* buffer, ULONG* length) override;
  STDMETHODIMP GetRtpStartupInfo(int32_t track, WORD* sequence, int64_t* rtpTime, DWORD* ssrc,
                                 DWORD timeoutMs) override;
  // IStreamingInfo
  STDMETHODIMP GetStreamingInfo(LONG* bitrate) override;
  // IUmcTsSegmentWriter
  STDMETHODIMP SetSegmentDirectory(LPCWSTR directory) override;
  STDMETHODIMP SetSegmentDuration(uint32_t seconds) override;
  STDMETHODIMP SetIndex(uint32_t window, LPCWSTR path, const char* host, WORD port) override;
  STDMETHODIMP SetSegmentOptions(uint32_t first, uint32_t second) override;
  STDMETHODIMP SetBestEffortDuration(int32_t seconds) override;
  STDMETHODIMP SetPlaybackRate(uint32_t rate) override;

  // The on-demand writer's set-up of the output: a segment record in place of any other, then
  // Initialize (which gives the writer its key stream).
  HRESULT InitializeOnDemand();

  double PtsZeroOffset() const { return m_clock.zeroOffset; }
  UMC::DataWriter* Writer() const { return m_pWriter.get(); }

 private:
  HRESULT AddTrack(CMuxInputPin* pin, CMPEG2MuxerParams& params, int64_t* totalBitrate);
  HRESULT InitializeOutput(LPCWSTR destination);
  // The output's record of that kind, replacing a record of another kind; a writer of the
  // kind is created when there is none.
  RtpWriterParams& RtpParams();
  SegmentWriterParams& SegmentParams();
  // Flushes and ends the output; the writer's failure (the cause), else S_OK.
  HRESULT OnEndOfStream();
  // Why the writer failed: the HRESULT of its system error, S_OK when it has not failed (or
  // cannot tell).
  HRESULT WriterFailure() const;
  // The first failure of the output tells the graph why (EC_ERRORABORT with the cause).
  void Fail(HRESULT hr);
  // The on-demand writer, made the output's writer on the first query for it; null when another
  // output was chosen before.
  CVodTsSegmentWriter* VodWriter();

  std::unique_ptr<qvi::mux::CMpeg2Muxer> m_pMuxer;
  std::unique_ptr<CMPEG2MuxerParams> m_pMuxerParams;
  std::unique_ptr<UMC::DataWriter> m_pWriter;
  std::atomic<bool> m_bSuspended{false};
  std::atomic<bool> m_failed{false};  // EC_ERRORABORT was raised since Initialize
  int32_t m_eosCount = 0;
  int32_t m_trackCount = 0;
  REFERENCE_TIME m_bestEffortDuration = 0;
  std::unique_ptr<UMC::DataWriterParams> m_pParams;
  // Per track (index = track): how its samples become access units. Each track keeps its own
  // delimiter, parameter sets, NAL length size or ADTS header.
  std::vector<tswriter::TrackInput> m_inputs;
  std::vector<int32_t> m_trackOfPin;  // pin index -> track index, -1 for none
  std::atomic<LONG> m_bitCount{0};
  std::atomic<LONG> m_bitrate{0};
  REFERENCE_TIME m_duration = 0;
  tswriter::StampClock m_clock;  // zero offset, its pending flag and the 0.3 s offset
  std::mutex m_muxLock;
  std::unique_ptr<CPeriodicalTimer> m_pTimer;  // last: it goes first, before what it touches
};
