// The transcoder engine: one graph for every job of the profile, built by Initialize from the
// loaders below, run and watched by the event thread. Each loader puts one part of a job's graph
// in place and answers a load result, or throws the exceptions of ExceptInfo.h for broken
// preconditions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioProfile.h"
#include "OutputProfile.h"
#include "SourceProfile.h"
#include "Transcoder.h"
#include "VideoProfile.h"
#include "graph/GraphHelpers.h"
#include "Logger.h"

namespace qvt {

// The cause an HRESULT of the filters stands for (a full disk, a read-only folder, a source cut
// short), in words for the job's report; null for any other.
const char* FailureCause(uint32_t hr);

// The source name the loaders' exceptions carry.
inline constexpr const char16_t* kDSTranscoderSource = u"DSTranscoder";

// A subtitle on the local disk for DirectVobSub. A downloaded one is deleted with the record.
struct SubtitleFileInfo {
  SubtitleFileInfo() = default;
  SubtitleFileInfo(const SubtitleFileInfo&) = delete;
  SubtitleFileInfo& operator=(const SubtitleFileInfo&) = delete;
  ~SubtitleFileInfo();

  std::u16string m_path;
  uint32_t m_font_size = 0;  // 0 keeps DirectVobSub's
  int32_t m_weight = 0;      // 0 or less keeps DirectVobSub's
  bool m_delete_on_close = false;
};

// Bounds of one subtitle download: the job's time-out over every socket operation, the largest
// total a server may announce, and where the temporary file goes.
struct SubtitleDownloadLimits {
  std::chrono::milliseconds m_timeout{30000};
  uint64_t m_max_total = 16u << 20;
  std::filesystem::path m_temp_dir;  // empty: the system's temporary folder
};

class CRunningObjectTableRegister;
class CHlsInfo;
class CDurationThread;

class CDSTranscoder final : public ITranscoder {
 public:
  explicit CDSTranscoder(LoggerPtr logger = {});
  ~CDSTranscoder() override;
  CDSTranscoder(const CDSTranscoder&) = delete;
  CDSTranscoder& operator=(const CDSTranscoder&) = delete;

  // The engine's operations (Transcoder.h).
  void SetLogger(LoggerPtr logger) override { m_logger = std::move(logger); }
  int32_t SetProfile(const char* xml, int32_t length) override;
  const CProfile* GetProfile() const override { return m_profile.get(); }
  const std::u16string& GetErrorText() const override { return m_error_text; }
  int32_t Initialize() override;
  int64_t GetDuration() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t Resume() override;
  int32_t Seek(int32_t position_ms) override;
  int32_t GetPosition() override;
  int32_t GetOutputBitrate(int32_t index, int32_t& value) override;
  compat::EventHandle GetEventHandle() override;
  int32_t PopEvent() override;
  std::u16string GetAbortText() override;
  IHlsInfo* GetHlsInfo() override;
  void Close() override;

  // The play time Initialize found, in 100 ns units (0 unknown).
  int64_t GetInitialPlayTime() const { return m_play_time; }
  // The graph after a successful Initialize, for what drives it from outside (a graph viewer).
  IGraphBuilder* Graph() const { return m_graph; }

  // ConnectDirect; an exception escaping an outside filter becomes E_UNEXPECTED and a FATAL line.
  HRESULT SafeConnect(IGraphBuilder* graph, IPin* out, IPin* in);
  // An infinite pin tee on `out`; throws on failure (the tee then stays in the graph).
  CComPtr<IBaseFilter> LoadTeeFilter(IPin* out, IGraphBuilder* graph);
  // The image transform for a display matrix (nine doubles, row-major), or `out` itself for the
  // identity; 347 for a perspective matrix, 346 when the filter cannot be made.
  LoadResult<IPin> LoadVideoTransformer(const double (&matrix)[9], IPin* out, IGraphBuilder* graph);

