// The graph with small filters written on the base classes: a counting source, an inverting
// transform and a counting renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "compat/sync.h"
#include "dshow/graph.h"
#include "dshow/source.h"
#include "dshow/streams.h"

namespace {

DEFINE_GUID(CLSID_TestSource, 0x5EC70001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
DEFINE_GUID(CLSID_TestInvert, 0x5EC70002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
DEFINE_GUID(CLSID_TestRenderer, 0x5EC70003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);

// A YV12 frame of this size has 16 * 8 = 128 luma bytes and 64 chroma bytes, 192 in all, which is
// what kW * kH * 3 / 2 gives below. Times are in units of 100 ns, so kFrame is 40 ms.
constexpr int kW = 16, kH = 8;
constexpr REFERENCE_TIME kFrame = 400000;

CMediaType Yv12Type() {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YV12);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = kW;
  vih->bmiHeader.biHeight = kH;
  vih->AvgTimePerFrame = kFrame;
  mt.SetSampleSize(kW * kH * 3 / 2);
  return mt;
}

// Source pin that fills each frame with its own index, so a receiver can tell from one byte which
// frame it got. The streaming thread reads next_ and segment_ while SetPositions writes them, so
// SetPositions must stop the thread before it touches either.
class CCountingStream : public CSourceStream, public IMediaSeeking {
 public:
  CCountingStream(HRESULT* phr, CSource* f, int frames) : CSourceStream("counting", phr, f, u"Out"), frames_(frames) {}
  // Both base classes bring in IUnknown, so the class needs one set of its methods that serves
  // both.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // Position requests made on the renderer travel upstream to this interface, so without this
    // line the graph could not seek or learn the duration.
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = Yv12Type();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    req->cBuffers = std::max<LONG>(req->cBuffers, 2);
    req->cbBuffer = kW * kH * 3 / 2;
    ALLOCATOR_PROPERTIES actual{};
    return a->SetProperties(req, &actual);
  }
  // S_FALSE ends the stream: the base class then sends the end of stream downstream. Times are
  // relative to the segment: after a seek to frame 12 segment_ is 4800000, so frame 12 is stamped
  // 0 and frame 19 is stamped 2800000.
  HRESULT FillBuffer(IMediaSample* s) override {
    if (next_ >= frames_) return S_FALSE;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::fill(p, p + kW * kH * 3 / 2, static_cast<BYTE>(next_));
    s->SetActualDataLength(kW * kH * 3 / 2);
    REFERENCE_TIME t0 = next_ * kFrame - segment_, t1 = t0 + kFrame;
    s->SetTime(&t0, &t1);
    s->SetSyncPoint(TRUE);
    ++next_;
    return S_OK;
  }
  // Seeking: the thread stops around a flush and starts on the new segment.
  STDMETHODIMP SetPositions(LONGLONG* cur, DWORD flags, LONGLONG*, DWORD) override {
    // Only an absolute start position is taken. The stop position and its flags are ignored, and
    // playback runs to the last frame.
    if (!cur || (flags & AM_SEEKING_PositioningBitsMask) != AM_SEEKING_AbsolutePositioning) return E_INVALIDARG;
    // The flush begins first so that a delivery in progress downstream is refused and the thread
    // can finish. It ends only after the thread has stopped, so no sample of the old segment can
    // slip in behind it.
    DeliverBeginFlush();
    StopThread();
    DeliverEndFlush();
    // The division rounds down to a whole frame: position 5000000 gives frame 12, and the segment
    // then starts at 4800000 rather than at the requested time.
    next_ = static_cast<int>(*cur / kFrame);
    segment_ = next_ * kFrame;
    DeliverNewSegment(segment_, frames_ * kFrame, 1.0);
    // A stopped filter has no thread to restart. The new next_ stays in place for the thread that
    // the next pause or run starts.
    if (!IsStopped()) return StartThread();
    return S_OK;
  }
  STDMETHODIMP GetDuration(LONGLONG* d) override {
    *d = frames_ * kFrame;
    return S_OK;
  }
  STDMETHODIMP GetCapabilities(DWORD* c) override {
    *c = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration;
    return S_OK;
  }
  STDMETHODIMP CheckCapabilities(DWORD*) override { return S_OK; }
  STDMETHODIMP IsFormatSupported(const GUID* f) override { return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE; }
  STDMETHODIMP QueryPreferredFormat(GUID* f) override {
    *f = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  STDMETHODIMP GetTimeFormat(GUID* f) override { return QueryPreferredFormat(f); }
  STDMETHODIMP IsUsingTimeFormat(const GUID* f) override { return IsFormatSupported(f); }
  STDMETHODIMP SetTimeFormat(const GUID*) override { return S_OK; }
  STDMETHODIMP GetStopPosition(LONGLONG* s) override { return GetDuration(s); }
  STDMETHODIMP GetCurrentPosition(LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG, const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP GetPositions(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
  STDMETHODIMP GetRate(double*) override { return E_NOTIMPL; }
  // PositionAnswersInSecondsFromUpstream depends on this failure reaching the caller unchanged.
  STDMETHODIMP GetPreroll(LONGLONG*) override { return E_NOTIMPL; }

 private:
  int frames_;
  int next_ = 0;
  REFERENCE_TIME segment_ = 0;
};

class CCountingSource : public CSource {
 public:
  CCountingSource(LPUNKNOWN outer, HRESULT* phr, int frames) : CSource("source", outer, CLSID_TestSource) {
    AddPin(new CCountingStream(phr, this, frames));
  }
};

// Inverts the luma plane: the transform a filter author would write.
class CInvertLuma : public CTransformFilter {
 public:
  explicit CInvertLuma(LPUNKNOWN outer) : CTransformFilter("invert", outer, CLSID_TestInvert) {}
  HRESULT CheckInputType(const CMediaType* mt) override {
    return *mt->Type() == MEDIATYPE_Video && *mt->Subtype() == MEDIASUBTYPE_YV12 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Input and output must be the same type, because Transform copies byte for byte and converts no
  // layout.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The single type offered is the input's current one, so the input pin has to be connected
  // before the output pin.
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    req->cBuffers = std::max<LONG>(req->cBuffers, 1);
    req->cbBuffer = kW * kH * 3 / 2;
    ALLOCATOR_PROPERTIES actual{};
    return a->SetProperties(req, &actual);
  }
  // The first 128 bytes are luma and become 255 minus their value, while the chroma after them is
  // copied as it is. A frame filled with 0 therefore starts with 255 on the output. The length
  // must be set on the output sample, since the renderer side sees only that sample.
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    LONG n = in->GetActualDataLength();
    for (LONG i = 0; i < n; ++i) dst[i] = i < kW * kH ? static_cast<BYTE>(255 - src[i]) : src[i];
    return out->SetActualDataLength(n);
  }
};

class CCountingRenderer;
class CRendererPin : public CBaseInputPin {
 public:
  // Defined further down because converting the renderer pointer to a base filter pointer, and
  // reaching its counters, needs the complete class.
  CRendererPin(CCountingRenderer* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return *mt->Subtype() == MEDIASUBTYPE_YV12 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  STDMETHODIMP Receive(IMediaSample* s) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME t0, REFERENCE_TIME t1, double r) override;

 private:
  // Not a counted reference: the renderer deletes this pin in its destructor and so outlives it.
  CCountingRenderer* owner_;
};

// Sink that records what reaches it and reports completion. The pin's streaming calls update the
// counters and the tests read them from their own thread, hence the atomics; endHeld_ and the
// filter state are tied together by lock_ instead.
class CCountingRenderer : public CBaseFilter {
 public:
  // The base is constructed before lock_, so at this point it may keep the address of the lock but
  // not take it.
  explicit CCountingRenderer(LPUNKNOWN outer) : CBaseFilter("renderer", outer, &lock_, CLSID_TestRenderer) {
    HRESULT hr = S_OK;
    pin_ = new CRendererPin(this, &lock_, &hr);
    pos_ = new CRendererPosPassThru("pos", GetOwner(), &hr, pin_);
    // The helper is aggregated with the renderer as its owner, so an ordinary AddRef would count
    // on the renderer itself and keep it alive for good. The non-delegating count belongs to the
    // helper alone.
    pos_->NonDelegatingAddRef();
  }
  ~CCountingRenderer() override {
    // Released before the pin is deleted, because the helper was given a pointer to that pin.
    pos_->NonDelegatingRelease();
    delete pin_;
  }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The non-delegating query is needed here: the ordinary one goes to the owner, which would
    // come back to this method without end.
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) return pos_->NonDelegatingQueryInterface(riid, ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  // As a real renderer does, an end of stream reached while paused is reported once the graph runs:
  // a seek in between flushes it away, so the application never hears of a segment it discarded.
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    // The change of state and the look at endHeld_ form one step under the lock. An end of stream
    // arrives either before it and is reported here, or after it and finds the filter running, so
    // it is reported once. The lock is recursive, so the base class can take it again.
    CAutoLock lock(&lock_);
    HRESULT hr = CBaseFilter::Run(start);
    if (SUCCEEDED(hr) && endHeld_) {
      endHeld_ = false;
      NotifyEvent(EC_COMPLETE, S_OK, 0);
    }
    return hr;
  }
  STDMETHODIMP Stop() override {
    CAutoLock lock(&lock_);
    // An end held from this run must not be reported by the next one.
    endHeld_ = false;
    return CBaseFilter::Stop();
  }
  // Reports the end at once when running, otherwise leaves it for Run. A flush or a stop in
  // between drops it.
  void EndReached() {
    CAutoLock lock(&lock_);
    if (m_State == State_Running) {
      NotifyEvent(EC_COMPLETE, S_OK, 0);
    } else {
      endHeld_ = true;
    }
  }
  void Flushed() {
    CAutoLock lock(&lock_);
    endHeld_ = false;
  }

  CCritSec lock_;
  CRendererPin* pin_;
  CRendererPosPassThru* pos_;
  std::atomic<int> samples{0};
  std::atomic<int> failAt{-1};  // Receive fails with E_FAIL on this sample
  std::atomic<int> firstByte{-1};
  std::atomic<LONGLONG> segmentStart{-1};
  bool endHeld_ = false;  // under lock_
};

CRendererPin::CRendererPin(CCountingRenderer* f, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("renderer pin", f, lock, phr, u"In"), owner_(f) {}

STDMETHODIMP CRendererPin::Receive(IMediaSample* s) {
  // The base class decides first whether samples are accepted. Any result but S_OK goes back
  // unchanged, and the sample is not counted.
  HRESULT hr = CBaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  BYTE* p = nullptr;
  s->GetPointer(&p);
  // Compared before the count goes up, so failAt = 5 lets five samples through and refuses the
  // sixth, leaving the count at 5. The default of -1 matches no count.
  if (owner_->samples.load() == owner_->failAt.load()) return E_FAIL;
  // Only the first sample of a segment is recorded. Its first luma byte is the frame number, or
  // 255 minus that number behind the inverting filter.
  if (owner_->samples++ == 0) owner_->firstByte = p[0];
  // Gives the position helper the time from which it answers the current position, so refused
  // samples do not move it.
  owner_->pos_->RegisterMediaTime(s);
  return S_OK;
}

STDMETHODIMP CRendererPin::EndOfStream() {
  // Checked under the lock that a flush takes, so an end of a flushed segment is never held.
  CAutoLock lock(&owner_->lock_);
  if (IsFlushing()) return S_OK;  // the end of a segment being flushed away
  owner_->EndReached();
  return S_OK;
}

// Dropping the held end and entering the flush happen under one lock. An EndOfStream on the
// streaming thread therefore comes either before, and is cleared here, or after, and sees the
// flush.
STDMETHODIMP CRendererPin::BeginFlush() {
  CAutoLock lock(&owner_->lock_);
  owner_->Flushed();
  return CBaseInputPin::BeginFlush();
}

// The counters start again with each segment, so after a seek they describe only what followed it.
STDMETHODIMP CRendererPin::NewSegment(REFERENCE_TIME t0, REFERENCE_TIME t1, double r) {
  owner_->segmentStart = t0;
  owner_->samples = 0;
  owner_->firstByte = -1;
  return CBaseInputPin::NewSegment(t0, t1, r);
}

// A new object has a count of zero, so a temporary reference surrounds the query. The returned
// pointer then holds the only one. If the interface is refused, the last release destroys the
// object and the result is empty.
template <class T>
CComPtr<T> Held(CUnknown* obj, REFIID iid) {
  CComPtr<T> p;
  obj->NonDelegatingAddRef();
  obj->NonDelegatingQueryInterface(iid, reinterpret_cast<void**>(&p));
  obj->NonDelegatingRelease();
  return p;
}

CComPtr<IPin> PinOf(IBaseFilter* f, LPCWSTR name) {
  CComPtr<IPin> pin;
  f->FindPin(name, &pin);
  return pin;
}

// Waits up to ten seconds and returns -1 if nothing came. The parameters of an event may own
// memory or references, so they are given back before the code is returned.
LONG WaitEvent(IMediaEvent* ev) {
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  if (ev->GetEvent(&code, &p1, &p2, 10000) != S_OK) return -1;
  ev->FreeEventParams(code, p1, p2);
  return code;
}

// Each test starts with a source of 20 frames and a renderer, both in the graph but not connected.
// TearDown then checks that every object created since SetUp is gone, so a leaked reference in a
// test body fails that test.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is created, so that it can be compared after the graph is gone.
    objects_ = CUnknown::ObjectCount();
    DShowRegisterClasses();
    ASSERT_EQ(S_OK, graph_.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL));
    CComPtr<IMediaFilter> mf;
    ASSERT_EQ(S_OK, graph_.QueryInterface(&mf));
    mf->SetSyncSource(nullptr);  // free-running, as fast as the filters go
    HRESULT hr = S_OK;
    source_ = new CCountingSource(nullptr, &hr, 20);
    renderer_ = new CCountingRenderer(nullptr);
    sourceF_ = Held<IBaseFilter>(source_, IID_IBaseFilter);
    rendererF_ = Held<IBaseFilter>(renderer_, IID_IBaseFilter);
    ASSERT_EQ(S_OK, graph_->AddFilter(sourceF_, u"source"));
    ASSERT_EQ(S_OK, graph_->AddFilter(rendererF_, u"renderer"));
    graph_.QueryInterface(&control_);
    graph_.QueryInterface(&events_);
    graph_.QueryInterface(&seeking_);
  }
  void TearDown() override {
    // Members would otherwise be released only after TearDown, too late for the count. The graph
    // holds references to the filters, so they can go only once it is released too.
    control_.Release();
    events_.Release();
    seeking_.Release();
    sourceF_.Release();
    rendererF_.Release();
    graph_.Release();
    EXPECT_EQ(objects_, CUnknown::ObjectCount()) << "an object was not released";
  }

