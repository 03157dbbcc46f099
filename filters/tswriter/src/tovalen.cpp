/*
 * Muxes the samples of the connected input pins into one MPEG-2 transport stream and hands it to a
 * writer for a file, RTP, live segments or on-demand segments. The setters create a parameter
 * record and a writer; Initialize then builds the tracks, starts the writer and after it the
 * muxer. OnMux stamps and puts each sample until the last track has ended, when OnEndOfStream
 * drains the muxer and finishes the output. The output kind is found by casting the record and the
 * writer, and m_muxLock keeps muxing, flushing and the end of the stream apart.
 */
#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "mux_tracks.h"
#include "rtp_writer.h"
#include "segment_writer.h"
#include "tovalen_filter.h"
#include "file_writer.h"
#include "vod_segment_writer.h"
#include "vod_segmenter.h"
#include "vxl/text/Utf.h"

namespace {

using tswriter::Guarded;

std::string Narrow(LPCWSTR text) { return text != nullptr ? vxl::text::Utf16ToUtf8(text) : std::string("NULL"); }

// "host", "host:port", "[v6]:port" or a bare IPv6 literal. False for a port that is not a
// number in 0..65535.
bool SplitDestination(const std::string& text, std::string* host, int32_t* port) {
  // Without a port in the text *port keeps its earlier value, so one set through another call
  // survives. "[::1]:5004" gives host "::1" and port 5004.
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    *host = text;  // an IPv6 literal without a port
  } else {
    // With no colon the position is npos, and substr then takes the whole text as the host.
    const size_t colon = text.find(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (portText.empty()) return true;
  char* end = nullptr;
  const long value = std::strtol(portText.c_str(), &end, 10);
  // Text without digits leaves end at its first character and "50x" leaves it at the x, so both
  // are refused. A number too large for long comes back as LONG_MAX or LONG_MIN and fails the
  // range test.
  if (*end != 0 || value < 0 || value > 65535) return false;
  // Port 0 is accepted but not stored: it means no change.
  if (value != 0) *port = static_cast<int32_t>(value);
  return true;
}

}  // namespace

CTovalen::CTovalen(LPUNKNOWN pUnk, HRESULT* phr) : CMuxFilter("Tovalen", pUnk, CLSID_Tovalen, phr) {
  // The exchange reads and clears the counter in one step, so bits that OnMux adds around a tick
  // are counted in one period or the next and are not lost.
  m_pTimer = CPeriodicalTimer::Create([this] { m_bitrate = m_bitCount.exchange(0); });
}

CTovalen::~CTovalen() {
  CTraceScope trace("CTovalen::~CTovalen");
  // The timer goes first because its callback uses m_bitrate and m_bitCount of this object.
  m_pTimer.reset();
  StopWorker();  // OnMux must not run into a half-destroyed filter
  DbgLog((LOG_TRACE, 5, "delete writer"));
  m_pWriter.reset();
  DbgLog((LOG_TRACE, 5, "delete TS muxer"));
  m_pMuxer.reset();
  m_pParams.reset();
  m_pMuxerParams.reset();
}

CUnknown* CTovalen::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return tswriter::CreateFilterInstance<CTovalen>(pUnk, phr);
}

STDMETHODIMP CTovalen::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_ITovalen) return GetInterface(static_cast<ITovalen*>(this), ppv);
  if (riid == IID_IQviRtpWriter) return GetInterface(static_cast<IQviRtpWriter*>(this), ppv);
  if (riid == IID_IUmcTsSegmentWriter) return GetInterface(static_cast<IUmcTsSegmentWriter*>(this), ppv);
  if (riid == IID_IStreamingInfo) return GetInterface(static_cast<IStreamingInfo*>(this), ppv);
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
  if (riid == IID_IVodTsSegmenter || riid == IID_IBlockSeek) {
    // Asking for the segmenter interface creates the on-demand writer when no writer exists yet,
    // and so chooses the output kind. Asking for block seeking only looks at the writer already
    // there. A writer of another kind ends in E_NOINTERFACE.
    CVodTsSegmentWriter* vod =
        riid == IID_IVodTsSegmenter ? VodWriter() : UMC::DynamicCast<CVodTsSegmentWriter>(m_pWriter.get());
    if (vod == nullptr) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return vod->NonDelegatingQueryInterface(riid, ppv);
  }
  return CMuxFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTovalen::CheckInputType(const CMediaType* pmt) { return tswriter::CheckMuxInputType(pmt); }

