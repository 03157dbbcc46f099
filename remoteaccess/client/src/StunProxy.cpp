/*
 * Runs the STUN exchanges over UDP: it finds the NAT type of this host, and opens a socket whose
 * public mapping is known. detect_nat_type resolves the server and calls stunNatType, which sends
 * numbered tests in rounds and leaves the verdict to zrx_stun::classify; stun_open needs only test
 * 1 and hands the open socket to its caller. Both send through stunSendTest, which notes every
 * request in a list, and check each datagram against that list before using it. Addresses and
 * ports are held in host order and converted at the system calls.
 */
#include "zrx/StunProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "zrx/Log.h"
#include "zrx/ProxyListener.h"
#include "zrx/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

sockaddr_in to_sockaddr(const ZRX_StunAddress4& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  s.sin_addr.s_addr = htonl(a.addr);
  return s;
}

// One look-up of an IPv4 address by name; false when there is none.
bool lookup(const std::string& host, uint32_t* addr) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The hints restrict the results to IPv4, which makes the sockaddr_in cast below valid; the
  // first result is taken.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return true;
}

// Up to `tries` look-ups 1 ms apart, ending early once `limit` has passed since the first.
bool lookup_with_retries(const std::string& host, int tries, std::chrono::milliseconds limit, uint32_t* addr) {
  const auto start = Clock::now();
  for (int i = 0; i < tries; ++i) {
    if (lookup(host, addr)) return true;
    // The limit is looked at between look-ups, so a single slow one can still run past it.
    if (Clock::now() - start >= limit) return false;
    pause_ms(1);
  }
  return false;
}

// Returns 0 for text that is no IPv4 address; openPort takes 0 as any interface.
uint32_t ipv4_of(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// Closes a socket when the scope ends. It holds a pointer to the variable, not the descriptor, so
// it can be set up before the socket is opened and still closes whatever the variable holds on
// each return path.
struct FdCloser {
  int* fd;
  ~FdCloser() {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
};

}  // namespace

ZRX_StunProxy& ZRX_StunProxy::instance() {
  // A function-local static: its creation is guarded as the recursive mutex of the original did.
  // Never destroyed: threads may still use it while the process exits.
  static ZRX_StunProxy& proxy = *new ZRX_StunProxy;
  return proxy;
}

void ZRX_StunProxy::random_bytes(uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues after the part
    // already filled.
    const ssize_t n = getrandom(out + done, count - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // Without the system's source no unpredictable id can be made: stop rather than guess.
      std::abort();
    }
  }
}

uint16_t ZRX_StunProxy::random_port() {
  uint8_t b[2];
  random_bytes(b, 2);
  // The mask clears bits 12 and 13, and the next line sets bit 13: 0x1234 becomes 0x2234 and
  // 0xFFFF becomes 0xEFFF. Results lie between 8192 and 61439, clear of the low ports, and port +
  // 1 still fits in 16 bits.
  const uint16_t r = static_cast<uint16_t>((b[0] << 8 | b[1]) & 0xCFFF);
  return static_cast<uint16_t>(r | 0x2000);
}

bool ZRX_StunProxy::is_ipv4_literal(const std::string& text) {
  // c_str() ends at the first zero byte, so without the first test a valid address followed by a
  // zero and other bytes would pass.
  return text.find('\0') == std::string::npos && isValidIPv4(text.c_str());
}

// Accepts "host" or "host:port". The output is preset to loopback and the default port, so it
// changes even when the call fails and must then not be used.
bool ZRX_StunProxy::stunParseHostName(const std::string& text, uint16_t defaultPort, ZRX_StunAddress4* out) {
  out->addr = 0x7F000001;
  out->port = defaultPort;
  std::string host = text;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // At most five digits and nothing else: this keeps out signs and blanks, which strtol would
    // accept, and rules out overflow. "host:" with no port is refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value > 65534) return false;
    out->port = static_cast<uint16_t>(value);
  }
  if (host.empty()) return false;
  if (is_ipv4_literal(host)) {
    out->addr = ipv4_of(host);
    return true;
  }
  uint32_t addr = 0;
  if (!lookup(host, &addr)) {
    ZRX_Log::instance().error("ZRX_StunProxy::stunParseHostName() - error was %d", errno);
    return false;
  }
  out->addr = addr;
  return true;
}

bool ZRX_StunProxy::stunParseMessage(const uint8_t* bytes, size_t length, ZRX_StunMessage* out) {
  return zrx_stun::parse(bytes, length, *out);
}

