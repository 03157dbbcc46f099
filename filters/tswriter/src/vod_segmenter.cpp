/*
 * Cuts the transport stream of a mux filter into segments that start at sync samples of one chosen
 * input. A sink set-up builds tracks, muxer and writer, then swaps them in under m_lock. From then
 * on OnMux stamps a sample, publishes the collected segment if the sample has reached the grid
 * boundary, and only then hands the sample to the muxer, which outputs into the writer. The
 * boundary moves on by fixed steps, and an end of stream on every track publishes the rest. A
 * flush starts clock, grid and muxer anew while keeping the same sink.
 */
#include "vod_segmenter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "mux_tracks.h"
#include "vxl/text/Utf.h"

namespace {

// A key frame this much before the grid line already ends the segment, so that a stream whose
// key frames sit exactly on the grid is not cut one GOP late by rounding.
constexpr double kBoundaryLead = 0.2;
// OnMux takes it off again before comparing with the grid, so boundaries count from zero and do
// not depend on this value.
constexpr double kStreamTimeOffset = 10.0;  // seconds added to every time stamp for the muxer

}  // namespace

HRESULT CBaseMuxer::CheckInputType(const CMediaType* pmt) { return tswriter::CheckMuxInputType(pmt); }

CVodTsSegmenter::CVodTsSegmenter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseMuxer("UMC TS Segment Writer", pUnk, CLSID_VodTsSegmenter, phr) {
  m_clock.ptsOffset = kStreamTimeOffset;
  // The exchange reads and clears the counter in one atomic step, so bytes OnMux adds at that
  // moment count towards the next period instead of being lost.
  m_pTimer = CPeriodicalTimer::Create([this] { m_byteRate = m_byteCount.exchange(0); });
}

CVodTsSegmenter::~CVodTsSegmenter() {
  // The timer goes first because its callback writes to members of this object.
  m_pTimer.reset();
  StopWorker();  // OnMux must not run into a half-destroyed filter
  m_pWriterParams.reset();
  m_pWriter.reset();
  m_pMuxerParams.reset();
  m_pMuxer.reset();
}

CUnknown* CVodTsSegmenter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return tswriter::CreateFilterInstance<CVodTsSegmenter>(pUnk, phr);
}

STDMETHODIMP CVodTsSegmenter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IVodTsSegmenter) return GetInterface(static_cast<IVodTsSegmenter*>(this), ppv);
  if (riid == IID_IBlockSeek) return GetInterface(static_cast<IBlockSeek*>(this), ppv);
  if (riid == IID_IStreamingInfo) return GetInterface(static_cast<IStreamingInfo*>(this), ppv);
  return CMuxFilter::NonDelegatingQueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------------------------
// Set-up

STDMETHODIMP CVodTsSegmenter::SetIndexFilePath(LPCWSTR) { return E_NOTIMPL; }

STDMETHODIMP CVodTsSegmenter::GetPlaylist(char*, ULONG*, int32_t) { return E_NOTIMPL; }

// Both values must be positive; otherwise both are cleared and the grid uses the regular length
// from the start. SetSink computes the first boundary and the burst window from them, which is why
// this call has to come earlier.
STDMETHODIMP CVodTsSegmenter::SetBestEffort(int32_t seconds, int32_t count) {
  const bool active = seconds > 0 && count > 0;
  m_initialDuration = active ? seconds : 0.0;
  m_initialCount = active ? static_cast<uint32_t>(count) : 0;
  return S_OK;
}

STDMETHODIMP CVodTsSegmenter::SetSocketSink(int32_t segmentSeconds, const char* address, uint32_t port,
                                            REFERENCE_TIME) {
  return tswriter::Guarded("CVodTsSegmenter::SetSocketSink", [&] {
    // Checked at full width, because the cast below would wrap: 65536 would become port 0.
    if (port > 65535) return E_INVALIDARG;
    auto params = std::make_unique<SocketSegmentWriterParams>();
    params->owner = this;
    params->host = address != nullptr ? address : "";
    params->port = static_cast<uint16_t>(port);
    return SetSink(segmentSeconds, std::move(params), std::make_shared<CSocketSegmentWriter>());
  });
}

