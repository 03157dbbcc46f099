// Stand-ins for the outside filters the transcoder loads by class id, written on FFmpeg's
// libraries: the file source and splitter, the audio and video decoders, the infinite pin tee,
// the null renderer and the MP4 writer. StandInRegisterFilters makes CoCreateInstance know them.
#pragma once

#include "dshow/streams.h"

// Class ids the transcoder creates.
DEFINE_GUID(CLSID_LAVSource, 0xB98D13E7, 0x55DB, 0x4385, 0xA3, 0x3D, 0x09, 0xFD, 0x1B, 0xA2, 0x63, 0x38);
DEFINE_GUID(CLSID_LAVAudioDecoder, 0xE8E73B6B, 0x4CB3, 0x44A4, 0xBE, 0x99, 0x4F, 0x7B, 0xCB, 0x96, 0xE4, 0x91);
DEFINE_GUID(CLSID_FfdshowVideoDecoder, 0x04FE9017, 0xF873, 0x410E, 0x87, 0x1E, 0xAB, 0x91, 0x66, 0x1A, 0x4E, 0xF7);
DEFINE_GUID(CLSID_InfTee, 0xF8388A40, 0xD5BB, 0x11D0, 0xBE, 0x5A, 0x00, 0x80, 0xC7, 0x06, 0x56, 0x8E);
DEFINE_GUID(CLSID_NullRenderer, 0xC1F400A4, 0x3F08, 0x11D3, 0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37);
DEFINE_GUID(CLSID_UmcMp4Writer, 0x8FEAA182, 0xE3A0, 0x4F1E, 0xB1, 0x47, 0x13, 0xD5, 0x89, 0xD2, 0x70, 0x0B);

DEFINE_GUID(CLSID_LAVSplitter, 0x171252A0, 0x8820, 0x4AFE, 0x9D, 0xF8, 0x5C, 0x92, 0xB2, 0xD6, 0x6B, 0x04);
DEFINE_GUID(CLSID_VorlickSplitter, 0x564FD788, 0x86C9, 0x4444, 0x97, 0x1E, 0xCC, 0x4A, 0x24, 0x3D, 0xA1, 0x50);
DEFINE_GUID(CLSID_HttpSource, 0xF5D497C4, 0x3E0B, 0x4A8E, 0x83, 0x6D, 0x37, 0xEA, 0x2B, 0x04, 0x2F, 0xE6);

// The HTTP source: a URL with request headers and a proxy, whose stream a splitter connected to
// its output pin reads. Header lines are "Name: value"; a line with a line break is refused.
DEFINE_GUID(IID_IHttpSourceFilter, 0x152CAB38, 0xD8A3, 0x46DD, 0xAB, 0xD9, 0xB0, 0x05, 0x1F, 0xA4, 0xD4, 0x48);
struct IHttpSourceFilter : IUnknown {
  STDMETHOD(SetProxyServerInfo)(const char* address, uint16_t port) PURE;
  STDMETHOD(AddHttpHeader)(const char* line) PURE;
  // 0 unknown, 1 Asf, 3 Flv, 4 Mpg, 5 Avi, 6 Wave, 7 3gp, 8 Qt, 9 Mp4, 10 Ts, 11 Mkv.
  STDMETHOD_(int, GetMediaFormat)() PURE;
};
VXL_INTERFACE_IID(IHttpSourceFilter, IID_IHttpSourceFilter);
// What Load answers when the server refuses the credentials (401 or 403).
constexpr HRESULT kHttpNotAuthenticated = MakeHresult(0x800704DCu);

