// The PCM resampler filter's class id and settings interface: create it with
// CoCreateInstance(CLSID_Yarrowin), set the output format through IYarrowin before its output
// pin is connected. Input: PCM (8, 16, 24 or 32 bits) or 32-bit float; output: 16-bit PCM.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

// {80FD0F34-BD74-4C9C-B0BD-7C0FD230BE4B}
DEFINE_GUID(CLSID_Yarrowin, 0x80FD0F34, 0xBD74, 0x4C9C, 0xB0, 0xBD, 0x7C, 0x0F, 0xD2, 0x30, 0xBE, 0x4B);
// {E4409A60-A293-48DE-A31A-296E7089C3F5}
DEFINE_GUID(IID_IYarrowin, 0xE4409A60, 0xA293, 0x48DE, 0xA3, 0x1A, 0x29, 0x6E, 0x70, 0x89, 0xC3, 0xF5);

struct IYarrowin : IUnknown {
  // 1 or 2 channels, 8,000 to 96,000 Hz; E_INVALIDARG otherwise.
  STDMETHOD(SetOutputFormat)(uint32_t channels, int32_t samplesPerSecond) PURE;

 protected:
  ~IYarrowin() = default;
};
VXL_INTERFACE_IID(IYarrowin, IID_IYarrowin);

// Adds the filter to the process's class table (CoCreateInstance by class id), or removes it.
HRESULT Yarrowin_DllRegisterServer();
HRESULT Yarrowin_DllUnregisterServer();