// ---------------------------------------------------------------------------------------------
// Initialize

HRESULT CTovalen::AddTrack(CMuxInputPin* pin, CMPEG2MuxerParams& params, int64_t* totalBitrate) {
  tswriter::TrackInput input;
  const HRESULT hr = tswriter::AddMuxTrack(pin->CurrentMediaType(), params, &input, totalBitrate);
  // Only a track that was added gets an entry, in track order, because OnMux indexes m_inputs with
  // the track number.
  if (SUCCEEDED(hr)) m_inputs.push_back(input);
  return hr;
}

STDMETHODIMP CTovalen::Initialize() { return Initialize(nullptr); }

STDMETHODIMP CTovalen::Initialize(LPCWSTR destination) {
  return Guarded("CTovalen::Initialize", [&] { return InitializeOutput(destination); });
}

HRESULT CTovalen::InitializeOutput(LPCWSTR destination) {
  DbgLog((LOG_TRACE, 5, "Enter CTovalen::Initialize(%s)", Narrow(destination).c_str()));
  auto params = std::make_unique<CMPEG2MuxerParams>();
  params->systemType = UMC::MPEG2_TRANSPORT_STREAM;
  m_inputs.clear();
  // One entry for each pin, with -1 for a pin that feeds no track. With pins 0 and 2 of three
  // connected the map becomes 0, -1, 1, and OnMux refuses samples from pin 1.
  m_trackOfPin.assign(static_cast<size_t>(GetPinCount()), -1);
  int64_t totalBitrate = 0;
  for (int i = 0; i < GetPinCount(); ++i) {
    auto* pin = static_cast<CMuxInputPin*>(GetPin(i));
    IPin* connected = nullptr;
    if (pin->ConnectedTo(&connected) != S_OK) continue;
    // ConnectedTo returns a counted reference; only the fact of the connection matters here, so it
    // is given back at once.
    connected->Release();
    // Taken before AddTrack appends to the list, so the present size is the index of the new
    // track.
    m_trackOfPin[static_cast<size_t>(i)] = static_cast<int32_t>(params->pTrackParams.size());
    const HRESULT hr = AddTrack(pin, *params, &totalBitrate);
    if (FAILED(hr)) return hr;
  }
  // From 100 ns units to milliseconds: 2 s is 20000000 units and becomes 2000.
  CMuxFilter::SetBestEffortDuration(static_cast<int32_t>(m_bestEffortDuration / 10000));
  if (auto* rtp = UMC::DynamicCast<RtpWriterParams>(m_pParams.get())) {
    // The sum is kept in 64 bits and cut to the largest 32-bit value, so several high bitrates
    // cannot turn negative.
    rtp->bitrate = static_cast<int32_t>(std::min<int64_t>(totalBitrate, INT32_MAX));
    if (m_duration > 0) rtp->duration = static_cast<float>(static_cast<double>(m_duration) / kUnitsPerSecond);
  }
  if (destination != nullptr && destination[0] != 0) {
    auto* rtp = UMC::DynamicCast<RtpWriterParams>(m_pParams.get());
    // A destination needs an RTP record, which an earlier RTP setter has to have made; this
    // function does not create one. A null or empty destination skips the block and keeps what the
    // record holds.
    if (rtp == nullptr) return E_FAIL;
    if (!SplitDestination(vxl::text::Utf16ToUtf8(destination), &rtp->destination, &rtp->port)) return E_INVALIDARG;
    if (!m_pWriter) m_pWriter = std::make_unique<CRtpWriter>();
  }
  if (!m_pWriter) return E_FAIL;
  auto* segments = UMC::DynamicCast<SegmentWriterParams>(m_pParams.get());
  if (segments != nullptr) {
    // One video input is enough for 27; without video it is 28. Only 27 exchanges a plain
    // CSegmentWriter for a CAvcSegmentWriter, and one already of that type is kept. The exchange
    // has to come before InitTsWriter, as the new object is the one to be started.
    segments->keyStreamType = 28;
    for (const tswriter::TrackInput& input : m_inputs)
      if (input.IsVideo()) segments->keyStreamType = 27;
    if (segments->keyStreamType == 27 && UMC::DynamicCast<CSegmentWriter>(m_pWriter.get()) != nullptr &&
        UMC::DynamicCast<CAvcSegmentWriter>(m_pWriter.get()) == nullptr)
      m_pWriter = std::make_unique<CAvcSegmentWriter>();
  }

  // The writer is started before the muxer, which gets a pointer to it through the params. The
  // writer's own cause is returned where it has one, otherwise E_FAIL.
  if (tswriter::InitTsWriter(*m_pWriter, m_pParams.get()) != UMC::UMC_OK) {
    const HRESULT cause = WriterFailure();
    return FAILED(cause) ? cause : E_FAIL;
  }
  // Cleared for the new run, so that Fail can report once more.
  m_failed = false;
  params->m_lpDataWriter = m_pWriter.get();
  // Held locally until it has started: on failure m_pMuxer keeps its earlier value.
  auto muxer = std::make_unique<qvi::mux::CMpeg2Muxer>();
  if (tswriter::InitTsMuxer(*muxer, *params) != UMC::UMC_OK) {
    for (size_t i = 0; i < params->pTrackParams.size(); ++i) {
      const UMC::TrackParams& t = params->pTrackParams[i];
      DbgLog((LOG_ERROR, 1, "\ttrack index = %d", static_cast<int>(i)));
      DbgLog((LOG_ERROR, 1, "\ttype = %d", t.type));
      if (t.type == UMC::AUDIO_TRACK) DbgLog((LOG_ERROR, 1, "\taudio = 0X%p", static_cast<void*>(t.audio)));
      if (t.type == UMC::VIDEO_TRACK) DbgLog((LOG_ERROR, 1, "\tvideo = 0X%p", static_cast<void*>(t.video)));
    }
    return E_FAIL;
  }
  // OnMux reads the muxer under this lock, so the exchange cannot fall into the middle of a put.
  // The params are kept as well, because EndFlush starts the muxer again from them.
  std::lock_guard<std::mutex> lock(m_muxLock);
  m_trackCount = static_cast<int32_t>(params->pTrackParams.size());
  m_pMuxer = std::move(muxer);
  m_pMuxerParams = std::move(params);
  m_bitCount = 0;
  // StampSample adds this delay to the times it computes, so the first stamped sample starts at
  // the delay and not at 0.
  m_clock.ptsOffset = m_pMuxerParams->systemTimeDelay;
  DbgLog((LOG_TRACE, 5, "time offset= %0.3lf", m_clock.ptsOffset));
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Muxing

HRESULT CTovalen::OnMux(const CMediaType& mt, const MuxSampleInfo& sample) {
  CTraceScope trace("CTovalen::OnMux");
  // Each pin reports its own end. Taking and releasing the lock waits for a put in progress on
  // another thread; then the end is counted. With two tracks the first end returns S_FALSE and the
  // second finishes the output.
  if (sample.bEndOfStream) {
    DbgLog((LOG_TRACE, 5, "OnMux[%d]: EOS", sample.stream_no));
    { std::lock_guard<std::mutex> lock(m_muxLock); }
    if (++m_eosCount != m_trackCount) return S_FALSE;
    DbgLog((LOG_TRACE, 5, "OnMux: final EOS"));
    const HRESULT ended = OnEndOfStream();
    // An output that lost bytes has not reached its end: the graph hears the failure instead.
    if (FAILED(ended)) {
      Fail(ended);
      return S_OK;
    }
    NotifyEndOfStream();
    return S_OK;
  }
  // Between a seek and the end of its flush, samples still belong to the old position and are
  // dropped, without counting towards the bitrate.
  if (m_bSuspended) return S_OK;
  m_bitCount += sample.cbData * 8;
  if (sample.cbData > 0) {
    std::lock_guard<std::mutex> lock(m_muxLock);
    // Tested with the lock held, because a flush or stop may have begun while this thread waited
    // for it.
    if (IsFlushing() || IsStopped()) {
      DbgLog((LOG_TRACE, 5, "abort CTovalen::OnMux loop"));
      return S_OK;
    }
    const size_t pin = static_cast<size_t>(sample.stream_no);
    // The pin number is checked before it is used as an index, and -1 marks a pin that had no
    // track at Initialize.
    if (!m_pMuxer || pin >= m_trackOfPin.size() || m_trackOfPin[pin] < 0) return E_FAIL;
    const int32_t track = m_trackOfPin[pin];
    const tswriter::TrackInput& input = m_inputs[static_cast<size_t>(track)];
    CMuxInputPin* inputPin = InputPin(sample.stream_no);
    const tswriter::SampleTimes times = tswriter::StampSample(m_clock, sample, input, static_cast<size_t>(track),
                                                              inputPin != nullptr ? inputPin->CurrentStartTime() : 0);
    DbgLog((LOG_TRACE, 5, "muxing %s sample pts= %0.3lf, dts= %0.3lf", input.IsVideo() ? "video" : "audio", times.pts,
            times.dts));
    DbgLog((LOG_TRACE, 5, "CTovalen::OnMux stream %d, %d bytes, start %0.3lfsec, zero offset %0.3lfsec",
            sample.stream_no, sample.cbData, static_cast<double>(sample.tStart) / kUnitsPerSecond, m_clock.zeroOffset));
    UMC::Status status = UMC::UMC_OK;
    const tswriter::PutResult result = tswriter::PutAccessUnit(
        *m_pMuxer, track, input, sample.pbData, static_cast<size_t>(sample.cbData), sample.bSyncPoint, times, &status);
    if (FAILED(tswriter::PutOutcome(result, status, sample.stream_no))) {
      // Before the failure reaches upstream: the first abort the graph hears names the cause.
      const HRESULT cause = WriterFailure();
      if (FAILED(cause)) Fail(cause);
      return E_FAIL;
    }
  }
  tswriter::SettleZeroOffset(m_clock);
  (void)mt;
  return S_OK;
}

void CTovalen::Fail(HRESULT hr) {
  // The exchange lets just the first caller through, so one run sends one abort event however many
  // pins fail together. A flush does not clear the flag; the next successful writer start does.
  if (m_failed.exchange(true)) return;
  DbgLog((LOG_ERROR, 1, "[ERROR] the output failed: 0x%08x", static_cast<unsigned>(hr)));
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

// Asks the writer, by its kind, for the error it has recorded. S_OK means that no cause is known,
// not that the output is good: InitializeOutput therefore puts E_FAIL in its place, and OnMux
// still returns E_FAIL without sending an event.
HRESULT CTovalen::WriterFailure() const {
  if (auto* file = UMC::DynamicCast<CFileWriter>(m_pWriter.get()))
    return file->Error() != 0 ? HresultFromErrno(file->Error()) : S_OK;
  if (auto* segments = UMC::DynamicCast<CSegmentWriter>(m_pWriter.get())) return segments->Failure();
  if (auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get())) {
    const CRtpSession* session = rtp->Session();
    return session != nullptr && session->SendError() != 0 ? HresultFromErrno(session->SendError()) : S_OK;
  }
  return S_OK;
}

HRESULT CTovalen::OnEndOfStream() {
  DbgLog((LOG_TRACE, 5, "Enter CTovalen::OnEndOfStream"));
  std::lock_guard<std::mutex> lock(m_muxLock);
  // The muxer is drained first, since it may still pass data to the writer; only then can the
  // writer's own tail go out and the output be closed. A failed drain is logged, while the
  // returned value comes from WriterFailure alone.
  const UMC::Status flushed = m_pMuxer ? m_pMuxer->Flush() : UMC::UMC_OK;
  if (flushed != UMC::UMC_OK) DbgLog((LOG_ERROR, 1, "[ERROR] muxer flush: %s", UMC::GetStatusString(flushed)));
  if (auto* file = UMC::DynamicCast<CFileWriter>(m_pWriter.get())) file->FlushStream();
  if (auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get())) {
    // The last, short packet goes out before the BYE ends the session (RFC 3550 6.6).
    if (rtp->Flush() != UMC::UMC_OK) DbgLog((LOG_ERROR, 1, "[ERROR] RTP tail not sent"));
    if (CRtpSession* session = rtp->Session()) session->SendBye();
  }
  // The last segment and the end of the playlist come with the stream's end, not with the
  // filter's destruction, so that a player sees the list end as soon as the transcode is done.
  if (auto* vod = UMC::DynamicCast<CVodTsSegmentWriter>(m_pWriter.get())) vod->Finish();
  if (auto* segments = UMC::DynamicCast<CSegmentWriter>(m_pWriter.get())) {
    // An exception from closing is logged and goes no further, so the function still reaches
    // WriterFailure and its caller can choose between the failure and the normal end.
    try {
      segments->Close();
    } catch (const std::exception& e) {
      DbgLog((LOG_ERROR, 1, "[ERROR] closing the segments: %s", e.what()));
    }
  }
  DbgLog((LOG_TRACE, 5, "Leave CTovalen::OnEndOfStream"));
  return WriterFailure();
}