// The audio decoder's settings: every call is accepted; the stand-in always decodes to 16-bit PCM.
DEFINE_GUID(IID_ILAVAudioSettings, 0x4158A22B, 0x6553, 0x45D0, 0x80, 0x69, 0x24, 0x71, 0x6F, 0x8F, 0xF1, 0x71);
struct ILAVAudioSettings : IUnknown {
  STDMETHOD(SetRuntimeConfig)(BOOL bRuntimeConfig) PURE;
  STDMETHOD(SetFormatConfiguration)(int codec, BOOL bEnabled) PURE;
  STDMETHOD(SetBitstreamConfig)(int codec, BOOL bEnabled) PURE;
  STDMETHOD(SetSampleFormat)(int format, BOOL bEnabled) PURE;
  STDMETHOD(SetAutoAVSync)(BOOL bAutoSync) PURE;
  STDMETHOD(SetAllowRawSPDIFInput)(BOOL bAllow) PURE;
  STDMETHOD(SetAudioDelay)(BOOL bEnabled, int delay) PURE;
  STDMETHOD(SetDRC)(BOOL bDRCEnabled, int fDRCLevel) PURE;
  STDMETHOD(SetDTSHDFraming)(BOOL bHDFraming) PURE;
  STDMETHOD(SetExpand61)(BOOL bExpand61) PURE;
  STDMETHOD(SetExpandMono)(BOOL bExpandMono) PURE;
  STDMETHOD(SetOutputStandardLayout)(BOOL bStdLayout) PURE;
};
VXL_INTERFACE_IID(ILAVAudioSettings, IID_ILAVAudioSettings);

// The splitter's settings: SetRuntimeConfig is the only method called.
DEFINE_GUID(IID_ILAVFSettings, 0x774A919D, 0xEA95, 0x4A87, 0x8A, 0x1E, 0xF4, 0x8A, 0xBE, 0x84, 0x99, 0xC7);
struct ILAVFSettings : IUnknown {
  STDMETHOD(SetRuntimeConfig)(BOOL bRuntimeConfig) PURE;
};
VXL_INTERFACE_IID(ILAVFSettings, IID_ILAVFSettings);

// The video decoder's numbered parameters. Every id is accepted (S_OK); the stand-in acts on the
// resize group: 701 resize on/off, 702 width, 705 height (766, 704, 728, 733 accepted as given).
DEFINE_GUID(IID_IffdshowBaseW, 0xFC5BCCF4, 0xFD62, 0x45EE, 0xB0, 0x22, 0x38, 0x40, 0xEA, 0xEA, 0x77, 0xB2);
struct IffdshowBaseW : IUnknown {
  STDMETHOD(putParam)(unsigned int paramID, int value) PURE;
  STDMETHOD(getParam)(unsigned int paramID, int* value) PURE;
};
VXL_INTERFACE_IID(IffdshowBaseW, IID_IffdshowBaseW);

constexpr unsigned kFfdshowIsResize = 701;
constexpr unsigned kFfdshowResizeDx = 702;
constexpr unsigned kFfdshowResizeDy = 705;

DEFINE_GUID(IID_IffdshowDecVideoW, 0x10F99064, 0x70D5, 0x4BCC, 0x9D, 0x88, 0x38, 0x01, 0xF3, 0xE3, 0x88, 0x1B);
struct IffdshowDecVideoW : IUnknown {
  // The decoded picture size before any resize; E_UNEXPECTED before the input is connected.
  STDMETHOD(getOutputDimensions)(unsigned int* x, unsigned int* y) PURE;
};
VXL_INTERFACE_IID(IffdshowDecVideoW, IID_IffdshowDecVideoW);

// The two decoder-module calls of the narrow interface: thread count, then the four decoding
// switches. Both are accepted and stored; the stand-in decodes with the thread count given.
DEFINE_GUID(IID_IffdshowDecVideoA, 0x00F99064, 0x70D5, 0x4BCC, 0x9D, 0x88, 0x38, 0x01, 0xF3, 0xE3, 0x88, 0x1B);
struct IffdshowDecVideoA : IUnknown {
  STDMETHOD(setThreadCount)(int threads) PURE;
  STDMETHOD(setDecodeSwitches)(int enableFast, int disablePadding, int h264Deblock, int skipFrame) PURE;
};
VXL_INTERFACE_IID(IffdshowDecVideoA, IID_IffdshowDecVideoA);

DEFINE_GUID(IID_IUmcMp4Muxer, 0x67551CF6, 0x4B78, 0x4EB5, 0xA4, 0x04, 0x09, 0x8C, 0x7E, 0xAE, 0x95, 0x71);
struct IUmcMp4Muxer : IUnknown {
  // Checks that a file name is set; the file is written from the first Pause on.
  STDMETHOD(Initialize)() PURE;
};
VXL_INTERFACE_IID(IUmcMp4Muxer, IID_IUmcMp4Muxer);

