// The firewall and upload check: a TurnCheck exchange with the check server on a connection of
// its own, following redirections, then the byte test.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "zrx/Log.h"
#include "zrx/MessagesTransport.h"
#include "zrx/ProxyClient.h"
#include "zrx/Text.h"
#include "LinkLog.h"

using zrx_link::logger;
using zrx_link::t;

namespace {

// isValidIPv4 sees a C string, which ends at the first NUL. Looking for an embedded NUL first
// refuses such text as a whole, so that it is not judged by its leading part alone.
bool is_dotted(const std::u16string& host) {
  const std::string a = zrx_to_ansi(host);
  return a.find('\0') == std::string::npos && isValidIPv4(a.c_str());
}

// Connects within three attempts; 0 or the last connect's code.
int connect_check_server(ZRX_Socket& sock, const std::u16string& ip, uint16_t port) {
  int rc = -11;
  // A failed attempt is followed by the next at once, on the same socket object. Three debug lines
  // for one port mean that the server was not reached.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = sock.connect(ip, port, 4);
    if (rc == 0) return 0;
    logger().debug("PR_PROXY : checkFW() - Outbound %d port connect failed", port);
  }
  return rc;
}

// The address the server is to test: the router's mapping when there is one.
void address_to_test(const ZRX_Peer_Info& own, std::u16string& ip, uint16_t& port) {
  // Both halves of the mapping must be there. A mapped address with port 0, or a port with no
  // address, falls back to the local pair, so the address and port come from the same source.
  if (!own.nat_ip.empty() && own.nat_port != 0) {
    ip = own.nat_ip;
    port = own.nat_port;
  } else {
    ip = own.local_ip;
    port = own.service_port;
  }
}

// One request and its answer on the check connection; 0, or the failing step's code after its
// log line (each takes the code).
int exchange(ZRX_Archive_Msg& archive, ZRX_Socket& sock, ZRX_Message& request, int send_ms,
             std::unique_ptr<ZRX_Message>& answer, const char* send_failed, const char* recv_failed) {
  // A negative code alone counts as failure; a positive result of the write or the read is folded
  // into 0, so callers need test no more than rc < 0.
  int rc = archive.write_to_socket(request, &sock, send_ms);
  if (rc < 0) {
    logger().error(send_failed, rc);
    return rc;
  }
  rc = archive.recv_frame(&sock, answer, 10000);
  if (rc < 0) {
    logger().error(recv_failed, rc);
    return rc;
  }
  return 0;
}

}  // namespace

// Gives back a dotted address unchanged and without a lookup, otherwise the resolver's first IPv4
// address, or an empty string when the tries run out. The waits block the caller: 5 failing tries
// sleep four times, at least 4 seconds on top of the lookups.
std::u16string ZRX_PR_Proxy_S::getHostByName(const std::u16string& host, int tries) {
  if (is_dotted(host)) return host;
  const std::string name = zrx_to_ansi(host);
  for (int i = 0; i < tries; ++i) {
    addrinfo hints{};
    // Asking for IPv4 results is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty name is not handed to the resolver; EAI_NONAME sends it down the ordinary failure
    // path, retries included.
    const int rc = name.empty() ? EAI_NONAME : ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc == 0 && res) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
      ::freeaddrinfo(res);
      return zrx_from_ansi(text);
    }
    // EAI_SYSTEM says that the real cause is in errno; other lookup codes are logged as they are.
    logger().error("PR_PROXY : gethostbyname, error code = ( %d )", rc == EAI_SYSTEM ? errno : rc);
    // No wait after the last try: nothing follows it.
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  logger().error("PR_PROXY : Fail.. Get Host by Name %d try.. Return fail", tries);
  return u"";
}

