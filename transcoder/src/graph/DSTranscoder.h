// The transcoding graph's member loaders: each puts one part of a job's graph in place and
// answers a load result, or throws the exceptions of ExceptInfo.h for broken preconditions.
// The graph construction that calls them in order comes with the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioProfile.h"
#include "OutputProfile.h"
#include "SourceProfile.h"
#include "VideoProfile.h"
#include "graph/GraphHelpers.h"
#include "velmora/Logger.h"

namespace qvt {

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

class CDSTranscoder {
 public:
  explicit CDSTranscoder(LoggerPtr logger = {}) : m_logger(std::move(logger)) {}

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
  LoggerPtr m_logger;
};

}  // namespace qvt

namespace qvt {
// The decoder's output size for the box `r` and a source of src_cx x src_cy (both above 0):
// fitted with the aspect kept, aligned by the bound; 0 x 0 when the decoder need not scale.
// `factor` gets the scale when it scales.
CVideoProfile::Resize ComputeDecoderResize(const CVideoProfile::Resize& r, uint32_t src_cx, uint32_t src_cy,
                                           double* factor);
}  // namespace qvt
