/*
 * Demuxes one file or URL with libavformat and delivers its supported streams through one output
 * pin each. The pins' threads pull from the shared demuxer: NextPacket reads under m_demuxLock and
 * queues packets meant for other connected pins until their threads ask. FillBuffer copies a
 * packet into a sample and stamps it relative to the current segment. Open has to succeed before
 * data can flow, and Seek stops the threads before it moves the demuxer and starts them again
 * afterwards.
 */
#include "source.h"

#include <algorithm>
#include <cstring>
#include <new>

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair, with ++i consuming the second half. D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600, which the last branch writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// A source that stops more than this before its known end did not reach it (containers round
// their durations, and streams end a frame apart).
constexpr int64_t kEndSlack = AV_TIME_BASE;

// The end of the streams with pins, from their own durations, else the container's; INT64_MIN
// when the container only guesses it from the bit rate (or has none).
int64_t KnownEnd(const AVFormatContext* fmt) {
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return INT64_MIN;
  int64_t end = INT64_MIN;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    // Open sets AVDISCARD_ALL on streams it makes no pin for, so they are left out here.
    if (st->discard == AVDISCARD_ALL || st->duration == AV_NOPTS_VALUE || st->duration <= 0) continue;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // A start of 90000 and a duration of 900000 in a 1/90000 time base end at 11,000,000
    // microseconds.
    end = std::max(end, av_rescale_q(start + st->duration, st->time_base, AV_TIME_BASE_Q));
  }
  if (end == INT64_MIN && fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    end = fmt->duration + (fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0);
  return end;
}

}  // namespace

// ---- pins

CAvStreamPin::CAvStreamPin(HRESULT* phr, CAvSource* filter, LPCWSTR name, int streamIndex, const CMediaType& mt)
    : CSourceStream("av stream pin", phr, filter, name), m_pAvSource(filter), m_streamIndex(streamIndex), m_type(mt) {}

STDMETHODIMP CAvStreamPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAvStreamPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_type);
}

// Sizes the allocator before streaming starts; FillBuffer cannot grow a sample, so a packet larger
// than cbBuffer ends in VFW_E_BUFFER_OVERFLOW. Streams other than video ask for 32 buffers of 256
// KiB.
HRESULT CAvStreamPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  LONG size = 1 << 18;
  LONG count = 32;
  if (m_type.majortype == MEDIATYPE_Video) {
    // A coded picture stays below twice the size of the raw 4:2:0 picture.
    AVCodecParameters* par = avcodec_parameters_alloc();
    if (par && CodecParametersFromMediaType(m_type, par)) {
      // Raw 4:2:0 takes 1.5 bytes a pixel, so twice that is 3: 1920 x 1080 gives 6,220,800 bytes.
      // The result is kept between 1 MiB and 64 MiB, which also covers a media type with no
      // picture size.
      int64_t raw = int64_t(par->width) * par->height * 3;
      size = static_cast<LONG>(std::min<int64_t>(std::max<int64_t>(raw, 1 << 20), 64 << 20));
    }
    avcodec_parameters_free(&par);
    count = 8;
  }
  // A larger count or size already in the request is kept.
  pRequest->cBuffers = std::max(pRequest->cBuffers, count);
  pRequest->cbBuffer = std::max(pRequest->cbBuffer, size);
  if (pRequest->cbAlign <= 0) pRequest->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked for, so the size is checked
  // again.
  return actual.cbBuffer < pRequest->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CAvStreamPin::OnThreadStartPlay() { return S_OK; }

// Runs on the pin's own thread. Without a packet it returns TakeEndResult's value: S_FALSE tells
// the base class's loop that the stream ended normally, a failure code that it broke off. The
// packet belongs to this method and is freed on both the copy and the overflow path.
HRESULT CAvStreamPin::FillBuffer(IMediaSample* pSample) {
  AVPacket* pkt = m_pAvSource->NextPacket(m_streamIndex);
  if (!pkt) return m_pAvSource->TakeEndResult();
  HRESULT hr = S_OK;
  BYTE* data = nullptr;
  pSample->GetPointer(&data);
  if (pkt->size > pSample->GetSize()) {
    hr = VFW_E_BUFFER_OVERFLOW;
  } else {
    std::memcpy(data, pkt->data, static_cast<size_t>(pkt->size));
    pSample->SetActualDataLength(pkt->size);
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE) {
      REFERENCE_TIME start = m_pAvSource->ToStreamTime(ts, m_streamIndex);
      if (pkt->duration > 0) {
        // ToStreamTime also subtracts the container's start and the segment's start, which a
        // length must not include; taking the difference from time 0 cancels both. With a segment
        // start of 50,000,000, a duration of 3000 at 1/90000 gives -49,666,667 - (-50,000,000) =
        // 333,333.
        REFERENCE_TIME stop = start + m_pAvSource->ToStreamTime(pkt->duration, m_streamIndex) -
                              m_pAvSource->ToStreamTime(0, m_streamIndex);
        pSample->SetTime(&start, &stop);
      } else {
        pSample->SetTime(&start, nullptr);
      }
    }
    pSample->SetSyncPoint((pkt->flags & AV_PKT_FLAG_KEY) ? TRUE : FALSE);
    // The exchange clears the mark, so just the first sample after MarkDiscontinuity carries the
    // flag.
    pSample->SetDiscontinuity(m_discontinuity.exchange(false) ? TRUE : FALSE);
  }
  av_packet_free(&pkt);
  return hr;
}

