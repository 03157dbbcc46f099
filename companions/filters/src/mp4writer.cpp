#include "mp4writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
}  // namespace

CMp4InputPin::CMp4InputPin(CMp4Writer* writer, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("mp4 input", writer, &writer->m_lock, phr, name), m_writer(writer), m_index(index) {}

HRESULT CMp4InputPin::CheckMediaType(const CMediaType* pmt) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return E_OUTOFMEMORY;
  bool ok = CodecParametersFromMediaType(*pmt, par);
  avcodec_parameters_free(&par);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMp4InputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (SUCCEEDED(hr)) m_writer->AddPinIfNoneFree();
  return hr;
}

STDMETHODIMP CMp4InputPin::Receive(IMediaSample* pSample) {
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_writer->Write(this, pSample);
}

STDMETHODIMP CMp4InputPin::EndOfStream() {
  if (IsFlushing() || IsStopped()) return S_OK;
  m_writer->Ended(this);
  return S_OK;
}

CMp4Writer::CMp4Writer(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter("UMC MP4 Writer", pUnk, &m_lock, CLSID_UmcMp4Writer) {
  m_pins.push_back(new CMp4InputPin(this, phr, u"Input 0", 0));
}

CMp4Writer::~CMp4Writer() {
  Finish();
  delete m_position;
  for (auto* p : m_pins) delete p;
}

CUnknown* CMp4Writer::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  try {
    return new CMp4Writer(pUnk, phr);
  } catch (...) {
    return nullptr;
  }
}

STDMETHODIMP CMp4Writer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
  if (riid == IID_IUmcMp4Muxer) return GetInterface(static_cast<IUmcMp4Muxer*>(this), ppv);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IStreamingInfo) return GetInterface(static_cast<IStreamingInfo*>(this), ppv);
  if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
    CAutoLock lock(&m_lock);
    if (!m_position) {
      HRESULT hr = S_OK;
      auto* position = new (std::nothrow) CRendererPosPassThru("MP4 writer position", GetOwner(), &hr, m_pins[0]);
      if (!position) return E_OUTOFMEMORY;
      if (FAILED(hr)) {
        delete position;
        return E_NOINTERFACE;
      }
      m_position = position;
    }
    return m_position->NonDelegatingQueryInterface(riid, ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMp4Writer::GetStreamingInfo(LONG* bitrate) {
  if (!bitrate) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_writeLock);
  *bitrate = m_bitrate;
  return S_OK;
}

STDMETHODIMP CMp4Writer::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  if (!*pszFileName) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  m_fileName = pszFileName;
  return S_OK;
}

STDMETHODIMP CMp4Writer::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  if (!ppszFileName) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (pmt) std::memset(pmt, 0, sizeof *pmt);
  size_t bytes = (m_fileName.size() + 1) * sizeof(WCHAR);
  *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*ppszFileName) return E_OUTOFMEMORY;
  std::memcpy(*ppszFileName, m_fileName.c_str(), bytes);
  return S_OK;
}

STDMETHODIMP CMp4Writer::Initialize() {
  CAutoLock lock(&m_lock);
  return m_fileName.empty() ? E_UNEXPECTED : S_OK;
}

int CMp4Writer::GetPinCount() {
  CAutoLock lock(&m_lock);
  return static_cast<int>(m_pins.size());
}

CBasePin* CMp4Writer::GetPin(int n) {
  CAutoLock lock(&m_lock);
  return n >= 0 && n < static_cast<int>(m_pins.size()) ? m_pins[n] : nullptr;
}

void CMp4Writer::AddPinIfNoneFree() {
  CAutoLock lock(&m_lock);
  for (auto* p : m_pins) {
    if (!p->IsConnected()) return;
  }
  int n = static_cast<int>(m_pins.size());
  std::string digits = std::to_string(n);
  std::u16string name = u"Input " + std::u16string(digits.begin(), digits.end());
  HRESULT hr = S_OK;
  m_pins.push_back(new CMp4InputPin(this, &hr, name.c_str(), n));
  IncrementPinVersion();
}

