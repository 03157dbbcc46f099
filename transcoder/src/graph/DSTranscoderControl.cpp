// The engine's control: run, pause, seek and close the graph, and the event thread that turns
// the graph's end and abort into the job's events.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "graph/DSTranscoder.h"
#include "graph/RunningObjectTableRegister.h"
#include "graph/SingleSourceLoader.h"
#include "graph/WriterInfo.h"
#include "velmora/ExceptInfo.h"
#include "StatusCode.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr uint32_t kStateWaitMs = 10000;

const char* EventCodeName(LONG code) {
  switch (code) {
    case 0x01:
      return "EC_COMPLETE";
    case 0x02:
      return "EC_USERABORT";
    case 0x03:
      return "EC_ERRORABORT";
    case 0x0A:
      return "EC_VIDEO_SIZE_CHANGED";
    case 0x0B:
      return "EC_QUALITY_CHANGE";
    case 0x0D:
      return "EC_CLOCK_CHANGED";
    case 0x0E:
      return "EC_PAUSED";
    case 0x10:
      return "EC_OPENING_FILE";
    case 0x11:
      return "EC_BUFFERING_DATA";
    case 0x18:
      return "EC_OLE_EVENT";
    case 0x40:
      return "EC_PLEASE_REOPEN";
    case 0x48:
      return "EC_BANDWIDTHCHANGE";
    case 0x49:
      return "EC_VIDEOFRAMEREADY";
    default:
      return nullptr;
  }
}

}  // namespace

const char* FailureCause(uint32_t hr) {
  switch (hr) {
    case 0x80070070u:  // ERROR_DISK_FULL
      return "no space left on the disk";
    case 0x80070005u:  // ERROR_ACCESS_DENIED
      return "permission denied (or a read-only disk)";
    case 0x80070013u:  // ERROR_WRITE_PROTECT
      return "the disk is read-only";
    case 0x80070003u:  // ERROR_PATH_NOT_FOUND
      return "the output folder is missing";
    case 0x800704CFu:  // ERROR_NETWORK_UNREACHABLE
      return "the receiver's network is unreachable";
    case 0x800704D0u:  // ERROR_HOST_UNREACHABLE
      return "the receiver's host is unreachable";
    case 0x80070026u:  // ERROR_HANDLE_EOF
      return "the source ended before its duration";
    case 0x8007001Eu:  // ERROR_READ_FAULT
      return "the source could not be read";
    case 0x8007001Du:  // ERROR_WRITE_FAULT
      return "the output could not be written";
    default:
      return nullptr;
  }
}

namespace {

std::string EventHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

}  // namespace

// Some writers pass a seek upstream through their first input only, and a source acts only on
// the seeks of its first connected pin: the seek goes to the graph and to that pin as well (a
// source already at the position does nothing the second time).
HRESULT CDSTranscoder::SeekGraph(IGraphBuilder* graph, IBaseFilter* source, LONGLONG position) {
  CComPtr<IMediaSeeking> seeking;
  HRESULT hr = graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  if (FAILED(hr)) return hr;
  hr = seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  if (FAILED(hr) || !source) return hr;
  CComPtr<IEnumPins> pins;
  if (FAILED(source->EnumPins(&pins))) return hr;
  for (CComPtr<IPin> pin; pins->Next(1, &pin, nullptr) == S_OK; pin.Release()) {
    bool connected = false;
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT ||
        FAILED(IsPinConnected(pin, &connected)) || !connected)
      continue;
    CComPtr<IMediaSeeking> pin_seeking;
    if (FAILED(pin.QueryInterface(&pin_seeking))) return hr;
    return pin_seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
  return hr;
}

int32_t CDSTranscoder::WaitForState(IMediaControl* control) {
  OAFilterState state = 0;
  return control->GetState(kStateWaitMs, &state) == S_OK ? Ok : OperationNotCompleted;
}

int32_t CDSTranscoder::Run() {
  QVT_LOG(m_logger, kDebug, "qvt::CDSTranscoder::Run") << "CDSTranscoder::Run(" << int32_t{0} << ")";
  CComPtr<IMediaControl> control;
  if (!m_graph || FAILED(m_graph.QueryInterface(&control))) return NotInitialized;
  // The event exists before anything can end, so that an early end of stream is announced.
  GetEventHandle();
  m_at_end = false;
  const HRESULT hr = control->Run();
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::Run", u"media_control->Run()", hr);
  // One event thread for the graph's life: a run after a stop finds it still waiting.
  if (!m_event_thread.joinable()) m_event_thread = std::thread([this] { EventThread(); });
  return WaitForState(control);
}

int32_t CDSTranscoder::Stop() {
  if (!m_graph) return Ok;
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::Stop");
  CComPtr<IMediaControl> control;
  if (FAILED(m_graph.QueryInterface(&control))) return Ok;
  const HRESULT hr = control->Stop();
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::Stop", u"media_control->Stop()", hr);
  return WaitForState(control);
}

