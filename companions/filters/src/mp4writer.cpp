/*
 * Writes the samples of all connected inputs into one MP4 file. Pause from Stopped calls Open,
 * which makes a stream per connected pin and writes the header; the streaming threads then come in
 * through WriteSample, and the last InputEnded or a Stop leads to Finish, which writes the
 * trailer. m_lock covers filter state and the file name, m_writeLock the muxer and the per-pin
 * tables. Pause and Stop already hold m_lock when Open and Finish take m_writeLock, so code
 * needing both must keep that order.
 */
#include "mp4writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "factory.h"

CMp4Writer::CMp4Writer(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("UMC MP4 Writer", pUnk, &m_lock, CLSID_UmcMp4Writer), m_inputs(this, &m_lock, this, phr) {}

CMp4Writer::~CMp4Writer() { Finish(); }

CUnknown* CMp4Writer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return CreateFilterCaught<CMp4Writer>(pUnk, phr); }

STDMETHODIMP CMp4Writer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
  if (riid == IID_IUmcMp4Muxer) return GetInterface(static_cast<IUmcMp4Muxer*>(this), ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IStreamingInfo) return GetInterface(static_cast<IStreamingInfo*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) return m_inputs.QueryPosition(GetOwner(), riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMp4Writer::GetStreamingInfo(LONG* bitrate) {
  if (!bitrate) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_writeLock);
  *bitrate = m_rate.Bits();
  return S_OK;
}

STDMETHODIMP CMp4Writer::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  if (!*pszFileName) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  // Open reads the name once on leaving Stopped, so a change during a run would make GetCurFile
  // name a file that is not being written.
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  m_fileName = pszFileName;
  return S_OK;
}

STDMETHODIMP CMp4Writer::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  CAutoLock lock(&m_lock);
  return CopyCurFile(m_fileName, ppszFileName, pmt);
}

STDMETHODIMP CMp4Writer::Initialize() {
  CAutoLock lock(&m_lock);
  // Checks only that a name is set; the file itself is created by Pause.
  return m_fileName.empty() ? E_UNEXPECTED : S_OK;
}

int CMp4Writer::GetPinCount() { return m_inputs.Count(); }

CBasePin* CMp4Writer::GetPin(int n) { return m_inputs.Pin(n); }

void CMp4Writer::InputConnected() {
  CAutoLock lock(&m_lock);
  if (m_inputs.AddIfNoneFree()) IncrementPinVersion();
}

