// The RTP output: the transport stream in RTP packets of payload type 33 (RFC 2250: whole TS
// packets behind a 12-byte header, RFC 3551), the session description for the RTSP side
// (RFC 4566) and the RTCP of the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtp_session.h"
#include "tswriter/umc.h"

class RtpWriterParams : public UMC::DataWriterParams {
 public:
  UMC_DECLARE_IDENTITY(RtpWriterParams, DataWriterParams)

  int32_t bitrate = 0;      // bit/s of all inputs
  std::string destination;  // IPv4 or IPv6 literal
  int32_t port = 0;
  int32_t rtcpPort = 0;
  std::string serverAddress;  // local address (unicast) or outgoing interface (multicast)
  int32_t serverRtpPort = 0;
  int32_t serverRtcpPort = 0;
  float duration = 0;            // seconds, for the SDP range
  int32_t maxPacketSize = 1450;  // header included
  int32_t multicastHops = 1;
};

class CRtpWriter : public UMC::DataWriter {
 public:
  UMC_DECLARE_IDENTITY(CRtpWriter, DataWriter)

  CRtpWriter();
  ~CRtpWriter() override;

  // 0; -876 for other params or a packet size below one TS packet; -899 when the session
  // cannot start (address, port or hop limit out of range, socket failure).
  UMC::Status Init(UMC::DataWriterParams* params) override;
  // Frees the packet buffer; later data is refused.
  UMC::Status Close() override;
  // Drops a half-filled packet; the next packet carries the marker of a discontinuity.
  UMC::Status Reset() override;
  // -999 when binding or sending fails.
  UMC::Status PutData(const void* data, int32_t& length) override;
  // Sends the TS packets still waiting in a short RTP packet (end of stream, before the BYE).
  UMC::Status Flush();

  const std::string& Sdp() const { return m_sdp; }
  uint16_t NextSequence() const { return m_sequence; }
  int64_t RtpTime() const { return m_rtpTime; }
  uint32_t Ssrc() const { return m_ssrc; }
  RtpWriterParams& Params() { return m_params; }
  // The client's ports (RTSP SETUP); they reach the session once Init has made it.
  void SetClientPorts(uint32_t rtpPort, uint32_t rtcpPort);
  // Null before Init.
  CRtpSession* Session() { return m_session.get(); }

 private:
  UMC::Status TakePacket(const uint8_t* packet);
  UMC::Status SendPacket();
  void FollowPcr(const uint8_t* packet);

  std::string m_sdp;
  uint8_t m_partial[188] = {};
  int32_t m_partialLength = 0;
  uint16_t m_sequence = 0;
  uint32_t m_ssrc = 0;
  std::vector<uint8_t> m_packet;  // empty when closed
  int32_t m_packetLength = 12;
  int32_t m_tsCount = 0;
  int32_t m_tsPerPacket = 0;
  RtpWriterParams m_params;
  // The RTP clock follows the PCR (90 kHz part), moved on by an offset after a discontinuity so
  // that it never runs backwards (RFC 2250 2.1, RFC 3550 5.1).
  int64_t m_rtpTime = 0;
  int64_t m_packetTime = 0;  // RTP time of the packet being filled
  int64_t m_lastPcr = -1;    // 90 kHz
  int64_t m_pcrOffset = 0;
  bool m_discontinuity = false;
  bool m_packetMarker = false;
  std::unique_ptr<CRtpSession> m_session;
  bool m_bound = false;
};

// The session description of an RTP writer (RFC 4566), lines ended by CR LF.
std::string BuildRtpSdp(const RtpWriterParams& params, const std::string& originAddress, bool ipv6, bool multicast);