// ---------------------------------------------------------------------------------------------
// State

STDMETHODIMP CTovalen::Stop() {
  DbgLog((LOG_TRACE, 5, "Enter CTovalen::Stop"));
  if (IsStopped()) return S_OK;
  const HRESULT hr = CMuxFilter::Stop();
  DbgLog((LOG_TRACE, 5, "Leave CTovalen::Stop"));
  return hr;
}

STDMETHODIMP CTovalen::Pause() {
  // A repeated request for the present state returns at once and does not reach the base class;
  // Run and Stop do the same.
  if (m_State == State_Paused) return S_OK;
  return CMuxFilter::Pause();
}

STDMETHODIMP CTovalen::Run(REFERENCE_TIME tStart) {
  if (m_State == State_Running) return S_OK;
  return CMuxFilter::Run(tStart);
}

HRESULT CTovalen::BeginFlush() {
  DbgLog((LOG_TRACE, 5, "Enter CTovalen::BeginFlush"));
  const HRESULT hr = CMuxFilter::BeginFlush();
  DbgLog((LOG_TRACE, 5, "Leave CTovalen::BeginFlush"));
  return hr;
}

HRESULT CTovalen::EndFlush() {
  DbgLog((LOG_TRACE, 5, "Enter CTovalen::EndFlush"));
  {
    // All state of the old position is put back under the lock before the base class ends the
    // flush. The end count goes to 0 because tracks that had ended will end again, and clearing
    // m_bSuspended closes the gap that SetPositions opened.
    std::lock_guard<std::mutex> lock(m_muxLock);
    m_clock.Restart();
    m_eosCount = 0;
    if (m_pWriter) m_pWriter->Reset();
    m_bSuspended = false;
    if (m_pMuxer) {
      // Started again from the kept params, so the tracks and the writer pointer stay those of
      // Initialize.
      const UMC::Status status = m_pMuxer->Init(m_pMuxerParams.get());
      if (status != UMC::UMC_OK) {
        DbgLog((LOG_ERROR, 1, "UMC::MPEG2Muxer::Init failed: %s", UMC::GetStatusString(status)));
        return E_FAIL;
      }
    }
  }
  std::this_thread::yield();
  const HRESULT hr = CMuxFilter::EndFlush();
  DbgLog((LOG_TRACE, 5, "Leave CTovalen::EndFlush"));
  return hr;
}

