/*
 * Gathers a muxer's transport stream into segments and delivers each one as a file or over TCP.
 * PutData runs bytes through the packet assembler into TakePacket, which keeps the first PAT and
 * PMT aside and copies the other packets into pool blocks. PublishSegment of the derived class
 * sends both tables followed by the blocks, and on success SegmentPublished empties the blocks and
 * wakes WaitFirstSend. The event lock guards just the publish and stop flags and the waiter count,
 * so calls that touch the packets must not overlap one another.
 */
#include "segment_front_ends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dshow/sync.h"
#include "ts_segment.h"
#include "tswriter/ts_packet_reader.h"
#include "vxl/text/Utf.h"

namespace {

constexpr size_t kPacketBytes = 188;
// Numbers run from 0 to 9999999, so after seg_09999999.ts the count returns to seg_00000000.ts and
// replaces that file.
constexpr uint32_t kFileNumbers = 10000000;  // "seg_%08u.ts"

}  // namespace

// ---------------------------------------------------------------------------------------------
// CBaseSegmentWriter

CBaseSegmentWriter::CBaseSegmentWriter() : m_packetPool(kPacketBytes, 32) {}

CBaseSegmentWriter::~CBaseSegmentWriter() {
  {
    // Wakes the waiters and lets each leave WaitFirstSend (it releases the lock last) before the
    // members they use go away.
    std::unique_lock<std::mutex> lock(m_eventLock);
    m_stopped = true;
    m_eventChanged.notify_all();
    // With no thread inside WaitFirstSend this returns at once; otherwise the last one to leave
    // wakes it.
    m_eventChanged.wait(lock, [this] { return m_waiters == 0; });
  }
  DropPackets();
}

void CBaseSegmentWriter::DropPackets() {
  for (uint8_t* block : m_blocks) m_packetPool.free(block);
  m_blocks.clear();
}

// The publish flag is left alone, so a segment published before the reset still satisfies the next
// wait.
UMC::Status CBaseSegmentWriter::Reset() {
  m_assembler.Clear();
  m_patStored = m_pmtStored = false;
  m_pmtPid = 0;
  DropPackets();
  return UMC::UMC_OK;
}

UMC::Status CBaseSegmentWriter::PutData(const void* data, int32_t& length) {
  return m_assembler.Feed(data, length, [this](const uint8_t* packet) { return TakePacket(packet); });
}

UMC::Status CBaseSegmentWriter::TakePacket(const uint8_t* packet) {
  // The first PAT and the PMT it names open every segment; they are told by their PIDs.
  const uint32_t pid = tswriter::ParseTsHeader(packet).pid;
  // Once both tables are stored, later PATs and PMTs fall through and are collected like other
  // packets, in stream order.
  if (!m_patStored && pid == 0) {
    std::memcpy(m_psi, packet, kPacketBytes);
    m_pmtPid = tswriter::ReadPatPmtPid(packet);
    // A PID of 0 means the PAT named no program; that packet is swallowed and the next one on PID
    // 0 overwrites the copy.
    m_patStored = m_pmtPid != 0;
    return UMC::UMC_OK;
  }
  if (m_patStored && !m_pmtStored && pid == m_pmtPid) {
    std::memcpy(m_psi + kPacketBytes, packet, kPacketBytes);
    m_pmtStored = true;
    return UMC::UMC_OK;
  }
  auto* block = static_cast<uint8_t*>(m_packetPool.malloc());
  if (block == nullptr) return UMC::UMC_ERR_NOT_ENOUGH_BUFFER;
  std::memcpy(block, packet, kPacketBytes);
  m_blocks.push_back(block);
  return UMC::UMC_OK;
}

// The stored PAT and PMT stay, so the next segment opens with the same tables. The flag is set
// under the lock so that a waiter between its check and its sleep cannot miss it.
void CBaseSegmentWriter::SegmentPublished() {
  DropPackets();
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_published = true;
  }
  m_eventChanged.notify_all();
}