// What tests and benchmarks see of the null renderer: every sample it takes, on the streaming
// thread, and the segments it is told of.
class CRendererObserver {
 public:
  virtual ~CRendererObserver() = default;
  virtual void OnSample(IMediaSample* sample, const CMediaType& type) = 0;
  virtual void OnNewSegment(REFERENCE_TIME start) {}
};
DEFINE_GUID(IID_IRendererProbe, 0x3D1E0C77, 0x1C6B, 0x4E0A, 0x9B, 0x51, 0x6C, 0x2F, 0x3E, 0x18, 0x7A, 0x01);
struct IRendererProbe : IUnknown {
  STDMETHOD(SetObserver)(CRendererObserver* observer) PURE;  // not owned; null to stop
  STDMETHOD_(LONG, SampleCount)() PURE;                      // since the last new segment
};
VXL_INTERFACE_IID(IRendererProbe, IID_IRendererProbe);

// The subtitle renderer: burns a subtitle file (SAMI, SubRip, ASS and what else FFmpeg reads)
// into planar 4:2:0 pictures with libass. Pins "In" and "Out".
DEFINE_GUID(CLSID_DirectVobSub, 0x93A22E7A, 0x5091, 0x45EF, 0xBA, 0x61, 0x6D, 0xA2, 0x61, 0x56, 0xA5, 0xD0);
DEFINE_GUID(IID_IDirectVobSub, 0xEBE1FB08, 0x3957, 0x47CA, 0xAF, 0x13, 0x58, 0x27, 0xE5, 0x44, 0x2E, 0x56);

#pragma pack(push, 1)
struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[32];
};
#pragma pack(pop)
static_assert(sizeof(LOGFONTW) == 92, "font record layout");
using COLORREF = DWORD;
constexpr int kMaxPath = 260;

struct IDirectVobSub : IUnknown {
  STDMETHOD(get_FileName)(WCHAR* fn) PURE;  // a buffer of kMaxPath characters
  STDMETHOD(put_FileName)(WCHAR* fn) PURE;
  STDMETHOD(get_LanguageCount)(int* nLangs) PURE;
  STDMETHOD(get_LanguageName)(int iLanguage, WCHAR** ppName) PURE;
  STDMETHOD(get_SelectedLanguage)(int* iSelected) PURE;
  STDMETHOD(put_SelectedLanguage)(int iSelected) PURE;
  STDMETHOD(get_HideSubtitles)(bool* fHideSubtitles) PURE;
  STDMETHOD(put_HideSubtitles)(bool fHideSubtitles) PURE;
  STDMETHOD(get_PreBuffering)(bool* fDoPreBuffering) PURE;
  STDMETHOD(put_PreBuffering)(bool fDoPreBuffering) PURE;
  STDMETHOD(get_Placement)(bool* fOverridePlacement, int* xperc, int* yperc) PURE;
  STDMETHOD(put_Placement)(bool fOverridePlacement, int xperc, int yperc) PURE;
  STDMETHOD(get_VobSubSettings)(bool* fBuffer, bool* fOnlyShowForcedSubs, bool* fPolygonize) PURE;
  STDMETHOD(put_VobSubSettings)(bool fBuffer, bool fOnlyShowForcedSubs, bool fPolygonize) PURE;
  STDMETHOD(get_TextSettings)
  (void* lf, int lflen, COLORREF* color, bool* fShadow, bool* fOutline, bool* fAdvancedRenderer) PURE;
  STDMETHOD(put_TextSettings)
  (void* lf, int lflen, COLORREF color, bool fShadow, bool fOutline, bool fAdvancedRenderer) PURE;
};
VXL_INTERFACE_IID(IDirectVobSub, IID_IDirectVobSub);

