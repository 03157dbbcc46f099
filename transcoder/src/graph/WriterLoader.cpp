// The end of a job's branch: the writer the output profile names, every stream pin connected to
// it, configured through its private interfaces.
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "graph/DSTranscoder.h"
#include "standin/filters.h"
#include "tswriter/tovalen.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

namespace {

// The same name in two encodings: UTF-16 for the exceptions, narrow for the log.
constexpr const char16_t* kFunctionWriter = u"qvt::CDSTranscoder::LoadSinkFilter::WriterLoader::operator ()";
constexpr const char* kFnWriter = "qvt::CDSTranscoder::LoadSinkFilter::WriterLoader::operator ()";

// A visitor over the output profile's alternatives: std::visit picks the overload for the profile
// held, and each overload creates the writer, sets it up and ends in Done. Refusals by the writer
// come back as status codes, while graph and interface errors throw. The pins and the logger are
// held by reference, so a loader must not outlive the call that built it.
struct WriterLoader {
  IGraphBuilder* m_builder;
  const std::vector<CComPtr<IPin>>& m_pins;
  int32_t m_playback_rate;
  int64_t m_play_time;
  const LoggerPtr& m_logger;
  // What the writer's set-up failed with, for the report's description.
  HRESULT m_failure = S_OK;

  // A set-up step's result: its failure is kept and becomes `failed`.
  StatusCode Initialized(HRESULT hr, StatusCode failed) {
    // Success codes other than S_OK pass as well. Only failures routed through here reach
    // m_failure; a step that returns its status directly leaves it at S_OK.
    if (SUCCEEDED(hr)) return Ok;
    m_failure = hr;
    return failed;
  }

