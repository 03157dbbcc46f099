// Behaviours only a double can reach: an exception escaping a graph call into SafeConnect, and
// the duration thread asking a graph that learns its duration late, or never.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "graph/DSTranscoder.h"
#include "graph/SingleSourceLoader.h"

namespace qvt {
namespace {

// A graph whose ConnectDirect throws, as an outside filter's fault would reach it.
class ThrowingGraph : public CUnknown, public IGraphBuilder {
 public:
  // The null owner makes the object its own controlling IUnknown. CUnknown starts its count at
  // zero, so the first CComPtr holding it takes the first reference and the last release deletes
  // it.
  ThrowingGraph() : CUnknown("throwing graph", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { throw std::runtime_error("fault"); }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
  STDMETHODIMP Connect(IPin*, IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Render(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP Abort() override { return E_NOTIMPL; }
  STDMETHODIMP ShouldOperationContinue() override { return E_NOTIMPL; }
};

TEST(SafeConnect, AFaultInsideBecomesUnexpectedAndAFatalLine) {
  // The process id in the name keeps test processes that run side by side from sharing a log.
  const auto log =
      std::filesystem::temp_directory_path() / ("velmora-safeconnect-" + std::to_string(getpid()) + ".log");
  {
    auto logger = std::make_shared<CLogger>(log);
    CComPtr<IGraphBuilder> graph(new ThrowingGraph);
    // Declared last, so the transcoder is destroyed before the graph and the logger. All three go
    // out of scope before the log is read back.
    CDSTranscoder t(logger);
    // Null pins are enough, since the double throws without looking at its arguments.
    EXPECT_EQ(t.SafeConnect(graph, nullptr, nullptr), E_UNEXPECTED);
  }
  std::ifstream in(log);
  // The whole text is read into memory, so the file can be removed before the checks and a failing
  // one can still print it.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(log);
  EXPECT_NE(text.find("[FATAL]"), std::string::npos) << text;
  EXPECT_NE(text.find("|DSTranscoder|"), std::string::npos) << text;
  EXPECT_NE(text.find("exception code= 3765269347"), std::string::npos) << text;
}

// Answers only GetDuration, reporting 0 for a chosen number of calls and then a fixed length. The
// other seeking methods return E_NOTIMPL.
class FakeSeeking : public CUnknown, public IMediaSeeking {
 public:
  // A count of 2 gives 0 twice and the length from the third call on; a negative count gives 0 for
  // ever.
  explicit FakeSeeking(int unknown_calls) : CUnknown("fake seeking", nullptr), m_unknown(unknown_calls) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // CUnknown itself answers only for IUnknown, so the interface has to be offered here.
    // GetInterface adds the reference the caller must release.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetDuration(LONGLONG* d) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++calls;
    // The call is counted before the test, so calls is 1 the first time and `<=` yields exactly
    // m_unknown zeros.
    if (m_unknown < 0 || calls <= m_unknown) {
      *d = 0;
      return S_OK;  // known to be unknown: a duration of 0
    }
    *d = 12345678900;
    return S_OK;
  }
  STDMETHODIMP GetCapabilities(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP CheckCapabilities(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP IsFormatSupported(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryPreferredFormat(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTimeFormat(GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP IsUsingTimeFormat(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetTimeFormat(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStopPosition(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
  STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

  // Written under m_lock but read by the test without it, which is sound only after the duration
  // thread was joined.
  int calls = 0;

 private:
  std::mutex m_lock;
  int m_unknown;
};

// Records the header lines it is given, in order, for the test to read back.
class FakeHttp : public CUnknown, public IHttpSourceFilter {
 public:
  FakeHttp() : CUnknown("fake http", nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP SetProxyServerInfo(const char*, uint16_t) override { return S_OK; }
  STDMETHODIMP AddHttpHeader(const char* line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stored as a std::string, so the caller's buffer need not outlive the call.
    headers.push_back(line);
    return S_OK;
  }
  STDMETHODIMP_(int) GetMediaFormat() override { return 0; }
  std::vector<std::string> Headers() {
    // The copy is made while the lock is held, so a header added later cannot disturb what the
    // caller reads.
    std::lock_guard<std::mutex> lock(m_lock);
    return headers;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> headers;
};

TEST(DurationThread, SendsTheDurationOnceKnownInWholeMilliseconds) {
  // The raw pointers only borrow: s and h below own the doubles and keep them alive through the
  // last check.
  auto* seeking = new FakeSeeking(2);
  auto* http = new FakeHttp;
  CComPtr<IMediaSeeking> s(seeking);
  CComPtr<IHttpSourceFilter> h(http);
  // A zero interval lets the repeated asking go on without a delay.
  CDurationThread thread(s, h, std::chrono::milliseconds(0));
  thread.Join();  // it ends by itself once the header went out
  // 12345678900 units of 100 ns divided by 10000 is 1234567.89 ms, and the fraction is dropped.
  // Comparing the whole vector also proves that the header went out just once.
  EXPECT_EQ(http->Headers(), std::vector<std::string>{"XKD-Duration: 1234567"});
  // Two answers of 0 and the one that held the length; no further call follows.
  EXPECT_EQ(seeking->calls, 3);
}

TEST(DurationThread, InterruptedWhileWaiting) {
  auto* http = new FakeHttp;
  // With -1 the duration never becomes known, so the thread can end only by being interrupted.
  CComPtr<IMediaSeeking> s(new FakeSeeking(-1));
  CComPtr<IHttpSourceFilter> h(http);
  { CDurationThread thread(s, h, std::chrono::hours(1)); }  // the destructor interrupts the hour's wait and joins
  EXPECT_TRUE(http->Headers().empty());
}

}  // namespace
}  // namespace qvt
