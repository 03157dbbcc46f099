// Pins: the pin and media-type enumerators, and what each end of a connection checks before it
// takes a type.
#include <gtest/gtest.h>

#include "dshow/source.h"

namespace {

DEFINE_GUID(CLSID_ThreePins, 0x5EC70011, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11);

const GUID* const kSubtypes[3] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_NV12, &MEDIASUBTYPE_YUY2};

// An output pin that proposes the three types and never streams.
class CThreeTypes : public CSourceStream {
 public:
  CThreeTypes(HRESULT* phr, CSource* f, LPCWSTR name) : CSourceStream("three types", phr, f, name) {}
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 2) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType(&MEDIATYPE_Video);
    mt->SetSubtype(kSubtypes[i]);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }
};

class CThreePins : public CSource {
 public:
  explicit CThreePins(HRESULT* phr) : CSource("three pins", nullptr, CLSID_ThreePins) {
    for (LPCWSTR name : {u"0", u"1", u"2"}) AddPin(new CThreeTypes(phr, this, name));
  }
};

// The walk, with `idOf` giving an item's place in the snapshot and `release` freeing a fetched
// item.
template <class Enum, class Item, class IdOf, class Release>
void WalkThree(Enum* e, IdOf idOf, Release release) {
  Item items[3] = {};
  ULONG got = 9;
  EXPECT_EQ(e->Next(1, nullptr, &got), E_POINTER);
  EXPECT_EQ(e->Next(2, items, nullptr), E_INVALIDARG);  // more than one needs the count back
  ASSERT_EQ(e->Next(2, items, &got), S_OK);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(idOf(items[0]), 0);
  EXPECT_EQ(idOf(items[1]), 1);
  release(items[0]);
  release(items[1]);
  Enum* copy = nullptr;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  ASSERT_EQ(e->Next(3, items, &got), S_FALSE);  // one is left
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(idOf(items[0]), 2);
  release(items[0]);
  EXPECT_EQ(e->Next(1, items, nullptr), S_FALSE);
  // The copy stands where the original stood.
  ASSERT_EQ(copy->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(idOf(items[0]), 2);
  release(items[0]);
  copy->Release();
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(2), S_OK);
  ASSERT_EQ(e->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(idOf(items[0]), 2);
  release(items[0]);
  // Skipping past the end leaves the enumerator at the end.
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(4), S_FALSE);
  EXPECT_EQ(e->Next(1, items, nullptr), S_FALSE);
}

TEST(Enumerators, PinsAndMediaTypesWalkAlike) {
  HRESULT hr = S_OK;
  auto* filter = new CThreePins(&hr);
  filter->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  {
    IEnumPins* pins = nullptr;
    ASSERT_EQ(filter->EnumPins(&pins), S_OK);
    WalkThree<IEnumPins, IPin*>(
        pins,
        [&](IPin* p) {
          for (int i = 0; i < 3; ++i)
            if (static_cast<IPin*>(filter->GetPin(i)) == p) return i;
          return -1;
        },
        [](IPin* p) { p->Release(); });
    pins->Release();
  }
  {
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(filter->GetPin(0)->EnumMediaTypes(&types), S_OK);
    WalkThree<IEnumMediaTypes, AM_MEDIA_TYPE*>(
        types,
        [](AM_MEDIA_TYPE* mt) {
          for (int i = 0; i < 3; ++i)
            if (mt->subtype == *kSubtypes[i]) return i;
          return -1;
        },
        [](AM_MEDIA_TYPE* mt) { DeleteMediaType(mt); });
    types->Release();
  }
  filter->NonDelegatingRelease();
}

// Pins whose verdicts on the peer and on the type are set by the test, counting BreakConnect.
struct Verdicts {
  HRESULT peer = S_OK;
  HRESULT type = S_OK;
  int breaks = 0;
};

class CJudgingOutput : public CThreeTypes {
 public:
  CJudgingOutput(HRESULT* phr, CSource* f, Verdicts* v) : CThreeTypes(phr, f, u"Out"), m_v(v) {}
  HRESULT CheckConnect(IPin* p) override { return FAILED(m_v->peer) ? m_v->peer : CThreeTypes::CheckConnect(p); }
  HRESULT CheckMediaType(const CMediaType*) override { return m_v->type; }
  HRESULT BreakConnect() override {
    ++m_v->breaks;
    return CThreeTypes::BreakConnect();
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
    req->cBuffers = 1;
    req->cbBuffer = 16;
    ALLOCATOR_PROPERTIES actual{};
    return a->SetProperties(req, &actual);
  }