  long objects_ = 0;
  CComPtr<IGraphBuilder> graph_;
  CComPtr<IMediaControl> control_;
  CComPtr<IMediaEventEx> events_;
  CComPtr<IMediaSeeking> seeking_;
  // Plain pointers for reaching the test counters. They stay valid only as long as sourceF_,
  // rendererF_ or the graph holds the filters.
  CCountingSource* source_ = nullptr;
  CCountingRenderer* renderer_ = nullptr;
  CComPtr<IBaseFilter> sourceF_, rendererF_;
};

TEST_F(GraphTest, PlaysThroughATransformToCompletion) {
  auto* invert = new CInvertLuma(nullptr);
  auto invertF = Held<IBaseFilter>(invert, IID_IBaseFilter);
  ASSERT_EQ(S_OK, graph_->AddFilter(invertF, u"invert"));
  // The input side goes first, since the filter's output type is taken from its connected input.
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(invertF, u"XForm In"), nullptr));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(invertF, u"XForm Out"), PinOf(rendererF_, u"In"), nullptr));
  // Stop/Run cycles: each run from stopped starts the source from where it is.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(S_OK, control_->Run());
    EXPECT_EQ(EC_COMPLETE, WaitEvent(events_));
    ASSERT_EQ(S_OK, control_->Stop());
    if (cycle == 0) {
      EXPECT_EQ(20, renderer_->samples.load());
      EXPECT_EQ(255, renderer_->firstByte.load());  // frame 0's luma, inverted
    }
    // The source has reached frame 20 by now and would end the next run without a single frame.
    // Seeking back while stopped only moves the position; the next Run starts the thread.
    LONGLONG zero = 0;
    seeking_->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  LONGLONG duration = 0;
  EXPECT_EQ(S_OK, seeking_->GetDuration(&duration));
  EXPECT_EQ(20 * kFrame, duration);
}