int32_t CDSTranscoder::Pause() {
  CComPtr<IMediaControl> control;
  if (!m_graph || FAILED(m_graph.QueryInterface(&control))) return NotInitialized;
  QVT_LOG(m_logger, kDebug, "qvt::CDSTranscoder::Pause") << "pause";
  const HRESULT hr = control->Pause();
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::Pause", u"media_control->Pause()", hr);
  return WaitForState(control);
}

int32_t CDSTranscoder::Resume() {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::Resume");
  QVT_LOG(m_logger, kDebug, "qvt::CDSTranscoder::Resume") << "Resume";
  CComPtr<IMediaControl> control;
  if (!m_graph || FAILED(m_graph.QueryInterface(&control))) return NotInitialized;
  const HRESULT hr = control->Run();
  if (FAILED(hr))
    throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, u"qvt::CDSTranscoder::Resume", u"media_control->Run()", hr);
  return WaitForState(control);
}

int32_t CDSTranscoder::Seek(int32_t position_ms) {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::Seek");
  CComPtr<IMediaSeeking> seeking;
  if (!m_graph || FAILED(m_graph.QueryInterface(&seeking))) return NotInitialized;
  const LONGLONG position = int64_t{position_ms} * 10000;
  QVT_LOG(m_logger, kDebug, "qvt::CDSTranscoder::Seek")
      << "seek to " << static_cast<double>(position_ms) / 1000.0 << "sec";
  // A running graph is held paused across both seeks: the second one may flush again, and
  // nothing must be written between the two.
  CComPtr<IMediaControl> control;
  OAFilterState state = State_Stopped;
  const bool running =
      SUCCEEDED(m_graph.QueryInterface(&control)) && SUCCEEDED(control->GetState(0, &state)) && state == State_Running;
  if (running && FAILED(control->Pause())) return OperationNotAllowed;
  const HRESULT sought = SeekGraph(m_graph, m_source, position);
  // A seek that was done moved the media whatever follows: the position counts from it even
  // when the graph then refuses to run again (which is the answer).
  if (SUCCEEDED(sought)) {
    m_start_offset = position;
    m_at_end = false;
  }
  if (running && FAILED(control->Run())) return OperationNotAllowed;
  return FAILED(sought) ? OperationNotAllowed : Ok;
}

void CDSTranscoder::Close() {
  if (m_closed) return;
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::Close");
  // Nothing leaves Close: it also runs from the destructor.
  try {
    Stop();
  } catch (const std::exception& e) {
    QVT_LOG(m_logger, kError, "qvt::CDSTranscoder::Close") << e.what();
  }
  compat::SetEvent(m_stop_event);
  try {
    m_closed = true;
    if (m_event_thread.joinable()) m_event_thread.join();
    std::lock_guard<std::mutex> lock(m_aux_lock);
    for (auto& thread : m_aux_threads) thread->Interrupt();
    for (auto& thread : m_aux_threads) thread->Join();
    m_aux_threads.clear();
  } catch (...) {
  }
  compat::CloseEvent(m_stop_event);
  m_stop_event = nullptr;
  while (!m_writers.empty()) {
    QVT_LOG(m_logger, kDebug, "qvt::CDSTranscoder::Close") << "Release a sink filter";
    m_writers.pop_back();
  }
  {
    std::lock_guard<std::mutex> lock(m_event_lock);
    m_event_head = m_event_count = 0;
  }
  {
    std::lock_guard<std::mutex> lock(m_hls_lock);
    m_hls_infos.clear();
  }
  m_subtitle_file.reset();
  m_registration.reset();
  m_source.Release();
  m_graph.Release();
}

void CDSTranscoder::QueueEvent(int32_t event) {
  compat::EventHandle signal = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_event_lock);
    // A full ring loses its oldest entry.
    m_events[(m_event_head + m_event_count) % m_events.size()] = event;
    if (m_event_count < m_events.size()) {
      ++m_event_count;
    } else {
      m_event_head = (m_event_head + 1) % m_events.size();
    }
    signal = m_transcoding_event;
  }
  if (signal) compat::SetEvent(signal);
}

