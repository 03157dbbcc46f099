/*
 * Stands in for the TS writer, the segmenter and the RTP writer with a single DirectShow filter
 * that notes the settings it is given and answers with results chosen by the test.
 * RegisterWriterDouble puts one factory under the three class ids, so graph code that creates a
 * writer by class id gets this filter. The log and the results live in one process-wide script
 * shared by the instances; results have to be set before the graph code makes its calls, and the
 * log is read afterwards. The two input pins take any media type and drop the samples, so a graph
 * can be connected without real output.
 */
#include "writer_double.h"

#include "Text.h"

namespace qvt::test {

// The script is built on first use and lives until the process ends. Nothing here resets it, so
// calls and results carry over from one test to the next unless a test assigns a fresh
// WriterScript.
WriterScript& Script() {
  static WriterScript script;
  return script;
}

namespace {

void Log(const std::string& call) { Script().calls.push_back(call); }
std::string N(int64_t v) { return std::to_string(v); }
// A null string is logged as "(null)", so a test can tell it from an empty one.
std::string T(LPCWSTR s) { return s ? WideToUtf8(s) : std::string("(null)"); }

class CWriterDouble;

class CDoublePin : public CBaseInputPin {
 public:
  CDoublePin(CBaseFilter* f, CCritSec* lock, HRESULT* phr, LPCWSTR name)
      : CBaseInputPin("double in", f, lock, phr, name) {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample*) override { return S_OK; }
};

class CWriterDouble : public CBaseFilter,
                      public IFileSinkFilter,
                      public ITovalen,
                      public IQviRtpWriter,
                      public IUmcTsSegmentWriter,
                      public IVodTsSegmenter {
 public:
  // The filter reports the TS writer's class id under whichever of the three ids it was created.
  explicit CWriterDouble(LPUNKNOWN unk) : CBaseFilter("writer double", unk, &m_lock, CLSID_Tovalen) {
    HRESULT hr = S_OK;
    m_pins[0] = new CDoublePin(this, &m_lock, &hr, u"In0");
    m_pins[1] = new CDoublePin(this, &m_lock, &hr, u"In1");
  }
  ~CWriterDouble() override {
    // Pins pass their reference counting on to the filter, so they are not released but deleted
    // here, together with it.
    delete m_pins[0];
    delete m_pins[1];
  }
  static CUnknown* Create(LPUNKNOWN unk, HRESULT*) { return new CWriterDouble(unk); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Each cast picks the base whose function table the caller expects. The class has several COM
    // interfaces as bases, so a plain this would not name one of them.
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_ITovalen) return GetInterface(static_cast<ITovalen*>(this), ppv);
    if (riid == IID_IQviRtpWriter) return GetInterface(static_cast<IQviRtpWriter*>(this), ppv);
    if (riid == IID_IUmcTsSegmentWriter) return GetInterface(static_cast<IUmcTsSegmentWriter*>(this), ppv);
    // With answers_segmenter off the query falls through to the base class. The filter can then
    // still be created under the segmenter's class id but looks like one without that interface.
    if (riid == IID_IVodTsSegmenter && Script().answers_segmenter)
      return GetInterface(static_cast<IVodTsSegmenter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override { return n >= 0 && n < 2 ? m_pins[n] : nullptr; }

  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    Log("SetFileName " + T(name));
    return Script().set_file_name;
  }
  STDMETHODIMP GetCurFile(LPOLESTR*, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Initialize() override {
    Log("Initialize");
    return Script().initialize;
  }
  STDMETHODIMP SetMaxPacketSize(int32_t v) override { return Log("SetMaxPacketSize " + N(v)), S_OK; }
  STDMETHODIMP SetNic(LPCWSTR v) override { return Log("SetNic " + T(v)), S_OK; }
  STDMETHODIMP SetTtl(int32_t v) override { return Log("SetTtl " + N(v)), S_OK; }
  STDMETHODIMP SetPlayTime(REFERENCE_TIME v) override { return Log("SetPlayTime " + N(v)), S_OK; }
  STDMETHODIMP SetBufferingTime(int32_t v) override { return Log("SetBufferingTime " + N(v)), S_OK; }
  STDMETHODIMP Initialize(LPCWSTR url) override {
    Log("Initialize " + T(url));
    return Script().initialize;
  }
  STDMETHODIMP SetServerPort(int32_t, uint32_t, uint32_t) override { return E_FAIL; }
  STDMETHODIMP SetClientPort(int32_t, uint32_t, uint32_t) override { return E_FAIL; }
  STDMETHODIMP GetSdp(char*, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetRtpStartupInfo(int32_t, WORD*, int64_t*, DWORD*, DWORD) override { return E_FAIL; }
  STDMETHODIMP SetSegmentDirectory(LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP SetSegmentDuration(uint32_t v) override {
    Log("SetSegmentDuration " + N(v));
    return Script().set_duration;
  }
  STDMETHODIMP SetIndex(uint32_t count, LPCWSTR path, const char*, WORD) override {
    Log("SetIndex " + N(count) + " " + T(path));
    return Script().set_index;
  }
  STDMETHODIMP SetSegmentOptions(uint32_t, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP SetBestEffortDuration(int32_t) override { return E_NOTIMPL; }
  STDMETHODIMP SetPlaybackRate(uint32_t v) override { return Log("SetPlaybackRate " + N(v)), S_OK; }
  STDMETHODIMP SetIndexFilePath(LPCWSTR v) override { return Log("SetIndexFilePath " + T(v)), S_OK; }
  STDMETHODIMP SetBestEffort(int32_t d, int32_t c) override { return Log("SetBestEffort " + N(d) + " " + N(c)), S_OK; }
  STDMETHODIMP SetSocketSink(int32_t d, const char* a, uint32_t p, REFERENCE_TIME t) override {
    Log("SetSocketSink " + N(d) + " " + a + " " + N(p) + " " + N(t));
    return Script().socket_sink;
  }
  STDMETHODIMP SetFileSink(int32_t d, LPCWSTR dir, REFERENCE_TIME t) override {
    Log("SetFileSink " + N(d) + " " + T(dir) + " " + N(t));
    return Script().file_sink;
  }
  STDMETHODIMP ResetSink(int32_t) override { return S_OK; }
  STDMETHODIMP GetPlaylist(char*, ULONG*, int32_t) override { return E_NOTIMPL; }

 private:
  CCritSec m_lock;
  CDoublePin* m_pins[2];
};

}  // namespace

void RegisterWriterDouble() {
  for (const GUID* clsid : {&CLSID_Tovalen, &CLSID_VodTsSegmenter, &CLSID_QviRtpWriter})
    CoRegisterClassFactory(*clsid, &CWriterDouble::Create, u"writer double");
}

}  // namespace qvt::test