HRESULT CMp4Writer::Open() {
  std::lock_guard<std::mutex> lock(m_writeLock);
  if (m_fileName.empty()) return E_UNEXPECTED;
  std::string path = ToUtf8(m_fileName);
  if (avformat_alloc_output_context2(&m_out, nullptr, "mp4", path.c_str()) < 0 || !m_out) return E_OUTOFMEMORY;
  // The tables cover unconnected pins too, so a pin's index subscripts them directly. With pins 0
  // and 1 connected and pin 2 free, m_streamOf becomes {0, 1, -1}.
  m_streamOf.assign(m_inputs.Pins().size(), -1);
  m_lastDts.assign(m_inputs.Pins().size(), AV_NOPTS_VALUE);
  m_lastPts.assign(m_inputs.Pins().size(), AV_NOPTS_VALUE);
  m_lastStep.assign(m_inputs.Pins().size(), 0);
  m_streamsPosition.Reset(m_inputs.Pins().size());
  m_ended.assign(m_inputs.Pins().size(), false);
  m_finished = false;
  m_failed = false;
  for (auto* pin : m_inputs.Pins()) {
    if (!pin->IsConnected()) continue;
    AVStream* st = avformat_new_stream(m_out, nullptr);
    if (!st || !CodecParametersFromMediaType(pin->CurrentMediaType(), st->codecpar)) {
      avformat_free_context(m_out);
      m_out = nullptr;
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Only a request: avformat_write_header may choose another time base, which is why WriteSample
    // rescales to st->time_base.
    st->time_base = kUnits;
    m_streamOf[pin->Index()] = st->index;
  }
  // The stream count is tested first, so a graph with no connected input creates no file.
  if (m_out->nb_streams == 0 || avio_open(&m_out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(m_out);
    m_out = nullptr;
    return E_FAIL;
  }
  if (avformat_write_header(m_out, nullptr) < 0) {
    avio_closep(&m_out->pb);
    avformat_free_context(m_out);
    m_out = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

// The file is whole only once its index (moov) is written and every byte reached the disk: a
// failure of either is the writer's failure, not an end.
HRESULT CMp4Writer::Finish() {
  std::lock_guard<std::mutex> lock(m_writeLock);
  // A null m_out makes a repeated call harmless: Stop and the destructor come here even after
  // InputEnded has finished the file.
  if (!m_out) return S_OK;
  int r = av_write_trailer(m_out);
  // The earliest error is kept: the trailer's, then the I/O context's, then the close's. The
  // context's must be read before avio_closep frees it.
  if (r >= 0 && m_out->pb->error < 0) r = m_out->pb->error;
  const int closed = avio_closep(&m_out->pb);
  if (r >= 0) r = closed;
  avformat_free_context(m_out);
  m_out = nullptr;
  m_finished = true;
  return r < 0 ? HresultFromAvError(r, kWriteFault) : S_OK;
}

// The first failed write tells the graph why; later ones add nothing.
void CMp4Writer::Fail(HRESULT hr) {
  if (m_failed.exchange(true)) return;
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

HRESULT CMp4Writer::WriteSample(CWriterInputPin* pin, IMediaSample* sample) {
  std::lock_guard<std::mutex> lock(m_writeLock);
  // Samples that arrive after the file is finished are declined with S_FALSE; a writer that never
  // opened one reports an error.
  if (!m_out) return m_finished ? S_FALSE : VFW_E_WRONG_STATE;
  int index = m_streamOf[pin->Index()];
  if (index < 0) return S_FALSE;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return S_OK;  // no time, no place in the file
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  LONG len = sample->GetActualDataLength();
  if (len <= 0) return S_OK;
  const REFERENCE_TIME position = m_streamsPosition.Add(static_cast<size_t>(pin->Index()), start);
  if (CRendererPosPassThru* passThru = m_inputs.Position())
    passThru->RegisterMediaTime(position, position + (stop - start));
  m_rate.Add(start, len);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, len) < 0) {
    av_packet_free(&pkt);
    return E_OUTOFMEMORY;
  }
  // The bytes are copied because the interleaving muxer may queue the packet after the sample has
  // gone back to its allocator.
  std::memcpy(pkt->data, data, static_cast<size_t>(len));
  AVStream* st = m_out->streams[index];
  pkt->stream_index = index;
  pkt->pts = av_rescale_q(start, kUnits, st->time_base);
  // Samples carry presentation times only; decoding order is taken to be presentation order.
  int64_t& last = m_lastDts[pin->Index()];
  // The muxer wants rising decoding times and no pts below its dts. After a last dts of 100, a
  // sample at 90 gets dts 101, and its pts is then raised to 101.
  pkt->dts = last != AV_NOPTS_VALUE && pkt->pts <= last ? last + 1 : pkt->pts;
  if (pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  last = pkt->dts;
  if (stop > start) {
    pkt->duration = av_rescale_q(stop - start, kUnits, st->time_base);
  } else {
    // Without a duration the muxer ends the track where the last sample starts, and players
    // drop that sample: it lasts as long as the step before it.
    int64_t& lastPts = m_lastPts[pin->Index()];
    int64_t& step = m_lastStep[pin->Index()];
    // Samples at 0, 512 and 1024 without a duration get 0, 512 and 512: the first has no earlier
    // step to borrow.
    if (lastPts != AV_NOPTS_VALUE && pkt->pts > lastPts) step = pkt->pts - lastPts;
    lastPts = pkt->pts;
    pkt->duration = step;
  }
  if (sample->IsSyncPoint() == S_OK) pkt->flags |= AV_PKT_FLAG_KEY;
  // The call takes over the packet's data even on failure, so only the empty packet is freed
  // below. Since packets are queued, an error may belong to an earlier sample.
  int r = av_interleaved_write_frame(m_out, pkt);
  av_packet_free(&pkt);
  if (r >= 0) return S_OK;
  const HRESULT hr = HresultFromAvError(r, kWriteFault);
  Fail(hr);
  return hr;
}

void CMp4Writer::InputEnded(CWriterInputPin* pin) {
  bool all = true;
  {
    // The lock must be released before Finish, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (pin->Index() < static_cast<int>(m_ended.size())) m_ended[pin->Index()] = true;
    m_streamsPosition.End(static_cast<size_t>(pin->Index()));
    for (size_t i = 0; i < m_streamOf.size(); ++i) {
      // Inputs without an output stream never hold back the end.
      if (m_streamOf[i] >= 0 && !m_ended[i]) all = false;
    }
  }
  if (!all) return;
  const HRESULT finished = Finish();
  if (FAILED(finished)) {
    Fail(finished);
    return;
  }
  if (CRendererPosPassThru* passThru = m_inputs.Position()) passThru->EOS();
  NotifyEvent(EC_COMPLETE, S_OK, 0);
}

STDMETHODIMP CMp4Writer::Pause() {
  CAutoLock lock(&m_lock);
  if (m_State == State_Stopped) {
    HRESULT hr = Open();
    if (FAILED(hr)) return hr;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP CMp4Writer::Stop() {
  CAutoLock lock(&m_lock);
  // The base class stops the pins first, so that the trailer follows the last accepted sample.
  HRESULT hr = CBaseFilter::Stop();
  const HRESULT finished = Finish();
  if (FAILED(finished)) Fail(finished);
  return hr;
}
