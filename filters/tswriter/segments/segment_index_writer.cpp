#include "segment_index_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <algorithm>

#include "dshow/sync.h"
#include "ts_segment.h"
#include "velmora/ExceptInfo.h"
#include "vxl/text/Utf.h"

namespace {

constexpr uint32_t kMinWindow = 3;
constexpr size_t kMaxEntryPath = 1039;  // bytes of UTF-8 in one entry message

// Seconds rounded half up, as the entry list gives them.
uint64_t RoundedSeconds(double seconds) { return seconds > 0 ? static_cast<uint64_t>(seconds + 0.5) : 0; }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

CSegmentIndexWriter::CSegmentIndexWriter(const std::u16string& path, NoPlaylist)
    : m_path(path), m_pathUtf8(vxl::text::Utf16ToUtf8(path)), m_folderUtf8(FolderOf(m_pathUtf8)) {}

CSegmentIndexWriter::CSegmentIndexWriter(const std::u16string& path, uint32_t maxItemCount, uint32_t targetDuration)
    : CSegmentIndexWriter(path, NoPlaylist{}) {
  m_maxItemCount = std::max(maxItemCount, kMinWindow);
  m_targetDuration = targetDuration;
  char name[64];
  std::snprintf(name, sizeof name, ".%d%p.m3u8.tmp", static_cast<int>(::getpid()), static_cast<void*>(this));
  m_tempPath = m_folderUtf8 + name;
  const int fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The system's error goes with it: the transcoder's report names it.
    qvt::CWin32ExceptInfo error(u"SegmentIndexWriter", __LINE__, u"CSegmentIndexWriter::CSegmentIndexWriter",
                                u"temp_file.Create(m_temp_path)", static_cast<uint32_t>(HresultFromErrno(errno)));
    error.AppendDescription(vxl::text::Utf8ToUtf16(m_tempPath));
    m_tempPath.clear();
    throw error;
  }
  ::close(fd);
}

CSegmentIndexWriter::~CSegmentIndexWriter() {
  if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
}

HRESULT CSegmentIndexWriter::AddEntry(const std::u16string& path, double seconds) {
  std::string uri = vxl::text::Utf16ToUtf8(path);
  // Segments beside the playlist are listed by name, so the folder can be served as it is.
  if (!m_folderUtf8.empty() && uri.compare(0, m_folderUtf8.size(), m_folderUtf8) == 0)
    uri.erase(0, m_folderUtf8.size());
  m_entries.push_back({std::move(uri), seconds, m_discontinuityPending});
  m_discontinuityPending = false;
  // The window slides before the write, so that the end marker later closes the same list.
  std::optional<Entry> dropped;
  if (m_entries.size() > m_maxItemCount) {
    dropped = std::move(m_entries.front());
    m_entries.pop_front();
    ++m_mediaSequence;
    if (dropped->discontinuity) ++m_discontinuitySequence;
  }
  const HRESULT hr = WriteIndex(false);
  if (FAILED(hr) && dropped) {  // nothing slides until a playlist lists the new entry
    if (dropped->discontinuity) --m_discontinuitySequence;
    --m_mediaSequence;
    m_entries.push_front(std::move(*dropped));
  }
  return hr;
}

HRESULT CSegmentIndexWriter::EndList() {
  if (m_entries.empty()) return S_OK;
  const HRESULT hr = WriteIndex(true);
  if (FAILED(hr)) DbgLog((LOG_ERROR, 1, "[ERROR] playlist end not written: 0x%08x", static_cast<unsigned>(hr)));
  return hr;
}

HRESULT CSegmentIndexWriter::WriteIndex(bool ended) {
  if (m_tempPath.empty()) return E_FAIL;
  std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n";
  char line[96];
  std::snprintf(line, sizeof line, "#EXT-X-TARGETDURATION:%u\r\n#EXT-X-MEDIA-SEQUENCE:%u\r\n", m_targetDuration,
                m_mediaSequence);
  text += line;
  if (m_discontinuitySequence > 0) {
    std::snprintf(line, sizeof line, "#EXT-X-DISCONTINUITY-SEQUENCE:%u\r\n", m_discontinuitySequence);
    text += line;
  }
  for (const Entry& e : m_entries) {
    if (e.discontinuity) text += "#EXT-X-DISCONTINUITY\r\n";
    // Decimal durations (RFC 8216 4.3.2.1, version 3) keep the sum equal to the stream's length.
    std::snprintf(line, sizeof line, "#EXTINF:%.3f,\r\n", e.seconds);
    text += line;
    text += e.uri;
    text += "\r\n";
  }
  if (ended) text += "#EXT-X-ENDLIST\r\n";
  // The rename replaces the playlist at once: a reader sees the old or the new list, never half.
  const int error = ReplaceFile(m_tempPath, m_pathUtf8, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (error != 0) {
    DbgLog((LOG_ERROR, 1, "[ERROR] playlist %s not replaced: errno %d", m_pathUtf8.c_str(), error));
    return HresultFromErrno(error);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CPcOrbeluneSegmentIndexWriter

CPcOrbeluneSegmentIndexWriter::CPcOrbeluneSegmentIndexWriter(const std::u16string& path, const std::string& host,
                                                             uint16_t port)
    : CSegmentIndexWriter(path, NoPlaylist{}) {
  m_entryFile.open(vxl::text::Utf16ToUtf8(path), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!m_entryFile.is_open()) m_fileError = errno != 0 ? errno : EIO;
  if (port == 0) return;
  namespace ip = boost::asio::ip;
  const ip::address address = host.empty() ? ip::address(ip::address_v4::loopback()) : ip::make_address(host);
  m_receiver = std::make_unique<ip::tcp::socket>(m_io);
  boost::system::error_code error;
  m_receiver->connect(ip::tcp::endpoint(address, port), error);
  if (error) {
    DbgLog(
        (LOG_ERROR, 1, "[ERROR] entry receiver %s:%u: %s", address.to_string().c_str(), port, error.message().c_str()));
    m_receiverFailed = true;
  }
}

CPcOrbeluneSegmentIndexWriter::~CPcOrbeluneSegmentIndexWriter() {
  if (m_receiver) {
    boost::system::error_code error;
    m_receiver->shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    m_receiver->close(error);
  }
}

HRESULT CPcOrbeluneSegmentIndexWriter::AddEntry(const std::u16string& path, double seconds) {
  const std::string n = std::to_string(RoundedSeconds(seconds));
  const std::string utf8 = vxl::text::Utf16ToUtf8(path);
  if (m_entryFile.good()) {
    errno = 0;
    m_entryFile << "#EXTINF:" << n << ",\r\n" << utf8 << "\r\n";
    m_entryFile.flush();
    if (!m_entryFile.good()) m_fileError = errno != 0 ? errno : EIO;
  }
  // The list file is the record of the segments: an entry it lost is the writer's failure.
  const HRESULT listed = m_fileError != 0 ? HresultFromErrno(m_fileError) : S_OK;
  if (!m_receiver) return listed;
  if (utf8.size() > kMaxEntryPath) return E_FAIL;
  if (m_receiverFailed) return listed;
  const std::string message = n + "\r\n" + utf8 + "\r\n\r\n";
  boost::system::error_code error;
  boost::asio::write(*m_receiver, boost::asio::buffer(message), error);
  if (error) m_receiverFailed = true;  // never reconnected
  return listed;
}
