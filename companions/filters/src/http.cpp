/*
 * Passes a web request, not its data, from a source filter to a splitter. Load stores the URL,
 * opens it once to recognise the container from its first bytes and closes it again. When a
 * splitter's input pin connects, it asks the source's filter for the stored URL, headers and
 * proxy, and the splitter opens the stream a second time on its own. Headers and proxy therefore
 * have to be set before Load to count for the first opening, and before the connection to count
 * for the second.
 */
#include "http.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "factory.h"

namespace {
constexpr int kSniffBytes = 4096;

bool Has(const unsigned char* p, size_t n, size_t at, const char* sig, size_t len) {
  // The length is tested first, so a head that is too short gives no match and nothing is read
  // past its end: four bytes at offset 8 need at least 12.
  return n >= at + len && std::memcmp(p + at, sig, len) == 0;
}
}  // namespace

// Returns the number that GetMediaFormat later reports, with 0 for a head that matches nothing.
int SniffMediaFormat(const unsigned char* p, size_t n) {
  static const unsigned char asf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
  static const unsigned char mkv[] = {0x1A, 0x45, 0xDF, 0xA3};
  static const unsigned char mpg[] = {0x00, 0x00, 0x01, 0xBA};
  if (Has(p, n, 0, reinterpret_cast<const char*>(asf), sizeof asf)) return 1;
  if (Has(p, n, 0, "FLV", 3)) return 3;
  if (Has(p, n, 0, reinterpret_cast<const char*>(mpg), sizeof mpg)) return 4;
  // RIFF alone is not enough, as AVI and WAVE both start with it; the form type follows the
  // four-byte size, at offset 8.
  if (Has(p, n, 0, "RIFF", 4) && Has(p, n, 8, "AVI ", 4)) return 5;
  if (Has(p, n, 0, "RIFF", 4) && Has(p, n, 8, "WAVE", 4)) return 6;
  // The first box starts with its size, so its name stands at offset 4 and the major brand at 8.
  // Brands other than the two tested give 9.
  if (Has(p, n, 4, "ftyp", 4)) {
    if (Has(p, n, 8, "3gp", 3)) return 7;
    if (Has(p, n, 8, "qt  ", 4)) return 8;
    return 9;
  }
  // Transport stream packets are 188 bytes long and start with 0x47. That byte is also the letter
  // G, so a second one is wanted a packet later, which takes at least 189 bytes.
  if (n > 188 && p[0] == 0x47 && p[188] == 0x47) return 10;
  if (Has(p, n, 0, reinterpret_cast<const char*>(mkv), sizeof mkv)) return 11;
  return 0;
}

// ---- the source

CHttpStreamPin::CHttpStreamPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("http stream", filter, lock, phr, u"Output") {}

HRESULT CHttpStreamPin::CheckMediaType(const CMediaType* pmt) {
  return pmt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CHttpStreamPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetFormatType(&FORMAT_None);
  return S_OK;
}

HRESULT CHttpStreamPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  // The splitter reads the stream itself: the connection carries no samples.
  pRequest->cBuffers = 1;
  pRequest->cbBuffer = 1;
  pRequest->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  return pAlloc->SetProperties(pRequest, &actual);
}

CHttpSource::CHttpSource(LPUNKNOWN pUnk, HRESULT* phr) : CBaseFilter("HTTP Source", pUnk, &m_lock, CLSID_HttpSource) {
  m_pin = new CHttpStreamPin(this, &m_lock, phr);
}

CHttpSource::~CHttpSource() { delete m_pin; }

CUnknown* CHttpSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateFilterCaught<CHttpSource>(pUnk, phr);
}

