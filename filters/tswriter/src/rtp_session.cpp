/*
 * Sends finished RTP packets to one client over UDP and reports on them through RTCP. Initialize
 * opens the RTP socket and starts the bit rate timer, SetPort may add an RTCP socket, and Bind
 * then gives the sockets their local side. RtpSend records the time and counts of what it sent,
 * from which BuildReport fills the sender reports that a timer thread sends. The counters are
 * shared under m_statsLock, m_lock guards the report timer, and the RTCP socket is swapped
 * atomically. SendBye ends the reports before it says goodbye, so it belongs after the last
 * RtpSend.
 */
#include "rtp_session.h"

#include <cerrno>

#include <net/if.h>

#include <boost/asio/ip/multicast.hpp>
#include <stdexcept>

#include "dshow/sync.h"

namespace {

namespace ip = boost::asio::ip;

constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970 (RFC 5905)

// Shifts give network byte order whatever the host's own order is; `out` needs four writable
// bytes.
void PutBe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

bool IsMulticastAddress(const ip::address& a) { return a.is_multicast(); }

ip::address SendAddress(const ip::address& a) {
  if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127) return ip::address_v4::loopback();
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

CRtpSocket::CRtpSocket(boost::asio::io_context& io, const ip::address& destination, uint16_t port)
    : m_socket(io), m_destination(SendAddress(destination), port) {
  if (port != 0) {
    DbgLog((LOG_TRACE, 5, "CRtpSocket::CRtpSocket(%s, %d)", destination.to_string().c_str(), port));
  } else {
    DbgLog((LOG_TRACE, 5, "CRtpSocket::CRtpSocket(%s)", destination.to_string().c_str()));
  }
  // The family follows the destination, so a local address given to Bind later must be of that
  // same family.
  m_socket.open(m_destination.protocol());
}

void CRtpSocket::Bind(const std::string& address, uint16_t port) {
  if (address.empty() && port == 0) return;
  // Reuse has to be switched on before the bind, since it does not act on one already made.
  m_socket.set_option(ip::udp::socket::reuse_address(true));
  if (address.empty()) {
    DbgLog((LOG_TRACE, 5, "bind to localhost:%d", port));
    const ip::address any =
        m_destination.address().is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    m_socket.bind(ip::udp::endpoint(any, port));
  } else {
    DbgLog((LOG_TRACE, 5, "bind to %s:%d", address.c_str(), port));
    m_socket.bind(ip::udp::endpoint(ip::make_address(address), port));
  }
}

// A failure comes back in `error` and not as an exception, so the sending and timer threads can go
// on after a lost datagram.
size_t CRtpSocket::SendTo(const uint8_t* data, size_t size, boost::system::error_code& error) {
  return m_socket.send_to(boost::asio::buffer(data, size), m_destination, 0, error);
}

CMulticastSocket::CMulticastSocket(boost::asio::io_context& io, const ip::address& destination, uint16_t port,
                                   int32_t hops)
    : CRtpSocket(io, destination, port), m_hops(hops) {
  m_socket.set_option(ip::multicast::hops(hops));
  m_socket.set_option(ip::multicast::enable_loopback(true));
}

void CMulticastSocket::Bind(const std::string& address, uint16_t port) {
  // Unlike in the base class, the address is not bound: it picks the interface the stream leaves
  // by. An empty address leaves that choice to the system, and port 0 skips the bind below.
  if (!address.empty()) {
    if (m_destination.address().is_v6()) {
      // An IPv6 interface is named by its index; a scoped address or an interface name gives it.
      unsigned index = ::if_nametoindex(address.c_str());
      // Index 0 means the text is no interface name; it is then parsed as an IPv6 address, which
      // raises if it is not one.
      if (index == 0) index = static_cast<unsigned>(ip::make_address_v6(address).scope_id());
      m_socket.set_option(ip::multicast::outbound_interface(index));
    } else {
      m_socket.set_option(ip::multicast::outbound_interface(ip::make_address_v4(address)));
    }
  }
  if (port != 0) {
    m_socket.set_option(ip::udp::socket::reuse_address(true));
    const ip::address any =
        m_destination.address().is_v6() ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
    m_socket.bind(ip::udp::endpoint(any, static_cast<uint16_t>(port)));
  }
}

// ---------------------------------------------------------------------------------------------
// CRtpSession

CRtpSession::CRtpSession() = default;

CRtpSession::~CRtpSession() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CRtpSession::Destroy"));
  // Both timers call back into this object on threads of their own, and resetting a timer joins
  // its thread. They go before the sockets so that no callback runs against members already gone.
  m_pBitrateTimer.reset();
  CloseRtcpSrThread();
  std::atomic_store(&m_rtcpSocket, std::shared_ptr<CRtpSocket>());
  m_rtpSocket.reset();
  DbgLog((LOG_TRACE, 15, "<-: %s", "CRtpSession::Destroy"));
}

