// The interfaces of the media graph: filters and pins, samples and allocators, the graph with
// its control, seeking and events, and the reference clock.
#pragma once

#include "dshow/errors.h"
#include "dshow/mediatype.h"

// The structures and interfaces below point at one another, for example PIN_INFO at IBaseFilter
// and IBaseFilter at IPin, so these names must exist before the full definitions.
struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IMemAllocator;
struct IReferenceClock;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// The values rise with activity, and Paused lies between the other two: a filter going from
// stopped to running passes through it.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// The limit counts the terminating null, so a name holds at most 127 characters and a longer one
// must be cut when it is copied in.
constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// The name is stored inline, so releasing pFilter is the only cleanup a caller owes after
// QueryPinInfo.
struct PIN_INFO {
  IBaseFilter* pFilter;  // one reference for the caller
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;  // one reference for the caller, or null
};

// The buffer size leaves out the prefix. With cBuffers 4, cbBuffer 1000 and cbPrefix 16, there are
// four buffers of 1000 usable bytes, each with 16 more bytes in front of it.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

// Sample property flags (AM_SAMPLE2_PROPERTIES.dwSampleFlags).
constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
// These flags are single bits and are combined with OR. A sync point with both times set has 0x01
// | 0x10 | 0x100 = 0x111.
constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
// Covers the start time; the stop time has its own bit, AM_SAMPLE_STOPVALID, because a sample may
// have a start and no stop.
constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;
// Stream ids are plain values to compare with dwStreamId, not bits to test; AM_STREAM_MEDIA is 0
// and would never show up in a mask.
constexpr DWORD AM_STREAM_MEDIA = 0;
constexpr DWORD AM_STREAM_CONTROL = 1;

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Asks GetBuffer to return with an error when no buffer is free instead of blocking until one
// comes back.
constexpr DWORD AM_GBF_NOWAIT = 4;

// Read the times only after checking dwSampleFlags, as zero is a valid time and cannot mark a
// missing one. lActual counts the bytes in use, and cbBuffer is the capacity that bounds it.
struct AM_SAMPLE2_PROPERTIES {
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};

struct IEnumMediaTypes : IUnknown {
  // Follows the COM enumerator convention: S_OK when the full number was delivered, S_FALSE when
  // fewer were left. Asking for 3 with 2 remaining gives S_FALSE and *pcFetched = 2. The returned
  // media types belong to the caller, who must free them.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cMediaTypes) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) PURE;
};

// The order of the declarations fixes the vtable slots, here and in the other interfaces.
// Inserting or moving a method breaks callers that were not rebuilt with it.
struct IPin : IUnknown {
  // Called on the output pin, which negotiates a type and then calls ReceiveConnection on the
  // input pin. A null pmt leaves the type open.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) PURE;
  // Breaks one side only, so taking a connection apart means calling it on both pins.
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin** pPin) PURE;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) PURE;
  // The callee allocates the string and the caller frees it with CoTaskMemFree.
  // IBaseFilter::FindPin turns such an id back into a pin.
  STDMETHOD(QueryId)(LPWSTR* Id) PURE;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) PURE;
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) PURE;
  STDMETHOD(EndOfStream)() PURE;
  // Flushing travels downstream as a pair: after BeginFlush samples are discarded, and EndFlush
  // lets data in again. A missing EndFlush leaves the stream blocked.
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) PURE;
};

struct IEnumPins : IUnknown {
  // The pins come back with a reference that the caller must release.
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cPins) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins** ppEnum) PURE;
};

struct IMediaFilter : IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // tStart is the clock time at which stream time is zero. With tStart 50,000,000 and the clock at
  // 70,000,000, stream time is 20,000,000, or 2 seconds in 100-nanosecond units.
  STDMETHOD(Run)(REFERENCE_TIME tStart) PURE;
  // A state change may still be under way when the timeout ends. VFW_S_STATE_INTERMEDIATE reports
  // that and is a success code, so SUCCEEDED alone does not show that the change is complete.
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) PURE;
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) PURE;
};

struct IBaseFilter : IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) PURE;
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) PURE;
  // A null pGraph tells the filter that it is leaving the graph. CBaseFilter keeps the pointer
  // without a reference, because the graph holds the filter and a reference back would form a
  // cycle.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) PURE;
};