// Returns a bound UDP socket that the caller must close, or -1. Port 0 lets the system choose one.
int ZRX_StunProxy::openPort(uint32_t addr, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZRX_Log::instance().error("ZRX_StunProxy::openPort() - Could not create a UDP socket: %d", errno);
    return -1;
  }
  // Loopback is turned into any interface, since a socket bound to it could not reach an outside
  // server.
  ZRX_StunAddress4 local{port, addr == 0x7F000001 ? 0u : addr};
  const sockaddr_in s = to_sockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
    ::close(fd);
    // Not logged: a port in use is expected here, and callers go on to try another.
    return -1;
  }
  return fd;
}

// On entry size is the room in the buffer, on success the bytes received. Callers poll first;
// MSG_DONTWAIT keeps the call from blocking if the datagram that poll announced is gone.
bool ZRX_StunProxy::udp_getMessage(int sock, uint8_t* buffer, size_t* size, ZRX_StunAddress4* sender) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(sock, buffer, *size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  // An empty UDP datagram is legal but holds no STUN header, so it is treated as a failure.
  if (n == 0) {
    ZRX_Log::instance().error("ZRX_StunProxy::udp_getMessage() - socket closed? zero len");
    return false;
  }
  if (n < 0) {
    ZRX_Log::instance().error("ZRX_StunProxy::udp_getMessage() - socket closed? negative len");
    return false;
  }
  *size = static_cast<size_t>(n);
  sender->addr = ntohl(from.sin_addr.s_addr);
  sender->port = ntohs(from.sin_port);
  return true;
}

