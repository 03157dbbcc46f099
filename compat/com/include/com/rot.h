// The running object table, process-local: objects registered under a moniker's name (a graph
// viewer would find a graph there). Only item monikers exist.
#pragma once

#include <string>

#include "com/unknown.h"

DEFINE_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IRunningObjectTable, 0x00000010, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IMoniker : IUnknown {
  // The display name: the delimiter followed by the item ("!FilterGraph ..."), CoTaskMemAlloc'ed.
  STDMETHOD(GetDisplayName)(LPOLESTR* ppszDisplayName) PURE;
};
VXL_INTERFACE_IID(IMoniker, IID_IMoniker);

constexpr DWORD ROTFLAGS_REGISTRATIONKEEPSALIVE = 0x1;
constexpr HRESULT MK_S_MONIKERALREADYREGISTERED = MakeHresult(0x000401E7u);

struct IRunningObjectTable : IUnknown {
  // Keeps a reference to the object until Revoke; *pdwRegister is never 0.
  STDMETHOD(Register)(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) PURE;
  STDMETHOD(Revoke)(DWORD dwRegister) PURE;
  STDMETHOD(IsRunning)(IMoniker* pmkObjectName) PURE;
  STDMETHOD(GetObject)(IMoniker* pmkObjectName, IUnknown** ppunkObject) PURE;
};
VXL_INTERFACE_IID(IRunningObjectTable, IID_IRunningObjectTable);

HRESULT GetRunningObjectTable(DWORD reserved, IRunningObjectTable** pprot);
HRESULT CreateItemMoniker(LPCOLESTR lpszDelim, LPCOLESTR lpszItem, IMoniker** ppmk);
