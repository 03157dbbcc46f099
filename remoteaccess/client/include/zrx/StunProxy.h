// The client library's STUN client: the NAT type of the device by the classic tests, and UDP
// sockets handed out together with their public address. One per process (instance()).
//
// Results: detect_nat_type 0, -1 (server not resolvable or parsable), -2 (test failed);
// stun_open 0 or -1; stunNatType a NAT type code (zrx/StunMessage.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zrx/Records.h"
#include "zrx/StunMessage.h"

class ZRX_StunProxy {
 public:
  // Waits of the tests; the defaults are the library's, tests shorten the silent ones.
  struct Timing {
    int roundMs = 300;        // wait for an answer in every round but the first
    int silentRounds = 7;     // rounds without progress before the tests end
    int pauseMs = 10;         // after each request sent
    int openAnswerMs = 1000;  // stun_open's wait for test 1's answer
  };

  ZRX_StunProxy() = default;
  virtual ~ZRX_StunProxy() = default;
  ZRX_StunProxy(const ZRX_StunProxy&) = delete;
  ZRX_StunProxy& operator=(const ZRX_StunProxy&) = delete;

  static ZRX_StunProxy& instance();

  void setTiming(const Timing& t) { timing_ = t; }
  const Timing& timing() const { return timing_; }

  // Stores nat_type and the test-1 mapped port in the record; the record keeps its values when
  // the detection fails.
  int detect_nat_type(ZRX_Peer_Info& peer, const std::u16string& server, uint16_t port);
  // A UDP socket on local_ip (any address for empty, 0.0.0.0 or 127.0.0.1) with its public
  // address as the server saw it. The caller owns *sock.
  int stun_open(const std::u16string& local_ip, const ZRX_StunAddress4& server, int* sock, ZRX_StunAddress4* mapped);
  // The classic tests against server; on a test-1 answer *source becomes the mapped address.
  int stunNatType(const ZRX_StunAddress4& server, ZRX_StunAddress4* source, bool* hairpin = nullptr);

  // "host[:port]"; false for an empty host, a port above 65534 or a failed look-up (then *out is
  // 127.0.0.1).
  static bool stunParseHostName(const std::string& text, uint16_t defaultPort, ZRX_StunAddress4* out);
  static bool stunParseMessage(const uint8_t* bytes, size_t length, ZRX_StunMessage* out);
  // A UDP socket bound to addr:port (addr in host order; any address for 0 or 127.0.0.1), or -1.
  static int openPort(uint32_t addr, uint16_t port);
  // One datagram of at most *size bytes; false (logged) for none. *size becomes its length.
  static bool udp_getMessage(int sock, uint8_t* buffer, size_t* size, ZRX_StunAddress4* sender);
  // To dest, or on the connected socket when dest's port is 0; true when every byte went out.
  static bool udp_sendMessage(int sock, const uint8_t* bytes, size_t length, const ZRX_StunAddress4& dest);
  static bool is_ipv4_literal(const std::string& text);

  // Random bytes from the system's cryptographic source.
  static void random_bytes(uint8_t* out, size_t count);
  // A test port: r AND 0xCFFF, OR 0x2000, so 0x2000 to 0xEFFF.
  static uint16_t random_port();

 private:
  // Builds and sends one test's request and records it for pairing the answer.
  bool stunSendTest(int test, const ZRX_StunAddress4& dest, int sock, std::vector<zrx_stun::SentRequest>* sent);

  Timing timing_;
};