TEST_F(GraphTest, SeekingDeliversANewSegment) {
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), nullptr));
  // Pausing already starts the source, and this renderer does not block, so frames and even the
  // end of the first segment may arrive before the seek. The flush must discard that end, or the
  // wait below would see a completion of the wrong segment.
  ASSERT_EQ(S_OK, control_->Pause());
  LONGLONG pos = 12 * kFrame;
  ASSERT_EQ(S_OK, seeking_->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning));
  ASSERT_EQ(S_OK, control_->Run());
  EXPECT_EQ(EC_COMPLETE, WaitEvent(events_));
  EXPECT_EQ(12 * kFrame, renderer_->segmentStart.load());
  // Frames 12 to 19 are left, and the first of them carries the value 12.
  EXPECT_EQ(8, renderer_->samples.load());
  EXPECT_EQ(12, renderer_->firstByte.load());
  LONGLONG cur = -1;
  EXPECT_EQ(S_OK, seeking_->GetCurrentPosition(&cur));
  EXPECT_EQ(7 * kFrame, cur);  // the last sample's start, relative to the segment
  CComPtr<IMediaPosition> position;
  ASSERT_EQ(S_OK, rendererF_.QueryInterface(&position));
  REFTIME seconds = 0;
  EXPECT_EQ(S_OK, position->get_Duration(&seconds));
  // 20 * 400000 = 8000000 units of 100 ns, or 0.8 seconds.
  EXPECT_DOUBLE_EQ(20 * kFrame / 1e7, seconds);
  EXPECT_EQ(S_OK, position->get_CurrentPosition(&seconds));
  EXPECT_DOUBLE_EQ(7 * kFrame / 1e7, seconds);
  EXPECT_EQ(S_OK, control_->Stop());
}