bool CRtpSession::IsIpv6() const { return m_rtpSocket && m_rtpSocket->Destination().address().is_v6(); }
bool CRtpSession::IsMulticast() const { return m_rtpSocket && m_rtpSocket->Destination().address().is_multicast(); }

uint32_t CRtpSession::Initialize(const char* destination, int32_t port, int32_t hops, uint32_t ssrc) {
  if (destination == nullptr) return kNullDestination;
  m_firstSend = true;
  m_ssrc = ssrc;
  {
    std::lock_guard<std::mutex> lock(m_statsLock);
    m_packetCount = m_octetCount = 0;
    m_lastRtpTime = 0;
    m_lastSequence = 0;
  }
  DbgLog((LOG_TRACE, 5, "CRtpSession::Initialize(%s, %d)", destination, port));
  const ip::address address = ip::make_address(destination);
  // The range is checked before the cast to 16 bits, which would silently turn 70000 into port
  // 4464.
  if (port < 0 || port > 65535) throw std::out_of_range("port value out of range");
  if (IsMulticastAddress(address)) {
    if (hops < 0 || hops > 255) throw std::out_of_range("multicast hops value out of range");
    m_rtpSocket = std::make_shared<CMulticastSocket>(m_io, address, static_cast<uint16_t>(port), hops);
  } else {
    m_rtpSocket = std::make_shared<CRtpSocket>(m_io, address, static_cast<uint16_t>(port));
  }
  // The timer runs at its default period of one second, so the bits taken out at each tick are
  // bits per second: 100 packets of 1328 bytes give 1062400. The exchange reads and clears in one
  // step, so bits that RtpSend adds meanwhile count for the next second.
  m_pBitrateTimer = CPeriodicalTimer::Create([this] { m_bitrate = m_bitCount.exchange(0); });
  return 0;
}

// Port 0 removes the RTCP socket but leaves the RTP destination port as it is. Initialize must
// come first, because the address and hop limit are taken from the RTP socket; without it, or with
// a port above 65535, the call is logged and changes nothing.
void CRtpSession::SetPort(uint32_t rtpPort, uint32_t rtcpPort) {
  DbgLog((LOG_TRACE, 15, "->: %s", "CRtpSession::SetPort"));
  DbgLog((LOG_TRACE, 5, "[INFO] client RCP port= %u", rtpPort));
  DbgLog((LOG_TRACE, 5, "[INFO] client RTCP port= %u", rtcpPort));
  if (!m_rtpSocket || rtpPort > 65535 || rtcpPort > 65535) {
    DbgLog((LOG_ERROR, 1, "[ERROR] CRtpSession::SetPort without a session or with a port out of range"));
    return;
  }
  const ip::address address = m_rtpSocket->Destination().address();
  if (rtcpPort != 0) {
    std::shared_ptr<CRtpSocket> rtcp;
    if (address.is_multicast()) {
      DbgLog((LOG_TRACE, 5, "[INFO] client address is multicast"));
      rtcp = std::make_shared<CMulticastSocket>(m_io, address, static_cast<uint16_t>(rtcpPort), m_rtpSocket->Hops());
    } else {
      rtcp = std::make_shared<CRtpSocket>(m_io, address, static_cast<uint16_t>(rtcpPort));
    }
    // A report being sent holds its own reference to the old socket, so this swap cannot close it
    // under the timer thread.
    std::atomic_store(&m_rtcpSocket, rtcp);
  } else {
    DbgLog((LOG_TRACE, 5, "[INFO] remove client RTCP socket"));
    std::atomic_store(&m_rtcpSocket, std::shared_ptr<CRtpSocket>());
  }
  if (rtpPort != 0) m_rtpSocket->SetDestinationPort(static_cast<uint16_t>(rtpPort));
  DbgLog((LOG_TRACE, 15, "<-: %s", "CRtpSession::SetPort"));
}

