// IUnknown, the non-delegating unknown of aggregatable objects, and the small helpers that
// object implementations use (GetInterface, DECLARE_IUNKNOWN, CComPtr).
#pragma once

#include <atomic>
#include <utility>

#include "com/types.h"

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersist, 0x0000010c, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The interface id of an interface type, for the typed helpers (CComPtr). Each interface
// declares its id once with VXL_INTERFACE_IID.
template <class T>
struct InterfaceId;
#define VXL_INTERFACE_IID(Interface, iid)                \
  template <>                                            \
  struct InterfaceId<Interface> {                        \
    static constexpr const GUID& value() { return iid; } \
  }

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  ~IUnknown() = default;  // objects go by Release, never by delete through an interface
};
using LPUNKNOWN = IUnknown*;
VXL_INTERFACE_IID(IUnknown, IID_IUnknown);

struct IPersist : IUnknown {
  STDMETHOD(GetClassID)(CLSID* pClassID) PURE;

 protected:
  ~IPersist() = default;
};
VXL_INTERFACE_IID(IPersist, IID_IPersist);

// The inner unknown of an object: reference counting and interface lookup of the object
// itself, whatever owner it is aggregated into.
struct INonDelegatingUnknown {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID riid, void** ppv) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

 protected:
  ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Hands out an interface with one reference added.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// Base of every object: counts references, answers IUnknown, and forwards the IUnknown calls
// of its interfaces to the owner (itself, or the outer object when aggregated).
class CUnknown : public INonDelegatingUnknown {
 public:
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr = nullptr);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  LPCTSTR Name() const { return m_pName; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // Live objects in this process: tests check it returns to its start value (every reference released).
  static long ObjectCount();

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // The object's own IUnknown identity: forwards to the non-delegating methods.
  struct Inner final : IUnknown {
    CUnknown* self;
    explicit Inner(CUnknown* s) : self(s) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return self->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return self->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return self->NonDelegatingRelease(); }
  };
  Inner m_inner{this};
  LPUNKNOWN m_pUnknown;
  LPCTSTR m_pName;
};

// The IUnknown part of a class with interfaces: every call goes to the owner.
#define DECLARE_IUNKNOWN                                                                                          \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                         \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Holds one reference to an interface.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : p_(p) {  // NOLINT: implicit on purpose, as the holders filter code is used to
    if (p_) p_->AddRef();
  }
  CComPtr(const CComPtr& o) : CComPtr(o.p_) {}
  CComPtr(CComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CComPtr& operator=(const CComPtr& o) {
    CComPtr tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  CComPtr& operator=(CComPtr&& o) noexcept {
    CComPtr tmp(std::move(o));
    std::swap(p_, tmp.p_);
    return *this;
  }
  CComPtr& operator=(T* p) {
    CComPtr tmp(p);
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~CComPtr() { Release(); }

  T* operator->() const { return p_; }
  operator T*() const { return p_; }  // NOLINT
  T** operator&() {                   // NOLINT: out-parameter idiom; drops what was held
    Release();
    return &p_;
  }
  T* p() const { return p_; }
  void Release() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  template <class U>
  HRESULT QueryInterface(U** out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(InterfaceId<U>::value(), reinterpret_cast<void**>(out));
  }
  HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer = nullptr, DWORD ctx = 0x17);

 private:
  T* p_ = nullptr;
};