STDMETHODIMP CAvStreamPin::GetCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  *p = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
       AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
  return S_OK;
}
// Narrows the caller's mask to what is supported: S_OK when nothing was removed, S_FALSE when part
// of it is left, E_FAIL when none is.
STDMETHODIMP CAvStreamPin::CheckCapabilities(DWORD* p) {
  if (!p) return E_POINTER;
  DWORD have = 0, want = *p;
  GetCapabilities(&have);
  *p &= have;
  return *p == want ? S_OK : (*p ? S_FALSE : E_FAIL);
}
STDMETHODIMP CAvStreamPin::IsFormatSupported(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CAvStreamPin::QueryPreferredFormat(GUID* f) {
  if (!f) return E_POINTER;
  *f = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CAvStreamPin::GetTimeFormat(GUID* f) { return QueryPreferredFormat(f); }
STDMETHODIMP CAvStreamPin::IsUsingTimeFormat(const GUID* f) { return IsFormatSupported(f); }
STDMETHODIMP CAvStreamPin::SetTimeFormat(const GUID* f) {
  if (!f) return E_POINTER;
  return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
STDMETHODIMP CAvStreamPin::GetDuration(LONGLONG* d) {
  if (!d) return E_POINTER;
  REFERENCE_TIME duration = m_pAvSource->Duration();
  if (duration <= 0) return E_FAIL;
  *d = duration;
  return S_OK;
}
// The stop position is always the end of the media, so this fails with E_FAIL when the duration is
// unknown.
STDMETHODIMP CAvStreamPin::GetStopPosition(LONGLONG* s) { return GetDuration(s); }
STDMETHODIMP CAvStreamPin::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }
STDMETHODIMP CAvStreamPin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                             const GUID* pSourceFormat) {
  if (!pTarget) return E_POINTER;
  // A null format stands for the current one, which can only be media time, so the conversion is a
  // plain copy.
  auto media = [](const GUID* g) { return !g || *g == TIME_FORMAT_MEDIA_TIME; };
  if (!media(pTargetFormat) || !media(pSourceFormat)) return E_INVALIDARG;
  *pTarget = Source;
  return S_OK;
}
// Only the current position is acted on; the stop position and its flags are ignored.
STDMETHODIMP CAvStreamPin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG*, DWORD) {
  DWORD how = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
  if (how == AM_SEEKING_NoPositioning) return S_OK;
  if (!pCurrent) return E_POINTER;
  REFERENCE_TIME target = *pCurrent;
  // Relative moves count from the start of the current segment, not from the sample being
  // delivered: after a seek to 10 s, a relative 5 s goes to 15 s.
  if (how == AM_SEEKING_RelativePositioning) target += m_pAvSource->SegmentStart();
  if (how == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;
  if (target < 0) target = 0;
  return m_pAvSource->Seek(this, target);
}
STDMETHODIMP CAvStreamPin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  if (pCurrent) *pCurrent = m_pAvSource->SegmentStart();
  // The current position has already been written when an unknown duration makes this fail.
  if (pStop) return GetDuration(pStop);
  return S_OK;
}
STDMETHODIMP CAvStreamPin::GetAvailable(LONGLONG* e, LONGLONG* l) {
  if (e) *e = 0;
  if (l) return GetDuration(l);
  return S_OK;
}
STDMETHODIMP CAvStreamPin::SetRate(double r) { return r == 1.0 ? S_OK : E_INVALIDARG; }
STDMETHODIMP CAvStreamPin::GetRate(double* r) {
  if (!r) return E_POINTER;
  *r = 1.0;
  return S_OK;
}
STDMETHODIMP CAvStreamPin::GetPreroll(LONGLONG* p) {
  if (!p) return E_POINTER;
  *p = 0;
  return S_OK;
}

// ---- filter

CAvSource::CAvSource(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid) : CSource("AV source", pUnk, clsid) {}

CAvSource::~CAvSource() {
  // The pins' threads end before the demuxer goes.
  for (auto* p : m_paStreams) p->StopThread();
  ClearQueues();
  avformat_close_input(&m_format);
}

CUnknown* CAvSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new (std::nothrow) CAvSource(pUnk, phr); }

