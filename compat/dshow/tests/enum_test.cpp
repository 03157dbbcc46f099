// The pin and media-type enumerators: the same walk over a snapshot of three items.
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

}  // namespace