struct IEnumFilters : IUnknown {
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) PURE;
  STDMETHOD(Skip)(ULONG cFilters) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) PURE;
};

struct IMediaSample : IUnknown {
  STDMETHOD(GetPointer)(BYTE** ppBuffer) PURE;
  // The capacity of the buffer; GetActualDataLength tells how much of it holds data.
  STDMETHOD_(LONG, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) PURE;
  // Answers yes with S_OK and no with S_FALSE. Both pass SUCCEEDED, so compare with S_OK; the same
  // goes for IsPreroll and IsDiscontinuity.
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG len) PURE;
  // Gives S_FALSE and a null pointer when the type has not changed since the previous sample.
  // Otherwise the caller receives a copy to free.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) PURE;
};

struct IMediaSample2 : IMediaSample {
  // The byte count allows a transfer of just the leading fields: 12 bytes cover the first three
  // DWORDs, up to and including dwSampleFlags.
  STDMETHOD(GetProperties)(DWORD cbProperties, BYTE* pbProperties) PURE;
  STDMETHOD(SetProperties)(DWORD cbProperties, const BYTE* pbProperties) PURE;
};

struct IMemAllocator : IUnknown {
  // Belongs before Commit, since the buffers are laid out from these values. The allocator may
  // settle on other numbers than requested, so go on with pActual and not pRequest.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) PURE;
  STDMETHOD(Commit)() PURE;
  // Also wakes threads blocked in GetBuffer, which then fail. Stopping relies on this to get a
  // streaming thread out of its wait.
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)
  (IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime, DWORD dwFlags) PURE;
  // Called by a sample when its last reference goes. Code that holds a sample calls Release on it
  // instead.
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) PURE;
};

struct IMemInputPin : IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) PURE;
  // Tells the input pin which allocator the output pin chose, which need not be the one
  // GetAllocator offered. bReadOnly means the receiver must not modify the samples in place.
  STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) PURE;
  STDMETHOD(Receive)(IMediaSample* pSample) PURE;
  // Delivery can stop partway through the array, and nSamplesProcessed then tells how many samples
  // were taken.
  STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
};

// An advise event is the address of a CAMEvent (see sync.h); the clock sets it when due.
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;

struct IReferenceClock : IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME* pTime) PURE;
  // Fires once, when the clock reaches baseTime + streamTime: 50,000,000 plus 10,000,000 is due at
  // 60,000,000.
  STDMETHOD(AdviseTime)
  (REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent, DWORD_PTR* pdwAdviseCookie) PURE;
  // Repeats until Unadvise is called with the cookie. It uses a semaphore so that ticks add up
  // when the waiter falls behind.
  STDMETHOD(AdvisePeriodic)
  (REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) PURE;
};

// Seeking capabilities and positioning flags.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
// The low two bits form one number from 0 to 3, not two flags, so mask before comparing. For 0x5,
// 0x5 & 0x3 = 1 is absolute positioning, and the remaining 0x4 asks for a key frame.
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;

struct IMediaSeeking : IUnknown {
  STDMETHOD(GetCapabilities)(DWORD* pCapabilities) PURE;
  // Works in both directions: the caller passes the wanted bits and gets back those that are
  // supported. S_FALSE means that only some of them are.
  STDMETHOD(CheckCapabilities)(DWORD* pCapabilities) PURE;
  STDMETHOD(IsFormatSupported)(const GUID* pFormat) PURE;
  STDMETHOD(QueryPreferredFormat)(GUID* pFormat) PURE;
  STDMETHOD(GetTimeFormat)(GUID* pFormat) PURE;
  STDMETHOD(IsUsingTimeFormat)(const GUID* pFormat) PURE;
  STDMETHOD(SetTimeFormat)(const GUID* pFormat) PURE;
  STDMETHOD(GetDuration)(LONGLONG* pDuration) PURE;
  STDMETHOD(GetStopPosition)(LONGLONG* pStop) PURE;
  STDMETHOD(GetCurrentPosition)(LONGLONG* pCurrent) PURE;
  STDMETHOD(ConvertTimeFormat)
  (LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source, const GUID* pSourceFormat) PURE;
  // Each position has its own flags, so one can move while the other stays. With an incremental
  // stop, a current position of 20 and a stop of 5 end at 25. AM_SEEKING_ReturnTime has the
  // resulting position written back through the pointer.
  STDMETHOD(SetPositions)(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) PURE;
  STDMETHOD(GetPositions)(LONGLONG* pCurrent, LONGLONG* pStop) PURE;
  STDMETHOD(GetAvailable)(LONGLONG* pEarliest, LONGLONG* pLatest) PURE;
  STDMETHOD(SetRate)(double dRate) PURE;
  STDMETHOD(GetRate)(double* pdRate) PURE;
  STDMETHOD(GetPreroll)(LONGLONG* pllPreroll) PURE;
};
// The declarations of a class that implements IMediaSeeking, written once for all of them.
#define DECLARE_IMEDIASEEKING                                                                                       \
  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;                                                      \
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;                                                    \
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;                                                     \
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;                                                        \
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;                                                               \
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;                                                     \
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;                                                         \
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;                                                           \
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;                                                           \
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;                                                     \
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,                     \
                                 const GUID* pSourceFormat) override;                                               \
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override; \
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;                                          \
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;                                       \
  STDMETHODIMP SetRate(double dRate) override;                                                                      \
  STDMETHODIMP GetRate(double* pdRate) override;                                                                    \
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