HRESULT CMp4Writer::Open() {
  std::lock_guard<std::mutex> lock(m_writeLock);
  if (m_fileName.empty()) return E_UNEXPECTED;
  std::string path = Narrow(m_fileName);
  if (avformat_alloc_output_context2(&m_out, nullptr, "mp4", path.c_str()) < 0 || !m_out) return E_OUTOFMEMORY;
  m_streamOf.assign(m_pins.size(), -1);
  m_lastDts.assign(m_pins.size(), AV_NOPTS_VALUE);
  m_ended.assign(m_pins.size(), false);
  m_finished = false;
  for (auto* pin : m_pins) {
    if (!pin->IsConnected()) continue;
    AVStream* st = avformat_new_stream(m_out, nullptr);
    if (!st || !CodecParametersFromMediaType(pin->CurrentMediaType(), st->codecpar)) {
      avformat_free_context(m_out);
      m_out = nullptr;
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    st->time_base = kUnits;
    m_streamOf[pin->Index()] = st->index;
  }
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

void CMp4Writer::Finish() {
  std::lock_guard<std::mutex> lock(m_writeLock);
  if (!m_out) return;
  av_write_trailer(m_out);
  avio_closep(&m_out->pb);
  avformat_free_context(m_out);
  m_out = nullptr;
  m_finished = true;
}

HRESULT CMp4Writer::Write(CMp4InputPin* pin, IMediaSample* sample) {
  std::lock_guard<std::mutex> lock(m_writeLock);
  if (!m_out) return m_finished ? S_FALSE : VFW_E_WRONG_STATE;
  int index = m_streamOf[pin->Index()];
  if (index < 0) return S_FALSE;
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return S_OK;  // no time, no place in the file
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  LONG len = sample->GetActualDataLength();
  if (len <= 0) return S_OK;
  if (m_position) m_position->RegisterMediaTime(start, stop);
  const int64_t second = start < 0 ? -1 : start / 10000000;
  if (second != m_rateSecond) {
    if (m_rateSecond >= 0) m_bitrate = static_cast<LONG>(std::min<int64_t>(m_rateBytes * 8, INT32_MAX));
    m_rateSecond = second;
    m_rateBytes = 0;
  }
  m_rateBytes += len;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, len) < 0) {
    av_packet_free(&pkt);
    return E_OUTOFMEMORY;
  }
  std::memcpy(pkt->data, data, static_cast<size_t>(len));
  AVStream* st = m_out->streams[index];
  pkt->stream_index = index;
  pkt->pts = av_rescale_q(start, kUnits, st->time_base);
  // Samples carry presentation times only; decoding order is taken to be presentation order.
  int64_t& last = m_lastDts[pin->Index()];
  pkt->dts = last != AV_NOPTS_VALUE && pkt->pts <= last ? last + 1 : pkt->pts;
  if (pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  last = pkt->dts;
  if (stop > start) pkt->duration = av_rescale_q(stop - start, kUnits, st->time_base);
  if (sample->IsSyncPoint() == S_OK) pkt->flags |= AV_PKT_FLAG_KEY;
  int r = av_interleaved_write_frame(m_out, pkt);
  av_packet_free(&pkt);
  return r < 0 ? E_FAIL : S_OK;
}

void CMp4Writer::Ended(CMp4InputPin* pin) {
  bool all = true;
  {
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (pin->Index() < static_cast<int>(m_ended.size())) m_ended[pin->Index()] = true;
    for (size_t i = 0; i < m_streamOf.size(); ++i) {
      if (m_streamOf[i] >= 0 && !m_ended[i]) all = false;
    }
  }
  if (!all) return;
  Finish();
  if (m_position) m_position->EOS();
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
  HRESULT hr = CBaseFilter::Stop();
  Finish();
  return hr;
}