 private:
  Verdicts* m_v;
};

class CJudgingInput : public CBaseInputPin {
 public:
  CJudgingInput(CBaseFilter* f, CCritSec* lock, HRESULT* phr, Verdicts* v)
      : CBaseInputPin("judging input", f, lock, phr, u"In"), m_v(v) {}
  HRESULT CheckConnect(IPin* p) override { return FAILED(m_v->peer) ? m_v->peer : CBaseInputPin::CheckConnect(p); }
  HRESULT CheckMediaType(const CMediaType*) override { return m_v->type; }
  HRESULT BreakConnect() override {
    ++m_v->breaks;
    return CBaseInputPin::BreakConnect();
  }

 private:
  Verdicts* m_v;
};

DEFINE_GUID(CLSID_JudgingSink, 0x5EC70012, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12);

class CJudgingSink : public CBaseFilter {
 public:
  CJudgingSink(HRESULT* phr, Verdicts* v)
      : CBaseFilter("judging sink", nullptr, &m_lock, CLSID_JudgingSink), m_pin(this, &m_lock, phr, v) {}
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

 private:
  CCritSec m_lock;
  CJudgingInput m_pin;
};

class CJudgingSource : public CSource {
 public:
  CJudgingSource(HRESULT* phr, Verdicts* v) : CSource("judging source", nullptr, CLSID_ThreePins) {
    AddPin(new CJudgingOutput(phr, this, v));
  }
};

CMediaType YuvType(bool wholeBlock) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YV12);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.AllocFormatBuffer(wholeBlock ? sizeof(VIDEOINFOHEADER) : sizeof(VIDEOINFOHEADER) - 1);
  return mt;
}

// The connecting end (Connect with a whole type) and the receiving end (ReceiveConnection) judge
// alike; every refusal calls BreakConnect once.
TEST(Connection, BothEndsCheckPeerBlockAndType) {
  const struct {
    HRESULT peer, type;
    bool wholeBlock;
    HRESULT expected;
  } cases[] = {
      {S_OK, S_OK, true, S_OK},
      {E_UNEXPECTED, S_OK, true, E_UNEXPECTED},        // the peer refused
      {S_OK, S_OK, false, VFW_E_TYPE_NOT_ACCEPTED},    // the block is short
      {S_OK, S_FALSE, true, VFW_E_TYPE_NOT_ACCEPTED},  // any verdict but S_OK refuses
      {S_OK, E_FAIL, true, VFW_E_TYPE_NOT_ACCEPTED},   // a plain no
      {S_OK, E_INVALIDARG, true, VFW_E_TYPE_NOT_ACCEPTED},
      {S_OK, VFW_E_INVALIDMEDIATYPE, true, VFW_E_INVALIDMEDIATYPE},  // a reason is passed on
  };
  for (bool receiving : {false, true}) {
    for (const auto& c : cases) {
      // Connect refuses a short block itself before any check.
      if (!receiving && !c.wholeBlock) continue;
      SCOPED_TRACE(testing::Message() << (receiving ? "receiving" : "connecting") << " peer 0x" << std::hex << c.peer
                                      << " type 0x" << c.type << " whole " << c.wholeBlock);
      Verdicts judge{c.peer, c.type, 0}, lenient;
      HRESULT hr = S_OK;
      auto* source = new CJudgingSource(&hr, receiving ? &lenient : &judge);
      auto* sink = new CJudgingSink(&hr, receiving ? &judge : &lenient);
      source->NonDelegatingAddRef();
      sink->NonDelegatingAddRef();
      ASSERT_EQ(hr, S_OK);
      CBasePin* out = source->GetPin(0);
      CBasePin* in = sink->GetPin(0);
      const CMediaType mt = YuvType(c.wholeBlock);
      EXPECT_EQ(receiving ? in->ReceiveConnection(out, &mt) : out->Connect(in, &mt), c.expected);
      EXPECT_EQ(judge.breaks, c.expected == S_OK ? 0 : 1);
      EXPECT_EQ(in->IsConnected(), c.expected == S_OK);
      out->Disconnect();
      in->Disconnect();
      source->NonDelegatingRelease();
      sink->NonDelegatingRelease();
    }
  }
}

}  // namespace