// Exceptions of the socket calls end here and become kFailed. The RTCP socket is bound only if
// SetPort has made one before, and a failure on it leaves the RTP socket bound.
uint32_t CRtpSession::Bind(uint32_t localRtpPort, const std::string& localAddress, uint32_t localRtcpPort) {
  if (!m_rtpSocket) return kFailed;
  try {
    if (localRtpPort > 65535 || localRtcpPort > 65535) throw std::out_of_range("port value out of range");
    DbgLog((LOG_TRACE, 5, "RTP bind %s to= %u to send to= %u", localAddress.c_str(), localRtpPort,
            m_rtpSocket->Destination().port()));
    m_rtpSocket->Bind(localAddress, static_cast<uint16_t>(localRtpPort));
    if (auto rtcp = std::atomic_load(&m_rtcpSocket)) {
      DbgLog((LOG_TRACE, 5, "RTCP bind %s to= %u to send to= %u", localAddress.c_str(), localRtcpPort,
              rtcp->Destination().port()));
      rtcp->Bind(localAddress, static_cast<uint16_t>(localRtcpPort));
    }
  } catch (const boost::system::system_error& e) {
    DbgLog((LOG_ERROR, 1, "exception at CRtpSession::Bind= %s(%d)", e.what(), e.code().value()));
    return kFailed;
  } catch (const std::exception& e) {
    DbgLog((LOG_ERROR, 1, "exception at CRtpSession::Bind= %s", e.what()));
    return kFailed;
  }
  return 0;
}

uint32_t CRtpSession::RtpSend(const uint8_t* packet, size_t length) {
  // The 12 bytes are the fixed RTP header, whose fields are read back below. A shorter packet, or
  // a call before Initialize, sends nothing and still returns 0.
  if (length < 12 || !m_rtpSocket) return 0;
  boost::system::error_code error;
  const size_t sent = m_rtpSocket->SendTo(packet, length, error);
  if (error || sent < length) {
    DbgLog((LOG_ERROR, 1, "UDP send error %s", error.message().c_str()));
    int expected = 0;
    // The exchange succeeds only while the value is 0, so later failures do not overwrite the
    // first cause.
    m_sendError.compare_exchange_strong(expected, error && error.value() != 0 ? error.value() : EIO);
    return kFailed;
  }
  // The bit rate includes the RTP header, unlike the octet count below, but not the UDP and IP
  // headers.
  m_bitCount += static_cast<uint32_t>(length * 8);
  const uint16_t sequence = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const uint32_t rtpTime =
      (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) | (uint32_t{packet[6]} << 8) | packet[7];
  {
    std::lock_guard<std::mutex> lock(m_statsLock);
    m_lastRtpTime = rtpTime;
    m_lastSendTime = std::chrono::system_clock::now();
    m_lastSequence = sequence;
    ++m_packetCount;
    m_octetCount += length - 12;  // payload octets (RFC 3550 6.4.1)
  }
  // The timer starts only after a successful send, so a timed report has a last packet to take its
  // RTP time from. The lock keeps this apart from CloseRtcpSrThread; a further RtpSend after that
  // call would start the reports again.
  if (std::atomic_load(&m_rtcpSocket)) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pReportTimer) m_pReportTimer = CPeriodicalTimer::Create([this] { SendSenderReport(); }, m_reportPeriod);
  }
  if (m_firstSend) DbgLog((LOG_TRACE, 5, "the first CRtpSession::RtpSend(seg=%u, pts=%u)", sequence, rtpTime));
  DbgLog((LOG_TRACE, 15, "CRtpSession::RtpSend(seg=%u, pts=%u)", sequence, rtpTime));
  m_firstSend = false;
  return 0;
}