// Positions in seconds, as the automation-era interface has them.
using REFTIME = double;
// One second here is 10,000,000 units of REFERENCE_TIME, so 1.5 corresponds to 15,000,000.
struct IMediaPosition : IUnknown {
  STDMETHOD(get_Duration)(REFTIME* plength) PURE;
  STDMETHOD(put_CurrentPosition)(REFTIME llTime) PURE;
  STDMETHOD(get_CurrentPosition)(REFTIME* pllTime) PURE;
  STDMETHOD(get_StopTime)(REFTIME* pllTime) PURE;
  STDMETHOD(put_StopTime)(REFTIME llTime) PURE;
  STDMETHOD(get_PrerollTime)(REFTIME* pllTime) PURE;
  STDMETHOD(put_PrerollTime)(REFTIME llTime) PURE;
  STDMETHOD(put_Rate)(double dRate) PURE;
  STDMETHOD(get_Rate)(double* pdRate) PURE;
  STDMETHOD(CanSeekForward)(LONG* pCanSeekForward) PURE;
  STDMETHOD(CanSeekBackward)(LONG* pCanSeekBackward) PURE;
};

using OAFilterState = LONG;
// The graph's event handle: a compat::EventHandle (manual reset, set while events are queued),
// to be waited on with compat::WaitForEvent / WaitForEvents.
using OAEVENT = LONG_PTR;

struct IMediaControl : IUnknown {
  STDMETHOD(Run)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(GetState)(LONG msTimeout, OAFilterState* pfs) PURE;
  STDMETHOD(StopWhenReady)() PURE;
};

// Event codes.
constexpr LONG EC_COMPLETE = 0x01;
// Event codes are consecutive numbers, not bits, so compare them for equality. The meaning of the
// two event parameters depends on the code.
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
constexpr LONG EC_PALETTE_CHANGED = 0x09;
constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;
constexpr LONG EC_QUALITY_CHANGE = 0x0B;
constexpr LONG EC_SHUTTING_DOWN = 0x0C;
constexpr LONG EC_CLOCK_CHANGED = 0x0D;
constexpr LONG EC_PAUSED = 0x0E;
constexpr LONG EC_OPENING_FILE = 0x10;
constexpr LONG EC_BUFFERING_DATA = 0x11;
constexpr LONG EC_FULLSCREEN_LOST = 0x12;
constexpr LONG EC_ACTIVATE = 0x13;
constexpr LONG EC_NEED_RESTART = 0x14;
constexpr LONG EC_WINDOW_DESTROYED = 0x15;
constexpr LONG EC_DISPLAY_CHANGED = 0x16;
constexpr LONG EC_STARVATION = 0x17;
constexpr LONG EC_OLE_EVENT = 0x18;
constexpr LONG EC_NOTIFY_WINDOW = 0x19;
constexpr LONG EC_ERRORABORTEX = 0x45;
constexpr LONG EC_PLEASE_REOPEN = 0x40;
constexpr LONG EC_BANDWIDTHCHANGE = 0x48;
constexpr LONG EC_VIDEOFRAMEREADY = 0x49;