HRESULT CTovalen::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
  // A stopped graph starts at the position: the on-demand writer numbers from its segment at
  // once, with no flush to wait for.
  if (pCurrent != nullptr && (dwCurrentFlags & AM_SEEKING_AbsolutePositioning) != 0 && IsStopped()) {
    if (auto* vod = UMC::DynamicCast<CVodTsSegmentWriter>(m_pWriter.get())) {
      if (!vod->Seek(*pCurrent)) return E_INVALIDARG;
      vod->Reset();
    }
  }
  if (pCurrent != nullptr && (dwCurrentFlags & AM_SEEKING_AbsolutePositioning) != 0 && !IsStopped()) {
    DbgLog((LOG_TRACE, 5, "CTovalen::SetPositions to %0.3lf", static_cast<double>(*pCurrent) / kUnitsPerSecond));
    // Set before the writer learns of the position, so that OnMux stops passing on samples of the
    // old one. EndFlush clears it.
    m_bSuspended = true;
    // Before the position goes upstream: the flush it causes ends the seek's pending state.
    if (auto* vod = UMC::DynamicCast<CVodTsSegmentWriter>(m_pWriter.get())) {
      if (!vod->Seek(*pCurrent)) {
        // A refused position is not sent upstream, so no flush will follow to clear the flag;
        // without this line OnMux would go on dropping samples.
        m_bSuspended = false;
        return E_INVALIDARG;
      }
    }
  }
  return CMuxFilter::SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
}

