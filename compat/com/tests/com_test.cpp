/*
 * Exercises the COM layer with a small test class: creation by class id, aggregation, threaded
 * reference counting, GUID text and the running object table. The ComTest fixture registers the
 * class before a test and unregisters it afterwards, then compares the live object count with the
 * one taken at the start. A test that leaks an object therefore fails in TearDown even when its
 * own checks pass. GuidText needs no objects, so it runs outside the fixture.
 */
#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

#include "com/classes.h"
#include "com/rot.h"

namespace {

DEFINE_GUID(CLSID_TestThing, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
DEFINE_GUID(IID_ITestThing, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56);
// No factory is registered for this id, so it serves the refusal check.
DEFINE_GUID(CLSID_Unknown, 0x99999999, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

struct ITestThing : IUnknown {
  STDMETHOD_(int, Value)() PURE;
};
}  // namespace
VXL_INTERFACE_IID(ITestThing, IID_ITestThing);
namespace {

class CTestThing : public CUnknown, public ITestThing {
 public:
  CTestThing(LPUNKNOWN outer, HRESULT* phr) : CUnknown("CTestThing", outer, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the ITestThing base, so the address stored through the untyped void** is one
    // the caller can use as an ITestThing*.
    if (riid == IID_ITestThing) return GetInterface(static_cast<ITestThing*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(int) Value() override { return 42; }
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr) { return new (std::nothrow) CTestThing(outer, phr); }
};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = CUnknown::ObjectCount();
    ASSERT_EQ(S_OK, CoRegisterClassFactory(CLSID_TestThing, &CTestThing::Create, u"test thing"));
  }
  void TearDown() override {
    CoUnregisterClassFactory(CLSID_TestThing);
    // The test body's local smart pointers are already destroyed here, so their references no
    // longer count.
    EXPECT_EQ(start_, CUnknown::ObjectCount()) << "an object was not released";
  }
  long start_ = 0;
};

TEST_F(ComTest, CreatesRegisteredClassesAndRefusesOthers) {
  CComPtr<ITestThing> thing;
  ASSERT_EQ(S_OK, thing.CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL));
  EXPECT_EQ(42, thing->Value());
  CComPtr<IUnknown> unk;
  EXPECT_EQ(S_OK, thing.QueryInterface(&unk));
  // One identity: IUnknown from any interface is the same pointer.
  CComPtr<IUnknown> unk2;
  EXPECT_EQ(S_OK, unk.QueryInterface(&unk2));
  EXPECT_EQ(unk.p(), unk2.p());

  // Starts non-null so that the null check below proves the failed call cleared the output.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &pv));
  EXPECT_EQ(nullptr, pv);
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_IPersist, &pv));
}

// An outer object that aggregates a thing: the thing's interfaces count references on the outer.
class COuter : public CUnknown {
 public:
  // Aggregation hands the inner object the outer's IUnknown and must ask for IID_IUnknown. The
  // pointer that comes back controls the inner object's own lifetime, so the destructor's Release
  // does not touch the outer's count.
  explicit COuter(HRESULT* phr) : CUnknown("COuter", nullptr, phr) {
    *phr = CoCreateInstance(CLSID_TestThing, GetOwner(), CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&inner_));
  }
  ~COuter() override {
    if (inner_) inner_->Release();
  }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITestThing) return inner_->QueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  LONG Refs() const { return m_cRef.load(); }

 private:
  IUnknown* inner_ = nullptr;
};

