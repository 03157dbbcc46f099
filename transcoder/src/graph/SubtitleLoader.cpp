// Subtitles: a local file as it is, a ktucloud one fetched with two range requests into a
// temporary .smi file, and DirectVobSub put into the graph with the file and the font settings.
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "graph/DSTranscoder.h"
#include "graph/SubtitleResponse.h"
#include "standin/filters.h"
#include "velmora/ExceptInfo.h"
#include "Text.h"

namespace qvt {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs in a destructor, so the error_code form of remove is used and a failed deletion goes
// unreported. Whoever needs a downloaded file must keep this object alive until done with it.
SubtitleFileInfo::~SubtitleFileInfo() {
  if (m_delete_on_close && !m_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(m_path), ec);
  }
}

namespace {

constexpr const char* kLoaderFn = "qvt::CDSTranscoder::LoadSubtitle::SubtitleLoader::operator ()";
constexpr size_t kMaxHead = 64 * 1024;  // a header block longer than this is not an answer we take

// As SplitUrl fills it, path_extra begins with a slash and carries path, query and fragment
// together, ready for the request line.
struct Url {
  std::string scheme, host, path_extra;
  uint16_t port = 0;
};

// scheme "://" host [":" port] [path] [? query] [# fragment]; nothing for anything else.
std::optional<Url> SplitUrl(const std::string& text) {
  const size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Url u;
  u.scheme = text.substr(0, colon);
  // Lower-cased so that later comparisons with "http" and "https" ignore the case of the input.
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = text.substr(colon + 3);
  // The authority ends at the first of these characters. For "media:8080?id=5" after the scheme,
  // the authority is "media:8080" and the rest "?id=5", which becomes "/?id=5".
  const size_t path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  u.path_extra = path_at == std::string::npos ? "/" : rest.substr(path_at);
  if (u.path_extra[0] != '/') u.path_extra = "/" + u.path_extra;
  const size_t port_at = authority.rfind(':');
  // A colon followed by a closing bracket belongs to an IPv6 literal and not to a port.
  if (port_at != std::string::npos && authority.find(']', port_at) == std::string::npos) {
    const std::string digits = authority.substr(port_at + 1);
    // Checking for one to five digits first means stoul can neither throw nor overflow. A value
    // such as 70000 gets this far and is turned away by the range test.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const unsigned long p = std::stoul(digits);
    if (p > 65535) return std::nullopt;
    u.port = static_cast<uint16_t>(p);
    authority.resize(port_at);
  } else {
    u.port = u.scheme == "https" ? 443 : 80;
  }
  // The host goes into the Host header as it stands, so blanks and line breaks are refused, as is
  // user information before an "@".
  if (authority.empty() || authority.find_first_of(" \r\n@") != std::string::npos) return std::nullopt;
  u.host = authority;
  return u;
}

// One blocking-looking step on the socket, bounded by what is left of the job's time-out.
class Deadline {
 public:
  // The end is fixed once, so all steps share one budget: with 10 s in total and 3 s spent
  // connecting, 7 s remain for everything after it.
  Deadline(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds timeout)
      : m_io(io), m_socket(socket), m_end(std::chrono::steady_clock::now() + timeout) {}

  // Starts one asynchronous operation and drives the io_context until its handler has run or time
  // is up. would_block serves as the mark for "handler not run yet". The handler writes to locals
  // of this call by reference, so Run must not leave while the operation is pending.
  template <class Start>
  std::size_t Run(const char* what, Start start) {
    boost::system::error_code result = asio::error::would_block;
    std::size_t bytes = 0;
    start([&](const boost::system::error_code& ec, std::size_t n) {
      result = ec;
      bytes = n;
    });
    // An io_context that has run out of work stays stopped, and without the restart the second and
    // later steps would return at once.
    m_io.restart();
    const auto left = m_end - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) m_io.run_for(left);
    // Also reached when no time was left to begin with. Closing the socket cancels the operation,
    // and the second run lets its handler finish while result and bytes still exist; only then is
    // the time-out thrown.
    if (result == asio::error::would_block) {
      boost::system::error_code ignored;
      m_socket.close(ignored);  // ends the operation; its handler runs below
      m_io.restart();
      m_io.run();
      throw boost::system::system_error(asio::error::timed_out, what);
    }
    if (result) throw boost::system::system_error(result, what);
    return bytes;
  }

 private:
  asio::io_context& m_io;
  tcp::socket& m_socket;
  std::chrono::steady_clock::time_point m_end;
};

