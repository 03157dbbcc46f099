/*
 * Turns a source profile into a filter standing in the graph, with one call operator per kind of
 * source. Files are sniffed first and then share LoadSource with Mms and Rtp; Udp joins a reader
 * to a splitter; Http and Ktucloud go through LoadHttp, which prepares the request, loads and then
 * connects a splitter. Failures come back as a null filter with a status, except that some failing
 * component calls throw. Two background threads can outlive the call, one reading a display matrix
 * and one waiting for the duration, and the destructor ends both.
 */
#include "graph/SingleSourceLoader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "mp4parser/Mp4MoovParser.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr const char16_t* kLoaderSource = u"SingleSourceLoader";
constexpr const char* kOpLoader = "qvt::CSingleSourceLoader::operator ()";

// {FD501041-8EBE-11CE-8183-00AA00577DA2}
constexpr GUID kMyFreeCodecClsid = {0xFD501041, 0x8EBE, 0x11CE, {0x81, 0x83, 0x00, 0xAA, 0x00, 0x57, 0x7D, 0xA2}};

// Picks the status LoadSource reports when a user filter was configured and the default filter
// could not load the media either.
StatusCode UserFilterFailureStatus(const GUID& clsid) {
  return clsid == kMyFreeCodecClsid ? LoadMyFreeCodecFilterFailed : LoadSourceFilterFailed;
}

// The first byte is the lowest: 46 4C 56 01 reads as 0x01564C46. The top byte is widened to
// unsigned first, since a value of 0x80 or more shifted by 24 would not fit an int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
// Compares exactly `n` bytes and looks for no terminator, so both sides must hold that many.
bool SameNoCase(const uint8_t* p, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// "XKD-Duration: " in whole milliseconds.
std::string DurationHeader(LONGLONG duration) { return "XKD-Duration: " + std::to_string(duration / 10000); }

}  // namespace

// ---- the duration thread

CDurationThread::CDurationThread(CComPtr<IMediaSeeking> seeking, CComPtr<IHttpSourceFilter> http,
                                 std::chrono::milliseconds interval)
    : m_seeking(std::move(seeking)), m_http(std::move(http)), m_interval(interval), m_thread([this] { Run(); }) {}

CDurationThread::~CDurationThread() {
  // Must come before Join: without it the join would last until the source reports a duration,
  // which may never happen.
  Interrupt();
  Join();
}

void CDurationThread::Interrupt() {
  // The flag changes under the lock, so the change cannot slip in between the waiter's check and
  // its sleep and lose the wake-up.
  std::lock_guard<std::mutex> lock(m_lock);
  m_interrupted = true;
  m_wake.notify_all();
}

void CDurationThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

// Asks at once and then once per interval, until the first positive duration has been sent as a
// header or the thread is interrupted.
void CDurationThread::Run() {
  for (;;) {
    LONGLONG duration = 0;
    // Any result other than S_OK, and a duration of zero, counts as "not known yet" and is asked
    // again.
    if (m_seeking->GetDuration(&duration) == S_OK && duration > 0) {
      // The duration is in units of 100 ns and the header in whole milliseconds: 25009999 gives
      // "XKD-Duration: 2500".
      m_http->AddHttpHeader(DurationHeader(duration).c_str());
      return;
    }
    // The lock is taken only for the wait, so Interrupt is not held up by a slow GetDuration.
    std::unique_lock<std::mutex> lock(m_lock);
    // The flag is tested before sleeping as well, so an interrupt that arrived during GetDuration
    // ends the loop without waiting out an interval.
    if (m_wake.wait_for(lock, m_interval, [this] { return m_interrupted; })) return;
  }
}

// ---- the loader

CSingleSourceLoader::CSingleSourceLoader(IGraphBuilder* graph, const CSourceProfile::FilterModule* filter_module,
                                         LoggerPtr logger)
    : m_graph(graph), m_filter_module(filter_module), m_logger(std::move(logger)) {}