TEST_F(ComTest, AggregatedObjectDelegatesToItsOwner) {
  HRESULT hr = S_OK;
  auto* outer = new COuter(&hr);
  ASSERT_EQ(S_OK, hr);
  // The object starts with no references. This call makes the count 1, and the query for
  // ITestThing, counted on the outer, makes it 2.
  outer->NonDelegatingAddRef();
  ITestThing* thing = nullptr;
  ASSERT_EQ(S_OK, outer->GetOwner()->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&thing)));
  EXPECT_EQ(2, outer->Refs());
  // QueryInterface through the inner part's interface reaches the outer's IUnknown.
  IUnknown* viaThing = nullptr;
  ASSERT_EQ(S_OK, thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaThing)));
  EXPECT_EQ(outer->GetOwner(), viaThing);
  viaThing->Release();
  thing->Release();
  EXPECT_EQ(1, outer->Refs());
  outer->NonDelegatingRelease();

  void* pv = nullptr;
  // Aggregation with an interface other than IUnknown must be refused. 0x1 is not a real object,
  // so the refusal has to come before the outer pointer is used.
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(CLSID_TestThing, reinterpret_cast<IUnknown*>(0x1), CLSCTX_ALL, IID_ITestThing, &pv));
}

TEST_F(ComTest, ReferenceCountsHoldAcrossThreads) {
  CComPtr<ITestThing> thing;
  ASSERT_EQ(S_OK, thing.CoCreateInstance(CLSID_TestThing));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda copies a raw pointer without taking a reference; thing keeps the object alive
    // until the threads are joined.
    threads.emplace_back([p = thing.p()] {
      for (int i = 0; i < 1000; ++i) {
        p->AddRef();
        p->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(GuidText, ParsesAndFormatsTheBracedForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"{7D95759F-289F-44A9-940E-D7EF9E798052}", true},
               {"7d95759f-289f-44a9-940e-d7ef9e798052", true},
               {"{7D95759F-289F-44A9-940E-D7EF9E79805}", false},
               {"{7D95759F+289F-44A9-940E-D7EF9E798052}", false},
               {"", false}};
  for (const auto& c : cases) {
    GUID g{};
    EXPECT_EQ(c.ok, ParseGuidText(c.text, &g)) << c.text;
    if (c.ok) {
      // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminating null.
      char out[39];
      FormatGuidText(g, out);
      EXPECT_STREQ("{7D95759F-289F-44A9-940E-D7EF9E798052}", out);
      EXPECT_EQ(0x7D95759Fu, g.Data1);
      EXPECT_EQ(0x52, g.Data4[7]);
    }
  }
}

}  // namespace

namespace {

TEST_F(ComTest, RunningObjectTableKeepsARegistrationAlive) {
  CComPtr<IRunningObjectTable> rot;
  ASSERT_EQ(S_OK, GetRunningObjectTable(0, &rot));
  CComPtr<IMoniker> mk;
  ASSERT_EQ(S_OK, CreateItemMoniker(u"!", u"FilterGraph 0000abcd pid 00000001", &mk));
  LPOLESTR name = nullptr;
  ASSERT_EQ(S_OK, mk->GetDisplayName(&name));
  EXPECT_EQ(std::u16string(u"!FilterGraph 0000abcd pid 00000001"), name);
  CoTaskMemFree(name);
  DWORD id = 0;
  {
    CComPtr<ITestThing> thing;
    ASSERT_EQ(S_OK, thing.CoCreateInstance(CLSID_TestThing));
    ASSERT_EQ(S_OK, rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, thing, mk, &id));
    EXPECT_NE(0u, id);
  }
  // Still alive: the table holds it.
  EXPECT_EQ(S_OK, rot->IsRunning(mk));
  CComPtr<IUnknown> found;
  ASSERT_EQ(S_OK, rot->GetObject(mk, &found));
  CComPtr<ITestThing> again;
  ASSERT_EQ(S_OK, found.QueryInterface(&again));
  EXPECT_EQ(42, again->Value());
  // Dropping both pointers leaves the table's reference as the last one, so Revoke is what frees
  // the object.
  found.Release();
  again.Release();
  EXPECT_EQ(S_OK, rot->Revoke(id));
  // An id is good for one Revoke; the second is refused.
  EXPECT_EQ(E_INVALIDARG, rot->Revoke(id));
  EXPECT_EQ(S_FALSE, rot->IsRunning(mk));
}

}  // namespace
