/*
 * Maps class ids to creation functions and builds objects from them. Registration fills a table
 * guarded by one mutex; creation looks the function up under that mutex, calls it after unlocking,
 * then queries the new object for the wanted interface. A class must be registered before it can
 * be created. The initialization count is kept per thread and creation does not consult it.
 */
#include "com/classes.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace {

struct ClassEntry {
  LPFNNewCOMObject create;
};

// The lock and the table are built on first use, so registration also works from static
// initializers of other sources.
std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::map<GUID, ClassEntry>& Table() {
  static std::map<GUID, ClassEntry> t;
  return t;
}

}  // namespace

HRESULT CoRegisterClassFactory(REFCLSID clsid, LPFNNewCOMObject create, LPCWSTR /*name*/) {
  if (!create) return E_POINTER;
  std::lock_guard<std::mutex> lock(TableLock());
  Table()[clsid] = ClassEntry{create};
  return S_OK;
}

HRESULT CoUnregisterClassFactory(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(TableLock());
  return Table().erase(clsid) ? S_OK : S_FALSE;
}

bool CoIsClassRegistered(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(TableLock());
  return Table().count(clsid) != 0;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN pUnkOuter, DWORD /*clsContext*/, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object can only hand its inner unknown to the outer object.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  LPFNNewCOMObject create = nullptr;
  {
    // The lock covers only the lookup. The mutex is not recursive, so a constructor that creates
    // further objects would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(clsid);
    if (it == Table().end()) return REGDB_E_CLASSNOTREG;
    create = it->second.create;
  }
  try {
    HRESULT hr = S_OK;
    CUnknown* obj = create(pUnkOuter, &hr);
    if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // A temporary reference guards the object during the query. On success the count goes 0, 1, 2
    // and back to 1, the caller's; if the query fails, the release below drops the last one.
    obj->NonDelegatingAddRef();
    if (SUCCEEDED(hr)) {
      hr = obj->NonDelegatingQueryInterface(riid, ppv);
    }
    obj->NonDelegatingRelease();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

namespace {
thread_local int t_comInits = 0;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, 0); }

// The first call on a thread gives S_OK, nested ones S_FALSE, which is also a success.
HRESULT CoInitializeEx(void*, DWORD) { return t_comInits++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_comInits > 0) --t_comInits;
}

// Zero bytes are raised to one, so a null result means that memory ran out.
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void* CoTaskMemRealloc(void* pv, size_t cb) { return std::realloc(pv, cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }
