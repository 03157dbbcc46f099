// The H.264 encoder filter's class id and settings interface, for the program that builds the
// graph: create it with CoCreateInstance(CLSID_Marvolt), set it up through IMarvolt before the
// input is connected, connect its output to the TS writer.
#pragma once

#include "dshow/interfaces.h"

// {7D95759F-289F-44A9-940E-D7EF9E798052}
DEFINE_GUID(CLSID_Marvolt, 0x7D95759F, 0x289F, 0x44A9, 0x94, 0x0E, 0xD7, 0xEF, 0x9E, 0x79, 0x80, 0x52);
// The interface shares the class's id.
inline constexpr const GUID& IID_IMarvolt = CLSID_Marvolt;

struct IMarvolt : IUnknown {
  // Slots 3 to 8 answer E_FAIL once an encoder is open (the input is connected).
  STDMETHOD(SetFrameRate)(double fps) PURE;
  STDMETHOD(SetIdrInterval)(int frames) PURE;
  STDMETHOD(SetReservedValue)(int value) PURE;
  STDMETHOD(SetBitrate)(int bitsPerSecond) PURE;
  STDMETHOD(SetProfile)(int profileIdc) PURE;  // 66 only
  STDMETHOD(SetReservedFlag)(int value) PURE;
  // Take effect at the next input connection.
  STDMETHOD(SetSize)(unsigned width, unsigned height) PURE;  // even, at least 64
  STDMETHOD(SetPreset)(int preset) PURE;                     // 0, 32, 72 or 201
  STDMETHOD(SetThreadCount)(int threads) PURE;               // 0: one per processor

 protected:
  ~IMarvolt() = default;
};
VXL_INTERFACE_IID(IMarvolt, IID_IMarvolt);

// Adds the filter to the process's class table (CoCreateInstance by class id), or removes it.
HRESULT Marvolt_DllRegisterServer();
HRESULT Marvolt_DllUnregisterServer();