STDMETHODIMP CVodTsSegmenter::SetFileSink(int32_t segmentSeconds, LPCWSTR directory, REFERENCE_TIME) {
  return tswriter::Guarded("CVodTsSegmenter::SetFileSink", [&] {
    if (directory == nullptr) return E_POINTER;
    auto params = std::make_unique<FileSegmentWriterParams>();
    params->directory = directory;
    return SetSink(segmentSeconds, std::move(params), std::make_shared<CFileSegmentWriter>());
  });
}

// Everything that can fail is built in local variables first, so a failed set-up leaves the
// members untouched and the former sink in use. Opening the new writer also happens before m_lock
// is taken, so it does not hold up a running OnMux.
HRESULT CVodTsSegmenter::SetSink(int32_t seconds, std::unique_ptr<UMC::DataWriterParams> params,
                                 std::shared_ptr<CBaseSegmentWriter> writer) {
  if (seconds <= 0 || !params || !writer) return E_INVALIDARG;
  // A connection failure raises out of Init; the caller's guard turns it into E_FAIL, the old
  // sink staying in place.
  if (tswriter::InitTsWriter(*writer, params.get()) != UMC::UMC_OK) return E_FAIL;
  auto muxerParams = std::make_unique<CMPEG2MuxerParams>();
  muxerParams->systemType = UMC::MPEG2_TRANSPORT_STREAM;
  std::vector<tswriter::TrackInput> inputs;
  std::vector<int32_t> trackOfPin;
  int32_t keyStream = -1;
  // A pin whose type cannot become a track fails the set-up: the stream would otherwise never
  // see as many ends as it has inputs.
  HRESULT hr = BuildTracks(*muxerParams, &inputs, &trackOfPin, &keyStream);
  if (FAILED(hr)) return hr;
  // This is a raw pointer: m_pWriter has to keep the writer alive for as long as the muxer may
  // write to it.
  muxerParams->m_lpDataWriter = writer.get();
  auto muxer = std::make_unique<qvi::mux::CMpeg2Muxer>();
  if (tswriter::InitTsMuxer(*muxer, *muxerParams) != UMC::UMC_OK) return E_FAIL;
  // Computed in double and capped, since the product can exceed 32 bits: 2 s times 3 segments
  // gives 6000 ms, but 3600 s times 1000 would give 3.6 billion. The base class releases samples
  // inside this window without pacing them against the clock.
  const double windowMs = m_initialDuration * 1000.0 * m_initialCount;
  SetBestEffortDuration(static_cast<int32_t>(std::min(windowMs, 2147483647.0)));
  std::lock_guard<std::mutex> lock(m_lock);
  // The muxer is replaced before the writer, so the old muxer is gone before the writer it points
  // to can be.
  m_pMuxer = std::move(muxer);
  m_pWriter = std::move(writer);
  m_pWriterParams = std::move(params);
  m_pMuxerParams = std::move(muxerParams);
  m_inputs = std::move(inputs);
  m_trackOfPin = std::move(trackOfPin);
  m_keyStream = keyStream;
  m_segmentDuration = seconds;
  m_trackCount = static_cast<int32_t>(m_inputs.size());
  // Must follow the assignment of m_segmentDuration, from which the first boundary is derived.
  ResetSegmentation();
  return S_OK;
}

