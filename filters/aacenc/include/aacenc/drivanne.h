// The AAC encoder filter's class id and settings interface, for the program that builds the
// graph: create it with CoCreateInstance(CLSID_Drivanne), query IAacEncoder, set bit rate and
// profile before the input is connected, connect its output to the TS writer.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

// {E705E41B-68A1-44EB-BB1E-95FA2F34A6F2}
DEFINE_GUID(CLSID_Drivanne, 0xE705E41B, 0x68A1, 0x44EB, 0xBB, 0x1E, 0x95, 0xFA, 0x2F, 0x34, 0xA6, 0xF2);
// {0416F984-DA8C-4F6B-9185-385A7B2BE88D}
DEFINE_GUID(IID_IAacEncoder, 0x0416F984, 0xDA8C, 0x4F6B, 0x91, 0x85, 0x38, 0x5A, 0x7B, 0x2B, 0xE8, 0x8D);

struct IAacEncoder : IUnknown {
  // Rate, profile and bit rate answer E_FAIL once an encoder is open (the input is connected).
  STDMETHOD(SetSampleRate)(uint32_t rate) PURE;  // 0: the input's rate
  STDMETHOD(SetProfile)(int32_t profile) PURE;   // 0 AAC-LC, 1 HE-AAC, 2 HE-AAC v2
  STDMETHOD(SetChannels)(uint32_t channels) PURE;
  STDMETHOD(SetBitRate)(int32_t bitsPerSecond) PURE;
  STDMETHOD(Reserved)(int32_t value) PURE;  // E_NOTIMPL

 protected:
  ~IAacEncoder() = default;
};
VXL_INTERFACE_IID(IAacEncoder, IID_IAacEncoder);

// The filter's interface class: IAacEncoder without an id of its own.
struct IDrivanne : IAacEncoder {
 protected:
  ~IDrivanne() = default;
};

// Adds the filter to the process's class table (CoCreateInstance by class id), or removes it.
HRESULT Drivanne_DllRegisterServer();
HRESULT Drivanne_DllUnregisterServer();