STDMETHODIMP CAvSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_ILAVFSettings) return GetInterface(static_cast<ILAVFSettings*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CAvSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  // Building the strings can throw, and no exception may leave a COM method.
  try {
    return Open(ToUtf8(pszFileName), nullptr, pszFileName);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Errors up to the stream probe leave m_format null, so another Open may be tried. Once m_format
// is set, further calls are refused, even if no stream turned out to be supported.
HRESULT CAvSource::Open(const std::string& url, AVDictionary** options, const std::u16string& name) {
  CAutoLock lock(&m_cStateLock);
  if (m_format) return E_UNEXPECTED;  // one stream per filter
  AVFormatContext* fmt = nullptr;
  int r = avformat_open_input(&fmt, url.c_str(), nullptr, options);
  // Refused access gets its own result so that a caller can tell it from a missing file.
  // avformat_open_input frees the context itself on failure, so nothing is closed here.
  if (r == AVERROR_HTTP_UNAUTHORIZED || r == AVERROR_HTTP_FORBIDDEN) return kHttpNotAuthenticated;
  if (r < 0) return VFW_E_NOT_FOUND;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return VFW_E_INVALID_FILE_FORMAT;
  }
  m_format = fmt;
  m_fileName = name;
  int videos = 0, audios = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    CMediaType mt;
    if (!MediaTypeFromStream(fmt->streams[i], &mt)) {
      // Tells the demuxer to drop the stream's packets, and keeps the stream out of the
      // end-of-media checks.
      fmt->streams[i]->discard = AVDISCARD_ALL;
      continue;
    }
    bool video = mt.majortype == MEDIATYPE_Video;
    // Numbers run separately for video and audio, and the first of each kind has none: "Video",
    // "Video 2", "Audio".
    int n = video ? ++videos : ++audios;
    std::u16string pinName = video ? u"Video" : u"Audio";
    if (n > 1) {
      std::string digits = std::to_string(n);
      pinName += u" " + std::u16string(digits.begin(), digits.end());
    }
    HRESULT hr = S_OK;
    auto* pin = new CAvStreamPin(&hr, this, pinName.c_str(), static_cast<int>(i), mt);
    AddPin(pin);
    // Queues are added in step with the pins: NextPacket relies on m_queues[i] and m_paStreams[i]
    // being the same stream.
    m_queues.push_back(Queue{static_cast<int>(i), {}});
  }
  // Has to follow the loop, which sets the discard marks that KnownEnd reads.
  m_knownEnd = KnownEnd(fmt);
  return m_paStreams.empty() ? VFW_E_UNSUPPORTED_STREAM : S_OK;
}

STDMETHODIMP CAvSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  CAutoLock lock(&m_cStateLock);
  return CopyCurFile(m_fileName, ppszFileName, pmt);
}

// Returns the stream's next packet, which the caller then owns, or null when there is none. The
// lock is held while reading, so the other pins wait until this one has found its packet.
AVPacket* CAvSource::NextPacket(int streamIndex) {
  std::lock_guard<std::mutex> lock(m_demuxLock);
  Queue* own = nullptr;
  for (auto& q : m_queues) {
    if (q.streamIndex == streamIndex) own = &q;
  }
  if (!own || !m_format) return nullptr;
  while (own->packets.empty()) {
    // Tested only once the pin's own queue is empty, so packets queued before another pin met the
    // end are still delivered.
    if (m_eof) return nullptr;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return nullptr;
    const int read = av_read_frame(m_format, pkt);
    if (read < 0) {
      av_packet_free(&pkt);
      m_eof = true;
      if (read != AVERROR_EOF) {
        m_endResult = kReadFault;
      } else if (m_knownEnd != INT64_MIN && m_reached != INT64_MIN && m_reached < m_knownEnd - kEndSlack) {
        m_endResult = kEndedEarly;
      }
      return nullptr;
    }
    const AVStream* st = m_format->streams[pkt->stream_index];
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    // Packets of unconnected pins count as well, because KnownEnd includes their streams.
    if (ts != AV_NOPTS_VALUE && st->discard != AVDISCARD_ALL)
      m_reached =
          std::max(m_reached, av_rescale_q(ts + std::max<int64_t>(pkt->duration, 0), st->time_base, AV_TIME_BASE_Q));
    Queue* target = nullptr;
    for (size_t i = 0; i < m_queues.size(); ++i) {
      // Packets of a stream whose pin is not connected have no taker.
      if (m_queues[i].streamIndex == pkt->stream_index && m_paStreams[i]->IsConnected()) target = &m_queues[i];
    }
    if (target) {
      target->packets.push_back(pkt);
    } else {
      av_packet_free(&pkt);
    }
  }
  AVPacket* pkt = own->packets.front();
  own->packets.pop_front();
  // From here on a seek to the current segment start has to be carried out, because data has left
  // the queue.
  m_untouched = false;
  return pkt;
}

