// Loopback pairs for the engine's tests: a host on one connected UDP socket and, on the other
// end, either a second host or a raw socket the test writes datagrams to by hand. Every host
// runs on the test's clock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "vxl/testing/udp_segment.h"
#include "zrx/Rudp.h"
#include "zrx/RudpWire.h"

namespace rudptest {

struct FakeClock {
  uint32_t now = 100000;
  RudpClock fn() {
    return [this] { return now; };
  }
};

inline sockaddr_in LoopbackAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Two UDP sockets on 127.0.0.1, each connected to the other.
inline void ConnectedPair(int* a, int* b) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::bind(*a, reinterpret_cast<sockaddr*>(&any), sizeof any);
  ::bind(*b, reinterpret_cast<sockaddr*>(&any), sizeof any);
  const sockaddr_in aa = LoopbackAddress(*a), bb = LoopbackAddress(*b);
  ::connect(*a, reinterpret_cast<const sockaddr*>(&bb), sizeof bb);
  ::connect(*b, reinterpret_cast<const sockaddr*>(&aa), sizeof aa);
}

// The far end written by hand: datagrams built from commands.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { ::close(fd_); }
  int fd() const { return fd_; }

  struct Datagram {
    zrx_rudp::DatagramHeader header;
    std::vector<zrx_rudp::CommandView> commands;
    std::vector<uint8_t> bytes;
  };

  // Every datagram waiting now (none are waited for: loopback delivery is synchronous).
  std::vector<Datagram> Drain() {
    std::vector<Datagram> out;
    for (;;) {
      std::vector<uint8_t> buf(8192);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      Datagram d;
      d.bytes = buf;
      if (!zrx_rudp::read_datagram_header(buf.data(), buf.size(), &d.header)) continue;
      out.push_back(std::move(d));
      Datagram& k = out.back();
      zrx_rudp::CommandReader r(k.bytes.data() + 12, k.bytes.size() - 12, k.header.command_count);
      zrx_rudp::CommandView c;
      while (r.next(&c)) k.commands.push_back(c);
    }
    return out;
  }

  // A datagram of the given commands (each its complete bytes).
  void Send(uint16_t peer_id, uint32_t sent_time, uint32_t challenge,
            const std::vector<std::vector<uint8_t>>& commands) {
    SendBytes(Make(peer_id, sent_time, challenge, commands));
  }
  static std::vector<uint8_t> Make(uint16_t peer_id, uint32_t sent_time, uint32_t challenge,
                                   const std::vector<std::vector<uint8_t>>& commands) {
    std::vector<uint8_t> d(12);
    zrx_rudp::DatagramHeader h;
    h.peer_id = peer_id;
    h.command_count = static_cast<uint8_t>(commands.size());
    h.sent_time = sent_time;
    h.challenge = challenge;
    zrx_rudp::write_datagram_header(h, d.data());
    for (const auto& c : commands) d.insert(d.end(), c.begin(), c.end());
    return d;
  }
  void SendBytes(const std::vector<uint8_t>& d) { (void)!::send(fd_, d.data(), d.size(), 0); }
  // Datagrams of one length (the last may be shorter) as one segmented send (UDP_SEGMENT), the
  // way our sender hands over a run.
  void SendRun(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<uint8_t> all;
    for (const auto& d : datagrams) all.insert(all.end(), d.begin(), d.end());
    (void)vxl::testing::SendSegmented(fd_, all.data(), all.size(), static_cast<uint16_t>(datagrams.front().size()));
  }

 private:
  int fd_;
};

inline std::vector<uint8_t> ConnectCmd(uint8_t command, uint32_t seq, const zrx_rudp::ConnectBody& b) {
  std::vector<uint8_t> c(44);
  zrx_rudp::write_connect(c.data(), command, seq, b);
  return c;
}
inline std::vector<uint8_t> AckCmd(uint8_t channel, uint32_t seq, uint32_t sent_time) {
  std::vector<uint8_t> c(20);
  zrx_rudp::write_acknowledge(c.data(), channel, seq, sent_time);
  return c;
}
inline std::vector<uint8_t> PlainCmd(uint8_t command, uint8_t channel, uint8_t flags, uint32_t seq,
                                     const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> c(12);
  zrx_rudp::write_command_header(c.data(), command, channel, flags, static_cast<uint32_t>(12 + data.size()), seq);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}
inline std::vector<uint8_t> FragmentCmd(uint32_t seq, uint32_t start, uint32_t count, uint32_t number, uint32_t total,
                                        uint32_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c(32);
  zrx_rudp::write_fragment(c.data(), seq, start, count, number, total, offset, static_cast<uint32_t>(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// A delivered packet's bytes, for comparison.
inline std::vector<uint8_t> BytesOf(const RudpPacketPtr& p) { return {p->data.begin(), p->data.end()}; }

// The CONNECT our engine sends, with its own defaults.
inline zrx_rudp::ConnectBody DefaultConnect() {
  zrx_rudp::ConnectBody b;
  b.outgoing_peer_id = 0;
  b.mtu = 1400;
  b.window_size = 8192;
  b.channel_count = 2;
  b.incoming_bandwidth = RUDP_BANDWIDTH;
  b.outgoing_bandwidth = RUDP_BANDWIDTH;
  b.throttle_interval = 5000;
  b.throttle_acceleration = 2;
  b.throttle_deceleration = 2;
  return b;
}

}  // namespace rudptest