// `report` needs kReportSize bytes, and all 44 are written, so callers need not clear them: the
// sender report fills 0 to 27, the SDES part 28 to 43.
void CRtpSession::BuildReport(uint8_t* report) {
  static constexpr uint8_t kSr[] = {0x80, 0xC8, 0x00, 0x06};
  std::copy(kSr, kSr + 4, report);
  const auto now = std::chrono::system_clock::now();
  {
    // The RTP time of the report is that of the last packet moved on by the time since it was
    // sent, so that RTP and wallclock time name the same instant (RFC 3550 6.4.1).
    std::lock_guard<std::mutex> lock(m_statsLock);
    const int64_t since = std::chrono::duration_cast<std::chrono::microseconds>(now - m_lastSendTime).count();
    // Microseconds times 9/100 are ticks of the 90 kHz clock: 100000 us since the last packet add
    // 9000. A packet sent between taking `now` and the lock, or a wall clock set back, gives a
    // negative span, which counts as 0. The sum wraps at 32 bits, as RTP time does.
    const uint32_t rtpNow = m_lastRtpTime + static_cast<uint32_t>(std::max<int64_t>(0, since) * 9 / 100);
    PutBe32(report + 16, rtpNow);
    PutBe32(report + 20, static_cast<uint32_t>(m_packetCount));
    PutBe32(report + 24, static_cast<uint32_t>(m_octetCount));
  }
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  PutBe32(report + 4, m_ssrc);
  PutBe32(report + 8, static_cast<uint32_t>(micros / 1000000 + kNtpUnixOffset));
  // The NTP fraction counts units of 1/2^32 second, so 500000 us become 0x80000000. The shift runs
  // in 64 bits, where even 999999 << 32 fits.
  PutBe32(report + 12, static_cast<uint32_t>(((micros % 1000000) << 32) / 1000000));
  static constexpr uint8_t kSdes[] = {0x81, 0xCA, 0x00, 0x03};
  std::copy(kSdes, kSdes + 4, report + 28);
  PutBe32(report + 32, m_ssrc);
  static constexpr uint8_t kCname[] = {0x01, 0x03, 'Q', 'V', 'I', 0x00, 0x00, 0x00};
  std::copy(kCname, kCname + 8, report + 36);
}

uint32_t CRtpSession::SendSenderReport() {
  // This local reference keeps the socket alive until the send is over, even if SetPort replaces
  // it meanwhile. Having no RTCP socket counts as success.
  const auto rtcp = std::atomic_load(&m_rtcpSocket);
  if (!rtcp) return 0;
  uint8_t report[kReportSize];
  BuildReport(report);
  boost::system::error_code error;
  rtcp->SendTo(report, sizeof report, error);
  if (error) {
    DbgLog((LOG_ERROR, 1, "[ERROR] RTCP SR send failed: %s", error.message().c_str()));
    return kFailed;
  }
  DbgLog((LOG_TRACE, 5, "[TRACE] RTCP SR send %d bytes", 44));
  return 0;
}

uint32_t CRtpSession::SendBye() {
  // Joining the report thread first keeps a timed sender report from following the BYE.
  CloseRtcpSrThread();
  const auto rtcp = std::atomic_load(&m_rtcpSocket);
  if (!rtcp) return 0;
  DbgLog((LOG_TRACE, 5, "Send RTCP Bye"));
  // A compound packet opens with a report (RFC 3550 6.1); receivers drop a lone BYE.
  uint8_t packet[kReportSize + 8];
  BuildReport(packet);
  static constexpr uint8_t kBye[] = {0x81, 0xCB, 0x00, 0x01};
  std::copy(kBye, kBye + 4, packet + kReportSize);
  PutBe32(packet + kReportSize + 4, m_ssrc);
  boost::system::error_code error;
  rtcp->SendTo(packet, sizeof packet, error);
  if (error) {
    DbgLog((LOG_ERROR, 1, "[ERROR] RTCP BYE send failed: %s", error.message().c_str()));
    return kFailed;
  }
  return 0;
}

void CRtpSession::CloseRtcpSrThread() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CRtpSession::CloseRtcpSrThread"));
  // The timer is moved out under the lock, so a second call finds null and does nothing. The
  // report callback itself must not call this, as its thread would wait for its own end.
  std::unique_ptr<CPeriodicalTimer> timer;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    timer = std::move(m_pReportTimer);
  }
  timer.reset();  // joins the report thread outside the lock RtpSend takes
  DbgLog((LOG_TRACE, 15, "<-: %s", "CRtpSession::CloseRtcpSrThread"));
}
