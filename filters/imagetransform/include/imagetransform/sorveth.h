// The image transform filter's class id and settings interface: create it with
// CoCreateInstance(CLSID_Sorveth), give it the picture's affine map through ISorveth before its
// input is connected. Input RGB24, output YV12 of the transformed picture's size.
#pragma once

#include "dshow/interfaces.h"

// {048ABE49-FA1C-4398-9116-3AB20BDF4081}
DEFINE_GUID(CLSID_Sorveth, 0x048ABE49, 0xFA1C, 0x4398, 0x91, 0x16, 0x3A, 0xB2, 0x0B, 0xDF, 0x40, 0x81);
// {EE63CA7F-26CD-48E3-813C-3D851878C47C}
DEFINE_GUID(IID_ISorveth, 0xEE63CA7F, 0x26CD, 0x48E3, 0x81, 0x3C, 0x3D, 0x85, 0x18, 0x78, 0xC4, 0x7C);

struct ISorveth : IUnknown {
  // Six doubles c00, c01, c02, c10, c11, c12 of x' = c00 x + c01 y + c02, y' = c10 x + c11 y + c12
  // (source pixel to destination pixel). The translation is replaced by the one that puts the
  // transformed picture at the origin.
  STDMETHOD(SetTransformMatrix)(const double* matrix) PURE;

 protected:
  ~ISorveth() = default;
};
VXL_INTERFACE_IID(ISorveth, IID_ISorveth);

// Adds the filter to the process's class table (CoCreateInstance by class id), or removes it.
HRESULT Sorveth_DllRegisterServer();
HRESULT Sorveth_DllUnregisterServer();