HRESULT CBaseSegmentWriter::WaitFirstSend(uint32_t milliseconds) {
  DbgLog((LOG_TRACE, 15, "->: %s", "CBaseSegmentWriter::WaitFirstSend"));
  DbgLog((LOG_TRACE, 5, "wait the first publish event for %ums", milliseconds));
  std::unique_lock<std::mutex> lock(m_eventLock);
  // The wait releases the lock, so a destructor running meanwhile sets the stop flag at once; it
  // then waits for the count to fall to 0.
  ++m_waiters;
  const bool signalled = m_eventChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                                 [this] { return m_published || m_stopped; });
  // Notified while the lock is still held, so the destructor cannot go on to destroy the condition
  // variable before this thread is done with it.
  if (--m_waiters == 0 && m_stopped) m_eventChanged.notify_all();
  HRESULT hr = S_OK;
  if (!signalled) {
    DbgLog((LOG_ERROR, 1, "to wait for segmeting is timed out"));
    hr = E_FAIL;
  } else if (m_published) {
    // One publish releases one waiter: others woken by the same notify find the flag cleared and
    // sleep on. A stop leaves the result at S_OK without a publish.
    m_published = false;
    DbgLog((LOG_TRACE, 5, "the first publish event be has been signaled"));
  }
  DbgLog((LOG_TRACE, 15, "<-: %s", "CBaseSegmentWriter::WaitFirstSend"));
  return hr;
}

// ---------------------------------------------------------------------------------------------
// CSocketSegmentWriter

CSocketSegmentWriter::CSocketSegmentWriter() : m_socket(m_io) {}

CSocketSegmentWriter::~CSocketSegmentWriter() { CSocketSegmentWriter::Close(); }

UMC::Status CSocketSegmentWriter::Init(UMC::DataWriterParams* params) {
  DbgLog((LOG_TRACE, 5, "Enter CSocketSegmentWriter::Init"));
  auto* p = UMC::DynamicCast<SocketSegmentWriterParams>(params);
  if (p == nullptr || p->owner == nullptr) return UMC::UMC_ERR_INVALID_PARAMS;
  namespace ip = boost::asio::ip;
  const ip::address address = p->host.empty() ? ip::address(ip::address_v4::loopback()) : ip::make_address(p->host);
  m_endpoint = ip::tcp::endpoint(address, p->port);
  if (m_socket.is_open()) m_socket.close();
  DbgLog((LOG_TRACE, 5, "connecting..."));
  m_socket.connect(m_endpoint);  // opens a socket of the address's family
  DbgLog((LOG_TRACE, 5, "connected..."));
  // Reached only once connected: if the address or the connection raises, the previous parameters
  // and collected packets remain, though a failed connect has already closed the old socket.
  m_params = *p;
  Reset();
  DbgLog((LOG_TRACE, 5, "Leave CSocketSegmentWriter::Init"));
  return UMC::UMC_OK;
}

UMC::Status CSocketSegmentWriter::Close() {
  DbgLog((LOG_TRACE, 5, "Enter CSocketSegmentWriter::Close"));
  Reset();
  UMC::Status status = UMC::UMC_OK;
  if (m_socket.is_open()) {
    boost::system::error_code error;
    // Ends the sending side first, so the peer reads what was queued and then the end of the
    // stream. A socket that is no longer connected does not count as a failure.
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    if (error && error != boost::asio::error::not_connected) {
      DbgLog((LOG_ERROR, 1, "[ERROR] CSocketSegmentWriter::Close: %s", error.message().c_str()));
      status = UMC::UMC_ERR_FAILED;
    }
    m_socket.close(error);
  }
  DbgLog((LOG_TRACE, 5, "Leave CSocketSegmentWriter::Close"));
  return status;
}