CSingleSourceLoader::~CSingleSourceLoader() {
  m_duration_thread.reset();
  // The parsing thread writes into this object's matrix, so it has to finish before the members
  // are destroyed.
  if (m_parsing_thread && m_parsing_thread->joinable()) m_parsing_thread->join();
}

bool CSingleSourceLoader::GetVideoDisplayMatrix(double out[9]) {
  if (!m_parsing_thread) return false;
  // Blocks until the parser is done; the join also makes the thread's writes to the matrix visible
  // here. Later calls find the thread already joined and go straight on.
  if (m_parsing_thread->joinable()) m_parsing_thread->join();
  // Nine zeros stand for "no matrix", and `out` is then left untouched.
  if (std::all_of(m_display_matrix.begin(), m_display_matrix.end(), [](double v) { return v == 0.0; })) return false;
  std::copy(m_display_matrix.begin(), m_display_matrix.end(), out);
  return true;
}

const char* CSingleSourceLoader::FormatName(MediaFormat format) {
  // Indexed by the enum's value, so the names must keep the enum's order. Unknown has no name,
  // which keeps FindMediaFormat from logging one.
  static const char* const kNames[] = {nullptr, "Asf", "Mms", "Flv", "Mpg", "Avi",
                                       "Wave",  "3gp", "Qt",  "Mp4", "Ts",  "Mkv"};
  return format >= Unknown && format <= Mkv ? kNames[format] : nullptr;
}

CSingleSourceLoader::MediaFormat CSingleSourceLoader::SniffMediaFormat(const uint8_t* bytes, size_t n) {
  // Judged on 256 bytes; a shorter file reads as its bytes followed by zeros.
  uint8_t b[256] = {};
  std::memcpy(b, bytes, std::min<size_t>(n, sizeof b));
  MediaFormat format = Unknown;
  // The constants are the file's first four bytes read lowest byte first.
  switch (Le32(b)) {
    case 0x75B22630:
      format = Asf;
      break;
    case 0x01564C46:
      format = Flv;
      break;
    case 0xBA010000:
      format = Mpg;
      break;
    case 0xA3DF451A:
      format = Mkv;
      break;
    default:
      break;
  }
  // These tests run after the switch and overrule it. A file starting 00 00 01 BA followed by
  // "ftyp" matches Mpg above, yet ends as one of the Mp4 family.
  if (SameNoCase(b, "RIFF", 4)) {
    if (SameNoCase(b + 8, "AVI ", 4))
      format = Avi;
    else if (SameNoCase(b + 8, "WAVE", 4))
      format = Wave;
  } else if (SameNoCase(b + 4, "ftyp", 4)) {
    // The answer when no brand below says otherwise.
    format = Mp4;
    // Major brand, minor version and compatible brands, as far as they lie in the 256 bytes.
    const int64_t words = static_cast<int64_t>(Be32(b)) / 4 - 2;
    // A box size of 32 gives 32 / 4 - 2 = 6 words, at offsets 8 to 28. A size below 12 gives no
    // words and leaves Mp4. The second condition stops at 62 words, the last one ending at byte
    // 256, however large the declared size is.
    for (int64_t i = 0; i < words && 8 + 4 * i + 4 <= 256; ++i) {
      // The loop does not stop at a match, so the last matching word decides when both 3gp and qt
      // occur.
      const uint8_t* w = b + 8 + 4 * i;
      if (SameNoCase(w, "3gp", 3))
        format = ThreeGp;
      else if (SameNoCase(w, "qt ", 3))
        format = Qt;
    }
  } else if (b[0] == 0x47 && b[188] == 0x47) {
    // Asks for the same marker byte at offsets 0 and 188, so a file of fewer than 189 bytes is not
    // taken for Ts: the padding there is zero.
    format = Ts;
  }
  return format;
}