// The renderer's IMediaPosition: the upstream answers in seconds, a failure passed on as it is.
TEST_F(GraphTest, PositionAnswersInSecondsFromUpstream) {
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), nullptr));
  CComPtr<IMediaPosition> position;
  ASSERT_EQ(S_OK, rendererF_.QueryInterface(&position));
  REFTIME seconds = -1;
  EXPECT_EQ(S_OK, position->get_StopTime(&seconds));
  EXPECT_DOUBLE_EQ(20 * kFrame / 1e7, seconds);
  // Preset so that the check after the failed call shows the output was left untouched.
  seconds = -1;
  EXPECT_EQ(E_NOTIMPL, position->get_PrerollTime(&seconds));
  EXPECT_DOUBLE_EQ(-1, seconds);
  // The source claims absolute seeking without separate forward or backward flags, yet both
  // questions are expected to answer yes.
  LONG can = 0;
  EXPECT_EQ(S_OK, position->CanSeekForward(&can));
  EXPECT_EQ(-1, can);  // OATRUE
  can = 0;
  EXPECT_EQ(S_OK, position->CanSeekBackward(&can));
  EXPECT_EQ(-1, can);
  EXPECT_EQ(E_POINTER, position->get_Duration(nullptr));
  EXPECT_EQ(E_POINTER, position->CanSeekForward(nullptr));
}

