// The TS writer filter's class id and COM interfaces, for the program that builds the graph.
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

// {E3A4155E-AF6B-4B20-A485-41070B1BB76E}
DEFINE_GUID(CLSID_Tovalen, 0xE3A4155E, 0xAF6B, 0x4B20, 0xA4, 0x85, 0x41, 0x07, 0x0B, 0x1B, 0xB7, 0x6E);
// {F334F919-4412-44DD-A7A6-B20AA7C30396}
DEFINE_GUID(CLSID_VodTsSegmenter, 0xF334F919, 0x4412, 0x44DD, 0xA7, 0xA6, 0xB2, 0x0A, 0xA7, 0xC3, 0x03, 0x96);
DEFINE_GUID(IID_ITovalen, 0x808CD406, 0xEC6C, 0x4547, 0x8D, 0x9F, 0x53, 0xA2, 0x61, 0xC9, 0xEA, 0x28);
DEFINE_GUID(IID_IQviRtpWriter, 0x07E07393, 0x50B0, 0x401B, 0x8D, 0xA7, 0x16, 0xE6, 0x48, 0xEC, 0xF0, 0x4A);
DEFINE_GUID(IID_IUmcTsSegmentWriter, 0xDB5C103B, 0xE35E, 0x4804, 0x82, 0xF8, 0x38, 0x14, 0xD5, 0xC8, 0x42, 0x1F);
DEFINE_GUID(IID_IStreamingInfo, 0x5E2B4FDD, 0xE828, 0x4925, 0xA1, 0x82, 0x4A, 0x10, 0xCC, 0x2C, 0xC8, 0xC8);
DEFINE_GUID(IID_IVodTsSegmenter, 0x6AF5FB00, 0xB180, 0x4FE7, 0x8A, 0x67, 0xC2, 0x28, 0xFE, 0x58, 0x84, 0x15);

struct ITovalen : IUnknown {
  STDMETHOD(Initialize)() PURE;

 protected:
  ~ITovalen() = default;
};

// IQviRtpWriter::GetSdp's answer to a buffer too small for the text.
#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER MakeHresult(0x8007007Au)
#endif

struct IQviRtpWriter : IUnknown {
  STDMETHOD(SetMaxPacketSize)(int32_t bytes) PURE;
  STDMETHOD(SetNic)(LPCWSTR address) PURE;  // the local address to send from
  STDMETHOD(SetTtl)(int32_t hops) PURE;
  STDMETHOD(SetPlayTime)(REFERENCE_TIME duration) PURE;
  STDMETHOD(SetBufferingTime)(int32_t seconds) PURE;
  STDMETHOD(Initialize)(LPCWSTR destination) PURE;
  STDMETHOD(SetServerPort)(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) PURE;
  STDMETHOD(SetClientPort)(int32_t track, uint32_t rtpPort, uint32_t rtcpPort) PURE;
  STDMETHOD(GetSdp)(char* buffer, ULONG* length) PURE;
  STDMETHOD(GetRtpStartupInfo)
  (int32_t track, WORD* sequence, int64_t* rtpTime, DWORD* ssrc, DWORD timeoutMs) PURE;

 protected:
  ~IQviRtpWriter() = default;
};

struct IStreamingInfo : IUnknown {
  STDMETHOD(GetStreamingInfo)(LONG* bitrate) PURE;

 protected:
  ~IStreamingInfo() = default;
};

struct IUmcTsSegmentWriter : IUnknown {
  STDMETHOD(SetSegmentDirectory)(LPCWSTR directory) PURE;
  STDMETHOD(SetSegmentDuration)(uint32_t seconds) PURE;
  STDMETHOD(SetIndex)(uint32_t window, LPCWSTR path, const char* host, WORD port) PURE;
  STDMETHOD(SetSegmentOptions)(uint32_t first, uint32_t second) PURE;
  STDMETHOD(SetBestEffortDuration)(int32_t seconds) PURE;
  STDMETHOD(SetPlaybackRate)(uint32_t rate) PURE;
  STDMETHOD(Initialize)() PURE;

 protected:
  ~IUmcTsSegmentWriter() = default;
};

// The on-demand segmenter's interface (CLSID_VodTsSegmenter; the TS writer answers it through
// its own segment writer) and its wait for the first segment after a seek.
struct IVodTsSegmenter : IUnknown {
  STDMETHOD(SetIndexFilePath)(LPCWSTR path) PURE;
  STDMETHOD(SetBestEffort)(int32_t duration, int32_t count) PURE;
  STDMETHOD(SetSocketSink)(int32_t segmentSeconds, const char* address, uint32_t port, REFERENCE_TIME playTime) PURE;
  STDMETHOD(SetFileSink)(int32_t segmentSeconds, LPCWSTR directory, REFERENCE_TIME playTime) PURE;
  STDMETHOD(ResetSink)(int32_t port) PURE;
  // Asks with a null buffer for the size first; the wait flag is the low byte of `wait`.
  STDMETHOD(GetPlaylist)(char* buffer, ULONG* size, int32_t wait) PURE;

 protected:
  ~IVodTsSegmenter() = default;
};

DEFINE_GUID(IID_IBlockSeek, 0xE22B31B9, 0xC1DB, 0x403F, 0xA6, 0xD2, 0x2A, 0x40, 0xCF, 0x8C, 0x12, 0x77);
struct IBlockSeek : IUnknown {
  STDMETHOD(WaitSeek)(DWORD timeoutMs) PURE;

 protected:
  ~IBlockSeek() = default;
};

VXL_INTERFACE_IID(ITovalen, IID_ITovalen);
VXL_INTERFACE_IID(IVodTsSegmenter, IID_IVodTsSegmenter);
VXL_INTERFACE_IID(IBlockSeek, IID_IBlockSeek);
VXL_INTERFACE_IID(IQviRtpWriter, IID_IQviRtpWriter);
VXL_INTERFACE_IID(IStreamingInfo, IID_IStreamingInfo);
VXL_INTERFACE_IID(IUmcTsSegmentWriter, IID_IUmcTsSegmentWriter);

// Adds the library's filters to the process's class table (CoCreateInstance by class id), or
// removes them.
HRESULT Tovalen_DllRegisterServer();
HRESULT Tovalen_DllUnregisterServer();
