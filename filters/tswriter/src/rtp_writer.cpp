/*
 * Packs a stream of 188-byte TS packets into RTP packets and sends them through a CRtpSession.
 * Init checks the parameters, opens the session and builds the SDP text; PutData gathers whole TS
 * packets, and TakePacket has the RTP packet sent once it holds m_tsPerPacket of them. The time
 * stamps come from the PCRs in the stream and are made to run on over a seek. Flush sends a packet
 * that is not yet full, so it has to come before Close or Reset, which drop what is waiting.
 */
#include "rtp_writer.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>

#include "dshow/sync.h"
#include "tswriter/ts_packet_reader.h"

namespace {

constexpr int32_t kRtpHeader = 12;
constexpr int32_t kTsSize = 188;
constexpr uint8_t kPayloadTypeMp2t = 33;  // RFC 3551 table 5

// The first address of this host's name in the family of the destination, for the origin line;
// loopback when the name does not resolve.
std::string LocalAddress(bool ipv6) {
  char name[256] = {};
  std::string found = ipv6 ? "::1" : "127.0.0.1";
  // One byte less than the buffer holds is offered, so the name stays zero-terminated even when it
  // is cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return found;
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return found;
  char text[NI_MAXHOST];
  // NI_NUMERICHOST yields the address in digits and not a host name; if the conversion fails, the
  // loopback text stands.
  if (::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) found = text;
  ::freeaddrinfo(list);
  return found;
}

void PutBe(uint8_t* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

std::string BuildRtpSdp(const RtpWriterParams& params, const std::string& originAddress, bool ipv6, bool multicast) {
  const std::string family = ipv6 ? "IN IP6 " : "IN IP4 ";
  // RFC 4566 5.7: an IPv4 multicast connection names its TTL.
  std::string connection = family + params.destination;
  if (multicast && !ipv6) connection += "/" + std::to_string(params.multicastHops);
  std::ostringstream sdp;
  sdp << "v=0\r\n"
      << "o=- 1300098694723569 1 " << family << originAddress << "\r\n"
      << "s=MPEG Transport Stream, QVI RTSP Server\r\n"
      << "i=qvi.ts\r\n"
      // A session-level connection line: some readers refuse payload type 33 without it.
      << "c=" << connection << "\r\n"
      << "t=0 0\r\n"
      << "a=tool:QVI RTSP Server\r\n"
      << "a=type:broadcast\r\n"
      << "a=control:*\r\n"
      << "a=range:npt=0-";
  // A duration of 0 or less leaves the range open, as `npt=0-`.
  if (params.duration > 0) sdp << params.duration;
  // The b=AS line is in kilobits per second, so a bit rate of 3500000 is written as 3500.
  sdp << "\r\n"
      << "a=x-qt-text-nam:MPEG Transport Stream, QVI RTSP Server\r\n"
      << "a=x-qt-text-inf:qvi.ts\r\n"
      << "m=video " << params.port << " RTP/AVP 33\r\n"
      << "c=" << connection << "\r\n"
      << "b=AS:" << static_cast<uint32_t>(params.bitrate) / 1000u << "\r\n"
      << "a=rtpmap:33 MP2T/90000\r\n"
      << "a=control:trackID=1\r\n";
  return sdp.str();
}

CRtpWriter::CRtpWriter() = default;

CRtpWriter::~CRtpWriter() {
  Close();
  m_session.reset();
}

// Each refusal returns before a member is changed, so the writer then stays as it was.
UMC::Status CRtpWriter::Init(UMC::DataWriterParams* params) {
  auto* p = UMC::DynamicCast<RtpWriterParams>(params);
  if (p == nullptr) return UMC::UMC_ERR_INVALID_PARAMS;
  // A packet must hold its header and one TS packet (RFC 2250 2: whole TS packets only).
  if (p->maxPacketSize < kRtpHeader + kTsSize) return UMC::UMC_ERR_INVALID_PARAMS;
  // A random SSRC and first sequence number (RFC 3550 8.1, 5.1).
  std::random_device random;
  const uint32_t ssrc = random();
  auto session = std::make_unique<CRtpSession>();
  try {
    if (session->Initialize(p->destination.c_str(), p->port, p->multicastHops, ssrc) != 0) return UMC::UMC_ERR_INIT;
  } catch (const std::exception& e) {
    DbgLog((LOG_ERROR, 1, "[ERROR] RTP session for %s:%d: %s", p->destination.c_str(), p->port, e.what()));
    return UMC::UMC_ERR_INIT;
  }
  if (p->rtcpPort != 0) session->SetPort(static_cast<uint32_t>(p->port), static_cast<uint32_t>(p->rtcpPort));
  const bool ipv6 = session->IsIpv6();
  m_sdp =
      BuildRtpSdp(*p, p->serverAddress.empty() ? LocalAddress(ipv6) : p->serverAddress, ipv6, session->IsMulticast());
  m_packet.assign(static_cast<size_t>(p->maxPacketSize), 0);
  // The division rounds down to whole TS packets: a limit of 1500 gives 1488 / 188 = 7, hence RTP
  // packets of 1328 bytes. The check above makes the result at least 1.
  m_tsPerPacket = (p->maxPacketSize - kRtpHeader) / kTsSize;
  DbgLog((LOG_TRACE, 5, "RTP send count= %u", static_cast<unsigned>(m_tsPerPacket)));
  m_session = std::move(session);
  m_sequence = static_cast<uint16_t>(random());
  m_ssrc = ssrc;
  m_params = *p;
  m_partialLength = 0;
  m_packetLength = kRtpHeader;
  m_tsCount = 0;
  m_rtpTime = m_packetTime = 0;
  // -1 says that no PCR has been seen, so the first one is taken as it is and not as a restart of
  // the clock.
  m_lastPcr = -1;
  m_pcrOffset = 0;
  m_discontinuity = m_packetMarker = false;
  m_bound = false;
  return UMC::UMC_OK;
}

// Belongs after Init, which overwrites m_params and creates the session that the ports are passed
// to.
void CRtpWriter::SetClientPorts(uint32_t rtpPort, uint32_t rtcpPort) {
  m_params.port = static_cast<int32_t>(rtpPort);
  m_params.rtcpPort = static_cast<int32_t>(rtcpPort);
  if (m_session) m_session->SetPort(rtpPort, rtcpPort);
}

UMC::Status CRtpWriter::Close() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CRtpWriter::Close"));
  // An empty buffer is also what PutData and Flush test for, so neither sends anything after
  // Close. The session itself lives on until the destructor or the next Init.
  m_packet.clear();
  m_packet.shrink_to_fit();
  m_tsCount = 0;
  m_packetLength = kRtpHeader;
  DbgLog((LOG_TRACE, 15, "<-: %s", "CRtpWriter::Close"));
  return UMC::UMC_OK;
}

UMC::Status CRtpWriter::Reset() {
  DbgLog((LOG_TRACE, 15, "->: %s", "CRtpWriter::Reset"));
  m_tsCount = 0;
  m_packetLength = kRtpHeader;
  m_partialLength = 0;
  // Sequence number, SSRC and the last time are kept, so receivers see one continuing stream; this
  // flag makes the next PCR set a new offset.
  m_discontinuity = true;
  DbgLog((LOG_TRACE, 15, "<-: %s", "CRtpWriter::Reset"));
  return UMC::UMC_OK;
}

UMC::Status CRtpWriter::PutData(const void* data, int32_t& length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (m_packet.empty()) return UMC::UMC_ERR_NOT_INITIALIZED;
  if (length < 0 || (bytes == nullptr && length > 0)) return UMC::UMC_ERR_NULL_PTR;
  // A whole packet is taken straight from the caller's memory. Smaller pieces are joined in
  // m_partial: 100 and 88 bytes make a packet, while 100 and 100 cross its end, so the held bytes
  // are dropped and the call fails.
  if (length == kTsSize && m_partialLength == 0) return TakePacket(bytes);
  if (m_partialLength + length > kTsSize) {
    m_partialLength = 0;
    return UMC::UMC_ERR_INVALID_STREAM;
  }
  std::memcpy(m_partial + m_partialLength, bytes, static_cast<size_t>(length));
  m_partialLength += length;
  if (m_partialLength < kTsSize) return UMC::UMC_OK;
  m_partialLength = 0;
  return TakePacket(m_partial);
}

void CRtpWriter::FollowPcr(const uint8_t* packet) {
  int64_t pcr27 = 0;
  bool flagged = false;
  if (!tswriter::ReadPcr(packet, &pcr27, &flagged)) return;
  // The 27 MHz PCR has 300 ticks for each tick of the 90 kHz RTP clock.
  const int64_t pcr = pcr27 / 300;
  // With the time at 900000, a restart at PCR 1000 sets the offset to 899001, so the time moves to
  // 900001 and a later PCR of 4000 gives 903001.
  if (m_lastPcr >= 0 && (flagged || m_discontinuity || pcr < m_lastPcr)) {
    // The clock restarts (a seek): carry on one tick after the last time given out.
    m_pcrOffset = m_rtpTime + 1 - pcr;
    m_packetMarker = true;
  }
  m_discontinuity = false;
  m_lastPcr = pcr;
  m_rtpTime = std::max(m_rtpTime, pcr + m_pcrOffset);
}

UMC::Status CRtpWriter::TakePacket(const uint8_t* packet) {
  FollowPcr(packet);
  // The RTP time stamp is that of the first TS packet inside, so it is fixed here, after FollowPcr
  // has read a PCR this packet may carry. Without a new PCR the last time is used again.
  if (m_tsCount == 0) m_packetTime = m_rtpTime;
  std::memcpy(m_packet.data() + m_packetLength, packet, kTsSize);
  m_packetLength += kTsSize;
  if (++m_tsCount < m_tsPerPacket) return UMC::UMC_OK;
  return SendPacket();
}

UMC::Status CRtpWriter::SendPacket() {
  // Binding waits for the first packet, so it also covers an RTCP socket that SetClientPorts made
  // after Init.
  if (!m_bound && (!m_params.serverAddress.empty() || m_params.serverRtpPort != 0)) {
    m_bound = true;
    if (m_session->Bind(static_cast<uint32_t>(m_params.serverRtpPort), m_params.serverAddress,
                        static_cast<uint32_t>(m_params.serverRtcpPort)) != 0)
      return UMC::UMC_ERR_FAILED;
  }
  uint8_t* h = m_packet.data();
  h[0] = 0x80;  // version 2, no padding, extension or CSRC
  // The marker bit flags a break in the time stamps (RFC 2250 2.1 leaves it to the sender).
  h[1] = static_cast<uint8_t>((m_packetMarker ? 0x80 : 0x00) | kPayloadTypeMp2t);
  PutBe(h + 2, m_sequence, 2);
  // Only the low 32 bits go out, so the time stamp wraps while m_rtpTime keeps growing.
  PutBe(h + 4, static_cast<uint32_t>(m_packetTime), 4);
  PutBe(h + 8, m_ssrc, 4);
  const uint32_t sent = m_session->RtpSend(h, static_cast<size_t>(m_packetLength));
  // The number moves on after a failed send too: the packet is not repeated, and receivers see the
  // gap as a loss.
  m_sequence = static_cast<uint16_t>(m_sequence + 1);
  m_tsCount = 0;
  m_packetLength = kRtpHeader;
  m_packetMarker = false;
  return sent == 0 ? UMC::UMC_OK : UMC::UMC_ERR_FAILED;
}

UMC::Status CRtpWriter::Flush() {
  if (m_packet.empty() || m_tsCount == 0) return UMC::UMC_OK;
  // The length sent is what has been filled, so three waiting TS packets go out as 12 + 564 = 576
  // bytes.
  return SendPacket();
}
