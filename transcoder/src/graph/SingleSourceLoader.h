// The source end of the graph: the filter for the profile's source kind, handed its path or URL,
// whose output pins the rest of the graph connects to. Local files are sniffed; HTTP sources get
// the service headers, a token, a proxy and, once known, the media duration; MP4 and 3GP files
// have their display matrix read on a thread of their own.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SourceProfile.h"
#include "graph/GraphHelpers.h"
#include "standin/filters.h"
#include "Logger.h"

namespace qvt {

// Sends the duration header once the graph knows the duration; interruptible.
class CDurationThread {
 public:
  CDurationThread(CComPtr<IMediaSeeking> seeking, CComPtr<IHttpSourceFilter> http, std::chrono::milliseconds interval);
  ~CDurationThread();  // interrupts and joins
  void Interrupt();
  void Join();

 private:
  void Run();

  CComPtr<IMediaSeeking> m_seeking;
  CComPtr<IHttpSourceFilter> m_http;
  std::chrono::milliseconds m_interval;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_interrupted = false;
  std::thread m_thread;
};

class CSingleSourceLoader {
 public:
  enum MediaFormat : int32_t { Unknown = 0, Asf, Mms, Flv, Mpg, Avi, Wave, ThreeGp, Qt, Mp4, Ts, Mkv };

  CSingleSourceLoader(IGraphBuilder* graph, const CSourceProfile::FilterModule* filter_module, LoggerPtr logger);
  ~CSingleSourceLoader();
  CSingleSourceLoader(const CSingleSourceLoader&) = delete;
  CSingleSourceLoader& operator=(const CSingleSourceLoader&) = delete;

  LoadResult<IBaseFilter> operator()(const CFileSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CMmsSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CUdpSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CRtpSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CSugarsyncSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CKtucloudSourceProfile& source);
  LoadResult<IBaseFilter> operator()(const CHttpSourceProfile& source);

  // Joins the parsing thread; false when none ran or the matrix is all zeros.
  bool GetVideoDisplayMatrix(double out[9]);
  // The duration thread, for the transcoder to end at Close; the loader no longer holds it.
  std::unique_ptr<CDurationThread> TakeDurationThread() { return std::move(m_duration_thread); }
  // How long the duration thread waits between two questions (5 s).
  void SetDurationPollInterval(std::chrono::milliseconds interval) { m_poll_interval = interval; }

  // The container format from the first 256 bytes of a file (pure, for tests and fuzzing).
  static MediaFormat SniffMediaFormat(const uint8_t* bytes, size_t n);
  static const char* FormatName(MediaFormat format);
  StatusCode FindMediaFormat(const std::filesystem::path& path, MediaFormat& format);

 private:
  LoadResult<IBaseFilter> LoadSource(MediaFormat format, const std::u16string& target);
  LoadResult<IBaseFilter> LoadThinSourceFilter(const std::u16string& url);
  LoadResult<IBaseFilter> LoadHttp(const std::u16string& url, const std::vector<std::string>& headers,
                                   const std::string* proxy_address, int64_t proxy_port, const std::string* token);
  LoadResult<IBaseFilter> ConnectHttpSplitter(IBaseFilter* source, int format);
  StatusCode AddLavSplitter(CComPtr<IBaseFilter>& splitter);
  HRESULT LoadMediaFile(IBaseFilter* filter, const std::u16string& target);

  CComPtr<IGraphBuilder> m_graph;
  const CSourceProfile::FilterModule* m_filter_module;
  std::unique_ptr<CDurationThread> m_duration_thread;
  std::array<double, 9> m_display_matrix{};
  std::shared_ptr<std::thread> m_parsing_thread;  // shared: the handle the Part hands around
  LoggerPtr m_logger;
  std::chrono::milliseconds m_poll_interval{5000};
};

}  // namespace qvt