// ---------------------------------------------------------------------------------------------
// Output choice and queries

STDMETHODIMP CTovalen::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (pszFileName == nullptr) return E_POINTER;
  if (!m_pParams) m_pParams = std::make_unique<FileWriterParams>();
  // A record of another output kind is left alone.
  auto* record = UMC::DynamicCast<FileWriterParams>(m_pParams.get());
  if (record == nullptr) return E_FAIL;
  if (!m_pWriter) m_pWriter = std::make_unique<CFileWriter>();
  // Only the path is stored here; the record reaches the writer in InitializeOutput.
  record->m_path = pszFileName;
  return S_OK;
}

STDMETHODIMP CTovalen::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE*) {
  if (ppszFileName == nullptr) return E_POINTER;
  auto* record = UMC::DynamicCast<FileWriterParams>(m_pParams.get());
  if (record == nullptr) return E_FAIL;
  // Room for the characters and a closing zero: a path of 5 units takes 12 bytes. The copy comes
  // from CoTaskMemAlloc, so the caller owns it and frees it with CoTaskMemFree. The media type
  // argument is left untouched.
  const size_t bytes = (record->m_path.size() + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(record->m_path.begin(), record->m_path.end(), copy);
  copy[record->m_path.size()] = 0;
  *ppszFileName = copy;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// RTP output

RtpWriterParams& CTovalen::RtpParams() {
  // A record of another kind is replaced and its settings are gone, while an RTP record keeps what
  // earlier setters stored. After this line the record has the right type, which is why the
  // static_cast below needs no test.
  if (UMC::DynamicCast<RtpWriterParams>(m_pParams.get()) == nullptr) m_pParams = std::make_unique<RtpWriterParams>();
  if (!m_pWriter) m_pWriter = std::make_unique<CRtpWriter>();
  return *static_cast<RtpWriterParams*>(m_pParams.get());
}

STDMETHODIMP CTovalen::SetMaxPacketSize(int32_t bytes) {
  return Guarded("CTovalen::SetMaxPacketSize", [&] {
    // Not checked here: the RTP writer's Init refuses a size below one TS packet. The default of
    // 1450 leaves 1438 bytes after the 12-byte header, room for 7 whole packets of 188.
    RtpParams().maxPacketSize = bytes;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetNic(LPCWSTR address) {
  return Guarded("CTovalen::SetNic", [&] {
    // Null clears an address set earlier.
    RtpParams().serverAddress = address != nullptr ? vxl::text::Utf16ToUtf8(address) : std::string();
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetTtl(int32_t hops) {
  return Guarded("CTovalen::SetTtl", [&] {
    RtpParams().multicastHops = hops;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetServerPort(int32_t, uint32_t rtpPort, uint32_t rtcpPort) {
  auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get());
  if (rtp == nullptr) return E_FAIL;
  DbgLog((LOG_TRACE, 5, "SetServerPort(%u, %u)", rtpPort, rtcpPort));
  // Both ports are checked before either is stored, so a refused call changes nothing.
  if (rtpPort > 65535 || rtcpPort > 65535) return E_INVALIDARG;
  rtp->Params().serverRtpPort = static_cast<int32_t>(rtpPort);
  rtp->Params().serverRtcpPort = static_cast<int32_t>(rtcpPort);
  // The writer has its own copy of the params, while InitializeOutput starts it from the record,
  // so both must hold the ports.
  if (auto* record = UMC::DynamicCast<RtpWriterParams>(m_pParams.get())) {
    record->serverRtpPort = static_cast<int32_t>(rtpPort);
    record->serverRtcpPort = static_cast<int32_t>(rtcpPort);
  }
  return S_OK;
}

STDMETHODIMP CTovalen::SetClientPort(int32_t, uint32_t rtpPort, uint32_t rtcpPort) {
  return Guarded("CTovalen::SetClientPort", [&] {
    auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get());
    if (rtp == nullptr) return E_FAIL;
    DbgLog((LOG_TRACE, 5, "SetClientPort(%u, %u)", rtpPort, rtcpPort));
    if (rtpPort > 65535 || rtcpPort > 65535) return E_INVALIDARG;
    rtp->SetClientPorts(rtpPort, rtcpPort);
    // Before Initialize the record carries them into the writer's session.
    if (auto* record = UMC::DynamicCast<RtpWriterParams>(m_pParams.get())) {
      // An RTP port of 0 keeps the port already in the record, for example one from the
      // destination; an RTCP port of 0 is stored as given.
      if (rtpPort != 0) record->port = static_cast<int32_t>(rtpPort);
      record->rtcpPort = static_cast<int32_t>(rtcpPort);
    }
    return S_OK;
  });
}

STDMETHODIMP CTovalen::GetSdp(char* buffer, ULONG* length) {
  auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get());
  if (rtp == nullptr) return E_NOTIMPL;
  if (length == nullptr) return E_POINTER;
  const std::string& sdp = rtp->Sdp();
  if (sdp.empty()) return E_FAIL;
  // This test precedes the one for a null buffer, so a call with a null buffer and length 0 learns
  // the size needed.
  if (*length < sdp.size()) {
    *length = static_cast<ULONG>(sdp.size());
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  if (buffer == nullptr) return E_POINTER;
  // Exactly the text is copied, without a closing zero; the caller has to go by the returned
  // length.
  std::memcpy(buffer, sdp.data(), sdp.size());
  *length = static_cast<ULONG>(sdp.size());
  return S_OK;
}

STDMETHODIMP CTovalen::GetRtpStartupInfo(int32_t, WORD* sequence, int64_t* rtpTime, DWORD* ssrc, DWORD timeoutMs) {
  return Guarded("CTovalen::GetRtpStartupInfo", [&] {
    auto* rtp = UMC::DynamicCast<CRtpWriter>(m_pWriter.get());
    if (rtp == nullptr) return E_FAIL;
    if (sequence != nullptr) *sequence = rtp->NextSequence();
    if (rtpTime != nullptr) *rtpTime = rtp->RtpTime();
    if (ssrc != nullptr) *ssrc = rtp->Ssrc();
    // Each output is optional. A caller that does not want the RTP time leaves here, without
    // waiting for samples or fixing the clock.
    if (rtpTime == nullptr) return S_OK;
    int32_t firstPin = 0;
    // Before any sample has fixed the zero point, the earliest first time among the connected pins
    // becomes it. With first times of 1.20 s and 1.00 s the zero is 1.00, and the later track
    // starts 0.20 s after the delay.
    if (m_clock.zeroOffsetPending) {
      double first = 0.0;
      bool found = false;
      for (int i = 0; i < GetPinCount(); ++i) {
        IPin* connected = nullptr;
        if (GetPin(i)->ConnectedTo(&connected) != S_OK) continue;
        connected->Release();
        double t = 0.0;
        // The timeout is passed anew for each pin. If no time can be had, the clock is still
        // pending and a later call can try again.
        if (!GetBufferedFirstTime(i, &t, timeoutMs)) return E_FAIL;
        if (!found || t < first) {
          first = t;
          firstPin = i;
          found = true;
        }
      }
      m_clock.zeroOffset = first;
      m_clock.zeroOffsetPending = false;
    }
    // Replaces the value stored above with the pin's start time in 90 kHz units: 1 s is 10000000
    // units, times 9 / 1000 gives 90000. When the offset was already fixed, firstPin is still 0.
    CMuxInputPin* pin = InputPin(firstPin);
    *rtpTime = pin != nullptr ? pin->CurrentStartTime() * 9 / 1000 : 0;
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------------
// Live segment output

SegmentWriterParams& CTovalen::SegmentParams() {
  // Works as RtpParams does, for live segments: a record of another kind is replaced, and a writer
  // is made only if there is none. InitializeOutput may later exchange that writer.
  if (UMC::DynamicCast<SegmentWriterParams>(m_pParams.get()) == nullptr)
    m_pParams = std::make_unique<SegmentWriterParams>();
  if (!m_pWriter) m_pWriter = std::make_unique<CSegmentWriter>();
  return *static_cast<SegmentWriterParams*>(m_pParams.get());
}

STDMETHODIMP CTovalen::SetSegmentDirectory(LPCWSTR directory) {
  return Guarded("CTovalen::SetSegmentDirectory", [&] {
    // Tested first, since SegmentParams would already replace the record.
    if (directory == nullptr) return E_POINTER;
    SegmentParams().directory = directory;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetSegmentDuration(uint32_t seconds) {
  return Guarded("CTovalen::SetSegmentDuration", [&] {
    SegmentParams().duration = seconds;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetIndex(uint32_t window, LPCWSTR path, const char* host, WORD port) {
  if (path == nullptr) return E_POINTER;
  if (path[0] == 0) return E_INVALIDARG;
  return Guarded("CTovalen::SetIndex", [&] {
    const std::u16string text(path);
    const size_t slash = text.rfind(u'/');
    // Without a slash, npos + 1 wraps to 0, which cannot equal the size of a text known not to be
    // empty, so a bare file name passes.
    if (slash + 1 == text.size()) return E_INVALIDARG;  // a folder, not a file
    SegmentWriterParams& params = SegmentParams();
    params.indexFileName = slash == std::u16string::npos ? text : text.substr(slash + 1);
    // "/srv/live/a.m3u8" sets directory "/srv/live" and file "a.m3u8"; "/a.m3u8" keeps "/" as the
    // directory. A bare name leaves the directory from SetSegmentDirectory in place.
    if (slash != std::u16string::npos) params.directory = slash == 0 ? std::u16string(u"/") : text.substr(0, slash);
    params.maxItemCount = window;
    // A null host and a port of 0 leave the earlier values.
    if (host != nullptr) params.host = host;
    if (port != 0) params.port = port;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetSegmentOptions(uint32_t first, uint32_t second) {
  return Guarded("CTovalen::SetSegmentOptions", [&] {
    SegmentWriterParams& params = SegmentParams();
    params.firstOption = first;
    params.secondOption = second;
    return S_OK;
  });
}

STDMETHODIMP CTovalen::SetPlaybackRate(uint32_t) { return S_OK; }

STDMETHODIMP CTovalen::SetPlayTime(REFERENCE_TIME duration) {
  // Read by InitializeOutput, and only for an RTP record when above 0, so it has to be set before
  // Initialize.
  m_duration = duration;
  return S_OK;
}

STDMETHODIMP CTovalen::SetBufferingTime(int32_t seconds) {
  // Widened before the multiplication: 300 s is 3000000000 units, more than 32 bits with a sign
  // can hold. InitializeOutput passes the value on.
  m_bestEffortDuration = static_cast<REFERENCE_TIME>(seconds) * 10000000;
  return S_OK;
}

// The segment interface's slot of the same meaning.
STDMETHODIMP CTovalen::SetBestEffortDuration(int32_t seconds) { return SetBufferingTime(seconds); }

STDMETHODIMP CTovalen::GetStreamingInfo(LONG* bitrate) {
  if (bitrate == nullptr) return E_POINTER;
  *bitrate = m_bitrate;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// On-demand output

CVodTsSegmentWriter* CTovalen::VodWriter() {
  // An existing writer is not replaced; if it is of another kind the cast yields null and the
  // interface query fails.
  if (!m_pWriter) m_pWriter = std::make_unique<CVodTsSegmentWriter>(this, GetOwner());
  return UMC::DynamicCast<CVodTsSegmentWriter>(m_pWriter.get());
}

HRESULT CTovalen::InitializeOnDemand() {
  // Supplies the record only. The writer must already exist, through a query for the segmenter
  // interface, or Initialize returns E_FAIL.
  if (UMC::DynamicCast<SegmentWriterParams>(m_pParams.get()) == nullptr)
    m_pParams = std::make_unique<SegmentWriterParams>();
  return Initialize();
}

// ---------------------------------------------------------------------------------------------
// Registration

HRESULT Tovalen_DllRegisterServer() {
  const HRESULT hr = CoRegisterClassFactory(CLSID_Tovalen, &CTovalen::CreateInstance, u"Tovalen");
  if (FAILED(hr)) return hr;
  return CoRegisterClassFactory(CLSID_VodTsSegmenter, &CVodTsSegmenter::CreateInstance, u"UMC TS Segment Writer");
}

HRESULT Tovalen_DllUnregisterServer() {
  // Both classes are unregistered even if the first call fails; the first failure is the one
  // returned.
  const HRESULT hr = CoUnregisterClassFactory(CLSID_Tovalen);
  const HRESULT segmenter = CoUnregisterClassFactory(CLSID_VodTsSegmenter);
  return FAILED(hr) ? hr : segmenter;
}