// `last` is inclusive: 1 asks for two bytes, and a total of 5000 is requested with 4999.
// Keep-Alive matters because both requests travel over the same socket.
std::string Request(const Url& u, const std::string& host_value, const std::string& token, int64_t last) {
  return "GET " + u.path_extra + " HTTP/1.1\r\nHost: " + host_value + "\r\nRange: bytes=0-" + std::to_string(last) +
         "\r\nConnection: Keep-Alive\r\nXKD-Service: /download/multi\r\nXKD-Token: " + token + "\r\n\r\n";
}

// Removes the temporary file unless the download got to its end.
struct TempFileGuard {
  std::filesystem::path path;
  bool keep = false;
  ~TempFileGuard() {
    if (!keep && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

// mkstemp needs its pattern to end in the X's, so the extension is added by a rename afterwards:
// "qvia1B2c3" becomes "qvia1B2c3.smi". Only the name is wanted, so the descriptor is closed
// straight away and the caller reopens the file.
std::filesystem::path MakeTempSmi(const std::filesystem::path& dir_hint) {
  std::filesystem::path dir = dir_hint.empty() ? std::filesystem::temp_directory_path() : dir_hint;
  std::string pattern = (dir / "qviXXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0)
    throw std::filesystem::filesystem_error("boost::filesystem::unique_path",
                                            std::error_code(errno, std::generic_category()));
  close(fd);
  std::filesystem::path created(pattern);
  std::filesystem::path smi = created;
  smi.replace_extension(".smi");
  std::filesystem::rename(created, smi);  // throws filesystem_error, as the rename step should
  return smi;
}

// A visitor over the subtitle kinds. It stores references only, so it is meant to live no longer
// than the visit in LoadSubtitle.
struct SubtitleLoader {
  const LoggerPtr& m_logger;
  const SubtitleDownloadLimits& m_limits;

  // The file is not opened or checked here; the path is simply passed on.
  std::unique_ptr<SubtitleFileInfo> operator()(const CSourceProfile::FileSubtitleProfile& s) const {
    QVT_LOG(m_logger, kDebug, kLoaderFn) << "loading local subtitle";
    auto info = std::make_unique<SubtitleFileInfo>();
    info->m_path = s.m_url;
    info->m_font_size = s.m_font_size;
    info->m_weight = s.m_weight;
    return info;
  }
  std::unique_ptr<SubtitleFileInfo> operator()(const CSourceProfile::SugarsyncSubtitleProfile&) const {
    return nullptr;
  }

  // Reads the head of one answer; the body bytes that came with it stay in `buffer`.
  SubtitleResponseHead ReadHead(Deadline& deadline, tcp::socket& socket, asio::streambuf& buffer) const {
    // The size covers the head up to and including the blank line, though the buffer may already
    // hold more. Consuming just that much leaves the buffer at the first body byte.
    const std::size_t head_size =
        deadline.Run("read_until", [&](auto handler) { asio::async_read_until(socket, buffer, "\r\n\r\n", handler); });
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    return ParseSubtitleResponseHead(head);
  }

  bool Accepted(const SubtitleResponseHead& head) const {
    if (!head.valid) {
      QVT_LOG(m_logger, kError, kLoaderFn) << "Invalid response";
      return false;
    }
    // Both 200 and 206 pass. An answer that ignored the requested range is caught later by the
    // length of the probe's body.
    if (head.status >= 300) {
      QVT_LOG(m_logger, kError, kLoaderFn) << "Response returned with status code= " << head.status;
      return false;
    }
    return true;
  }

  // Asks for two bytes first to learn the full size from Content-Range, then requests everything
  // on the same connection. Refused answers return null, while network and file errors throw and
  // are turned into null by LoadSubtitle.
  std::unique_ptr<SubtitleFileInfo> operator()(const CSourceProfile::KtucloudSubtitleProfile& s) const {
    if (s.m_url.empty()) return nullptr;
    const auto start = std::chrono::steady_clock::now();
    const auto url = SplitUrl(WideToUtf8(s.m_url));
    // Only plain http: an https URL would need TLS, and its answer must not go over plain TCP.
    if (!url || url->scheme != "http") return nullptr;
    const std::string host_value = url->host + (url->port != 0 ? ":" + std::to_string(url->port) : "");

    asio::io_context io;
    tcp::socket socket(io);
    Deadline deadline(io, socket, m_limits.m_timeout);
    tcp::endpoint target;
    if (!s.m_proxy_address.empty() && s.m_proxy_port > 0) {
      // Tested before the cast, which would otherwise wrap: 65616 would turn into port 80.
      if (s.m_proxy_port > 65535) throw std::out_of_range("bad numeric conversion: positive overflow");
      target = tcp::endpoint(asio::ip::make_address(s.m_proxy_address), static_cast<uint16_t>(s.m_proxy_port));
    } else {
      // Without a proxy the server itself is asked (numeric addresses and names alike).
      tcp::resolver resolver(io);
      auto results = resolver.resolve(url->host, std::to_string(url->port));
      if (results.empty()) throw std::runtime_error("resolve");
      target = *results.begin();
    }
    deadline.Run("connect", [&](auto handler) {
      // A connect handler receives only an error code, so the wrapper supplies 0 bytes to fit the
      // signature Run expects.
      socket.async_connect(target, [handler](const boost::system::error_code& ec) mutable { handler(ec, 0); });
    });

    // Kept in a named string because asio::buffer only points at the text, which must outlive the
    // write.
    const std::string probe = Request(*url, host_value, s.m_token, 1);
    deadline.Run("write", [&](auto handler) { asio::async_write(socket, asio::buffer(probe), handler); });
    // Serves both answers. The size cap makes read_until fail once the buffer is full without a
    // blank line, and Run throws that error.
    asio::streambuf buffer(kMaxHead);
    const SubtitleResponseHead head = ReadHead(deadline, socket, buffer);
    if (!Accepted(head)) return nullptr;
    for (const auto& [name, rest] : head.lines) QVT_LOG(m_logger, kDebug, kLoaderFn) << name << rest;
    // A positive total is required by the unsigned cast below and by the second request, whose
    // last byte is total - 1.
    if (head.total <= 0) return nullptr;
    if (static_cast<uint64_t>(head.total) > m_limits.m_max_total) {
      QVT_LOG(m_logger, kError, kLoaderFn) << "subtitle too large= " << head.total;
      return nullptr;
    }
    socket.set_option(asio::socket_base::keep_alive(true));
    // The probe's own body: what its length says, else the two bytes asked for (or fewer when
    // the whole subtitle is shorter).
    const uint64_t probe_body = head.content_length ? *head.content_length : std::min<uint64_t>(2, head.total);
    if (probe_body > 2) return nullptr;  // a server that ignores the range is not read on
    // The probe's body must be gone before the second head is read, or its bytes would precede the
    // status line. If one of two bytes is already buffered, exactly one more is read.
    if (buffer.size() < probe_body) {
      const std::size_t need = probe_body - buffer.size();
      deadline.Run("read",
                   [&](auto handler) { asio::async_read(socket, buffer, asio::transfer_exactly(need), handler); });
    }
    buffer.consume(probe_body);

    const std::string full = Request(*url, host_value, s.m_token, head.total - 1);
    deadline.Run("write", [&](auto handler) { asio::async_write(socket, asio::buffer(full), handler); });
    const SubtitleResponseHead second = ReadHead(deadline, socket, buffer);
    if (!Accepted(second)) return nullptr;

    // Created only once both answers are accepted. From here on, any exception lets the guard
    // delete the file; the stream is declared after it and so closes first.
    TempFileGuard temp{MakeTempSmi(m_limits.m_temp_dir)};
    QVT_LOG(m_logger, kDebug, kLoaderFn) << "subtitle temp path= " << temp.path.string();
    std::ofstream file(temp.path, std::ios::binary | std::ios::trunc);
    // The length comes from the probe's total. If the second answer brings less, the read ends in
    // an error or a time-out and the partial file is removed.
    uint64_t left = static_cast<uint64_t>(head.total);
    const std::size_t buffered = std::min<uint64_t>(buffer.size(), left);
    if (buffered > 0) {
      QVT_LOG(m_logger, kDebug, kLoaderFn) << "buffered data size= " << static_cast<uint64_t>(buffered);
      file.write(static_cast<const char*>(buffer.data().data()), static_cast<std::streamsize>(buffered));
      left -= buffered;
    }
    std::vector<char> chunk(64 * 1024);
    // For a total of 150000 with 1000 bytes buffered, the reads are 65536, 65536 and 17928. Run
    // throws on a short read, so got equals want.
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
      const std::size_t got = deadline.Run(
          "read", [&](auto handler) { asio::async_read(socket, asio::buffer(chunk.data(), want), handler); });
      file.write(chunk.data(), static_cast<std::streamsize>(got));
      left -= got;
    }
    // Closed before the test because closing flushes. Stream errors stick, so this one check also
    // covers the open and all the writes above.
    file.close();
    if (!file) throw std::filesystem::filesystem_error("write", temp.path, std::make_error_code(std::errc::io_error));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    QVT_LOG(m_logger, kDebug, kLoaderFn) << "it takes " << static_cast<int64_t>(ms.count()) << "ms to load subtitle";
    auto info = std::make_unique<SubtitleFileInfo>();
    info->m_path = temp.path.u16string();
    info->m_font_size = s.m_font_size;
    info->m_weight = s.m_weight;
    info->m_delete_on_close = true;
    // Set last: until this point the guard owns the file, and afterwards the returned object
    // deletes it.
    temp.keep = true;
    return info;
  }
};

}  // namespace

// Never reports a standard exception to the caller: it is logged and answered with null, the same
// result as a source without a subtitle.
std::unique_ptr<SubtitleFileInfo> CDSTranscoder::LoadSubtitle(const LoggerPtr& logger, const CSourceProfile& source,
                                                              const SubtitleDownloadLimits& limits) {
  if (!source.m_subtitle) return nullptr;
  try {
    return std::visit(SubtitleLoader{logger, limits}, *source.m_subtitle);
  } catch (const std::exception& e) {
    QVT_LOG(logger, kFatal, "qvt::CDSTranscoder::LoadSubtitle") << e.what();
    return nullptr;
  }
}

// A filter that cannot be created and a file that is rejected come back as status codes; the other
// failures checked here throw.
LoadResult<IBaseFilter> CDSTranscoder::LoadSubtitleFilter(IGraphBuilder* graph, const SubtitleFileInfo& info) {
  constexpr const char* kFnSubtitle = "qvt::CDSTranscoder::LoadSubtitleFilter";
  constexpr const char16_t* kWideFnSubtitle = u"qvt::CDSTranscoder::LoadSubtitleFilter";
  CComPtr<IBaseFilter> filter;
  if (FAILED(CreateFilter(CLSID_DirectVobSub, &filter))) return {nullptr, LoadDirectVobSubFailed};
  CSafeFilterRemover remover(graph);
  HRESULT hr = remover.AddFilter(filter, u"DirectVobSub");
  if (FAILED(hr))
    throw CDshowExceptInfo(u"DSTranscoder", __LINE__, kWideFnSubtitle,
                           u"safe_filter_remover.AddFilter(filter, L\"DirectVobSub\")", hr);
  CComPtr<IDirectVobSub> vob_sub;
  if (FAILED(filter->QueryInterface(IID_IDirectVobSub, reinterpret_cast<void**>(&vob_sub))))
    throw CExceptInfo(u"DSTranscoder", __LINE__, kWideFnSubtitle, u"vob_sub");
  QVT_LOG(m_logger, kDebug, kFnSubtitle) << "load subtitle file= " << info.m_path;
  WCHAR path[kMaxPath] = {};
  hr = E_INVALIDARG;  // a path that does not fit is answered like a file DirectVobSub rejects
  // Strictly less, so the zero-filled array keeps its terminator.
  if (info.m_path.size() < static_cast<size_t>(kMaxPath)) {
    std::copy(info.m_path.begin(), info.m_path.end(), path);
    hr = vob_sub->put_FileName(path);
  }
  if (FAILED(hr)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
    QVT_LOG(m_logger, kError, kFnSubtitle) << "failed to load subtitle file= 0x" << hex;
    return {nullptr, InvalidSubtitle};
  }
  vob_sub->put_Placement(false, 0, 0);
  QVT_LOG(m_logger, kDebug, kFnSubtitle) << "set subtile font properties";
  LOGFONTW lf{};
  COLORREF cr = 0;
  bool sh = false, ol = false, ar = false;
  // The current settings are read first so that only character set, height and weight change. A
  // font size of 0 or a weight that is not positive keeps the filter's own value.
  hr = vob_sub->get_TextSettings(&lf, sizeof lf, &cr, &sh, &ol, &ar);
  if (FAILED(hr))
    throw CWin32ExceptInfo(u"DSTranscoder", __LINE__, kWideFnSubtitle,
                           u"vob_sub->get_TextSettings(&lf, sizeof lf, &cr, &sh, &ol, &ar)", hr);
  lf.lfCharSet = 129;  // HANGEUL_CHARSET
  if (info.m_font_size != 0) lf.lfHeight = static_cast<LONG>(info.m_font_size);
  if (info.m_weight > 0) lf.lfWeight = info.m_weight;
  hr = vob_sub->put_TextSettings(&lf, sizeof lf, cr, sh, ol, ar);
  if (FAILED(hr))
    throw CWin32ExceptInfo(u"DSTranscoder", __LINE__, kWideFnSubtitle,
                           u"vob_sub->put_TextSettings(&lf, sizeof lf, cr, sh, ol, ar)", hr);
  // Reached on success only; every earlier exit leaves the remover in force.
  remover.Dismiss();
  return {filter, Ok};
}

}  // namespace qvt