void CDSTranscoder::EventThread() {
  constexpr const char* kFn = "qvt::CDSTranscoder::EventThread";
  ::CoInitialize(nullptr);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEventEx> events;
  OAEVENT handle = 0;
  if (SUCCEEDED(m_graph.QueryInterface(&control)) && SUCCEEDED(m_graph.QueryInterface(&events)) &&
      SUCCEEDED(events->GetEventHandle(&handle))) {
    const std::vector<compat::EventHandle> waits{reinterpret_cast<compat::EventHandle>(handle), m_stop_event};
    while (!m_closed) {
      const uint32_t woken = compat::WaitForEvents(waits, false, compat::kInfinite);
      if (woken == compat::kWaitObject0 + 1) break;
      if (woken != compat::kWaitObject0) continue;
      LONG code = 0;
      LONG_PTR param1 = 0, param2 = 0;
      if (FAILED(events->GetEvent(&code, &param1, &param2, 0))) continue;
      const char* name = EventCodeName(code);
      QVT_LOG(m_logger, kInfo, kFn) << "DirectShow Event= "
                                    << (name ? std::string(name) : "0x" + EventHex(uint32_t(code))) << "(0x"
                                    << EventHex(uint64_t(param1)) << ", " << EventHex(uint64_t(param2)) << ")";
      int32_t event = NoEvent;
      if (code == EC_COMPLETE) {
        event = EosEvent;
        m_at_end = true;
      } else if (code == EC_USERABORT || code == EC_ERRORABORT) {
        event = AbortEvent;
        if (param1 != 0) QVT_LOG(m_logger, kInfo, kFn) << "param1: 0x" << EventHex(uint64_t(uint32_t(param1)));
        if (param2 != 0) QVT_LOG(m_logger, kInfo, kFn) << "param2: 0x" << EventHex(uint64_t(uint32_t(param2)));
        char text[160];
        const char* cause = FailureCause(static_cast<uint32_t>(param1));
        std::snprintf(text, sizeof text, "%s 0x%08x: %s", name, static_cast<uint32_t>(param1),
                      cause != nullptr ? cause : "a filter stopped the graph");
        std::lock_guard<std::mutex> lock(m_event_lock);
        if (m_abort_text.empty()) m_abort_text = Utf8ToWide(text);
      }
      if (event != NoEvent) QueueEvent(event);
      events->FreeEventParams(code, param1, param2);
    }
  }
  events.Release();
  control.Release();
  ::CoUninitialize();
}

compat::EventHandle CDSTranscoder::GetEventHandle() {
  std::lock_guard<std::mutex> lock(m_event_lock);
  if (m_transcoding_event) return m_transcoding_event;
  char name[64];
  std::snprintf(name, sizeof name, "transcoding_event_%d_%08" PRIXPTR, static_cast<int>(::getpid()),
                reinterpret_cast<uintptr_t>(this));
  m_transcoding_event = compat::CreateEvent(name, false, false);
  m_transcoding_event_name = name;
  // Events queued before anyone asked are announced now.
  if (m_transcoding_event && m_event_count > 0) compat::SetEvent(m_transcoding_event);
  return m_transcoding_event;
}

int32_t CDSTranscoder::PopEvent() {
  std::lock_guard<std::mutex> lock(m_event_lock);
  if (m_event_count == 0) return NoEvent;
  const int32_t event = m_events[m_event_head];
  m_event_head = (m_event_head + 1) % m_events.size();
  --m_event_count;
  return event;
}

std::u16string CDSTranscoder::GetAbortText() {
  std::lock_guard<std::mutex> lock(m_event_lock);
  return m_abort_text;
}

int32_t CDSTranscoder::GetOutputBitrate(int32_t index, int32_t& value) {
  if (index < 0 || static_cast<size_t>(index) >= m_writers.size() || !m_writers[static_cast<size_t>(index)])
    return OperationNotAllowed;
  CComPtr<IStreamingInfo> info;
  if (FAILED(m_writers[static_cast<size_t>(index)].QueryInterface(&info))) return OperationNotAllowed;
  LONG bitrate = 0;
  info->GetStreamingInfo(&bitrate);
  value = static_cast<int32_t>(bitrate);
  return Ok;
}

int64_t CDSTranscoder::GetDuration() {
  CComPtr<IMediaSeeking> seeking;
  if (!m_graph || FAILED(m_graph.QueryInterface(&seeking))) return 0;
  LONGLONG duration = 0;
  // Writers that do not answer for the position leave the graph without a duration: the one
  // found while building stands in.
  if (FAILED(seeking->GetDuration(&duration)) || duration <= 0) duration = m_play_time;
  return duration;
}

int32_t CDSTranscoder::GetPosition() {
  // At the end the position is the whole length. Truncated to whole seconds, a length of 6.5 s
  // would read 6 and progress would stop at 92 for good: the end counts its last part second.
  if (m_at_end) {
    const int64_t duration = GetDuration();
    if (duration > 0) return static_cast<int32_t>((duration + 9999999) / 10000000);
  }
  LONGLONG current = 0;
  CComPtr<IMediaSeeking> seeking;
  if (m_graph && SUCCEEDED(m_graph.QueryInterface(&seeking)) && FAILED(seeking->GetCurrentPosition(&current)))
    current = 0;
  return static_cast<int32_t>((m_start_offset + current) / 10000000);
}

IHlsInfo* CDSTranscoder::GetHlsInfo() {
  std::lock_guard<std::mutex> lock(m_hls_lock);
  const auto found = m_hls_infos.find(0);
  if (found != m_hls_infos.end()) return found->second.get();
  if (m_writers.empty() || !m_writers[0]) return nullptr;
  CComPtr<IVodTsSegmenter> segmenter;
  if (FAILED(m_writers[0].QueryInterface(&segmenter))) return nullptr;
  auto info = std::make_unique<CHlsInfo>(segmenter);
  CHlsInfo* raw = info.get();
  m_hls_infos.emplace(0, std::move(info));
  return raw;
}

}  // namespace qvt