// The outside encoders the transcoder can name instead of the system's own. Their private
// interfaces, in slot order after IUnknown.
DEFINE_GUID(CLSID_QviH264V4Encoder, 0x183F4120, 0x2FE1, 0x4A11, 0xAB, 0x58, 0x77, 0xA2, 0x06, 0xD4, 0xE4, 0x02);
DEFINE_GUID(IID_IQviH264V4Encoder, 0x5AE2B0AE, 0x0017, 0x4A7F, 0x95, 0x5D, 0x1F, 0x4E, 0x0E, 0x1F, 0xA7, 0xA5);
struct IQviH264V4Encoder : IUnknown {
  STDMETHOD(SetFrameRate)(int32_t rate, BOOL noNewPts) PURE;
  STDMETHOD(SetIdrInterval)(int32_t frames) PURE;
  STDMETHOD(SetRefDist)(int32_t distance) PURE;
  STDMETHOD(SetBitrate)(int32_t bitsPerSecond) PURE;
  STDMETHOD(SetProfile)(int32_t profileIdc) PURE;
  STDMETHOD(SetThreads)(int32_t threads) PURE;
  STDMETHOD(SetPreset)(int32_t preset) PURE;
  STDMETHOD(SetDeblockOff)(int32_t off) PURE;
  STDMETHOD(SetVbvBufferSize)(int32_t size) PURE;
  STDMETHOD(SetPictureSize)(int32_t width, int32_t height, int32_t method, int32_t type, bool disableUpscaling) PURE;
};
VXL_INTERFACE_IID(IQviH264V4Encoder, IID_IQviH264V4Encoder);

DEFINE_GUID(CLSID_QviIppH264Encoder, 0x84A0BD68, 0x67A4, 0x4AEA, 0x88, 0x56, 0x28, 0x7C, 0x23, 0xC3, 0xCF, 0x1A);
inline constexpr const GUID& IID_IQviUmcH264Encoder = CLSID_QviIppH264Encoder;
struct IQviUmcH264Encoder : IUnknown {
  STDMETHOD(SetFrameRate)(double fps) PURE;
  STDMETHOD(SetIdrInterval)(int32_t frames) PURE;
  STDMETHOD(SetRefDist)(int32_t distance) PURE;
  STDMETHOD(SetBitrate)(int32_t bitsPerSecond) PURE;
  STDMETHOD(SetProfile)(int32_t profileIdc) PURE;
};
VXL_INTERFACE_IID(IQviUmcH264Encoder, IID_IQviUmcH264Encoder);

DEFINE_GUID(CLSID_UmcMpeg2Encoder, 0x83C05D1A, 0x99DA, 0x4669, 0xAE, 0x88, 0x3E, 0xA0, 0xF0, 0xCB, 0x37, 0xBE);
DEFINE_GUID(IID_IUmcMpeg2Encoder, 0xF2AF8E9D, 0x74EF, 0x4653, 0xB9, 0xFD, 0x12, 0xB1, 0xA8, 0x0E, 0xEF, 0x3A);
struct IUmcMpeg2Encoder : IUnknown {
  STDMETHOD(SetFrameRate)(double fps) PURE;
  STDMETHOD(SetBitrate)(int32_t bitsPerSecond) PURE;
};
VXL_INTERFACE_IID(IUmcMpeg2Encoder, IID_IUmcMpeg2Encoder);

// The outside AAC encoder answers the system's own IAacEncoder.
DEFINE_GUID(CLSID_IppAacEncoder, 0x582AA083, 0xD349, 0x42EE, 0x9F, 0x7B, 0xA6, 0xAB, 0x4D, 0xE2, 0x94, 0x70);

// The outside writers and readers of other sources.
DEFINE_GUID(CLSID_QviRtpWriter, 0xC8FF1E0C, 0xCB93, 0x4CBF, 0xA6, 0xF8, 0x5A, 0x66, 0xDF, 0x84, 0x2A, 0x57);
DEFINE_GUID(CLSID_RtpReader, 0xDE59AFE3, 0x5B94, 0x4138, 0x89, 0xAD, 0x13, 0x69, 0x43, 0xCE, 0x49, 0xC1);
DEFINE_GUID(CLSID_WMAsfReader, 0x187463A0, 0x5BB7, 0x11D3, 0xAC, 0xBE, 0x00, 0x80, 0xC7, 0x5E, 0x24, 0x6E);

// Registers every stand-in (and the graph's own classes). Safe to call more than once.
void StandInRegisterFilters();