bool ZRX_StunProxy::udp_sendMessage(int sock, const uint8_t* bytes, size_t length, const ZRX_StunAddress4& dest) {
  ssize_t n;
  do {
    // Port 0 stands for "no destination": the bytes then go to the peer that the socket is
    // connected to.
    if (dest.port == 0) {
      n = ::send(sock, bytes, length, MSG_NOSIGNAL);
    } else {
      const sockaddr_in to = to_sockaddr(dest);
      n = ::sendto(sock, bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    ZRX_Log::instance().error("ZRX_StunProxy::udp_sendMessage() - no data sent in send");
    return false;
  }
  if (n < 0) {
    const int e = errno;
    if (e == EAFNOSUPPORT) {
      ZRX_Log::instance().error("ZRX_StunProxy::udp_sendMessage() - err EAFNOSUPPORT in send");
    } else if (e != ECONNREFUSED && e != EHOSTDOWN && e != EHOSTUNREACH) {
      ZRX_Log::instance().error("ZRX_StunProxy::udp_sendMessage() - err %d in send", e);
    }
    // Refused or unreachable peers end here without a log line; they are ordinary results when
    // probing.
    return false;
  }
  return static_cast<size_t>(n) == length;
}

bool ZRX_StunProxy::stunSendTest(int test, const ZRX_StunAddress4& dest, int sock,
                                 std::vector<zrx_stun::SentRequest>* sent) {
  uint8_t random[16];
  random_bytes(random, sizeof random);
  const ZRX_StunMessage request = zrx_stun::binding_request(test, random);
  const std::vector<uint8_t> bytes = zrx_stun::encode(request);
  zrx_stun::SentRequest record;
  record.test = test;
  std::memcpy(record.id, request.id, 16);
  record.destination = dest;
  // Recorded before sending, so that even the quickest answer finds its request. Each repeat gets
  // a new id and a record of its own, so a late answer to an earlier round still matches.
  sent->push_back(record);
  const bool ok = udp_sendMessage(sock, bytes.data(), bytes.size(), dest);
  pause_ms(timing_.pauseMs);
  return ok;
}

// Returns a NAT type, or ZRX_NAT_FAILURE when sockets or poll fail. *source is written only once
// test 1 is answered; otherwise it keeps the caller's value.
int ZRX_StunProxy::stunNatType(const ZRX_StunAddress4& server, ZRX_StunAddress4* source, bool* hairpin) {
  // Step 1: two sockets on neighbouring ports.
  int fd1 = -1, fd2 = -1;
  FdCloser c1{&fd1}, c2{&fd2};
  // Wider than a port on purpose: a 16-bit counter would wrap after 65535 and the search below
  // would not end.
  uint32_t port = random_port();
  fd1 = openPort(0, static_cast<uint16_t>(port));
  fd2 = openPort(0, static_cast<uint16_t>(port + 1));
  // Replaces whichever socket failed, moving upwards. If 8192 opens and 8193 is taken, fd2 tries
  // 8194, 8195 and so on; if both failed, fd1 is served first.
  for (port += 2; (fd1 < 0 || fd2 < 0) && port <= 65535; ++port) {
    pause_ms(1);
    if (fd1 < 0) {
      fd1 = openPort(0, static_cast<uint16_t>(port));
    } else {
      fd2 = openPort(0, static_cast<uint16_t>(port));
    }
  }
  if (fd1 < 0 || fd2 < 0) {
    ZRX_Log::instance().error("Some problem opening port/interface to send on");
    return ZRX_NAT_FAILURE;
  }

  // Step 2: rounds of requests and answers.
  std::vector<zrx_stun::SentRequest> sent;
  zrx_stun::TestResults results;
  bool answered10 = false, answered11 = false;
  ZRX_StunAddress4 mapped1;
  uint16_t changedPort = 0;
  int silent = 0;
  bool firstRound = true;
  while (silent < timing_.silentRounds) {
    pollfd pf[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
    // Nothing has been sent before the first round, so it does not wait and the first requests
    // leave at once. It still counts as a silent round.
    const int ready = ::poll(pf, 2, firstRound ? 0 : timing_.roundMs);
    firstRound = false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      ZRX_Log::instance().error("ZRX_StunProxy::stunNatType() - Error %d in select", errno);
      return ZRX_NAT_FAILURE;
    }
    if (ready == 0) {
      ++silent;
      // Unanswered tests are sent again in each silent round, which makes up for lost datagrams.
      // Test 1 comes first because its answer supplies the mapped address and the changed port
      // that later tests need.
      if (!results.answered1) stunSendTest(1, server, fd1, &sent);
      if (results.answered1 && !answered10 && changedPort != 0 && server.addr != 0)
        stunSendTest(10, ZRX_StunAddress4{changedPort, server.addr}, fd1, &sent);
      // Test 2 (an answer from the server's other address) is what tells a full cone from an
      // address-restricted NAT, and an open address from a filtered one.
      if (results.answered1 && !results.answered2) stunSendTest(2, server, fd1, &sent);
      // Sent from the second socket: test 10 makes fd1 contact the server's changed port, which
      // would open a port-restricted NAT to just the answer that test 3 looks for.
      if (!results.answered3) stunSendTest(3, server, fd2, &sent);
      if (results.answered1 && !answered11 && mapped1.addr != 0 && mapped1.port != 0)
        stunSendTest(11, mapped1, fd1, &sent);
      continue;
    }
    bool learned = false;
    for (const pollfd& p : pf) {
      // POLLERR is let through too: the receive call then picks up and clears the pending socket
      // error, which would otherwise wake poll again at once.
      if (!(p.revents & (POLLIN | POLLERR))) continue;
      uint8_t buffer[ZRX_STUN_MAX_MESSAGE];
      size_t size = sizeof buffer;
      ZRX_StunAddress4 sender;
      ZRX_StunMessage answer;
      if (!udp_getMessage(p.fd, buffer, &size, &sender)) continue;
      if (!zrx_stun::parse(buffer, size, answer)) continue;
      // The plain mapped address is preferred and the XOR form is the fallback; with neither,
      // tests 1 and 10 ignore the answer.
      const ZRX_StunAtrAddress& mapped = answer.mappedAddress.present ? answer.mappedAddress : answer.xorMappedAddress;
      switch (zrx_stun::match_answer(answer, sender, sent)) {
        case 1:
          // The first mapping stands; repeated answers must not move the value that test 10 is
          // compared with.
          if (results.answered1 || !mapped.present) break;
          results.answered1 = learned = true;
          mapped1 = mapped.ipv4;
          if (answer.changedAddress.present) changedPort = answer.changedAddress.ipv4.port;
          *source = mapped1;
          // Starts the count afresh, so the tests that had to wait for this answer get their full
          // number of rounds.
          silent = 0;
          break;
        case 2:
          learned = learned || !results.answered2;
          results.answered2 = true;
          break;
        case 3:
          learned = learned || !results.answered3;
          results.answered3 = true;
          break;
        case 10:
          if (answered10 || !mapped.present) break;
          answered10 = learned = true;
          // Same socket, different server port: an equal address and port mean that the NAT keeps
          // one mapping for both destinations, while a difference marks it as symmetric.
          results.sameMapping10 = mapped.ipv4 == mapped1;
          break;
        case 11:
          learned = learned || !answered11;
          answered11 = true;
          break;
        default:
          break;
      }
    }
    // Datagrams that teach nothing (spoofed, stale or repeated) count as a silent round, so a
    // flood of them cannot hold the detection open.
    if (!learned) ++silent;
  }
  if (hairpin) *hairpin = answered11;

  // Step 3: a socket binds to the mapped address only when it is one of ours.
  if (results.answered1 && mapped1.addr != 0) {
    const int probe = openPort(mapped1.addr, 0);
    if (probe >= 0) {
      results.behindNat = false;
      ::close(probe);
    }
  }
  return zrx_stun::classify(results);
}

// Returns 0 on success, -1 for an unusable server and -2 when the detection could not run. peer is
// changed only on success.
int ZRX_StunProxy::detect_nat_type(ZRX_Peer_Info& peer, const std::u16string& server, uint16_t port) {
  const std::string text = zrx_to_ansi(server);
  const std::string host = text.substr(0, text.find(':'));
  ZRX_StunAddress4 address;
  uint32_t ignored = 0;
  // This look-up only makes sure, with retries, that the name resolves; its address is dropped,
  // because stunParseHostName looks the name up again with a single try.
  const bool resolvable =
      !host.empty() && (is_ipv4_literal(host) || lookup_with_retries(host, 10, std::chrono::seconds(5), &ignored));
  if (!resolvable || !stunParseHostName(text, port, &address)) {
    ZRX_Log::instance().error("STUN_PROXY : Invalid server_address or port (%s:%d)", text.c_str(), port);
    return -1;
  }
  const std::string local = zrx_to_ansi(peer.local_ip);
  // If test 1 gets no answer, this port 0 is what ends up in mapped_port.
  ZRX_StunAddress4 source{0, is_ipv4_literal(local) ? ipv4_of(local) : 0};
  int type = stunNatType(address, &source);
  // Lost answers to test 2 look just like a firewall, so this result is accepted only after a
  // second run, whose outcome counts whatever it is.
  if (type == ZRX_NAT_FIREWALL) type = stunNatType(address, &source);
  if (type == ZRX_NAT_FAILURE) {
    ZRX_Log::instance().error("STUN_PROXY : Fail to test STUN (ret_type=%d)", type);
    return -2;
  }
  // ZRX_NAT_BLOCKED is a finding, not a failure, so it is stored like the other types.
  peer.nat_type = static_cast<uint8_t>(type);
  peer.mapped_port = source.port;
  return 0;
}

// On success the caller owns *sock, which stays open because the mapping belongs to it. On failure
// neither output is written.
int ZRX_StunProxy::stun_open(const std::u16string& local_ip, const ZRX_StunAddress4& server, int* sock,
                             ZRX_StunAddress4* mapped) {
  const std::string local = zrx_to_ansi(local_ip);
  const uint32_t localAddr = is_ipv4_literal(local) ? ipv4_of(local) : 0;
  // Two attempts, each with a new socket, a new port and an empty request list, so an answer to
  // the first attempt cannot match in the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    for (int i = 0; i < 5 && fd < 0; ++i) fd = openPort(localAddr, random_port());
    if (fd < 0) continue;
    std::vector<zrx_stun::SentRequest> sent;
    // The result is not needed: if sending fails, no answer comes and the wait below runs out.
    stunSendTest(1, server, fd, &sent);
    // A fixed end time, so unrelated datagrams use up the wait instead of extending it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing_.openAnswerMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd pf{fd, POLLIN, 0};
      const int ready = ::poll(&pf, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      uint8_t buffer[ZRX_STUN_MAX_MESSAGE];
      size_t size = sizeof buffer;
      ZRX_StunAddress4 sender;
      ZRX_StunMessage answer;
      // Unreadable or unrelated datagrams are dropped and the wait goes on for the time left.
      if (!udp_getMessage(fd, buffer, &size, &sender) || !zrx_stun::parse(buffer, size, answer)) continue;
      // Unlike stunNatType, this accepts only the plain mapped address; an answer with just the
      // XOR form is passed over.
      if (zrx_stun::match_answer(answer, sender, sent) != 1 || !answer.mappedAddress.present) continue;
      *sock = fd;
      *mapped = answer.mappedAddress.ipv4;
      const std::string addr = zrx_stun_address_text(*mapped);
      ZRX_Log::instance().info("ZRX_StunProxy::stun_open() - sd=%d, mapped_addr=%s", fd, addr.c_str());
      return 0;
    }
    ::close(fd);
  }
  ZRX_Log::instance().error("ZRX_StunProxy::stun_open() - stun test failed");
  return -1;
}
