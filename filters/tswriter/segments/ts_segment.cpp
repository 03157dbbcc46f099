/*
 * Collects the packets of one segment and delivers them whole, either as a numbered file or as one
 * message on a TCP connection. The file variant needs SetFolder, then the PAT and PMT filled in by
 * its user, then Reset to open the temporary file; WritePackets buffers into it, and Commit
 * renames it to its number, after which Reset must open the next. The socket variant keeps packets
 * in pool blocks until Publish sends them. HresultFromErrno and ReplaceFile serve the playlist
 * writer as well.
 */
#include "ts_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dshow/sync.h"
#include "velmora/ExceptInfo.h"
#include "vxl/text/Utf.h"

namespace {

constexpr size_t kPacket = 188;
// A multiple of 16, so the continuity counter that Reset takes from the number also runs on from
// 15 to 0 when 999999 wraps to 0.
constexpr uint32_t kSequenceWrap = 1000000;  // "%06u" names
constexpr size_t kPendingBytes = 256 * 1024;

// A write may take fewer bytes than asked, so the rest is offered again. A result of 0 fails
// without setting errno, which is why FlushPending and ReplaceFile turn an errno of 0 into EIO.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t Win32CodeOf(int error) {
  switch (error) {
    case ENOENT:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case ENOMEM:
      return 8;
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case ENETUNREACH:
      return 1231;  // ERROR_NETWORK_UNREACHABLE
    case EHOSTUNREACH:
      return 1232;  // ERROR_HOST_UNREACHABLE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace

// The mapping has no code 0, so the result is a failure for whatever errno comes in. ENOSPC gives
// 112, which is 0x70, hence 0x80070070; errors without a case, such as EIO and EBADF, give
// 0x8007001F.
HRESULT HresultFromErrno(int error) { return MakeHresult(0x80070000u | (Win32CodeOf(error) & 0xFFFFu)); }

// Returns 0 or the errno of the first step that failed. `temp` must be on the same file system as
// `path`, or the rename fails with EXDEV.
int ReplaceFile(const std::string& temp, const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = WriteAll(fd, data, size) ? 0 : (errno != 0 ? errno : EIO);
  // Closing can report a delayed write error, so the rename waits for its result; an earlier error
  // takes precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

// ---------------------------------------------------------------------------------------------
// CTsSegment

CTsSegment::~CTsSegment() {
  // Bytes still in m_pending are dropped with the temporary file. Committed segments stay, since
  // they no longer bear that name.
  if (m_file >= 0) ::close(m_file);
  if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
}

void CTsSegment::SetFolder(const std::u16string& folder) {
  m_folder = folder;
  if (m_folder.empty() || m_folder.back() != u'/') m_folder += u'/';
  // Cleared before the close: packets collected for the former folder are abandoned, not flushed.
  m_pending.clear();
  if (m_file >= 0) {
    ::close(m_file);
    m_file = -1;
  }
  if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
  // A dot name in the output folder: players listing the folder skip it, and the rename that
  // publishes the segment stays on one file system.
  char name[64];
  // Process id and object address keep the names of segments alive at the same time apart, even
  // when they share a folder.
  std::snprintf(name, sizeof name, ".%d%p.ts.tmp", static_cast<int>(::getpid()), static_cast<void*>(this));
  m_tempPath = vxl::text::Utf16ToUtf8(m_folder) + name;
  DbgLog((LOG_TRACE, 5, "segment temp path=%s", m_tempPath.c_str()));
  // Opened and closed again just to find an unusable folder now and not at the first packet; Reset
  // opens the file for writing.
  const int fd = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The system's error goes with it: the transcoder's report names it.
    qvt::CWin32ExceptInfo error(u"TsSegment", __LINE__, u"CTsSegment::SetFolder", u"temp_file.Create(m_temp_path)",
                                static_cast<uint32_t>(HresultFromErrno(errno)));
    error.AppendDescription(vxl::text::Utf8ToUtf16(m_tempPath));
    // With the path empty the destructor has nothing to remove, and Reset reports ENOENT.
    m_tempPath.clear();
    throw error;
  }
  ::close(fd);
}

bool CTsSegment::WritePackets(const uint8_t* packets, size_t count) {
  if (m_file < 0) {
    m_writeError = EBADF;
    return false;
  }
  // Packets come one by one from the on-demand writer: they reach the file in large writes.
  m_pending.insert(m_pending.end(), packets, packets + count * kPacket);
  // Counts buffered bytes too, so GetSize does not depend on when they reach the file.
  m_fileSize += count * kPacket;
  // Single packets reach the limit of 262144 bytes with the 1395th (262260 bytes). True may mean
  // only buffered: a write error can show up in a later call or in CloseFile.
  return m_pending.size() < kPendingBytes || FlushPending();
}

bool CTsSegment::FlushPending() {
  const bool written = WriteAll(m_file, m_pending.data(), m_pending.size());
  if (!written) m_writeError = errno != 0 ? errno : EIO;
  // Dropped even after a failure, so the caller has to treat the segment as incomplete.
  m_pending.clear();
  return written;
}

int32_t CTsSegment::Reset() {
  m_duration = 0;
  // Must come before CloseFile, which would otherwise write the dropped packets out.
  m_pending.clear();  // the segment begins again: what it held is dropped
  CloseFile();
  if (m_tempPath.empty()) return HresultFromErrno(ENOENT);
  m_file = ::open(m_tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_file < 0) return HresultFromErrno(errno);
  m_fileSize = 0;
  // A player reads the segments as one stream: the continuity counter of the PAT and PMT, the
  // only packets of their PIDs in a segment, follows the segment number so that consecutive
  // segments do not repeat it (ISO/IEC 13818-1 2.4.3.3).
  const uint8_t counter = static_cast<uint8_t>(m_sequence & 0x0F);
  // Only the low four bits change; the flags above them stay. Segment 17 gets counter 1.
  m_pat[3] = static_cast<uint8_t>((m_pat[3] & 0xF0) | counter);
  m_pmt[3] = static_cast<uint8_t>((m_pmt[3] & 0xF0) | counter);
  // Written straight to the file while m_pending is empty, so both tables precede the media
  // packets.
  if (!WriteAll(m_file, m_pat, kPacket) || !WriteAll(m_file, m_pmt, kPacket)) {
    // Saved first, because closing the file may change errno.
    const int error = errno;
    CloseFile();
    return HresultFromErrno(error);
  }
  m_fileSize = 2 * kPacket;
  // Callers test for a negative value; the socket variant returns 0 for success.
  return 1;
}

// Media bytes only: the two tables make 376 bytes and count as 0, one packet more gives 188. A
// closed file counts as 0 as well.
uint64_t CTsSegment::GetSize() { return m_file >= 0 && m_fileSize > 2 * kPacket ? m_fileSize - 2 * kPacket : 0; }

HRESULT CTsSegment::CloseFile() {
  if (m_file < 0) return S_OK;
  int error = 0;
  if (!m_pending.empty() && !FlushPending()) error = errno != 0 ? errno : EIO;
  if (::close(m_file) != 0 && error == 0) error = errno;
  // Forgotten even if the close failed, so that the descriptor is not closed a second time.
  m_file = -1;
  return error == 0 ? S_OK : HresultFromErrno(error);
}

HRESULT CTsSegment::MoveTemp(const std::string& target) {
  // Flushes the buffered packets first; if that fails there is no rename, and a cut file does not
  // get the final name.
  HRESULT hr = CloseFile();
  if (SUCCEEDED(hr) && ::rename(m_tempPath.c_str(), target.c_str()) != 0) hr = HresultFromErrno(errno);
  return hr;
}

// Publishes under a name chosen by the caller and, unlike Commit, leaves m_sequence as it is.
HRESULT CTsSegment::MoveTo(const std::u16string& path) {
  const std::string target = vxl::text::Utf16ToUtf8(path);
  const HRESULT hr = MoveTemp(target);
  if (FAILED(hr)) {
    DbgLog((LOG_ERROR, 1, "move TS segment failed(%u) from %s to %s", static_cast<unsigned>(hr & 0xFFFF),
            m_tempPath.c_str(), target.c_str()));
    return hr;
  }
  m_duration = 0;
  return S_OK;
}

HRESULT CTsSegment::Commit(std::u16string* path) {
  char name[16];
  // Number 7 becomes "000007.ts". After the wrap numbers come round again, and the rename replaces
  // an older file of the same name.
  std::snprintf(name, sizeof name, "%06u.ts", static_cast<unsigned>(m_sequence));
  const std::u16string target = m_folder + vxl::text::Utf8ToUtf16(name);
  const HRESULT hr = MoveTemp(vxl::text::Utf16ToUtf8(target));
  if (FAILED(hr)) return hr;  // the number stays, so the next try fills the gap
  m_sequence = (m_sequence + 1) % kSequenceWrap;
  m_duration = 0;
  // Handed out only after the rename, for the playlist entry.
  if (path != nullptr) *path = target;
  return S_OK;
}

HRESULT CTsSegment::Publish() { return Commit(nullptr); }

// ---------------------------------------------------------------------------------------------
// CSocketTsSegment

CSocketTsSegment::CSocketTsSegment(const std::string& host, uint16_t port) : m_socket(m_io), m_pool(kPacket, 32) {
  namespace ip = boost::asio::ip;
  const ip::address address = host.empty() ? ip::address(ip::address_v4::loopback()) : ip::make_address(host);
  if (host.empty()) {
    DbgLog((LOG_TRACE, 5, "CSocketTsSegment(localhost, %d)", port));
  } else {
    DbgLog((LOG_TRACE, 5, "CSocketTsSegment(%s, %d)", host.c_str(), port));
  }
  m_endpoint = ip::tcp::endpoint(address, port);
  DbgLog((LOG_TRACE, 5, "connecting..."));
  // Raises boost::system::system_error when the receiver refuses, as make_address does for a host
  // that does not parse; no object exists then.
  m_socket.connect(m_endpoint);
  DbgLog((LOG_TRACE, 5, "connected..."));
}

CSocketTsSegment::~CSocketTsSegment() {
  Clear();
  boost::system::error_code error;
  // The error_code overloads are used because a destructor must not throw.
  m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  if (error && error != boost::asio::error::not_connected)
    DbgLog((LOG_ERROR, 1, "exception at ~CSocketTsSegment: %s", error.message().c_str()));
  m_socket.close(error);
}

void CSocketTsSegment::Clear() {
  for (uint8_t* block : m_blocks) m_pool.free(block);
  m_blocks.clear();
  m_duration = 0;
}

bool CSocketTsSegment::WritePackets(const uint8_t* packets, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto* block = static_cast<uint8_t*>(m_pool.malloc());
    // Packets copied earlier in this call stay in m_blocks.
    if (block == nullptr) return false;
    std::memcpy(block, packets + i * kPacket, kPacket);
    m_blocks.push_back(block);
  }
  return true;
}

int32_t CSocketTsSegment::Reset() {
  Clear();
  return 0;
}

uint64_t CSocketTsSegment::GetSize() { return m_blocks.size() * kPacket; }

namespace {

void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// An empty segment sends nothing and succeeds. The duration is rounded to whole seconds: 944999
// ticks give 10, 945000 give 11.
HRESULT CSocketTsSegment::Publish() {
  DbgLog((LOG_TRACE, 5, "enter CSocketTsSegment::Publish"));
  HRESULT hr = S_OK;
  const size_t n = m_blocks.size();
  if (n > 0) {
    // length of the rest (380 + 188 n), duration in whole seconds rounded half up, PAT, PMT.
    DbgLog((LOG_TRACE, 5, "send %u bytes(%u packets)", static_cast<unsigned>(384 + kPacket * n),
            static_cast<unsigned>(n)));
    try {
      // Whole seconds, halves up.
      const size_t sent =
          SendSegmentMessage(m_socket, static_cast<uint32_t>((m_duration + 45000) / 90000), m_pat, m_pmt, m_blocks);
      DbgLog((LOG_TRACE, 5, "%u bytes has been written", static_cast<unsigned>(sent)));
      // Reached only when everything was sent; after an error the blocks and the duration stay in
      // the segment.
      Clear();
    } catch (const boost::system::system_error& e) {
      DbgLog((LOG_ERROR, 1, "exception at CSocketTsSegment::Publish: %s (%d)", e.what(), e.code().value()));
      hr = E_UNEXPECTED;
    } catch (const std::exception& e) {
      DbgLog((LOG_ERROR, 1, "exception at CSocketTsSegment::Publish: %s", e.what()));
      hr = E_UNEXPECTED;
    }
  }
  DbgLog((LOG_TRACE, 5, "leave CSocketTsSegment::Publish"));
  return hr;
}

size_t SendSegmentMessage(boost::asio::ip::tcp::socket& socket, uint32_t seconds, const uint8_t* pat,
                          const uint8_t* pmt, const std::vector<uint8_t*>& packets) {
  uint8_t head[8];
  // The length leaves out its own four bytes: 4 for the seconds, 376 for the tables and 188 per
  // packet. Two packets give 756, while 760 bytes are sent and returned.
  PutLe32(head, static_cast<uint32_t>(380 + kPacket * packets.size()));
  PutLe32(head + 4, seconds);
  const std::array<boost::asio::const_buffer, 3> header{boost::asio::buffer(head), boost::asio::buffer(pat, kPacket),
                                                        boost::asio::buffer(pmt, kPacket)};
  size_t sent = boost::asio::write(socket, header);
  std::vector<boost::asio::const_buffer> body;
  body.reserve(packets.size());
  // The buffers only point at the blocks, which must stay allocated until the blocking write
  // returns.
  for (uint8_t* block : packets) body.emplace_back(block, kPacket);
  return sent + boost::asio::write(socket, body);
}

bool AppendChunk(CBaseTsSegment& segment, IChunk& chunk) {
  // Read before the loop empties the chunk.
  const int64_t duration = chunk.GetDuration();
  while (chunk.GetCount() > 0) {
    if (!segment.WritePackets(chunk.Front(), 1)) return false;
    // Removed only once the segment has taken it: on failure the refused packet and those behind
    // it stay in the chunk, and the duration is not added.
    chunk.PopFront();
  }
  segment.m_duration += duration;
  return true;
}