// Gives connected pins consecutive track numbers in pin order. With video on pin 0, audio on pin 1
// and the spare pin 2 unconnected, trackOfPin becomes {0, 1, -1}. keyStream is a pin index, not a
// track number, because OnMux compares it with the sample's stream_no.
HRESULT CVodTsSegmenter::BuildTracks(CMPEG2MuxerParams& params, std::vector<tswriter::TrackInput>* inputs,
                                     std::vector<int32_t>* trackOfPin, int32_t* keyStream) {
  int64_t bitrate = 0;
  trackOfPin->assign(static_cast<size_t>(GetPinCount()), -1);
  for (int i = 0; i < GetPinCount(); ++i) {
    auto* pin = static_cast<CMuxInputPin*>(GetPin(i));
    IPin* connected = nullptr;
    if (pin->ConnectedTo(&connected) != S_OK) continue;
    // ConnectedTo hands out a reference; only the fact of being connected matters here, so it is
    // given back at once.
    connected->Release();
    tswriter::TrackInput input;
    const HRESULT hr = tswriter::AddMuxTrack(pin->CurrentMediaType(), params, &input, &bitrate);
    if (FAILED(hr)) {
      DbgLog((LOG_ERROR, 1, "[ERROR] input %d cannot be muxed: 0x%08x", i, static_cast<unsigned>(hr)));
      return E_FAIL;
    }
    (*trackOfPin)[static_cast<size_t>(i)] = static_cast<int32_t>(inputs->size());
    // Video ends segments (the last video input wins); without video, the first audio input.
    if (input.IsVideo() || *keyStream < 0) *keyStream = i;
    // Appended after the map entry was written: the size before the push is this track's number.
    inputs->push_back(input);
  }
  if (inputs->empty()) return E_FAIL;
  return S_OK;
}

// Port 0 is accepted and changes nothing. Otherwise the writer is closed and opened again with its
// stored parameters, so the host stays; the muxer, clock and grid are not touched. The lock is
// held throughout, so OnMux cannot publish into a writer that is between Close and Init.
STDMETHODIMP CVodTsSegmenter::ResetSink(int32_t port) {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmenter::ResetSink"));
  if (port < 0 || port > 65535) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (port != 0) {
    hr = tswriter::Guarded("CVodTsSegmenter::ResetSink", [&] {
      std::lock_guard<std::mutex> lock(m_lock);
      // A port belongs to a socket sink only; a file sink has none to move.
      auto* socket = UMC::DynamicCast<SocketSegmentWriterParams>(m_pWriterParams.get());
      if (socket == nullptr || !m_pWriter) {
        DbgLog((LOG_ERROR, 1, "[ERROR] no socket sink to reset"));
        return E_FAIL;
      }
      const uint16_t previous = socket->port;
      socket->port = static_cast<uint16_t>(port);
      DbgLog((LOG_TRACE, 5, "reset port to= %u", static_cast<unsigned>(port)));
      m_pWriter->Close();
      UMC::Status status = UMC::UMC_ERR_FAILED;
      try {
        status = m_pWriter->Init(socket);
      } catch (...) {
        // An exception skips the status check below, so the port is restored here too before
        // Guarded turns the exception into a result.
        socket->port = previous;
        throw;
      }
      if (status != UMC::UMC_OK) {
        socket->port = previous;
        DbgLog((LOG_ERROR, 1, "failed to Init CBaseSegmentWriter"));
        return E_FAIL;
      }
      return S_OK;
    });
  }
  DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmenter::ResetSink"));
  return hr;
}

STDMETHODIMP CVodTsSegmenter::WaitSeek(DWORD timeoutMs) {
  std::shared_ptr<CBaseSegmentWriter> writer;
  {
    // Only the pointer is copied under the lock. Waiting with m_lock held would stop OnMux from
    // publishing the very segment this call waits for.
    std::lock_guard<std::mutex> lock(m_lock);
    writer = m_pWriter;
  }
  if (!writer) {
    DbgLog((LOG_ERROR, 1, "[ERROR] WaitSeek before a sink is set"));
    return E_FAIL;
  }
  return writer->WaitFirstSend(timeoutMs);
}

