// The mux base, the extended samples and the TS writer filter, connected to test sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "graph_harness.h"
#include "media_types.h"
#include "mux_filter.h"
#include "tovalen_file_graph.h"
#include "tovalen_filter.h"
#include "ts_reader.h"
#include "tswriter/media_sample_ex.h"

using namespace tswriter_test;

namespace {

// A mux filter that records what its worker hands to OnMux.
class RecordingMux : public CMuxFilter {
 public:
  explicit RecordingMux(HRESULT* phr) : CMuxFilter("RecordingMux", nullptr, GUID_NULL, phr) { NonDelegatingAddRef(); }
  ~RecordingMux() override { StopWorker(); }
  HRESULT OnMux(const CMediaType&, const MuxSampleInfo& s) override {
    std::lock_guard<std::mutex> lock(m_lock);
    calls.emplace_back(s.stream_no, s.bEndOfStream ? -1 : s.tStart);
    m_changed.notify_all();
    return S_FALSE;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
  std::vector<std::pair<int, int64_t>> calls;  // stream, start (-1: end of stream)

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

CMediaType PlainAudio() { return AacType(2, 44100, {0x12, 0x10}); }

void Disconnect(IPin* out, IPin* in) {
  out->Disconnect();
  in->Disconnect();
}

std::string PinName(CBasePin* pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter != nullptr) info.pFilter->Release();
  std::u16string name(info.achName);
  return std::string(name.begin(), name.end());
}

// A recording mux fed by a test source. On the way out both stop, each link made through Connect
// is undone and both are released, also when an assertion ended the test early.
struct MuxRig {
  MuxRig() : mux(new RecordingMux(&hr)), source(new SourceFilter()) {}
  ~MuxRig() {
    mux->Stop();
    source->Stop();
    for (size_t i = 0; i < links.size(); ++i) Disconnect(links[i], mux->GetPin(static_cast<int>(i)));
    source->NonDelegatingRelease();
    mux->NonDelegatingRelease();
  }
  // Connects `pin` to the mux's next input.
  HRESULT Connect(SourcePin* pin) {
    const HRESULT result = pin->Connect(mux->GetPin(static_cast<int>(links.size())), nullptr);
    if (result == S_OK) links.push_back(pin);
    return result;
  }
  // Adds `count` audio outputs to the source, each connected to the mux's next input.
  HRESULT ConnectAudio(int count, LONG bufferSize, LONG buffers = 16) {
    for (int i = 0; i < count; ++i) {
      const HRESULT result = Connect(source->AddPin(PlainAudio(), bufferSize, buffers));
      if (result != S_OK) return result;
    }
    return S_OK;
  }
  HRESULT Pause() {
    const HRESULT result = source->Pause();
    return FAILED(result) ? result : mux->Pause();
  }
  HRESULT ConnectAudioAndPause(int count, LONG bufferSize, LONG buffers = 16) {
    const HRESULT result = ConnectAudio(count, bufferSize, buffers);
    return FAILED(result) ? result : Pause();
  }

  HRESULT hr = S_OK;
  RecordingMux* mux;
  SourceFilter* source;
  std::vector<SourcePin*> links;  // by mux input
};

TEST(MediaSampleEx, ExtendedTimes) {
  IMemAllocator* allocator = nullptr;
  EXPECT_EQ(CreateMemAllocatorEx(nullptr), E_POINTER);
  ASSERT_EQ(CreateMemAllocatorEx(&allocator), S_OK);
  ALLOCATOR_PROPERTIES want{1, 100, 1, 0}, got{};
  ASSERT_EQ(allocator->SetProperties(&want, &got), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  IMediaSampleEx* ex = nullptr;
  ASSERT_EQ(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)), S_OK);
  int64_t start = -1, stop = -1;
  int32_t scale = -1;
  EXPECT_EQ(ex->GetTimeEx(&start, &stop, &scale), S_OK);  // never stamped
  EXPECT_EQ(std::make_tuple(start, stop, scale), std::make_tuple(int64_t{0}, int64_t{0}, 0));
  int64_t a = 900, b = 1800;
  ex->SetTimeEx(&a, &b, 90000);
  ex->SetTimeEx(&a, nullptr, 90000);  // a null stop clears the stop
  ex->GetTimeEx(&start, &stop, &scale);
  EXPECT_EQ(std::make_tuple(start, stop, scale), std::make_tuple(int64_t{900}, int64_t{0}, 90000));
  EXPECT_EQ(ex->GetTimeEx(nullptr, nullptr, nullptr), S_OK);
  // The ordinary sample time is a separate clock.
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_NE(sample->GetTime(&t0, &t1), S_OK);
  ex->Release();
  sample->Release();
  // The one buffer comes back recycled, with the extended time of its last use.
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)), S_OK);
  ex->GetTimeEx(&start, nullptr, &scale);
  EXPECT_EQ(start, 900);
  EXPECT_EQ(scale, 90000);
  ex->Release();
  sample->Release();
  allocator->Decommit();
  allocator->Release();
}

