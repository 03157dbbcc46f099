// Object creation by class id in place of the COM runtime: a process-wide table from class id to
// factory function, filled by each library's registration call. CoInitialize is accepted and
// counted only so that callers' pairing stays as written.
#pragma once

#include <cstddef>

#include "com/unknown.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Creates an object with no reference yet taken (the creation function of a factory template).
using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN pUnkOuter, HRESULT* phr);

// Registers (or replaces) the factory of a class. Returns S_OK, or E_POINTER for a null function.
HRESULT CoRegisterClassFactory(REFCLSID clsid, LPFNNewCOMObject create, LPCWSTR name);
// Removes a class; S_FALSE when it was not registered.
HRESULT CoUnregisterClassFactory(REFCLSID clsid);
bool CoIsClassRegistered(REFCLSID clsid);

// Creates an instance and queries riid. REGDB_E_CLASSNOTREG for an unknown class,
// CLASS_E_NOAGGREGATION for an outer object that does not ask for IUnknown, E_OUTOFMEMORY when
// construction fails. Never throws.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN pUnkOuter, DWORD clsContext, REFIID riid, void** ppv);

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

void* CoTaskMemAlloc(size_t cb);
void* CoTaskMemRealloc(void* pv, size_t cb);
void CoTaskMemFree(void* pv);

template <class T>
HRESULT CComPtr<T>::CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD ctx) {
  Release();
  return ::CoCreateInstance(clsid, outer, ctx, InterfaceId<T>::value(), reinterpret_cast<void**>(&p_));
}