TEST_F(GraphTest, AFailedDeliveryAbortsWithItsResult) {
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), nullptr));
  // Set before Run, because the streaming thread may deliver the sixth sample at any moment after
  // it.
  renderer_->failAt = 5;
  OAEVENT handle = 0;
  ASSERT_EQ(S_OK, events_->GetEventHandle(&handle));
  ASSERT_EQ(S_OK, control_->Run());
  // The handle is set while an event waits.
  ASSERT_EQ(compat::kWaitObject0, compat::WaitForEvent(reinterpret_cast<compat::EventHandle>(handle), 10000));
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // No waiting time is needed, as the handle has just shown that an event is queued.
  ASSERT_EQ(S_OK, events_->GetEvent(&code, &p1, &p2, 0));
  EXPECT_EQ(EC_ERRORABORT, code);
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(p1));
  EXPECT_EQ(5, renderer_->samples.load());
  // Taking the only event resets the handle, which also shows that no completion was queued behind
  // the abort.
  EXPECT_EQ(compat::kWaitTimeout, compat::WaitForEvent(reinterpret_cast<compat::EventHandle>(handle), 0));
  LONG done = 0;
  // The abort event has already been taken from the queue, so the graph must remember the outcome
  // separately to answer at once.
  EXPECT_EQ(S_OK, events_->WaitForCompletion(0, &done));
  EXPECT_EQ(EC_ERRORABORT, done);
  ASSERT_EQ(S_OK, control_->Stop());
}