struct IMediaEvent : IUnknown {
  STDMETHOD(GetEventHandle)(OAEVENT* hEvent) PURE;
  // Follow each event fetched with FreeEventParams, using the same code and parameters, since some
  // events carry strings or references there.
  STDMETHOD(GetEvent)(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) PURE;
  STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG* pEvCode) PURE;
  STDMETHOD(CancelDefaultHandling)(LONG lEvCode) PURE;
  STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) PURE;
  STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) PURE;
};

struct IMediaEventEx : IMediaEvent {
  // The flag is negative: a nonzero value turns notification off.
  STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) PURE;
  STDMETHOD(GetNotifyFlags)(LONG* lplNoNotifyFlags) PURE;
};

struct IMediaEventSink : IUnknown {
  STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) PURE;
};

struct IFilterGraph : IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) PURE;
  // Joins exactly these two pins, whereas IGraphBuilder::Connect may put other filters between
  // them.
  STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(Reconnect)(IPin* ppin) PURE;
  STDMETHOD(Disconnect)(IPin* ppin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

struct IGraphBuilder : IFilterGraph {
  STDMETHOD(Connect)(IPin* ppinOut, IPin* ppinIn) PURE;
  STDMETHOD(Render)(IPin* ppinOut) PURE;
  STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) PURE;
  STDMETHOD(AddSourceFilter)(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter** ppFilter) PURE;
  STDMETHOD(SetLogFile)(DWORD_PTR hFile) PURE;
  STDMETHOD(Abort)() PURE;
  // S_FALSE means stop, and it passes SUCCEEDED, so a long operation must compare with S_OK to
  // notice an abort.
  STDMETHOD(ShouldOperationContinue)() PURE;
};

constexpr ULONG AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1;
constexpr ULONG AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2;

struct IAMFilterMiscFlags : IUnknown {
  STDMETHOD_(ULONG, GetMiscFlags)() PURE;
};

struct IFileSourceFilter : IUnknown {
  STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
  // The returned name is allocated for the caller, who frees it with CoTaskMemFree.
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;
};

struct IFileSinkFilter : IUnknown {
  STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;
};

// Ties an interface type to its id, so that typed helpers such as CComPtr can query for it without
// being given the id. A new interface needs its own line here.
VXL_INTERFACE_IID(IPin, IID_IPin);
VXL_INTERFACE_IID(IEnumPins, IID_IEnumPins);
VXL_INTERFACE_IID(IEnumMediaTypes, IID_IEnumMediaTypes);
VXL_INTERFACE_IID(IMediaFilter, IID_IMediaFilter);
VXL_INTERFACE_IID(IBaseFilter, IID_IBaseFilter);
VXL_INTERFACE_IID(IEnumFilters, IID_IEnumFilters);
VXL_INTERFACE_IID(IMediaSample, IID_IMediaSample);
VXL_INTERFACE_IID(IMediaSample2, IID_IMediaSample2);
VXL_INTERFACE_IID(IMemAllocator, IID_IMemAllocator);
VXL_INTERFACE_IID(IMemInputPin, IID_IMemInputPin);
VXL_INTERFACE_IID(IReferenceClock, IID_IReferenceClock);
VXL_INTERFACE_IID(IMediaSeeking, IID_IMediaSeeking);
VXL_INTERFACE_IID(IMediaControl, IID_IMediaControl);
VXL_INTERFACE_IID(IMediaPosition, IID_IMediaPosition);
VXL_INTERFACE_IID(IMediaEvent, IID_IMediaEvent);
VXL_INTERFACE_IID(IMediaEventEx, IID_IMediaEventEx);
VXL_INTERFACE_IID(IMediaEventSink, IID_IMediaEventSink);
VXL_INTERFACE_IID(IFilterGraph, IID_IFilterGraph);
VXL_INTERFACE_IID(IGraphBuilder, IID_IGraphBuilder);
VXL_INTERFACE_IID(IAMFilterMiscFlags, IID_IAMFilterMiscFlags);
VXL_INTERFACE_IID(IFileSourceFilter, IID_IFileSourceFilter);
VXL_INTERFACE_IID(IFileSinkFilter, IID_IFileSinkFilter);