  // The video decoder on `upstream`; with a profile it scales and writes the size back into it.
  LoadResult<IPin> LoadVideoFfdshow(CVideoProfile* profile, IPin* upstream, IGraphBuilder* graph);
  LoadResult<IBaseFilter> LoadVideoEncoder(const CVideoProfile& profile, IPin* upstream, IGraphBuilder* graph);
  LoadResult<IBaseFilter> LoadAudioEncoder(const CAudioProfile& profile, IPin* upstream, IGraphBuilder* graph);
  // The job's writer with every stream pin connected; `play_time` in 100 ns units, 0 unknown.
  LoadResult<IBaseFilter> LoadSinkFilter(const COutputProfile& output, const std::vector<CComPtr<IPin>>& pins,
                                         IGraphBuilder* graph, int64_t play_time);

  bool IsSkipVideoEncoding(const CVideoProfile& profile, IPin* src_pin);
  bool IsSkipAudioEncoding(const CAudioProfile& profile, IPin* src_pin);

  // The job's subtitle file, downloaded for the ktucloud kind, or null.
  static std::unique_ptr<SubtitleFileInfo> LoadSubtitle(const LoggerPtr& logger, const CSourceProfile& source,
                                                        const SubtitleDownloadLimits& limits = {});
  LoadResult<IBaseFilter> LoadSubtitleFilter(IGraphBuilder* graph, const SubtitleFileInfo& info);

  const LoggerPtr& Logger() const { return m_logger; }

 private:
  struct Build;  // the locals of one Initialize
  int32_t BuildGraph(Build& b);
  int32_t BuildVideoChain(Build& b);
  int32_t BuildAudioChain(Build& b);
  int32_t BuildJob(Build& b, const CJobProfile& job);
  int32_t DecodeForJob(Build& b, CVideoProfile& profile, CComPtr<IPin>& pin);
  int32_t LoadResampler(const CAudioProfile& profile, CComPtr<IPin>& pin, IGraphBuilder* graph);
  int64_t ReadPlayTime(IGraphBuilder* graph, IBaseFilter* source, int32_t& partial);
  int32_t WaitForState(IMediaControl* control);
  static HRESULT SeekGraph(IGraphBuilder* graph, IBaseFilter* source, LONGLONG position);
  void EventThread();
  void QueueEvent(int32_t event);

  LoggerPtr m_logger;
  std::unique_ptr<CProfile> m_profile;
  CComPtr<IGraphBuilder> m_graph;
  CComPtr<IBaseFilter> m_source;  // the graph's source filter, for seeks
  std::unique_ptr<CRunningObjectTableRegister> m_registration;
  std::atomic<int64_t> m_start_offset{0};
  int64_t m_play_time = 0;
  std::mutex m_hls_lock;  // the seek listener asks for it while the job loop may close
  std::map<int32_t, std::unique_ptr<CHlsInfo>> m_hls_infos;
  std::thread m_event_thread;
  compat::EventHandle m_stop_event = nullptr;
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_at_end{false};  // the graph completed since the last Run or Seek
  bool m_co_initialized = false;
  std::mutex m_event_lock;  // the event handle and the ring
  compat::EventHandle m_transcoding_event = nullptr;
  std::string m_transcoding_event_name;
  std::array<int32_t, 32> m_events{};
  size_t m_event_head = 0, m_event_count = 0;
  std::u16string m_abort_text;  // the first abort's, under the event lock
  // One entry per job, in job order; null for a job without a writer (it has null renderers).
  std::vector<CComPtr<IBaseFilter>> m_writers;
  std::u16string m_error_text;
  std::unique_ptr<SubtitleFileInfo> m_subtitle_file;
  std::mutex m_aux_lock;
  std::vector<std::unique_ptr<CDurationThread>> m_aux_threads;
};

}  // namespace qvt

namespace qvt {
// The decoder's output size for the box `r` and a source of src_cx x src_cy (both above 0) shown
// as shown_cx x shown_cy (0 x 0: as coded): fitted with the display aspect kept, aligned by the
// bound; 0 x 0 when the decoder need not scale. `factor` gets the scale when it scales.
CVideoProfile::Resize ComputeDecoderResize(const CVideoProfile::Resize& r, uint32_t src_cx, uint32_t src_cy,
                                           double* factor, uint32_t shown_cx = 0, uint32_t shown_cy = 0);
// The width a coded picture of cx x cy takes when shown at the picture aspect ax:ay (cx when the
// aspect is unknown or out of reason); the height stays.
uint32_t ShownWidth(uint32_t cx, uint32_t cy, uint32_t ax, uint32_t ay);
}  // namespace qvt
