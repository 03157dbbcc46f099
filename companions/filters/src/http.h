// The HTTP source and the splitters that read through it. The source keeps the URL, the request
// headers and the proxy, and sniffs the stream's format at Load; its one output pin carries no
// samples. A splitter connected to it asks it for the request and opens the stream itself with
// libavformat, so that headers added after Load still go with the request.
#pragma once

#include <string>
#include <vector>

#include "source.h"

DEFINE_GUID(IID_IHttpRequestSource, 0x6F0C7A52, 0x28D4, 0x4C1B, 0x9E, 0x55, 0x0B, 0x7D, 0x4E, 0x31, 0x6A, 0x90);
// Private: how a splitter learns the request from the HTTP source.
struct IHttpRequestSource : IUnknown {
  STDMETHOD(GetRequest)(std::string* url, std::string* headers, std::string* proxy) PURE;
};
VXL_INTERFACE_IID(IHttpRequestSource, IID_IHttpRequestSource);

// The media format numbering of the HTTP source, from the first bytes of a stream.
int SniffMediaFormat(const unsigned char* p, size_t n);

class CHttpSource;

class CHttpStreamPin : public CBaseOutputPin {
 public:
  CHttpStreamPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
};

class CHttpSource : public CBaseFilter, public IFileSourceFilter, public IHttpSourceFilter, public IHttpRequestSource {
 public:
  CHttpSource(LPUNKNOWN pUnk, HRESULT* phr);
  ~CHttpSource() override;
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP SetProxyServerInfo(const char* address, uint16_t port) override;
  STDMETHODIMP AddHttpHeader(const char* line) override;
  STDMETHODIMP_(int) GetMediaFormat() override;
  STDMETHODIMP GetRequest(std::string* url, std::string* headers, std::string* proxy) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }

 private:
  CCritSec m_lock;
  CHttpStreamPin* m_pin;
  std::u16string m_url;
  std::vector<std::string> m_headers;
  std::string m_proxy;
  int m_format = 0;
};

// A splitter: CAvSource with an input pin that takes the HTTP source's stream.
class CAvSplitter;
class CSplitterInputPin : public CBaseInputPin {
 public:
  CSplitterInputPin(CAvSplitter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;

 private:
  CAvSplitter* m_splitter;
};

class CAvSplitter : public CAvSource {
 public:
  CAvSplitter(LPUNKNOWN pUnk, HRESULT* phr, REFCLSID clsid);
  ~CAvSplitter() override;
  static CUnknown* CreateLav(LPUNKNOWN pUnk, HRESULT* phr);
  static CUnknown* CreateVorlick(LPUNKNOWN pUnk, HRESULT* phr);

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  HRESULT OpenFrom(IHttpRequestSource* source);

 private:
  CSplitterInputPin* m_input;
};