// Reading the result resets it to S_FALSE, so a fault is reported by the first pin that asks and
// the others end normally.
HRESULT CAvSource::TakeEndResult() {
  std::lock_guard<std::mutex> lock(m_demuxLock);
  const HRESULT result = m_endResult;
  m_endResult = S_FALSE;
  return result;
}

// Converts a stream's time stamp to time since the segment start. With a container start of 1 s
// and a segment start of 4 s, 990000 at 1/90000 is 11 s and becomes 6 s, or 60,000,000. After a
// seek that landed on an earlier key frame the result can be negative.
REFERENCE_TIME CAvSource::ToStreamTime(int64_t ts, int streamIndex) const {
  REFERENCE_TIME t = av_rescale_q(ts, m_format->streams[streamIndex]->time_base, kUnits);
  if (m_format->start_time != AV_NOPTS_VALUE) t -= av_rescale_q(m_format->start_time, AV_TIME_BASE_Q, kUnits);
  return t - m_segmentStart;
}

// Zero means unknown; GetDuration turns it into a failure and Seek into an open-ended segment.
REFERENCE_TIME CAvSource::Duration() const {
  if (!m_format || m_format->duration == AV_NOPTS_VALUE || m_format->duration <= 0) return 0;
  return av_rescale_q(m_format->duration, AV_TIME_BASE_Q, kUnits);
}

void CAvSource::ClearQueues() {
  std::lock_guard<std::mutex> lock(m_demuxLock);
  for (auto& q : m_queues) {
    for (auto* p : q.packets) av_packet_free(&p);
    q.packets.clear();
  }
}

// All pins offer IMediaSeeking, so one seek may arrive through several of them. The first
// connected pin is the one that counts.
CAvStreamPin* CAvSource::SeekingPin() {
  CAutoLock lock(&m_cStateLock);
  for (auto* p : m_paStreams) {
    if (p->IsConnected()) return static_cast<CAvStreamPin*>(p);
  }
  return nullptr;
}

HRESULT CAvSource::Seek(CAvStreamPin* caller, REFERENCE_TIME position) {
  CAutoLock seekLock(&m_seekLock);
  // Calls through the other pins succeed without effect, so the demuxer is not moved again for
  // each pin.
  if (caller != SeekingPin()) return S_OK;
  if (!m_format) return E_UNEXPECTED;
  // Nothing has been taken since the segment began, so the demuxer already stands where it should.
  if (m_untouched && position == m_segmentStart) return S_OK;
  std::vector<CAvStreamPin*> pins;
  {
    CAutoLock lock(&m_cStateLock);
    for (auto* p : m_paStreams) {
      if (p->IsConnected()) pins.push_back(static_cast<CAvStreamPin*>(p));
    }
  }
  // Flush first: it unblocks a thread waiting downstream, so that it can be stopped.
  for (auto* p : pins) p->DeliverBeginFlush();
  for (auto* p : pins) p->StopThread();
  for (auto* p : pins) p->DeliverEndFlush();
  {
    std::lock_guard<std::mutex> lock(m_demuxLock);
    int64_t ts = av_rescale_q(position, kUnits, AV_TIME_BASE_Q);
    if (m_format->start_time != AV_NOPTS_VALUE) ts += m_format->start_time;
    // The target is also the upper limit, so reading resumes at or before it. A position of 10 s
    // with a container start of 1,400,000 gives 11,400,000. av_seek_frame is the fallback when
    // this call fails.
    int r = avformat_seek_file(m_format, -1, INT64_MIN, ts, ts, 0);
    if (r < 0) r = av_seek_frame(m_format, -1, ts, AVSEEK_FLAG_BACKWARD);
    for (auto& q : m_queues) {
      for (auto* p : q.packets) av_packet_free(&p);
      q.packets.clear();
    }
    m_eof = false;
    // Progress and end result belong to the old position; kept, they would distort the early-end
    // check for the new one.
    m_reached = INT64_MIN;
    m_endResult = S_FALSE;
    // Set while the threads are stopped, because ToStreamTime reads it without a lock.
    m_segmentStart = position;
    if (r < 0) return E_FAIL;
    m_untouched = true;
  }
  REFERENCE_TIME stop = Duration();
  for (auto* p : pins) {
    // The mark and the new segment go out before the threads start, so they precede the first
    // sample from the new position.
    p->MarkDiscontinuity();
    p->DeliverNewSegment(position, stop > 0 ? stop : 0x7FFFFFFFFFFFFFFF, 1.0);
  }
  // A stopped filter has no streaming to resume, so its threads are left alone.
  if (!IsStopped()) {
    for (auto* p : pins) {
      HRESULT hr = p->StartThread();
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}