TEST_F(GraphTest, RefusesTypesThePinsDoNotTake) {
  CMediaType wrong = Yv12Type();
  wrong.SetSubtype(&MEDIASUBTYPE_YUY2);
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), &wrong));
  // A format block shorter than its type promises is refused before any filter sees it.
  CMediaType shortBlock = Yv12Type();
  // 40 bytes cannot hold a VIDEOINFOHEADER, which the format type promises.
  shortBlock.ReallocFormatBuffer(40);
  EXPECT_EQ(VFW_E_INVALIDMEDIATYPE,
            graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), &shortBlock));
  CComPtr<IPin> peer;
  // The refused attempts above must not leave the output pin half connected.
  EXPECT_EQ(VFW_E_NOT_CONNECTED, PinOf(sourceF_, u"Out")->ConnectedTo(&peer));
  // Wrong directions.
  EXPECT_EQ(VFW_E_INVALID_DIRECTION, graph_->ConnectDirect(PinOf(rendererF_, u"In"), PinOf(sourceF_, u"Out"), nullptr));
}

TEST_F(GraphTest, RemovesAFilterOnlyWhileStopped) {
  ASSERT_EQ(S_OK, graph_->ConnectDirect(PinOf(sourceF_, u"Out"), PinOf(rendererF_, u"In"), nullptr));
  // Pausing is enough to block removal; the graph need not be running.
  ASSERT_EQ(S_OK, control_->Pause());
  EXPECT_EQ(VFW_E_NOT_STOPPED, graph_->RemoveFilter(rendererF_));
  ASSERT_EQ(S_OK, control_->Stop());
  EXPECT_EQ(S_OK, graph_->RemoveFilter(rendererF_));
  // Removal disconnects both sides and leaves the filter outside the graph.
  CComPtr<IPin> peer;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, PinOf(sourceF_, u"Out")->ConnectedTo(&peer));
  FILTER_INFO info{};
  rendererF_->QueryFilterInfo(&info);
  // A filter's graph pointer comes back with a reference when it is set. It is null here, so there
  // is nothing to release.
  EXPECT_EQ(nullptr, info.pGraph);
  CComPtr<IBaseFilter> found;
  EXPECT_EQ(VFW_E_NOT_FOUND, graph_->FindFilterByName(u"renderer", &found));
  EXPECT_EQ(VFW_E_NOT_FOUND, graph_->RemoveFilter(rendererF_));
}

// The fixture already added a filter under this name. The second one is still accepted, with a
// success code that tells the caller its name was changed, and is found under the numbered name.
TEST_F(GraphTest, NamesClashGetANumber) {
  auto* second = new CCountingRenderer(nullptr);
  auto secondF = Held<IBaseFilter>(second, IID_IBaseFilter);
  EXPECT_EQ(VFW_S_DUPLICATE_NAME, graph_->AddFilter(secondF, u"renderer"));
  CComPtr<IBaseFilter> found;
  EXPECT_EQ(S_OK, graph_->FindFilterByName(u"renderer 0001", &found));
  EXPECT_EQ(secondF.p(), found.p());
}

TEST(Clock, SetsAnAdviseEventWhenDue) {
  DShowRegisterClasses();
  CComPtr<IReferenceClock> clock;
  ASSERT_EQ(S_OK, clock.CoCreateInstance(CLSID_SystemClock));
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  CAMEvent due;
  DWORD_PTR cookie = 0;
  // An offset of -1 puts the due time just before now, so the event is expected at once and ten
  // seconds is only an upper limit.
  ASSERT_EQ(S_OK, clock->AdviseTime(now, -1, due.Handle(), &cookie));
  EXPECT_TRUE(due.Wait(10000));
  // One far in the future is taken back before it fires.
  CAMEvent later;
  // 36000000000 units of 100 ns is one hour, far beyond the length of the test.
  ASSERT_EQ(S_OK, clock->AdviseTime(now, 36000000000LL, later.Handle(), &cookie));
  EXPECT_EQ(S_OK, clock->Unadvise(cookie));
  EXPECT_FALSE(later.Check());
}

}  // namespace
