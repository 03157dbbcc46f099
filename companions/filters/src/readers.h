// The readers of network sources other than HTTP: the RTP reader for udp sources, which hands
// its URL to a splitter connected behind it, and the ASF reader for mms sources, which opens the
// stream itself over MMS-over-HTTP and then MMS-over-TCP.
#pragma once

#include <string>

#include "http.h"
#include "source.h"

// "udp://@:port" (any local address) becomes "udp://0.0.0.0:port"; a read time-out is added so
// that a silent sender ends the open instead of blocking it. Empty for anything but udp.
std::string MapUdpUrl(const std::string& url);
// "mms://rest" as "mmsh://rest" and "mmst://rest"; empty for anything but mms.
std::string MapMmsUrl(const std::string& url, bool overTcp);

class CRtpReader : public CBaseFilter, public IFileSourceFilter, public IHttpRequestSource {
 public:
  CRtpReader(LPUNKNOWN pUnk, HRESULT* phr);
  ~CRtpReader() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetRequest(std::string* url, std::string* headers, std::string* proxy) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }

 private:
  CCritSec m_lock;
  CHttpStreamPin* m_pin;
  std::u16string m_url;
  std::string m_mapped;
};

class CAsfReader : public CAvSource {
 public:
  CAsfReader(LPUNKNOWN pUnk, HRESULT* phr) : CAvSource(pUnk, phr, CLSID_WMAsfReader) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
};