STDMETHODIMP CHttpSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_IHttpSourceFilter) return GetInterface(static_cast<IHttpSourceFilter*>(this), ppv);
  if (riid == IID_IHttpRequestSource) return GetInterface(static_cast<IHttpRequestSource*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CHttpSource::SetProxyServerInfo(const char* address, uint16_t port) {
  if (!address) return E_POINTER;
  std::string a(address);
  // The address is put into the middle of a URL, where a slash would start a path, an at sign
  // would end a user name and a line break could split the request.
  if (a.empty() || a.find_first_of("/@ \r\n") != std::string::npos) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_proxy = "http://" + a + ":" + std::to_string(port) + "/";
  return S_OK;
}

STDMETHODIMP CHttpSource::AddHttpHeader(const char* line) {
  if (!line) return E_POINTER;
  std::string l(line);
  // A line break would start a header or a request of its own.
  if (l.find_first_of("\r\n") != std::string::npos || l.find(':') == std::string::npos) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  // Lines add up in the order given; a repeated name is kept and does not replace the earlier
  // line.
  m_headers.push_back(l);
  return S_OK;
}

STDMETHODIMP_(int) CHttpSource::GetMediaFormat() {
  CAutoLock lock(&m_lock);
  return m_format;
}

STDMETHODIMP CHttpSource::GetRequest(std::string* url, std::string* headers, std::string* proxy) {
  if (!url || !headers || !proxy) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (m_url.empty()) return E_UNEXPECTED;
  *url = ToUtf8(m_url);
  headers->clear();
  // FFmpeg's `headers` option takes one string with each line ended by CR LF, so "A: 1" and "B: 2"
  // become "A: 1\r\nB: 2\r\n".
  for (auto& h : m_headers) *headers += h + "\r\n";
  *proxy = m_proxy;
  return S_OK;
}

STDMETHODIMP CHttpSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  try {
    std::u16string url(pszFileName);
    std::string narrow = ToUtf8(url);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. It is case-sensitive.
    if (narrow.rfind("http://", 0) != 0 && narrow.rfind("https://", 0) != 0) return E_INVALIDARG;
    {
      // Held only for the store: opening the URL below can take long, and the other methods must
      // not wait for the network. The URL stays stored even when that opening fails.
      CAutoLock lock(&m_lock);
      m_url = url;
    }
    std::string u, headers, proxy;
    GetRequest(&u, &headers, &proxy);
    AVDictionary* options = nullptr;
    if (!headers.empty()) av_dict_set(&options, "headers", headers.c_str(), 0);
    if (!proxy.empty()) av_dict_set(&options, "http_proxy", proxy.c_str(), 0);
    AVIOContext* io = nullptr;
    int r = avio_open2(&io, u.c_str(), AVIO_FLAG_READ, nullptr, &options);
    // avio_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not the opening worked.
    av_dict_free(&options);
    if (r == AVERROR_HTTP_UNAUTHORIZED || r == AVERROR_HTTP_FORBIDDEN) return kHttpNotAuthenticated;
    if (r < 0) return VFW_E_NOT_FOUND;
    unsigned char head[kSniffBytes];
    int got = avio_read(io, head, kSniffBytes);
    avio_closep(&io);
    CAutoLock lock(&m_lock);
    // A failed or empty read is not an error for Load: the format becomes 0 and the call still
    // succeeds.
    m_format = got > 0 ? SniffMediaFormat(head, static_cast<size_t>(got)) : 0;
    return S_OK;
  } catch (...) {
    // Exceptions, such as one from a string allocation, must not leave a COM method, so they end
    // here as a result code.
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CHttpSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  CAutoLock lock(&m_lock);
  return CopyCurFile(m_url, ppszFileName, pmt);
}

// ---- splitters

CSplitterInputPin::CSplitterInputPin(CAvSplitter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("splitter input", filter, lock, phr, u"Input"), m_splitter(filter) {}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* pmt) {
  return pmt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSplitterInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBaseInputPin::CheckConnect(pPin);
  if (FAILED(hr)) return hr;
  // Only a source that can tell its request: the splitter opens the stream itself.
  PIN_INFO info{};
  if (FAILED(pPin->QueryPinInfo(&info)) || !info.pFilter) return VFW_E_TYPE_NOT_ACCEPTED;
  CComPtr<IHttpRequestSource> source;
  hr = info.pFilter->QueryInterface(IID_IHttpRequestSource, reinterpret_cast<void**>(&source));
  // QueryPinInfo adds a reference to the filter it returns, so it has to be released whether or
  // not the interface was found.
  info.pFilter->Release();
  return FAILED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
}

HRESULT CSplitterInputPin::CompleteConnect(IPin* pReceivePin) {
  PIN_INFO info{};
  HRESULT hr = pReceivePin->QueryPinInfo(&info);
  if (FAILED(hr) || !info.pFilter) return VFW_E_TYPE_NOT_ACCEPTED;
  CComPtr<IHttpRequestSource> source;
  hr = info.pFilter->QueryInterface(IID_IHttpRequestSource, reinterpret_cast<void**>(&source));
  info.pFilter->Release();
  if (FAILED(hr)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The stream is opened as part of connecting, so a URL that can't be opened makes the connection
  // itself fail.
  return m_splitter->OpenFrom(source);
}

CAvSplitter::CAvSplitter(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid) : CAvSource(pUnk, phr, clsid) {
  m_input = new CSplitterInputPin(this, &m_cStateLock, phr);
}

CAvSplitter::~CAvSplitter() {
  // The threads are stopped while the splitter is still whole, before its input pin and then its
  // base class are destroyed.
  for (auto* p : m_paStreams) p->StopThread();
  delete m_input;
}

CUnknown* CAvSplitter::CreateLav(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateFilterCaught<CAvSplitter>(pUnk, phr, CLSID_LAVSplitter);
}

CUnknown* CAvSplitter::CreateVorlick(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateFilterCaught<CAvSplitter>(pUnk, phr, CLSID_VorlickSplitter);
}

// The input pin takes index 0 and the stream pins move up by one, so pin 1 here is pin 0 of
// CAvSource. GetPinCount and GetPin must keep to the same shift.
int CAvSplitter::GetPinCount() { return 1 + CAvSource::GetPinCount(); }

CBasePin* CAvSplitter::GetPin(int n) { return n == 0 ? m_input : CAvSource::GetPin(n - 1); }

HRESULT CAvSplitter::OpenFrom(IHttpRequestSource* source) {
  std::string url, headers, proxy;
  HRESULT hr = source->GetRequest(&url, &headers, &proxy);
  // A source that has no URL yet answers with an error, which ends the connection before anything
  // is opened.
  if (FAILED(hr)) return hr;
  AVDictionary* options = nullptr;
  if (!headers.empty()) av_dict_set(&options, "headers", headers.c_str(), 0);
  if (!proxy.empty()) av_dict_set(&options, "http_proxy", proxy.c_str(), 0);
  hr = Open(url, &options, std::u16string(url.begin(), url.end()));
  av_dict_free(&options);
  return hr;
}