// The seeking of a source's output pin: it records the positions set on it.
class RecordingSeeking : public CPosPassThru {
 public:
  RecordingSeeking(LPUNKNOWN owner, IPin* pin, HRESULT* phr) : CPosPassThru("RecordingSeeking", owner, phr, pin) {}
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD, LONGLONG*, DWORD) override {
    positions.push_back(pCurrent != nullptr ? *pCurrent : -1);
    if (refuse) return E_FAIL;
    if (pCurrent != nullptr) current = *pCurrent;
    return S_OK;
  }
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override {
    *pCurrent = current;
    return S_OK;
  }
  std::vector<LONGLONG> positions;
  LONGLONG current = 0;
  bool refuse = false;  // every seek fails
};

// A source pin that answers IMediaSeeking.
class SeekableSourcePin : public SourcePin {
 public:
  SeekableSourcePin(CBaseFilter* filter, CCritSec* lock, const CMediaType& mt)
      : SourcePin(filter, lock, mt, 64, 16), seeking(GetOwner(), this, &m_hr) {}
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaSeeking) return seeking.NonDelegatingQueryInterface(riid, ppv);
    return SourcePin::NonDelegatingQueryInterface(riid, ppv);
  }
  RecordingSeeking seeking;
};

TEST(MuxFilter, PinsGrowAsTheyConnect) {
  MuxRig rig;
  RecordingMux* mux = rig.mux;
  ASSERT_EQ(rig.hr, S_OK);
  ASSERT_EQ(mux->GetPinCount(), 1);
  EXPECT_EQ(PinName(mux->GetPin(0)), "In 0");
  EXPECT_EQ(mux->GetMiscFlags(), AM_FILTER_MISC_FLAGS_IS_RENDERER);
  // Seeking is answered from the start (the first input is always there); with nothing
  // connected it reaches nothing.
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(mux->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  LONGLONG position = 0;
  EXPECT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            E_NOTIMPL);
  seeking->Release();
  // Pause with nothing connected changes nothing.
  EXPECT_EQ(mux->Pause(), S_OK);
  FILTER_STATE state = State_Running;
  mux->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig.ConnectAudio(1, 512), S_OK) << i;
    EXPECT_EQ(mux->GetPinCount(), i + 2);
  }
  EXPECT_EQ(PinName(mux->GetPin(3)), "In 3");
  EXPECT_EQ(mux->GetPin(4), nullptr);
  ASSERT_EQ(mux->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  seeking->Release();
  // The input pins lend extended samples.
  IMemAllocator* allocator = nullptr;
  IMemInputPin* input = nullptr;
  ASSERT_EQ(mux->GetPin(3)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  EXPECT_EQ(input->GetAllocatorRequirements(nullptr), E_NOTIMPL);
  EXPECT_EQ(input->ReceiveCanBlock(), S_OK);
  ASSERT_EQ(input->GetAllocator(&allocator), S_OK);
  ALLOCATOR_PROPERTIES want{1, 10, 1, 0}, got{};
  allocator->SetProperties(&want, &got);
  allocator->Commit();
  IMediaSample* sample = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  IMediaSampleEx* ex = nullptr;
  EXPECT_EQ(sample->QueryInterface(IID_IMediaSampleEx, reinterpret_cast<void**>(&ex)), S_OK);
  ex->Release();
  sample->Release();
  allocator->Decommit();
  allocator->Release();
  input->Release();
}

// A job may have one stream or several, and a source may act on one of its pins only: a seek
// goes up through every connected input, whichever they are.
TEST(MuxFilter, SeeksThroughEveryConnectedInput) {
  for (const int inputs : {1, 2}) {
    SCOPED_TRACE(inputs);
    CCritSec lock;
    std::vector<std::unique_ptr<SeekableSourcePin>> pins;  // outlive the rig, which disconnects them
    MuxRig rig;
    for (int i = 0; i < inputs; ++i) {
      pins.push_back(std::make_unique<SeekableSourcePin>(rig.source, &lock, PlainAudio()));
      ASSERT_EQ(rig.Connect(pins.back().get()), S_OK);
    }
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(rig.mux->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    LONGLONG position = 50000000;
    EXPECT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    seeking->Release();
    for (const auto& pin : pins) EXPECT_EQ(pin->seeking.positions, std::vector<LONGLONG>{50000000});
  }
}

// A seek that a later input refuses is no seek at all: the inputs that moved go back to where
// they were, and the refusal is the answer.
TEST(MuxFilter, SeekRefusedByALaterInputMovesNone) {
  CCritSec lock;
  std::vector<std::unique_ptr<SeekableSourcePin>> pins;  // outlive the rig, which disconnects them
  MuxRig rig;
  for (int i = 0; i < 3; ++i) {
    pins.push_back(std::make_unique<SeekableSourcePin>(rig.source, &lock, PlainAudio()));
    pins.back()->seeking.current = 20000000;
    ASSERT_EQ(rig.Connect(pins.back().get()), S_OK);
  }
  pins[2]->seeking.refuse = true;
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(rig.mux->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  LONGLONG position = 50000000;
  EXPECT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            E_FAIL);
  seeking->Release();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pins[i]->seeking.positions, (std::vector<LONGLONG>{50000000, 20000000})) << i;
    EXPECT_EQ(pins[i]->seeking.current, 20000000) << i;
  }
  EXPECT_EQ(pins[2]->seeking.positions, std::vector<LONGLONG>{50000000});
}