STDMETHODIMP CVodTsSegmenter::GetStreamingInfo(LONG* byteRate) {
  if (byteRate == nullptr) return E_POINTER;
  *byteRate = m_byteRate;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Segmentation

void CVodTsSegmenter::ResetSegmentation() {
  // Both callers hold m_lock. The end-of-stream count is cleared as well, since after a flush
  // every track delivers its end again.
  m_currentPts = m_previousPts = m_keyStreamEnd = 0.0;
  m_eosCount = 0;
  m_segmentIndex = 0;
  m_clock.Restart();
  // A regular length of 10 s puts the first boundary at 9.8 s; initial segments of 2 s put it at
  // 1.8 s.
  m_nextSegmentPts = (m_initialDuration > kBoundaryLead ? m_initialDuration : m_segmentDuration) - kBoundaryLead;
}

void CVodTsSegmenter::UpdateNextSegmentPts(bool published) {
  // A segment that could not go out stays collected: the next one carries it, and its length
  // counts from the same start.
  if (published) m_previousPts = m_currentPts;
  if (m_segmentIndex < m_initialCount) {
    m_nextSegmentPts += m_initialDuration;
    ++m_segmentIndex;
  } else {
    // The step is added to the old boundary, not to the time of the cut, so late key frames do not
    // make the grid drift: with 10 s segments a cut at 12.0 s moves the boundary from 9.8 to 19.8
    // s, not to 22 s. One cut advances one step, however late it came.
    m_nextSegmentPts += m_segmentDuration;
  }
  DbgLog((LOG_TRACE, 5, "update max segment PTS= %0.3lf", m_nextSegmentPts));
}

bool CVodTsSegmenter::PublishLocked() {
  if (!m_pWriter) return false;
  const UMC::Status status = m_pWriter->PublishSegment();
  if (status == UMC::UMC_OK) return true;
  DbgLog((LOG_ERROR, 1, "[ERROR] publishing the segment failed = %s", UMC::GetStatusString(status)));
  const HRESULT cause = m_pWriter->PublishError();
  // The exchange lets only the first failure raise the event; later ones are just logged. The
  // writer's own error is passed on if it is a failure code, otherwise a general write fault.
  if (!m_writeFailed.exchange(true))
    NotifyEvent(EC_ERRORABORT, FAILED(cause) ? cause : MakeHresult(0x8007001Du) /* ERROR_WRITE_FAULT */, 0);
  return false;
}

HRESULT CVodTsSegmenter::OnMux(const CMediaType&, const MuxSampleInfo& sample) {
  if (sample.bEndOfStream) {
    DbgLog((LOG_TRACE, 5, "OnMux[%d]: EOS", sample.stream_no));
    // With two tracks the first end returns S_FALSE and the second finishes the stream. Comparing
    // for equality makes the finish run once per count.
    if (++m_eosCount != m_trackCount) return S_FALSE;
    DbgLog((LOG_TRACE, 5, "OnMux: final EOS"));
    FinishSegments();
    // Segments that were lost are no end of the stream: the abort already told the graph.
    if (!m_writeFailed) NotifyEndOfStream();
    return S_OK;
  }
  if (sample.cbData > 0) {
    // Samples arriving during a flush or after a stop are dropped, and reported as success so that
    // upstream sees no error.
    if (IsFlushing() || IsStopped()) return S_OK;
    m_byteCount += sample.cbData;
    const size_t pin = static_cast<size_t>(sample.stream_no);
    if (pin >= m_trackOfPin.size() || m_trackOfPin[pin] < 0) return E_FAIL;  // no sink, or not a track
    const int32_t track = m_trackOfPin[pin];
    const tswriter::TrackInput& input = m_inputs[static_cast<size_t>(track)];
    CMuxInputPin* inputPin = InputPin(sample.stream_no);
    const int64_t segmentStart = inputPin != nullptr ? inputPin->CurrentStartTime() : 0;
    // Read before StampSample, which fixes a pending zero offset from this sample. The sample that
    // sets the time base opens the first segment and must not end one.
    const bool timeBaseSet = !m_clock.zeroOffsetPending;
    // One time base for the grid and the muxer: the sample's extended time when it has one.
    const tswriter::SampleTimes times =
        tswriter::StampSample(m_clock, sample, input, static_cast<size_t>(track), segmentStart);
    // StampSample adds the muxer offset and the pin's segment start; both come off again. A sample
    // 2 s after the zero point with a segment start of 5 s is stamped 17 s and yields a stream
    // time of 2 s.
    const double streamTime = times.pts - m_clock.ptsOffset - static_cast<double>(segmentStart) / kUnitsPerSecond;
    if (sample.stream_no == m_keyStream) {
      const double length =
          sample.tStop > sample.tStart ? static_cast<double>(sample.tStop - sample.tStart) / kUnitsPerSecond : 0.0;
      // The maximum is kept because reordered frames arrive out of presentation order: after a
      // frame ending at 0.20 s, one ending at 0.12 s must not pull the end back.
      m_keyStreamEnd = std::max(m_keyStreamEnd, streamTime + length);
      if (sample.bSyncPoint && timeBaseSet) {
        // Set before publishing, while m_previousPts moves only afterwards, so
        // CurrentSegmentSeconds gives the length of the closing segment in between.
        m_currentPts = streamTime;
        // With the boundary at 9.8 s, a sync sample at 9.6 s stays in the segment and one at 10.0
        // s ends it.
        if (m_nextSegmentPts <= m_currentPts) {
          DbgLog((LOG_TRACE, 5, "segment[%u] PTS= %0.3lf ", m_segmentIndex, m_currentPts));
          bool published;
          {
            std::lock_guard<std::mutex> lock(m_lock);
            // The current sample has not reached the muxer yet, so the sync sample becomes the
            // start of the next segment.
            published = PublishLocked();
          }
          UpdateNextSegmentPts(published);
        }
      }
    }
    DbgLog((LOG_TRACE, 5, "muxing %s sample pts= %0.3lf", input.IsVideo() ? "video" : "audio", times.pts));
    UMC::Status status = UMC::UMC_OK;
    tswriter::PutResult result;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_pMuxer) return E_FAIL;
      result = tswriter::PutAccessUnit(*m_pMuxer, track, input, sample.pbData, static_cast<size_t>(sample.cbData),
                                       sample.bSyncPoint, times, &status);
    }
    if (FAILED(tswriter::PutOutcome(result, status, sample.stream_no))) return E_FAIL;
  }
  tswriter::SettleZeroOffset(m_clock);
  return S_OK;
}