UMC::Status CSocketSegmentWriter::PublishSegment() {
  const size_t n = m_blocks.size();
  if (n == 0 || !HasPsi()) return UMC::UMC_OK;
  // Whole seconds, halves up; a length that does not fit the field is refused, not wrapped.
  const double seconds = m_params.owner->CurrentSegmentSeconds() + 0.5;
  // The negated comparison also catches NaN. A length of 9.4 s gives 9.9 and is sent as 9, 9.5 s
  // gives 10; 4294967295.5 s reaches the limit and is refused.
  if (!(seconds >= 0.0) || seconds >= 4294967296.0) return UMC::UMC_ERR_INVALID_PARAMS;
  DbgLog((LOG_TRACE, 5, "send %u bytes(%u packets)", static_cast<unsigned>(384 + kPacketBytes * n),
          static_cast<unsigned>(n)));
  try {
    const size_t sent =
        SendSegmentMessage(m_socket, static_cast<uint32_t>(seconds), m_psi, m_psi + kPacketBytes, m_blocks);
    DbgLog((LOG_TRACE, 5, "%u bytes has been written", static_cast<unsigned>(sent)));
  } catch (const std::exception& e) {
    DbgLog((LOG_ERROR, 1, "[ERROR] CSocketSegmentWriter::PublishSegment: %s", e.what()));
    return UMC::UMC_ERR_FAILED;
  }
  SegmentPublished();
  return UMC::UMC_OK;
}

// ---------------------------------------------------------------------------------------------
// CFileSegmentWriter

UMC::Status CFileSegmentWriter::Init(UMC::DataWriterParams* params) {
  DbgLog((LOG_TRACE, 5, "Enter CFileSegmentWriter::Init"));
  auto* p = UMC::DynamicCast<FileSegmentWriterParams>(params);
  if (p == nullptr || p->directory.empty()) return UMC::UMC_ERR_INVALID_PARAMS;
  struct stat st {};
  if (::stat(vxl::text::Utf16ToUtf8(p->directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return UMC::UMC_ERR_INVALID_PARAMS;
  // Restarts the numbering at 0 through the override, so a new Init replaces files of the same
  // names left in the folder.
  Reset();
  m_params = *p;
  DbgLog((LOG_TRACE, 5, "Leave CFileSegmentWriter::Init"));
  return UMC::UMC_OK;
}

UMC::Status CFileSegmentWriter::Reset() {
  m_fileNumber = 0;
  return CBaseSegmentWriter::Reset();
}

UMC::Status CFileSegmentWriter::PublishSegment() {
  const size_t n = m_blocks.size();
  // Returns before the number or the stored error changes, so skipped segments leave no gap in the
  // file names.
  if (n == 0 || !HasPsi()) return UMC::UMC_OK;  // an empty segment makes no file
  char name[32];
  std::snprintf(name, sizeof name, "/seg_%08u.ts", static_cast<unsigned>(m_fileNumber));
  const std::string path = vxl::text::Utf16ToUtf8(m_params.directory) + name;
  // Written beside its final name and renamed, so a reader of the folder never sees half a file.
  const std::string temp = path + ".tmp";
  std::vector<uint8_t> bytes(sizeof m_psi + kPacketBytes * n);
  std::memcpy(bytes.data(), m_psi, sizeof m_psi);
  // The blocks are separate pool allocations, so they are joined here: packet i lands at 376 + 188
  // * i, and two packets make a file of 752 bytes.
  for (size_t i = 0; i < n; ++i) std::memcpy(bytes.data() + sizeof m_psi + i * kPacketBytes, m_blocks[i], kPacketBytes);
  const int error = ReplaceFile(temp, path, bytes.data(), bytes.size());
  if (error != 0) {
    DbgLog((LOG_ERROR, 1, "failed to create a file= %s", path.c_str()));
    m_publishError = HresultFromErrno(error);
    return UMC::UMC_ERR_OPEN_FAILED;
  }
  m_publishError = S_OK;
  DbgLog((LOG_TRACE, 5, "%u bytes has been written to file= %s", static_cast<unsigned>(bytes.size()), path.c_str()));
  SegmentPublished();
  // Advanced only after success, so a retry after a failed write uses the same name.
  m_fileNumber = (m_fileNumber + 1) % kFileNumbers;
  return UMC::UMC_OK;
}