  // The steps every alternative shares: create, add, connect every stream pin. The remover
  // stays armed, so the writer leaves the graph unless the caller dismisses it.
  StatusCode Create(REFCLSID clsid, StatusCode create_failed, LPCWSTR name, CSafeFilterRemover& remover,
                    CComPtr<IBaseFilter>& filter, const char* before_pin = nullptr, const char* after_pin = nullptr,
                    const char* before_create = nullptr, const char* before_add = nullptr) {
    // The four message arguments only control logging; a null one leaves its line out.
    if (before_create) QVT_LOG(m_logger, kDebug, kFnWriter) << before_create;
    HRESULT hr = CreateFilter(clsid, &filter);
    if (FAILED(hr)) {
      if (clsid == CLSID_QviRtpWriter)
        QVT_LOG(m_logger, kError, kFnWriter) << "failed to load rtp writer=" << int32_t{hr};
      return create_failed;
    }
    if (before_add) QVT_LOG(m_logger, kDebug, kFnWriter) << before_add;
    hr = remover.AddFilter(filter, name);
    if (FAILED(hr))
      throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionWriter,
                             u"safe_filter_remover.AddFilter(filter, name)", hr);
    // Pins are connected in the order given, and each takes an input that is still free.
    // Connecting one is what makes the next search find another, so search and connection must
    // alternate. A writer with fewer free inputs than there are pins ends in the exception below.
    for (IPin* out : m_pins) {
      if (before_pin) QVT_LOG(m_logger, kDebug, kFnWriter) << before_pin;
      CComPtr<IPin> in;
      hr = FindUnconnectedPin(filter, PINDIR_INPUT, &in);
      if (FAILED(hr))
        throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionWriter,
                               u"FindUnconnectedPin(filter, PINDIR_INPUT, &in_pin)", hr);
      if (after_pin) QVT_LOG(m_logger, kDebug, kFnWriter) << after_pin;
      hr = m_builder->ConnectDirect(out, in, nullptr);
      if (FAILED(hr))
        throw CDshowExceptInfo(kDSTranscoderSource, __LINE__, kFunctionWriter,
                               u"m_builder->ConnectDirect(out_pin, in_pin, NULL)", hr);
    }
    return Ok;
  }

  template <class I>
  CComPtr<I> Query(IBaseFilter* filter, const char16_t* iid_name, const char16_t* var = u"writer") {
    CComPtr<I> writer;
    HRESULT hr = filter->QueryInterface(InterfaceId<I>::value(), reinterpret_cast<void**>(&writer));
    if (FAILED(hr)) {
      const std::u16string text =
          u"filter->QueryInterface(" + std::u16string(iid_name) + u", (void**)&" + std::u16string(var) + u")";
      throw CWin32ExceptInfo(kDSTranscoderSource, __LINE__, kFunctionWriter, text.c_str(), hr);
    }
    return writer;
  }

  // The RTP settings both RTP writers take; 0 means not given.
  StatusCode ConfigureRtp(IQviRtpWriter* rtp, const CRtpOutputProfile& p, bool log) {
    // Zero values are skipped, so the writer keeps what it already has for them. The results of
    // these setters are not examined; Initialize alone decides the status, and it comes last so
    // that the settings are in place when the address is opened.
    if (p.GetMaxPacketSize() != 0) rtp->SetMaxPacketSize(p.GetMaxPacketSize());
    if (p.GetTtl() != 0) rtp->SetTtl(p.GetTtl());
    rtp->SetNic(p.GetNic().c_str());
    if (p.GetBestEffortBufferingTime() != 0) rtp->SetBufferingTime(p.GetBestEffortBufferingTime());
    if (m_play_time > 0) rtp->SetPlayTime(m_play_time);
    if (log) QVT_LOG(m_logger, kDebug, kFnWriter) << "initialize rtp writer";
    const HRESULT hr = rtp->Initialize(p.GetUrl().c_str());
    if (FAILED(hr)) {
      if (log) QVT_LOG(m_logger, kError, kFnWriter) << "failed to initialize rtp writer=" << int32_t{hr};
      return FailedToInitializeRtpWriter;
    }
    return Ok;
  }

  // The status argument is computed before this body runs, so the writer's set-up has finished by
  // the time the remover is dismissed. With any other status the remover stays armed and takes the
  // writer out of the graph when the calling overload returns.
  static LoadResult<IBaseFilter> Done(CSafeFilterRemover& remover, CComPtr<IBaseFilter>& filter, StatusCode status) {
    if (status != Ok) return {nullptr, status};
    remover.Dismiss();
    return {filter, Ok};
  }

  LoadResult<IBaseFilter> operator()(const CRtpOutputProfile& p) {
    CScopeTrace trace(m_logger, kFnWriter);
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s =
        Create(CLSID_QviRtpWriter, LoadQviRtpWriterFailed, u"QVI RTP Writer", remover, filter, "connect to rtp writer");
    if (s != Ok) return {nullptr, s};
    auto rtp = Query<IQviRtpWriter>(filter, u"IID_IQviRtpWriter");
    return Done(remover, filter, ConfigureRtp(rtp, p, true));
  }

  // A file writer: the file name, then the writer's own Initialize.
  template <class Init>
  LoadResult<IBaseFilter> FileWriter(REFCLSID clsid, StatusCode create_failed, LPCWSTR name, const char16_t* iid_name,
                                     const std::u16string& url, StatusCode init_failed) {
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s = Create(clsid, create_failed, name, remover, filter);
    if (s != Ok) return {nullptr, s};
    // Both interfaces are fetched before anything is set, so a writer lacking either throws before
    // it is given a file name.
    auto sink = Query<IFileSinkFilter>(filter, u"IID_IFileSinkFilter", u"file_path");
    auto writer = Query<Init>(filter, iid_name);
    // The name must be set before Initialize, which takes no argument of its own. A refused name
    // is reported as InvalidArgument, without a cause in m_failure.
    if (FAILED(sink->SetFileName(url.c_str(), nullptr))) return {nullptr, InvalidArgument};
    return Done(remover, filter, Initialized(writer->Initialize(), init_failed));
  }

  LoadResult<IBaseFilter> operator()(const CMp4OutputProfile& p) {
    return FileWriter<IUmcMp4Muxer>(CLSID_UmcMp4Writer, LoadMp4MuxerFailed, u"UMC MP4 Writer", u"IID_IUmcMp4Muxer",
                                    p.GetUrl(), FailedToInitializeMp4Writer);
  }

  // Several overloads create the same CLSID_Tovalen class; the interface they query selects the
  // kind of output: ITovalen for a single file here, IQviRtpWriter for RTP, and a segment
  // interface for segments.
  LoadResult<IBaseFilter> operator()(const CTsOutputProfile& p) {
    return FileWriter<ITovalen>(CLSID_Tovalen, LoadTovalenFailed, u"Tovalen", u"IID_ITovalen", p.GetUrl(),
                                FailedToInitializeTsWriter);
  }

  LoadResult<IBaseFilter> operator()(const CTsRtpOutputProfile& p) {
    CScopeTrace trace(m_logger, kFnWriter);
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s = Create(CLSID_Tovalen, LoadTovalenFailed, u"UMC TS RTP Writer", remover, filter);
    if (s != Ok) return {nullptr, s};
    auto rtp = Query<IQviRtpWriter>(filter, u"IID_IQviRtpWriter");
    return Done(remover, filter, ConfigureRtp(rtp, p, false));
  }

  LoadResult<IBaseFilter> operator()(const CTsSegmentOutputProfile& p) {
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s = Create(CLSID_Tovalen, LoadTovalenFailed, u"UMC TS Segment Writer", remover, filter);
    if (s != Ok) return {nullptr, s};
    auto seg = Query<IUmcTsSegmentWriter>(filter, u"IID_IUmcTsSegmentWriter");
    // Index, duration and playback rate all go in before Initialize. A refused index or duration
    // ends the set-up as an argument error, whereas the result of the playback rate is not looked
    // at.
    if (FAILED(seg->SetIndex(static_cast<uint32_t>(p.GetMaxItemCount()), p.GetIndexPath().c_str(), nullptr, 0)))
      return {nullptr, InvalidArgument};
    if (FAILED(seg->SetSegmentDuration(static_cast<uint32_t>(p.GetSegmentDuration()))))
      return {nullptr, InvalidArgument};
    seg->SetPlaybackRate(static_cast<uint32_t>(m_playback_rate));
    return Done(remover, filter, Initialized(seg->Initialize(), FailedToInitializeTsWriter));
  }

  // Shared by the two overloads that drive IVodTsSegmenter; they differ in the class id, and the
  // log texts stay the same for both.
  StatusCode CreateSegmenter(REFCLSID clsid, CSafeFilterRemover& remover, CComPtr<IBaseFilter>& filter) {
    StatusCode s = Create(clsid, LoadTovalenFailed, u"UMC TS Segment Writer", remover, filter,
                          "Find input pin from Tovalen filter", "connect to Tovalen filter", "Create a Tovalen filter",
                          "Add the Tovalen filter");
    if (s == Ok) QVT_LOG(m_logger, kDebug, kFnWriter) << "Query IVodTsSegmenter";
    return s;
  }

  LoadResult<IBaseFilter> operator()(const CPcOrbeluneSegmentOutputProfile& p) {
    // The buffering count divides by the segment duration: a duration of 0 is an argument error.
    if (p.GetSegmentDuration() <= 0) return {nullptr, InvalidArgument};
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s = CreateSegmenter(CLSID_Tovalen, remover, filter);
    if (s != Ok) return {nullptr, s};
    auto seg = Query<IVodTsSegmenter>(filter, u"IID_IVodTsSegmenter");
    if (!p.GetIndexPath().empty()) seg->SetIndexFilePath(p.GetIndexPath().c_str());
    // Segments go to the folder that holds the index file: out/live/list.m3u8 gives out/live. A
    // bare file name or an empty index path gives an empty directory.
    const std::u16string directory = std::filesystem::path(WideToUtf8(p.GetIndexPath())).parent_path().u16string();
    // Whole segments that fit into the buffering time: 25 over a duration of 10 gives 2, and a
    // time shorter than one segment gives 0. The check at the top keeps the divisor positive,
    // which also makes its unsigned cast harmless.
    const uint32_t count =
        static_cast<uint32_t>(p.m_best_effort_buffering_time) / static_cast<uint32_t>(p.GetSegmentDuration());
    seg->SetBestEffort(p.GetSegmentDuration(), static_cast<int32_t>(count));
    // There is no separate Initialize for this interface: choosing the sink is the last set-up
    // step and its result decides the status. The index path and best-effort values therefore go
    // in first.
    const HRESULT hr = seg->SetFileSink(p.GetSegmentDuration(), directory.c_str(), m_play_time);
    return Done(remover, filter, Initialized(hr, FailedToInitializeTsWriter));
  }

  LoadResult<IBaseFilter> operator()(const CVodTsSegmentOutputProfile& p) {
    // A port that does not fit 16 bits is refused before anything is made.
    if (const auto* endpoint = std::get_if<CVodTsSegmentOutputProfile::TcpEndpoint>(&p.GetDestination());
        endpoint != nullptr && (endpoint->m_port < 0 || endpoint->m_port > 65535))
      return {nullptr, InvalidArgument};
    CSafeFilterRemover remover(m_builder);
    CComPtr<IBaseFilter> filter;
    StatusCode s = CreateSegmenter(CLSID_VodTsSegmenter, remover, filter);
    if (s != Ok) return {nullptr, s};
    auto seg = Query<IVodTsSegmenter>(filter, u"IID_IVodTsSegmenter");
    if (!p.GetIndexPath().empty()) {
      QVT_LOG(m_logger, kDebug, kFnWriter) << "set index file path";
      seg->SetIndexFilePath(p.GetIndexPath().u16string().c_str());
    }
    // Here the profile supplies the segment count itself, with its own best-effort duration, so
    // nothing is divided.
    seg->SetBestEffort(p.GetBestEffortSegmentDuration(), p.GetBestEffortSegmentCount());
    // The destination is either a folder path or a TCP endpoint, and the sink call for it
    // completes the set-up. The explicit HRESULT return type keeps both branches to the one type
    // that std::visit requires.
    const HRESULT hr = std::visit(
        [&](const auto& destination) -> HRESULT {
          using T = std::decay_t<decltype(destination)>;
          // This has to be a compile-time choice: a path has no m_address or m_port, so the other
          // branch would not compile for it.
          if constexpr (std::is_same_v<T, std::filesystem::path>) {
            QVT_LOG(m_logger, kDebug, "Initializer::operator ()") << "initializing writer with file output";
            return seg->SetFileSink(p.GetSegmentDuration(), destination.u16string().c_str(), m_play_time);
          } else {
            QVT_LOG(m_logger, kDebug, "Initializer::operator ()")
                << "initializing writer with seg_dur=" << p.GetSegmentDuration() << ", addr= " << destination.m_address
                << ":" << destination.m_port << ", playtime= " << m_play_time;
            // The port was checked to lie within 0 to 65535 before the filter was created, so the
            // cast cannot change it.
            const HRESULT r = seg->SetSocketSink(p.GetSegmentDuration(), destination.m_address.c_str(),
                                                 static_cast<uint32_t>(destination.m_port), m_play_time);
            if (FAILED(r))
              QVT_LOG(m_logger, kError, "Initializer::operator ()") << "failed to initialize writer= " << int32_t{r};
            return r;
          }
        },
        p.GetDestination());
    return Done(remover, filter, Initialized(hr, FailedToInitializeTsWriter));
  }
};

}  // namespace

