// The sockets and RTCP state of the RTP output: UDP sockets to the client's RTP and RTCP ports
// (unicast or multicast, IPv4 or IPv6), the RTP send counters, the sender report timer
// (RFC 3550 6.4.1) and the BYE at the end (6.6).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "periodical_timer.h"

class CRtpSocket {
 public:
  // Opens a UDP socket of the destination's family. A destination in 127.0.0.0/8 is sent to
  // 127.0.0.1. Raises boost::system::system_error when the socket cannot be opened.
  CRtpSocket(boost::asio::io_context& io, const boost::asio::ip::address& destination, uint16_t port);
  virtual ~CRtpSocket() = default;
  // Nothing for an empty address and port 0; else binds (address reuse on) to the address, or
  // the wildcard of the socket's family. Raises on failure.
  virtual void Bind(const std::string& address, uint16_t port);

  size_t SendTo(const uint8_t* data, size_t size, boost::system::error_code& error);
  const boost::asio::ip::udp::endpoint& Destination() const { return m_destination; }
  void SetDestinationPort(uint16_t port) { m_destination.port(port); }
  virtual int32_t Hops() const { return 0; }

 protected:
  boost::asio::ip::udp::socket m_socket;
  boost::asio::ip::udp::endpoint m_destination;
};

class CMulticastSocket : public CRtpSocket {
 public:
  // Sets the multicast hop limit and enables multicast loopback, so that receivers on this host
  // get the stream as well.
  CMulticastSocket(boost::asio::io_context& io, const boost::asio::ip::address& destination, uint16_t port,
                   int32_t hops);
  // A non-empty address selects the outgoing interface; a port binds the wildcard address.
  void Bind(const std::string& address, uint16_t port) override;
  int32_t Hops() const override { return m_hops; }

 private:
  int32_t m_hops;
};

class CRtpSession {
 public:
  static constexpr uint32_t kNullDestination = 0x80000013;
  static constexpr uint32_t kFailed = 0x80000008;

  CRtpSession();
  virtual ~CRtpSession();
  CRtpSession(const CRtpSession&) = delete;
  CRtpSession& operator=(const CRtpSession&) = delete;

  // 0, or kNullDestination. Raises boost::system::system_error for an address that does not
  // parse, std::out_of_range for a port above 65535 or a multicast hop limit above 255.
  uint32_t Initialize(const char* destination, int32_t port, int32_t hops, uint32_t ssrc);
  void SetPort(uint32_t rtpPort, uint32_t rtcpPort);
  uint32_t Bind(uint32_t localRtpPort, const std::string& localAddress, uint32_t localRtcpPort);
  // Sends one RTP packet (header included); 0 or kFailed.
  uint32_t RtpSend(const uint8_t* packet, size_t length);
  // The errno of the first RTP packet that could not be sent (EIO for a short send), else 0.
  int SendError() const { return m_sendError; }
  uint32_t SendBye();
  void CloseRtcpSrThread();
  // One sender report with an SDES CNAME; the report timer calls it.
  uint32_t SendSenderReport();
  static constexpr size_t kReportSize = 44;  // SR without report blocks, SDES with the CNAME

  // The report period (5 s); tests shorten it.
  void SetReportPeriod(std::chrono::microseconds period) { m_reportPeriod = period; }
  bool IsIpv6() const;
  bool IsMulticast() const;
  uint32_t SentBitrate() const { return m_bitrate.load(); }

 private:
  void BuildReport(uint8_t* report);

  uint32_t m_ssrc = 0;
  // Written by the mux worker, read by the report timer: one lock keeps a report's RTP time,
  // wallclock and counts from the same send.
  mutable std::mutex m_statsLock;
  uint64_t m_packetCount = 0;
  uint64_t m_octetCount = 0;
  uint32_t m_lastRtpTime = 0;
  std::chrono::system_clock::time_point m_lastSendTime;
  uint16_t m_lastSequence = 0;
  bool m_firstSend = true;
  std::atomic<uint32_t> m_bitCount{0};
  std::atomic<int> m_sendError{0};
  std::atomic<uint32_t> m_bitrate{0};
  std::chrono::microseconds m_reportPeriod{std::chrono::seconds(5)};
  std::mutex m_lock;  // the report timer's creation and end
  std::unique_ptr<CPeriodicalTimer> m_pReportTimer;
  std::unique_ptr<CPeriodicalTimer> m_pBitrateTimer;
  boost::asio::io_context m_io;
  // Shared: the report timer's thread sends on the RTCP socket while the control thread may
  // replace it (SetPort).
  std::shared_ptr<CRtpSocket> m_rtpSocket;
  std::shared_ptr<CRtpSocket> m_rtcpSocket;
};