void CVodTsSegmenter::FinishSegments() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_pMuxer || !m_pWriter) return;
  // Flushed before publishing, so that what the muxer still holds gets into the last segment. A
  // failed flush is only logged, and the data collected so far is published anyway.
  const UMC::Status flushed = m_pMuxer->Flush();
  if (flushed != UMC::UMC_OK)
    DbgLog((LOG_ERROR, 1, "[ERROR] flushing the muxer failed = %s", UMC::GetStatusString(flushed)));
  // The last segment runs to the end of the stream, not to a key frame.
  m_currentPts = std::max(m_currentPts, m_keyStreamEnd);
  // If the last cut was at 20.0 s and the key stream ends at 23.5 s, this segment is 3.5 s long.
  // The result can be ignored: a failure sets m_writeFailed, which OnMux checks before it
  // announces the end of the stream.
  PublishLocked();
  m_pWriter->RestartCapture();
}

HRESULT CVodTsSegmenter::BeginFlush() {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmenter::BeginFlush"));
  const HRESULT hr = CMuxFilter::BeginFlush();
  DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmenter::BeginFlush"));
  return hr;
}

HRESULT CVodTsSegmenter::EndFlush() {
  DbgLog((LOG_TRACE, 5, "Enter CVodTsSegmenter::EndFlush"));
  {
    // Before the worker runs again: the next sample starts the time base and the grid anew.
    std::lock_guard<std::mutex> lock(m_lock);
    // The segment index returns to zero too, so the short initial segments come first again after
    // a seek.
    ResetSegmentation();
    if (m_pMuxer) {
      // This second Init is the reason the muxer parameters are kept as a member after set-up.
      const UMC::Status status = m_pMuxer->Init(m_pMuxerParams.get());
      if (status != UMC::UMC_OK) {
        DbgLog((LOG_ERROR, 1, "[ERROR] muxer not initialised again = %s", UMC::GetStatusString(status)));
        return E_FAIL;
      }
    }
    if (m_pWriter) m_pWriter->RestartCapture();
  }
  // Called once the lock is released, since the worker it lets run again takes m_lock in OnMux.
  const HRESULT hr = CMuxFilter::EndFlush();
  DbgLog((LOG_TRACE, 5, "Leave CVodTsSegmenter::EndFlush"));
  return hr;
}
