/*
 * Keeps a process-wide list of objects that can be found by name. A moniker carries the name as
 * text; the table asks it for that text and compares strings, so two separate monikers with equal
 * names match. Register returns a key, and Revoke needs that key to remove the entry. One mutex
 * guards the entries and the key counter.
 */
#include "com/rot.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "com/classes.h"

namespace {

class CItemMoniker : public CUnknown, public IMoniker {
 public:
  explicit CItemMoniker(std::u16string name) : CUnknown("CItemMoniker", nullptr), m_name(std::move(name)) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetDisplayName(LPOLESTR* pp) override {
    if (!pp) return E_POINTER;
    // The size includes the terminating zero: a two-character name takes 3 x 2 = 6 bytes.
    size_t bytes = (m_name.size() + 1) * sizeof(char16_t);
    *pp = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*pp) return E_OUTOFMEMORY;
    std::memcpy(*pp, m_name.c_str(), bytes);
    return S_OK;
  }

 private:
  std::u16string m_name;
};

// Copies the display name and frees the moniker's allocation. A null moniker or a failed call
// gives an empty name.
std::u16string NameOf(IMoniker* mk) {
  LPOLESTR name = nullptr;
  if (!mk || FAILED(mk->GetDisplayName(&name))) return std::u16string();
  std::u16string out(name);
  CoTaskMemFree(name);
  return out;
}

// One table per process; it lives as long as the process and holds what is registered.
class CRunningObjectTable final : public IRunningObjectTable {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRunningObjectTable) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The table is not reference counted: the fixed results only satisfy the interface, and a
  // Release never destroys it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP Register(DWORD grfFlags, IUnknown* obj, IMoniker* mk, DWORD* id) override {
    if (!obj || !mk || !id) return E_POINTER;
    // The name is fetched before locking, so the moniker's code does not run while the mutex is
    // held.
    std::u16string name = NameOf(mk);
    std::lock_guard<std::mutex> lock(m_mutex);
    bool taken = false;
    // A name already in use does not stop the registration: the new entry is added and the result
    // is a different success code. GetObject walks the keys in ascending order, so it finds the
    // earlier entry until that is revoked.
    for (auto& e : m_entries) taken = taken || e.second.name == name;
    DWORD key = m_next++;
    obj->AddRef();  // a registration keeps its object alive until revoked
    m_entries[key] = Entry{name, obj};
    *id = key;
    return taken ? MK_S_MONIKERALREADYREGISTERED : S_OK;
  }
  STDMETHODIMP Revoke(DWORD id) override {
    IUnknown* obj = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_entries.find(id);
      if (it == m_entries.end()) return E_INVALIDARG;
      obj = it->second.object;
      m_entries.erase(it);
    }
    // Released after unlocking, because the last release may run a destructor that calls back into
    // the table, and the mutex is not recursive.
    obj->Release();
    return S_OK;
  }
  STDMETHODIMP IsRunning(IMoniker* mk) override {
    std::u16string name = NameOf(mk);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& e : m_entries) {
      if (e.second.name == name) return S_OK;
    }
    return S_FALSE;
  }
  STDMETHODIMP GetObject(IMoniker* mk, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string name = NameOf(mk);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& e : m_entries) {
      // The reference is added while the lock is held; otherwise a Revoke on another thread could
      // release the object before the caller has its own.
      if (e.second.name == name) {
        *out = e.second.object;
        (*out)->AddRef();
        return S_OK;
      }
    }
    return MakeHresult(0x800401E3u);  // MK_E_UNAVAILABLE
  }

 private:
  // The pointer is plain but stands for one counted reference. Erasing an entry does not give it
  // back, so Revoke releases it separately.
  struct Entry {
    std::u16string name;
    IUnknown* object;
  };
  std::mutex m_mutex;
  std::map<DWORD, Entry> m_entries;
  DWORD m_next = 1;
};

}  // namespace

HRESULT GetRunningObjectTable(DWORD, IRunningObjectTable** pprot) {
  if (!pprot) return E_POINTER;
  // Created once, on the first call, even when threads race. It is never deleted, so objects
  // released during process exit can still reach it.
  static CRunningObjectTable* table = new CRunningObjectTable();  // lives with the process
  *pprot = table;
  return S_OK;
}

HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, IMoniker** ppmk) {
  if (!ppmk || !lpszItem) return E_POINTER;
  *ppmk = nullptr;
  auto* mk = new (std::nothrow) CItemMoniker(std::u16string(lpszDelim ? lpszDelim : u"") + lpszItem);
  if (!mk) return E_OUTOFMEMORY;
  // The new moniker starts with no references; the query adds the one that the caller receives.
  return mk->NonDelegatingQueryInterface(IID_IMoniker, reinterpret_cast<void**>(ppmk));
}