// A flush while running (a seek without a pause first) leaves the worker running: what comes
// after it is muxed.
TEST(MuxFilter, AFlushWhileRunningKeepsMuxing) {
  MuxRig rig;
  ASSERT_EQ(rig.ConnectAudioAndPause(1, 64), S_OK);
  RecordingMux* mux = rig.mux;
  SourcePin* a = rig.links[0];
  ASSERT_EQ(mux->Run(0), S_OK);
  const uint8_t byte = 1;
  ASSERT_EQ(a->Send(&byte, 1, 0, true), S_OK);
  ASSERT_TRUE(mux->WaitCalls(1));
  ASSERT_EQ(a->DeliverBeginFlush(), S_OK);
  ASSERT_EQ(a->DeliverEndFlush(), S_OK);
  ASSERT_EQ(a->Send(&byte, 1, 0, true), S_OK);
  ASSERT_EQ(a->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(mux->WaitCalls(3));
  EXPECT_EQ(mux->calls[2], std::make_pair(0, int64_t{-1}));
}

// Everything is queued while paused (no worker yet), then Run lets the worker pop it all.
TEST(MuxFilter, PopsTheEarliestSampleAcrossInputs) {
  MuxRig rig;
  ASSERT_EQ(rig.ConnectAudioAndPause(2, 64, 32), S_OK);
  RecordingMux* mux = rig.mux;
  SourcePin* a = rig.links[0];
  SourcePin* b = rig.links[1];
  const uint8_t byte = 1;
  // Equal times go to the lower index; input 0 ends early and its end is handed on at once;
  // a sample going back in time is still muxed.
  for (REFERENCE_TIME t : {0, 100, 200}) ASSERT_EQ(a->Send(&byte, 1, t, true), S_OK);
  ASSERT_EQ(a->DeliverEndOfStream(), S_OK);
  for (REFERENCE_TIME t : {0, 150, 50, 400}) ASSERT_EQ(b->Send(&byte, 1, t, true), S_OK);
  ASSERT_EQ(b->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(mux->Run(0), S_OK);
  ASSERT_TRUE(mux->WaitCalls(9));
  const std::vector<std::pair<int, int64_t>> expected = {{0, 0},   {1, 0},  {0, 100}, {1, 150}, {1, 50},
                                                         {0, 200}, {0, -1}, {1, 400}, {1, -1}};
  EXPECT_EQ(mux->calls, expected);
  // OnMux answered S_FALSE: upstream sees S_OK.
  EXPECT_EQ(a->Send(&byte, 1, 500, true), S_OK);
}

TEST(MuxFilter, AnEmptyInputHoldsBackTheOthers) {
  MuxRig rig;
  ASSERT_EQ(rig.ConnectAudioAndPause(2, 64, 32), S_OK);
  RecordingMux* mux = rig.mux;
  SourcePin* a = rig.links[0];
  SourcePin* b = rig.links[1];
  const uint8_t byte = 1;
  for (REFERENCE_TIME t : {0, 10, 20}) ASSERT_EQ(a->Send(&byte, 1, t, true), S_OK);
  ASSERT_EQ(mux->Run(0), S_OK);
  // Nothing can be chosen while input 1 is empty; its first sample releases input 0's samples
  // up to its time.
  ASSERT_EQ(b->Send(&byte, 1, 15, true), S_OK);
  ASSERT_TRUE(mux->WaitCalls(2));
  ASSERT_EQ(b->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(a->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(mux->WaitCalls(6));
  EXPECT_EQ(mux->calls[0], std::make_pair(0, int64_t{0}));
  EXPECT_EQ(mux->calls[1], std::make_pair(0, int64_t{10}));
  EXPECT_EQ(mux->calls[2], std::make_pair(1, int64_t{15}));
}

// The first buffered time of an input, as the RTP start-up query asks for it while paused.
TEST(MuxFilter, BufferedFirstTime) {
  MuxRig rig;
  ASSERT_EQ(rig.ConnectAudio(2, 64, 8), S_OK);
  RecordingMux* mux = rig.mux;
  SourcePin* a = rig.links[0];
  double seconds = -1;
  EXPECT_FALSE(mux->GetBufferedFirstTime(0, &seconds, 0));  // not paused
  ASSERT_EQ(rig.Pause(), S_OK);
  const uint8_t byte = 1;
  // Extended time wins over the sample time: 270000 / 90000 = 3 s.
  ASSERT_EQ(a->Send(&byte, 1, 12345678, true, 270000, 270000, 90000), S_OK);
  ASSERT_TRUE(mux->GetBufferedFirstTime(0, &seconds, 1000));
  EXPECT_DOUBLE_EQ(seconds, 3.0);
  // A second call returns the cached value.
  seconds = -1;
  ASSERT_TRUE(mux->GetBufferedFirstTime(0, &seconds, 0));
  EXPECT_DOUBLE_EQ(seconds, 3.0);
  // Input 1 has nothing yet: a time-out, and afterwards the cache has no value for it.
  EXPECT_FALSE(mux->GetBufferedFirstTime(1, &seconds, 0));
  ASSERT_TRUE(mux->GetBufferedFirstTime(1, &seconds, 0));
  EXPECT_DOUBLE_EQ(seconds, 0.0);
  EXPECT_THROW(mux->GetBufferedFirstTime(5, &seconds, 0), std::out_of_range);
}

// A sample whose declared length runs past its buffer never reaches OnMux.
class LyingSample : public IMediaSample {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetPointer(BYTE** pp) override {
    *pp = m_buffer;
    return S_OK;
  }
  STDMETHODIMP_(LONG) GetSize() override { return sizeof m_buffer; }
  STDMETHODIMP GetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
    *a = *b = 0;
    return S_OK;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
  STDMETHODIMP IsSyncPoint() override { return S_OK; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
  STDMETHODIMP IsPreroll() override { return S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
  STDMETHODIMP_(LONG) GetActualDataLength() override { return 4096; }
  STDMETHODIMP SetActualDataLength(LONG) override { return S_OK; }
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override {
    *pp = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
  STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

 private:
  BYTE m_buffer[16] = {};
};

TEST(MuxFilter, RefusesASampleLongerThanItsBuffer) {
  MuxRig rig;
  RecordingMux* mux = rig.mux;
  ASSERT_EQ(rig.ConnectAudioAndPause(1, 64), S_OK);
  IMemInputPin* input = nullptr;
  ASSERT_EQ(mux->GetPin(0)->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  LyingSample lying;
  EXPECT_EQ(input->Receive(&lying), E_INVALIDARG);
  input->Release();
}

// A reference clock that is always due: it records each advise and sets its event at once.
class DueClock : public CUnknown, public IReferenceClock {
 public:
  DueClock() : CUnknown("DueClock", nullptr) { NonDelegatingAddRef(); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetTime(REFERENCE_TIME* t) override {
    *t = kNow;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event, DWORD_PTR* cookie) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      advises.emplace_back(base, stream);
    }
    *cookie = 1;
    CAMEvent::FromHandle(event)->Set();
    return S_OK;
  }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return S_OK; }
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> Advises() {
    std::lock_guard<std::mutex> lock(m_lock);
    return advises;
  }
  static constexpr REFERENCE_TIME kNow = 1000000000;

 private:
  std::mutex m_lock;
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> advises;
};

// With a burst window of 3000 ms the samples up to 3.5 s go at once; the first later one fixes
// the base time, and each later sample is released when the clock reaches base + its start.
TEST(MuxFilter, PacesAgainstTheClockAfterTheBurstWindow) {
  auto* clock = new DueClock();
  MuxRig rig;
  RecordingMux* mux = rig.mux;
  ASSERT_EQ(rig.ConnectAudio(1, 64, 32), S_OK);
  SourcePin* a = rig.links[0];
  ASSERT_EQ(mux->SetSyncSource(clock), S_OK);
  mux->SetBestEffortDuration(3000);
  ASSERT_EQ(rig.Pause(), S_OK);
  const uint8_t byte = 1;
  for (REFERENCE_TIME t : {0, 20000000, 35000000, 35000001, 40000000, 50000000}) {
    ASSERT_EQ(a->Send(&byte, 1, t, true), S_OK);
  }
  ASSERT_EQ(a->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(mux->Run(0), S_OK);
  ASSERT_TRUE(mux->WaitCalls(7));
  const REFERENCE_TIME base = DueClock::kNow - 35000001;
  const std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> expected = {
      {base, 35000001}, {base, 40000000}, {base, 50000000}};
  EXPECT_EQ(clock->Advises(), expected);
  mux->Stop();
  rig.source->Stop();
  mux->SetSyncSource(nullptr);
  clock->NonDelegatingRelease();
}

// ---------------------------------------------------------------------------------------------
// The TS writer filter

struct Tovalen {
  Tovalen() {
    HRESULT hr = S_OK;
    filter = static_cast<CTovalen*>(CTovalen::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
  }
  ~Tovalen() { filter->NonDelegatingRelease(); }
  template <class I>
  I* Query(REFIID iid) {
    I* p = nullptr;
    filter->NonDelegatingQueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
  }
  CTovalen* filter;
};

TEST(Tovalen, AcceptsTheEncoderTypesOnly) {
  Tovalen t;
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  CMediaType avc = AvcType(320, 240, 66, 4, sps, pps, 400000);
  CMediaType shortAvc = avc;
  shortAvc.cbFormat -= 3;  // cut into the sequence header
  CMediaType shortAac = AacType(2, 44100, {0x12, 0x10});
  shortAac.cbFormat -= 1;  // cbSize says 2 bytes follow
  CMediaType pcm = AacType(2, 44100, {});
  pcm.SetSubtype(&MEDIASUBTYPE_PCM);
  CMediaType mpeg2 = avc;
  mpeg2.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  struct Case {
    const CMediaType* type;
    HRESULT expected;
  };
  const CMediaType raw = AacType(2, 44100, {0x12, 0x10});
  const CMediaType adts = AacType(2, 44100, {}, 0x1600);
  const CMediaType annexB = AvcType(320, 240, 100, 4, sps, pps, 400000, true);
  const Case cases[] = {{&avc, S_OK},
                        {&annexB, S_OK},
                        {&mpeg2, S_OK},
                        {&raw, S_OK},
                        {&adts, S_OK},
                        {&pcm, VFW_E_TYPE_NOT_ACCEPTED},
                        {&shortAvc, VFW_E_TYPE_NOT_ACCEPTED},
                        {&shortAac, VFW_E_TYPE_NOT_ACCEPTED}};
  for (const Case& c : cases) EXPECT_EQ(t.filter->CheckInputType(c.type), c.expected);
}

TEST(Tovalen, InterfacesAndOutputChoice) {
  Tovalen t;
  auto* sink = t.Query<IFileSinkFilter>(IID_IFileSinkFilter);
  auto* rtp = t.Query<IQviRtpWriter>(IID_IQviRtpWriter);
  auto* segments = t.Query<IUmcTsSegmentWriter>(IID_IUmcTsSegmentWriter);
  auto* info = t.Query<IStreamingInfo>(IID_IStreamingInfo);
  auto* writer = t.Query<ITovalen>(IID_ITovalen);
  ASSERT_TRUE(sink && rtp && segments && info && writer);
  {
    // The on-demand writer comes with its first query and then answers the wait too; a filter
    // whose output is already chosen has none.
    Tovalen other;
    void* blockSeek = reinterpret_cast<void*>(1);
    EXPECT_EQ(other.filter->NonDelegatingQueryInterface(IID_IBlockSeek, &blockSeek), E_NOINTERFACE);
    EXPECT_EQ(blockSeek, nullptr);
    auto* vod = other.Query<IVodTsSegmenter>(IID_IVodTsSegmenter);
    auto* block = other.Query<IBlockSeek>(IID_IBlockSeek);
    ASSERT_TRUE(vod && block);
    block->Release();
    vod->Release();
  }
  IAMFilterMiscFlags* flags = t.Query<IAMFilterMiscFlags>(IID_IAMFilterMiscFlags);
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->GetMiscFlags(), 1u);
  flags->Release();

  LPOLESTR name = nullptr;
  EXPECT_EQ(sink->GetCurFile(&name, nullptr), E_FAIL);  // no file output chosen
  EXPECT_EQ(sink->SetFileName(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(writer->Initialize(), E_FAIL);  // no output at all
  ASSERT_EQ(sink->SetFileName(u"/tmp/x.ts", nullptr), S_OK);
  void* vod = reinterpret_cast<void*>(1);
  EXPECT_EQ(t.filter->NonDelegatingQueryInterface(IID_IVodTsSegmenter, &vod), E_NOINTERFACE);
  EXPECT_EQ(vod, nullptr);
  ASSERT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), u"/tmp/x.ts");
  CoTaskMemFree(name);
  EXPECT_EQ(sink->GetCurFile(nullptr, nullptr), E_POINTER);

  // The file output chosen, an RTP setter replaces the record but keeps the file writer, which
  // refuses the RTP record: Initialize fails, and the RTP-only methods answer as for a file.
  EXPECT_EQ(rtp->SetMaxPacketSize(1400), S_OK);
  EXPECT_EQ(rtp->SetNic(u"127.0.0.1"), S_OK);
  EXPECT_EQ(rtp->SetTtl(2), S_OK);
  EXPECT_EQ(sink->GetCurFile(&name, nullptr), E_FAIL);
  EXPECT_EQ(rtp->SetServerPort(0, 5000, 5001), E_FAIL);
  EXPECT_EQ(rtp->SetClientPort(0, 5000, 5001), E_FAIL);
  ULONG length = 0;
  EXPECT_EQ(rtp->GetSdp(nullptr, &length), E_NOTIMPL);
  EXPECT_EQ(rtp->GetRtpStartupInfo(0, nullptr, nullptr, nullptr, 10), E_FAIL);
  EXPECT_EQ(rtp->Initialize(u"127.0.0.1:5000"), E_FAIL);
  EXPECT_EQ(rtp->Initialize(u"127.0.0.1:port"), E_INVALIDARG);
  EXPECT_EQ(segments->SetSegmentDuration(10), S_OK);
  EXPECT_EQ(rtp->Initialize(u"127.0.0.1:5000"), E_FAIL);  // no RTP record any more
  EXPECT_EQ(segments->SetIndex(3, nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(segments->SetIndex(3, u"", nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(segments->SetPlaybackRate(0), S_OK);
  EXPECT_EQ(rtp->SetPlayTime(10000000), S_OK);
  EXPECT_EQ(segments->SetBestEffortDuration(3), S_OK);
  LONG bitrate = -1;
  EXPECT_EQ(info->GetStreamingInfo(&bitrate), S_OK);
  EXPECT_EQ(bitrate, 0);
  // A file output over no connected input has no track to mux.
  EXPECT_EQ(writer->Initialize(), E_FAIL);
  for (IUnknown* i : std::initializer_list<IUnknown*>{sink, rtp, segments, info, writer}) i->Release();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string TempTs(const char* name) { return "/tmp/tswriter_filter_" + std::to_string(getpid()) + "_" + name; }

// Two inputs, audio ending early: one completion notice, every sample in the file, random access
// on the IDR, ADTS around raw AAC (also a frame above 1024 bytes), delimiters in front of video.
TEST(Tovalen, MuxesTwoInputsToAFile) {
  const std::string path = TempTs("two.ts");
  TovalenFileGraph g;
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  SourcePin* video = g.AddInput(AvcType(320, 240, 66, 4, sps, pps, 400000), 4096);
  SourcePin* audio = g.AddInput(AacType(2, 44100, {0x12, 0x10}), 2048);
  ASSERT_TRUE(video && audio);
  ASSERT_EQ(g.Open(path), S_OK);

  const std::vector<uint8_t> idr = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  const std::vector<uint8_t> p = {0, 0, 0, 2, 0x41, 0x9A};
  const std::vector<uint8_t> aac(371, 0x21), bigAac(1500, 0x22);
  // Video stamped in 100 ns with the decoding time as stop; audio without extended time.
  for (int i = 0; i < 10; ++i) {
    const REFERENCE_TIME start = 20000000 + i * 400000;
    const auto& frame = i % 5 == 0 ? idr : p;
    ASSERT_EQ(video->Send(frame.data(), frame.size(), start, i % 5 == 0, start, start, 10000000), S_OK);
  }
  ASSERT_EQ(video->DeliverEndOfStream(), S_OK);
  for (int i = 0; i < 6; ++i) {
    const auto& frame = i == 3 ? bigAac : aac;
    ASSERT_EQ(audio->Send(frame.data(), frame.size(), 20000000 + i * 232200, true), S_OK);
  }
  ASSERT_EQ(audio->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(g.filter->Run(0), S_OK);
  ASSERT_TRUE(g.graph->WaitFor(EC_COMPLETE));
  EXPECT_EQ(g.graph->CountOf(EC_COMPLETE), 1u);
  EXPECT_DOUBLE_EQ(g.filter->PtsZeroOffset(), 2.0);
  g.Close();

  const std::vector<uint8_t> ts = ReadFile(path);
  const TsReport r = ReadTransportStream(ts.data(), ts.size());
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.pes.size(), 16u);
  int idrs = 0, audios = 0;
  for (const PesPacket& pes : r.pes) {
    if (r.streamTypes.at(pes.pid) == 0x1B) {
      ASSERT_GE(pes.payload.size(), 6u);
      EXPECT_EQ(std::vector<uint8_t>(pes.payload.begin(), pes.payload.begin() + 6),
                (std::vector<uint8_t>{0, 0, 0, 1, 0x09, static_cast<uint8_t>(pes.randomAccess ? 0x10 : 0x30)}));
      if (pes.randomAccess) {
        ++idrs;
        // Delimiter, SPS, PPS, then the IDR slice.
        EXPECT_EQ(pes.payload.size(), 6u + 8 + 8 + 4 + 3);
      }
      if (pes.pts == 27000) {
        EXPECT_TRUE(pes.randomAccess);  // the first frame: 2.0 s - 2.0 s + 0.3 s
      }
    } else {
      ++audios;
      ASSERT_GE(pes.payload.size(), 7u);
      const size_t frameLength = ((pes.payload[3] & 3u) << 11) | (pes.payload[4] << 3) | (pes.payload[5] >> 5);
      EXPECT_EQ(frameLength, pes.payload.size());
    }
  }
  EXPECT_EQ(idrs, 2);
  EXPECT_EQ(audios, 6);
  std::remove(path.c_str());
}

// An absolute seek suspends muxing until the flush ends; the muxer then starts a new stream and
// the zero offset is fixed again by the first sample after the flush.
TEST(Tovalen, SeekSuspendsUntilTheFlushEnds) {
  const std::string path = TempTs("seek.ts");
  TovalenFileGraph g;
  SourcePin* audio = g.AddInput(AacType(2, 44100, {0x12, 0x10}), 2048);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(g.Open(path), S_OK);
  const std::vector<uint8_t> aac(100, 0x21);
  ASSERT_EQ(audio->Send(aac.data(), aac.size(), 10000000, true), S_OK);
  LONGLONG position = 50000000;
  ASSERT_EQ(g.filter->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  // Suspended: this one is not muxed.
  ASSERT_EQ(audio->Send(aac.data(), aac.size(), 20000000, true), S_OK);
  ASSERT_EQ(audio->DeliverBeginFlush(), S_OK);
  ASSERT_EQ(audio->DeliverEndFlush(), S_OK);
  ASSERT_EQ(g.filter->Run(0), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(audio->Send(aac.data(), aac.size(), 50000000 + i * 232200, true), S_OK);
  ASSERT_EQ(audio->DeliverEndOfStream(), S_OK);
  ASSERT_TRUE(g.graph->WaitFor(EC_COMPLETE));
  EXPECT_DOUBLE_EQ(g.filter->PtsZeroOffset(), 5.0);
  g.Close();
  const std::vector<uint8_t> ts = ReadFile(path);
  const TsReport r = ReadTransportStream(ts.data(), ts.size());
  ASSERT_EQ(r.error, "");
  ASSERT_FALSE(r.pes.empty());
  // Only the samples after the flush: PSI first, the first PES at 0.3 s from the new zero offset.
  EXPECT_EQ(r.pes.size(), 3u);
  EXPECT_EQ(r.psi[0].packetIndex, 0u);
  EXPECT_EQ(r.pes[0].pts, 27000);
  std::remove(path.c_str());
}

// Dimensions from the format block size the video buffer, but never beyond a real picture.
TEST(Tovalen, AbsurdDimensionsDoNotSizeTheBuffer) {
  const std::string path = TempTs("huge.ts");
  TovalenFileGraph g;
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};
  SourcePin* video = g.AddInput(AvcType(1000000, 1000000, 66, 4, sps, pps, 1), 4096);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(g.Open(path), S_OK);
  const std::vector<uint8_t> idr = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_EQ(video->Send(idr.data(), idr.size(), 0, true), S_OK);
  ASSERT_EQ(video->DeliverEndOfStream(), S_OK);
  ASSERT_EQ(g.filter->Run(0), S_OK);
  ASSERT_TRUE(g.graph->WaitFor(EC_COMPLETE));
  g.Close();
  const std::vector<uint8_t> ts = ReadFile(path);
  const TsReport r = ReadTransportStream(ts.data(), ts.size());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.pes.size(), 1u);
  std::remove(path.c_str());
}

TEST(Tovalen, StampsFromTheSampleTimeWithoutExtendedTime) {
  // tStart 2.0 s, NewSegment start 0, zero offset 2.0 s: 0.3 s.
  tswriter::StampClock clock;
  clock.ptsOffset = 0.3;
  clock.zeroOffset = 2.0;
  clock.zeroOffsetPending = false;
  tswriter::TrackInput video, audio;
  video.kind = tswriter::InputKind::H264AnnexB;
  MuxSampleInfo s;
  s.tStart = 20000000;
  s.bHasTime = true;
  // Without extended time a stream that is not reordered decodes at its presentation time.
  const tswriter::SampleTimes first = tswriter::StampSample(clock, s, video, 0, 0);
  EXPECT_DOUBLE_EQ(first.pts, 0.3);
  EXPECT_DOUBLE_EQ(first.dts, 0.3);
  EXPECT_LT(tswriter::StampSample(clock, s, audio, 1, 0).dts, 0.0);
  // With extended time in 90 kHz and a DTS; audio never gets one.
  s.bHasTimeEx = true;
  s.clock = 90000;
  s.pts = 270000;
  s.dts = 261000;
  EXPECT_DOUBLE_EQ(tswriter::StampSample(clock, s, video, 0, 10000000).pts, 3.0 + 0.3 - 2.0 + 1.0);
  EXPECT_DOUBLE_EQ(tswriter::StampSample(clock, s, video, 0, 0).dts, 2.9 + 0.3 - 2.0);
  EXPECT_LT(tswriter::StampSample(clock, s, audio, 1, 0).dts, 0.0);
  s.dts = -2147483647;  // the encoder's "none"
  EXPECT_LT(tswriter::StampSample(clock, s, video, 0, 0).dts, 0.0);
  // A pending zero offset is fixed by the sample.
  clock.Restart();
  clock.ptsOffset = 0.3;
  EXPECT_DOUBLE_EQ(tswriter::StampSample(clock, s, video, 0, 0).pts, 0.3);
  EXPECT_DOUBLE_EQ(clock.zeroOffset, 3.0);
}

}  // namespace