StatusCode CSingleSourceLoader::FindMediaFormat(const std::filesystem::path& path, MediaFormat& format) {
  std::ifstream file;
  // An empty path and a directory are not opened at all and so end as FileNotFound, like a missing
  // file.
  if (!path.empty() && !std::filesystem::is_directory(path)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    QVT_LOG(m_logger, kError, "qvt::CSingleSourceLoader::FindMediaFormat")
        << "failed to open a media file(" << int32_t{errno == 0 ? ENOENT : errno} << "): " << path.string();
    return FileNotFound;
  }
  format = Unknown;
  uint8_t head[256] = {};
  file.read(reinterpret_cast<char*>(head), sizeof head);
  // Only a real read error sets bad(). A file under 256 bytes sets the eof and fail bits instead,
  // and gcount() below gives the bytes that did arrive.
  if (file.bad())
    throw CWin32ExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::FindMediaFormat",
                           u"ReadFile(src_file, stream, sizeof stream, &read_bytes, NULL)",
                           static_cast<uint32_t>(errno));
  format = SniffMediaFormat(head, static_cast<size_t>(file.gcount()));
  if (const char* name = FormatName(format))
    QVT_LOG(m_logger, kInfo, "qvt::CSingleSourceLoader::FindMediaFormat") << "found media format=" << name;
  return Ok;
}

// Passes the filter's own failure code through unchanged, because LoadHttp tells a refused login
// from other failures by it.
HRESULT CSingleSourceLoader::LoadMediaFile(IBaseFilter* filter, const std::u16string& target) {
  QVT_LOG(m_logger, kDebug, "qvt::CSingleSourceLoader::LoadMediaFile")
      << "load media file from filter (" << target << ")";
  try {
    CComPtr<IFileSourceFilter> source;
    HRESULT hr = filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
    if (FAILED(hr)) return hr;
    return source->Load(target.c_str(), nullptr);
  } catch (...) {
    // What an outside filter can raise here is a C++ exception; it counts as a failed load.
    QVT_LOG(m_logger, kError, "qvt::CSingleSourceLoader::LoadMediaFile") << "exception when loading the media file";
    return E_UNEXPECTED;
  }
}

// Tries the user's filter first, if one is configured, then the default for the format: the ASF
// reader for Mms, LAV Source for the rest. A user filter that fails is no error as long as the
// default loads the media.
LoadResult<IBaseFilter> CSingleSourceLoader::LoadSource(MediaFormat format, const std::u16string& target) {
  const bool has_user_filter = m_filter_module != nullptr && m_filter_module->m_clsid != GUID_NULL;
  const GUID user_clsid = has_user_filter ? ToClsid(m_filter_module->m_clsid) : ::GUID_NULL;
  if (has_user_filter) {
    QVT_LOG(m_logger, kDebug, "qvt::CSingleSourceLoader::LoadSource") << "load user-specified filter";
    CComPtr<IBaseFilter> filter;
    // When this call fails nothing was added to the graph, so only a failed load needs the removal
    // below.
    if (SUCCEEDED(AddFilterByCLSID(user_clsid, &filter, m_graph, u"ASF Reader"))) {
      if (SUCCEEDED(LoadMediaFile(filter, target))) return {filter, Ok};
      // A failed user filter leaves the graph, so the default filter below stands alone.
      m_graph->RemoveFilter(filter);
    }
  }
  CComPtr<IBaseFilter> filter;
  if (format == Mms) {
    if (FAILED(AddFilterByCLSID(CLSID_WMAsfReader, &filter, m_graph, u"ASF Reader")))
      return {nullptr, LoadAsfReaderFailed};
  } else {
    QVT_LOG(m_logger, kDebug, "qvt::CSingleSourceLoader::LoadSource") << "Load LAV Source Filter";
    if (FAILED(AddFilterByCLSID(CLSID_LAVSource, &filter, m_graph, u"LAV Source")))
      return {nullptr, LoadLavSourceFailed};
  }
  if (SUCCEEDED(LoadMediaFile(filter, target))) return {filter, Ok};
  // With a user filter configured the status names that filter, although the default was the last
  // one tried.
  return {nullptr, has_user_filter ? UserFilterFailureStatus(user_clsid) : LoadingMediaFileFailed};
}

