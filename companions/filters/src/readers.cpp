/*
 * Rewrites udp and mms addresses into forms libavformat opens, for two source filters.
 * CRtpReader's Load opens nothing: it stores the rewritten address for GetRequest to hand out
 * later. CAsfReader's Load returns the result of actually opening the stream.
 */
#include "readers.h"

#include <cstring>

#include "factory.h"

std::string MapUdpUrl(const std::string& url) {
  if (url.rfind("udp://", 0) != 0) return {};
  std::string rest = url.substr(6);
  if (rest.rfind('@', 0) == 0) rest = "0.0.0.0" + rest.substr(1);
  // Ten seconds without a datagram ends the open (the option is in microseconds).
  if (rest.find("timeout=") == std::string::npos)
    rest += rest.find('?') == std::string::npos ? "?timeout=10000000" : "&timeout=10000000";
  return "udp://" + rest;
}

std::string MapMmsUrl(const std::string& url, bool overTcp) {
  if (url.rfind("mms://", 0) != 0) return {};
  return (overTcp ? "mmst://" : "mmsh://") + url.substr(6);
}

CRtpReader::CRtpReader(LPUNKNOWN pUnk, HRESULT* phr) : CBaseFilter("RTP Reader", pUnk, &m_lock, CLSID_RtpReader) {
  m_pin = new CHttpStreamPin(this, &m_lock, phr);
}

CRtpReader::~CRtpReader() { delete m_pin; }

CUnknown* CRtpReader::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return CreateFilterCaught<CRtpReader>(pUnk, phr); }

STDMETHODIMP CRtpReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
  if (riid == IID_IHttpRequestSource) return GetInterface(static_cast<IHttpRequestSource*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CRtpReader::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  // The string conversions can throw, and an exception must not cross the COM boundary.
  try {
    std::u16string url(pszFileName);
    std::string mapped = MapUdpUrl(ToUtf8(url));
    if (mapped.empty()) return E_INVALIDARG;
    CAutoLock lock(&m_lock);
    // Both forms are kept: GetCurFile returns the address as given, GetRequest the mapped one. A
    // refused address returns earlier and leaves the previous pair in place.
    m_url = url;
    m_mapped = mapped;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP CRtpReader::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
  CAutoLock lock(&m_lock);
  return CopyCurFile(m_url, ppszFileName, pmt);
}

STDMETHODIMP CRtpReader::GetRequest(std::string* url, std::string* headers, std::string* proxy) {
  if (!url || !headers || !proxy) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (m_mapped.empty()) return E_UNEXPECTED;
  *url = m_mapped;
  headers->clear();
  proxy->clear();
  return S_OK;
}

CUnknown* CAsfReader::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return CreateFilterCaught<CAsfReader>(pUnk, phr); }

STDMETHODIMP CAsfReader::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
  if (!pszFileName) return E_POINTER;
  try {
    const std::u16string name(pszFileName);
    const std::string url = ToUtf8(name);
    if (MapMmsUrl(url, false).empty()) return E_INVALIDARG;
    HRESULT hr = Open(MapMmsUrl(url, false), nullptr, name);
    // TCP is tried after any failure except kHttpNotAuthenticated, which goes straight to the
    // caller. The original name is passed both times.
    if (FAILED(hr) && hr != kHttpNotAuthenticated) hr = Open(MapMmsUrl(url, true), nullptr, name);
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