// Each pass resolves a server, connects and asks it; the answer either names another server or
// leads to the byte test. The record is changed along the way, so is_fw and local_ip may differ
// from before even when a failure is returned.
int ZRX_PR_Proxy_S::checkFW(ZRX_Peer_Info& own, const std::u16string& host, uint16_t port, std::u16string& tested_addr,
                            uint16_t& tested_port) {
  tested_addr.clear();
  tested_port = 0;
  std::u16string server = host;
  uint16_t server_port = port;
  for (int hop = 0;; ++hop) {
    // The first server is hop 0, so a limit of 2 would allow three servers (hops 0, 1 and 2) and
    // give -1 at hop 3, before another lookup or connect.
    if (hop > CHECK_MAX_REDIRECTS) {
      logger().error("PR_PROXY : checkFW() - get UPS failed.. more than %d redirections", CHECK_MAX_REDIRECTS);
      return -1;
    }
    std::u16string ip = server;
    if (is_dotted(server)) {
      logger().info("Stun Server IP(Elastic) = %s:%d", t(ip).c_str(), server_port);
    } else {
      ip = getHostByName(server, 5);
      if (ip.empty()) {
        logger().error("PR_PROXY : checkFW() - Fail to get upload speed.. gethostbyname failed.. UPServer( %s )",
                       t(server).c_str());
        return -1;
      }
      logger().info("Stun Server IP(ELB) = %s:%d", t(ip).c_str(), server_port);
    }

    ZRX_Socket sock;  // closed without linger on every way out
    int rc = connect_check_server(sock, ip, server_port);
    if (rc != 0) {
      logger().error("PR_PROXY : checkFW() - get UPS failed.. UPLoad check server connect failed, error code = ( %d )",
                     rc);
      return rc;
    }
    logger().debug("PR_PROXY : checkFW() - Outbound %d port connect success", server_port);
    sock.set_so_debug();
    // A provisional value: the final byte answer overwrites it, but it stays 1 when the check
    // fails before that.
    own.is_fw = 1;

    // The connection left from the address that reaches the internet: that is the local one.
    char local[INET_ADDRSTRLEN] = {};
    sock.local_addr().get_host_addr(local, sizeof local);
    const std::u16string local_ip = zrx_from_ansi(local);
    // An empty local address is left empty; a filled one that differs is corrected in the caller's
    // record and in the shared one. This has to come before address_to_test, which may send
    // local_ip to the server.
    if (!own.local_ip.empty() && own.local_ip != local_ip) {
      own.local_ip = local_ip;
      std::lock_guard<std::mutex> g(own_lock_);
      own_.local_ip = local_ip;
    }

    ZRX_Message_UPCheck_TurnCheck_Req req;
    req.peer_id = own.peer_id;
    uint16_t check_port = 0;
    address_to_test(own, req.check_ip, check_port);
    req.check_port = check_port;
    ZRX_Archive_Msg archive;
    std::unique_ptr<ZRX_Message> in;
    rc = exchange(archive, sock, req, 0, in,
                  "PR_PROXY : checkFW() - UPLoad check request send fail, error code = ( %d )",
                  "PR_PROXY : checkFW() - UPLoad check response recv failed, error code = ( %d )");
    if (rc < 0) return rc;
    uint32_t size = 0;
    rc = readTurnCheckAnswer(in.get(), &size, &tested_addr, &tested_port);
    if (rc < 0) return rc;
    ZRX_ByteStream block;
    // Allocation precedes the redirection test, so a redirecting answer must carry a usable size
    // too.
    if (block.allocate(size) != 0) {
      logger().error("PR_PROXY : checkFW() - get UPS failed.. Upcheck byte stream malloc failed");
      return -3;
    }
    logger().debug("PR_PROXY : checkFW() - UPLoad check size is %d Byte", static_cast<int>(size));
    if (tested_addr != ip) {
      server = tested_addr;
      server_port = tested_port;
      continue;
    }
    return byteTest(own, sock, archive, block);
  }
}

int ZRX_PR_Proxy_S::readTurnCheckAnswer(const ZRX_Message* in, uint32_t* size, std::u16string* server_addr,
                                        uint16_t* server_port) {
  // The cast gives null both for a missing message and for one of another type, so one test covers
  // the two.
  auto* res = dynamic_cast<const ZRX_Message_UPCheck_TurnCheck_Res*>(in);
  if (!res || res->byte_count == 0) {
    logger().error("PR_PROXY : checkFW() - get UPS failed.. UPLoad check response is NULL or UPLoad size is 0");
    return -1;
  }
  *server_addr = res->server_addr;
  *server_port = res->server_port;
  // The size comes from the network: a bound keeps a hostile server from making us allocate
  // gigabytes.
  if (res->byte_count > CHECK_MAX_TEST_BYTES) {
    // On this path the server address and port are already filled in, but size is left untouched.
    logger().error("PR_PROXY : checkFW() - get UPS failed.. Upcheck byte stream malloc failed");
    return -3;
  }
  *size = res->byte_count;
  return 0;
}

// The record changes on the final answer alone; a request to repeat leaves it as it was. On -13
// the repeat flag is not written, so the caller must look at the code first.
int ZRX_PR_Proxy_S::readByteAnswer(const ZRX_Message* in, ZRX_Peer_Info& own, bool* repeat) {
  auto* res = dynamic_cast<const ZRX_Message_UPCheck_TurnCheck_Byte_Res*>(in);
  if (!res) {
    logger().error("PR_PROXY : checkFW() - get UPS failed.. UPLoad check byte response is NULL");
    return -13;
  }
  *repeat = res->repeat != 0;
  if (*repeat) return 0;
  own.upload_speed = res->upload_speed;
  own.is_fw = res->is_fw != 0 ? 1 : 0;
  logger().debug("PR_PROXY : checkFW() - UPLoad check completed.. UPSpeed( %d byte/s ), Firewall( %d )",
                 static_cast<int>(own.upload_speed), own.is_fw);
  return 0;
}

int ZRX_PR_Proxy_S::byteTest(ZRX_Peer_Info& own, ZRX_Socket& sock, ZRX_Archive_Msg& archive,
                             const ZRX_ByteStream& block) {
  // The bound is inclusive: with a limit of 3, the block goes out up to four times, and a fourth
  // answer that still asks for a repeat ends in -1.
  for (int round = 0; round <= CHECK_MAX_REPEATS; ++round) {
    ZRX_Message_UPCheck_TurnCheck_Byte_Req req(own.peer_id, block);
    std::unique_ptr<ZRX_Message> in;
    int rc = exchange(archive, sock, req, 5000, in,
                      "PR_PROXY : checkFW() - get UPS failed.. UPLoad check byte send failed, error code = ( %d )",
                      "PR_PROXY : checkFW() - get UPS failed.. UPLoad check byte response recv failed, error code = "
                      "( %d )");
    if (rc < 0) return rc;
    bool repeat = false;
    rc = readByteAnswer(in.get(), own, &repeat);
    // One return serves two outcomes: a negative code for a failure, or 0 when the server wants no
    // further round.
    if (rc < 0 || !repeat) return rc;
  }
  logger().error("PR_PROXY : checkFW() - get UPS failed.. more than %d repeats asked", CHECK_MAX_REPEATS);
  return -1;
}