StatusCode CSingleSourceLoader::AddLavSplitter(CComPtr<IBaseFilter>& splitter) {
  constexpr const char* kFnLoader = "qvt::CSingleSourceLoader::AddLavSplitter";
  QVT_LOG(m_logger, kInfo, kFnLoader) << "Load LAV splitter Filter";
  HRESULT hr = AddFilterByCLSID(CLSID_LAVSplitter, &splitter, m_graph, u"LAV Source");
  if (FAILED(hr)) {
    QVT_LOG(m_logger, kError, kFnLoader) << "failed to load LAV splitter=" << int32_t{hr};
    return LoadLavSourceFailed;
  }
  QVT_LOG(m_logger, kTrace, kFnLoader) << "set LAV splitter";
  CComPtr<ILAVFSettings> settings;
  // The settings interface is optional: a splitter without it is used as it is. Runtime
  // configuration keeps this instance apart from the LAV settings saved for the user.
  if (SUCCEEDED(splitter->QueryInterface(IID_ILAVFSettings, reinterpret_cast<void**>(&settings))))
    settings->SetRuntimeConfig(TRUE);
  QVT_LOG(m_logger, kTrace, kFnLoader) << "set LAV splitter";
  return Ok;
}

LoadResult<IBaseFilter> CSingleSourceLoader::LoadThinSourceFilter(const std::u16string& url) {
  constexpr const char16_t* kFnLoader = u"qvt::CSingleSourceLoader::LoadThinSourceFilter";
  CComPtr<IBaseFilter> reader;
  if (FAILED(CreateFilter(CLSID_RtpReader, &reader))) return {nullptr, LoadSourceFilterFailed};
  // Until Dismiss, every return and every throw takes the reader out of the graph again. The
  // reader is declared before the remover, so it is still referenced when the remover's destructor
  // runs.
  CSafeFilterRemover remover(m_graph);
  remover.AddFilter(reader, u"RTP Reader");
  if (FAILED(LoadMediaFile(reader, url))) return {nullptr, LoadingMediaFileFailed};
  CComPtr<IPin> out;
  HRESULT hr = FindUnconnectedPin(reader, PINDIR_OUTPUT, &out);
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, kFnLoader,
                           u"FindUnconnectedPin(src_filter, PINDIR_OUTPUT, &src_out_pin)", hr);
  CComPtr<IBaseFilter> splitter;
  const StatusCode s = AddLavSplitter(splitter);
  // Status codes above 200 are treated as failures throughout the loader.
  if (s > 200) return {nullptr, s};
  CComPtr<IPin> in;
  hr = FindUnconnectedPin(splitter, PINDIR_INPUT, &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, kFnLoader,
                           u"FindUnconnectedPin(splitter, PINDIR_INPUT, &splitter_in_pin)", hr);
  // ConnectDirect puts no converting filter in between, so a refusal means that the splitter does
  // not take what the reader delivers.
  if (FAILED(m_graph->ConnectDirect(out, in, nullptr))) return {nullptr, UnsupportedFormat};
  remover.Dismiss();
  // The splitter is returned, not the reader, since later filters connect to its output pins.
  return {splitter, Ok};
}