// Runs the visitor and, when the writer's set-up failed for a known reason, stores a readable text
// in m_error_text. Exceptions from the visitor pass straight through, so in that case no text is
// composed here.
LoadResult<IBaseFilter> CDSTranscoder::LoadSinkFilter(const COutputProfile& output,
                                                      const std::vector<CComPtr<IPin>>& pins, IGraphBuilder* graph,
                                                      int64_t play_time) {
  CScopeTrace trace(m_logger, "qvt::CDSTranscoder::LoadSinkFilter");
  // An aggregate: the values must follow the order of the fields, and m_failure keeps its S_OK
  // default.
  WriterLoader loader{graph, pins, output.GetPlaybackRate(), play_time, m_logger};
  // The loader is passed as a named object, not a temporary, because m_failure is read from it
  // after the visit.
  LoadResult<IBaseFilter> loaded = std::visit(loader, output.GetOutput());
  // The status names the step; the cause the writer gave says why (a read-only folder, a full
  // disk), so the report carries both.
  const char* cause = FailureCause(static_cast<uint32_t>(loader.m_failure));
  // Without a known cause the status is returned alone and m_error_text keeps its earlier content.
  if (loaded.second > 200 && cause != nullptr) {
    char text[160];
    // Yields the status name, the code as eight hex digits and the cause; E_ACCESSDENIED, for
    // instance, prints as 0x80070005. Text beyond 159 characters is cut, and the terminating zero
    // is still written.
    std::snprintf(text, sizeof text, "%s 0x%08x: %s", WideToUtf8(GetStatusName(loaded.second)).c_str(),
                  static_cast<uint32_t>(loader.m_failure), cause);
    m_error_text = Utf8ToWide(text);
    QVT_LOG(m_logger, kError, "qvt::CDSTranscoder::LoadSinkFilter") << text;
  }
  return loaded;
}

}  // namespace qvt
