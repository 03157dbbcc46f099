// The on-demand segmenter filter: muxes its inputs into a transport stream like the TS writer,
// but decides the segment boundaries itself on a fixed grid of the key stream's sync samples,
// and has its front end (a folder of files or a TCP receiver) publish each segment.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "mux_filter.h"
#include "segment_front_ends.h"
#include "tswriter/mpeg2_muxer.h"
#include "periodical_timer.h"
#include "tswriter/sample_muxer.h"
#include "tswriter/tovalen.h"

// The mux base with the TS writer's input check.
class CBaseMuxer : public CMuxFilter {
 public:
  using CMuxFilter::CMuxFilter;
  HRESULT CheckInputType(const CMediaType* pmt) override;
};

class CVodTsSegmenter : public CBaseMuxer,
                        public IVodTsSegmenter,
                        public IBlockSeek,
                        public IStreamingInfo,
                        public ISegmentLengthSource {
 public:
  CVodTsSegmenter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVodTsSegmenter() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT OnMux(const CMediaType& mt, const MuxSampleInfo& sample) override;

  // IVodTsSegmenter. The initial segments (seconds, count) come before the sink; the sinks take
  // the regular segment length in seconds (the playing time is not used); a non-zero port moves
  // a socket sink to that port. The playlist calls answer E_NOTIMPL: this filter has no playlist.
  STDMETHODIMP SetIndexFilePath(LPCWSTR path) override;
  STDMETHODIMP SetBestEffort(int32_t seconds, int32_t count) override;
  STDMETHODIMP SetSocketSink(int32_t segmentSeconds, const char* address, uint32_t port,
                             REFERENCE_TIME playTime) override;
  STDMETHODIMP SetFileSink(int32_t segmentSeconds, LPCWSTR directory, REFERENCE_TIME playTime) override;
  STDMETHODIMP ResetSink(int32_t port) override;
  STDMETHODIMP GetPlaylist(char* buffer, ULONG* size, int32_t wait) override;
  // IBlockSeek: the front end's wait for the next published segment; E_FAIL without a sink.
  STDMETHODIMP WaitSeek(DWORD timeoutMs) override;
  // IStreamingInfo: payload bytes received during the last second.
  STDMETHODIMP GetStreamingInfo(LONG* byteRate) override;

  // The length of the segment being published: from the sync sample that began it to the one
  // that ends it (or to the end of the stream for the last one).
  double CurrentSegmentSeconds() const override { return m_currentPts - m_previousPts; }

  // The grid, for the tests: the time (seconds of stream time) from which the next key-stream
  // sync sample ends the segment.
  double NextSegmentPts() const { return m_nextSegmentPts; }

 private:
  HRESULT SetSink(int32_t seconds, std::unique_ptr<UMC::DataWriterParams> params,
                  std::shared_ptr<CBaseSegmentWriter> writer);
  HRESULT BuildTracks(CMPEG2MuxerParams& params, std::vector<tswriter::TrackInput>* inputs,
                      std::vector<int32_t>* trackOfPin, int32_t* keyStream);
  void ResetSegmentation();
  void UpdateNextSegmentPts(bool published);
  // Publishes the segment collected so far; the caller holds m_lock. A segment that cannot be
  // written is lost for the player: the graph hears of it (EC_ERRORABORT with the cause).
  bool PublishLocked();
  void FinishSegments();

  std::unique_ptr<qvi::mux::CMpeg2Muxer> m_pMuxer;
  std::unique_ptr<CMPEG2MuxerParams> m_pMuxerParams;
  // Shared with a WaitSeek that is waiting in it while a sink set-up replaces it.
  std::shared_ptr<CBaseSegmentWriter> m_pWriter;
  std::unique_ptr<UMC::DataWriterParams> m_pWriterParams;
  double m_initialDuration = 0.0;  // seconds
  uint32_t m_initialCount = 0;
  int32_t m_eosCount = 0;
  int32_t m_trackCount = 0;
  uint32_t m_segmentIndex = 0;
  // Stream time: seconds since the first sample (ptsOffset is added for the muxer).
  tswriter::StampClock m_clock;
  double m_currentPts = 0.0;
  double m_previousPts = 0.0;
  double m_nextSegmentPts = 0.0;
  double m_keyStreamEnd = 0.0;  // end of the latest key-stream sample
  double m_segmentDuration = 0.0;
  std::vector<tswriter::TrackInput> m_inputs;  // per track
  std::vector<int32_t> m_trackOfPin;           // pin index -> track, -1 for none
  int32_t m_keyStream = -1;                    // pin whose sync samples end segments
  std::mutex m_lock;                           // muxer, writer and their records
  std::atomic<bool> m_writeFailed{false};      // EC_ERRORABORT raised for a lost segment
  std::atomic<LONG> m_byteCount{0};
  std::atomic<LONG> m_byteRate{0};
  std::unique_ptr<CPeriodicalTimer> m_pTimer;  // last: it goes first
};