LoadResult<IBaseFilter> CSingleSourceLoader::ConnectHttpSplitter(IBaseFilter* source, int format) {
  constexpr const char* kFnLoader = "qvt::CSingleSourceLoader::ConnectHttpSplitter";
  constexpr const char16_t* kWideFnLoader = u"qvt::CSingleSourceLoader::ConnectHttpSplitter";
  CComPtr<IBaseFilter> splitter;
  // `format` is what the HTTP source filter reported after loading, a plain int compared with
  // MediaFormat values. Ts and Mkv get the Vorlick splitter, everything else, Unknown included,
  // the LAV splitter.
  if (format == Ts || format == Mkv) {
    QVT_LOG(m_logger, kInfo, kFnLoader) << "load Vorlick splitter";
    HRESULT hr = AddFilterByCLSID(CLSID_VorlickSplitter, &splitter, m_graph, u"Vorlick Splitter");
    if (FAILED(hr)) {
      QVT_LOG(m_logger, kError, kFnLoader) << "failed to load Vorlick splitter=" << int32_t{hr};
      return {nullptr, LoadVorlickSourceFailed};
    }
  } else {
    const StatusCode s = AddLavSplitter(splitter);
    if (s > 200) return {nullptr, s};
  }
  QVT_LOG(m_logger, kDebug, kFnLoader) << "find source output pin";
  CComPtr<IPin> out;
  HRESULT hr = FindUnconnectedPin(source, PINDIR_OUTPUT, &out);
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, kWideFnLoader,
                           u"FindUnconnectedPin(src_filter, PINDIR_OUTPUT, &out_pin)", hr);
  QVT_LOG(m_logger, kDebug, kFnLoader) << "find splitter input pin";
  CComPtr<IPin> in;
  hr = FindUnconnectedPin(splitter, PINDIR_INPUT, &in);
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, kWideFnLoader,
                           u"FindUnconnectedPin(splitter, PINDIR_INPUT, &in_pin)", hr);
  QVT_LOG(m_logger, kDebug, kFnLoader) << "connect src -> splitter";
  // Both pins were chosen as unconnected; a refusal to join them is reported as a format problem
  // and not thrown.
  if (FAILED(m_graph->ConnectDirect(out, in, nullptr))) return {nullptr, UnsupportedFormat};
  return {splitter, Ok};
}

// The order matters: service, token, proxy and profile headers are set on the filter before the
// load sends the first request, and the media format and duration are asked for only afterwards.
LoadResult<IBaseFilter> CSingleSourceLoader::LoadHttp(const std::u16string& url,
                                                      const std::vector<std::string>& headers,
                                                      const std::string* proxy_address, int64_t proxy_port,
                                                      const std::string* token) {
  CComPtr<IBaseFilter> source;
  if (FAILED(CreateFilter(CLSID_HttpSource, &source))) return {nullptr, LoadHttpSourceFilterFailed};
  HRESULT hr = m_graph->AddFilter(source, u"HTTP Source");
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::AddHttpSource",
                           u"builder->AddFilter(res.first, L\"HTTP Source\")", hr);
  CComPtr<IHttpSourceFilter> http;
  hr = source->QueryInterface(IID_IHttpSourceFilter, reinterpret_cast<void**>(&http));
  if (FAILED(hr))
    throw CWin32ExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::operator ()",
                           u"res.first->QueryInterface(IID_IHttpSourceFilter, (void**)&http_reader)", hr);
  hr = http->AddHttpHeader("XKD-Service: /download/multi");
  if (FAILED(hr))
    throw CDshowExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::operator ()",
                           u"http_reader->AddHttpHeader(\"XKD-Service: /download/multi\")", hr);
  // A null or an empty token sends no token header; plain HTTP sources pass null.
  if (token != nullptr && !token->empty()) {
    QVT_LOG(m_logger, kDebug, kOpLoader) << "set token=";  // the token itself is never logged
    hr = http->AddHttpHeader(("XKD-Token: " + *token).c_str());
    if (FAILED(hr))
      throw CDshowExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::operator ()",
                             u"http_reader->AddHttpHeader(token_header.c_str())", hr);
  }
  // Port 0 means no proxy, even when an address is given.
  if (proxy_address != nullptr && proxy_port != 0) {
    QVT_LOG(m_logger, kDebug, kOpLoader) << "set proxy=" << *proxy_address << ":" << proxy_port;
    // A port beyond 16 bits is an argument error of the profile, not a crash of the job.
    if (proxy_port < 0 || proxy_port > 65535) return {nullptr, InvalidArgument};
    // The range check above keeps this cast exact; without it port 65616 would silently become 80.
    hr = http->SetProxyServerInfo(proxy_address->c_str(), static_cast<uint16_t>(proxy_port));
    if (FAILED(hr))
      throw CDshowExceptInfo(kLoaderSource, __LINE__, u"qvt::CSingleSourceLoader::operator ()",
                             u"http_reader->SetProxyServerInfo(proxy_info.m_ip_address.c_str(), proxy_info.m_port)",
                             hr);
  }
  // The profile's own headers go before Load, so that the first request carries them too.
  for (const std::string& line : headers) http->AddHttpHeader(line.c_str());
  QVT_LOG(m_logger, kDebug, kOpLoader) << "load source media";
  hr = LoadMediaFile(source, url);
  // Only the "not authenticated" code gets a status of its own, so the caller can tell missing
  // access from unreadable media.
  if (FAILED(hr)) return {nullptr, hr == kNotAuthenticated ? MediaAccessAuthFailed : LoadingMediaFileFailed};
  LoadResult<IBaseFilter> res = ConnectHttpSplitter(source, http->GetMediaFormat());
  if (res.second > 200) return {nullptr, res.second};
  CComPtr<IMediaSeeking> seeking;
  LONGLONG duration = 0;
  // Three outcomes: a known duration is sent as a header now, an unknown one is left to the
  // polling thread, and a graph without a seeking interface gets neither.
  if (SUCCEEDED(m_graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))) &&
      seeking->GetDuration(&duration) == S_OK && duration > 0) {
    // Ten million units make a second, so 25000000 is logged as 2.5.
    QVT_LOG(m_logger, kInfo, kOpLoader) << "source media duration=" << static_cast<double>(duration) / 10000000.0;
    http->AddHttpHeader(DurationHeader(duration).c_str());
  } else if (seeking) {
    // The thread receives smart pointers of its own, so both interfaces stay referenced while it
    // polls.
    m_duration_thread = std::make_unique<CDurationThread>(seeking, http, m_poll_interval);
  }
  return res;
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CFileSourceProfile& source) {
  const std::u16string path = source.m_path.u16string();
  QVT_LOG(m_logger, kDebug, kOpLoader) << "source media profile= file(" << path << ")";
  MediaFormat format = Unknown;
  const StatusCode s = FindMediaFormat(source.m_path, format);
  if (s > 200) return {nullptr, s};
  // Only these two formats are parsed for a display matrix; for others no thread exists and
  // GetVideoDisplayMatrix answers false.
  if (format == ThreeGp || format == Mp4) {
    // Runs beside the loading. It captures a copy of the path but the loader itself by pointer, so
    // the loader must stay in place until the thread is joined; the matrix is read only after that
    // join.
    m_parsing_thread = std::make_shared<std::thread>([this, path] {
      qvi::xcoder::imp::CMp4MoovParser parser;
      if (parser.Initilize(path)) parser.GetDisplayMatrix(m_display_matrix.data());
    });
  }
  return LoadSource(format, path);
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CMmsSourceProfile& source) {
  // Nothing is sniffed for a stream address; naming Mms is what selects the ASF reader.
  return LoadSource(Mms, source.m_url);
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CUdpSourceProfile& source) {
  return LoadThinSourceFilter(source.m_url);
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CRtpSourceProfile& source) {
  // Unknown leads to LAV Source, the default for anything but Mms.
  return LoadSource(Unknown, source.m_url);
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CSugarsyncSourceProfile&) {
  return {nullptr, LoadCloudStorageReaderFailed};
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CKtucloudSourceProfile& source) {
  // Headers are narrow strings, hence the conversion. LoadHttp gets only a pointer, so this local
  // has to live through the call.
  const std::string token = WideToUtf8(source.m_token);
  // The address pointer is never null here, so the port alone decides whether a proxy is used.
  return LoadHttp(source.m_url, {}, &source.m_ip_address, source.m_port, &token);
}

LoadResult<IBaseFilter> CSingleSourceLoader::operator()(const CHttpSourceProfile& source) {
  std::vector<std::string> headers;
  for (const auto& [name, value] : source.m_headers) headers.push_back(name + ": " + value);  // in name order
  // Without a proxy the address is null and the port 0, and LoadHttp then skips the proxy setup.
  const std::string* address = source.m_proxy ? &source.m_proxy->GetIpAddress() : nullptr;
  return LoadHttp(source.m_url, headers, address, source.m_proxy ? source.m_proxy->GetPort() : 0, nullptr);
}

}  // namespace qvt
