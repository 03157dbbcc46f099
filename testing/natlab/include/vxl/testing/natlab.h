// A NAT lab in network namespaces for the remote-access tests: an "inet" router joining the WAN
// links, NAT routers of each kind with hosts behind them, public hosts, and the outside servers
// (STUN on two addresses, a UPnP gateway) started inside the lab only.
//
//   host 192.168.<k>.10/.11 -- lan | NAT <k> (nftables) | wan 11.200.<k>.2 -- 11.200.<k>.1 inet
//   public host <k> 10.201.<k>.2 -- 10.201.<k>.1 inet;  inet holds 10.250.0.1 to .3
//
// Each NAT's WAN side is a /24 of its own, so no two parties share a network. Everything the lab
// started is ended and every namespace removed when it is destroyed, also when a test failed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "vxl/testing/netns.h"

namespace vxl::testing {

enum class NatProfile {
  PortRestricted,     // masquerade: answers only from the address and port contacted
  Symmetric,          // masquerade fully-random: a new port per destination
  AddressRestricted,  // plus answers from any port of a contacted address
  FullCone,           // plus anything to the mapped port
  UdpBlocked,         // no UDP leaves
};
const char* NatProfileName(NatProfile p);

struct LabHost {
  Netns* ns = nullptr;
  std::string ip;
};

struct LabNat {
  Netns* router = nullptr;
  NatProfile profile = NatProfile::PortRestricted;
  std::string wanIp;  // the address the outside sees
  std::string lanIp;  // the hosts' gateway
  std::string wanIf = "wan";
  std::string lanIf = "lan";
  std::vector<LabHost> hosts;
};

class NatLab {
 public:
  static constexpr const char* kStunPrimary = "10.250.0.1";
  static constexpr const char* kStunSecondary = "10.250.0.2";
  // A third server address of inet on which no STUN server runs.
  static constexpr const char* kSpareServer = "10.250.0.3";
  static constexpr int kStunPort = 3478;
  static constexpr int kStunAltPort = 3479;
  static constexpr int kUpnpHttpPort = 5555;

  // tempDir: a folder of the test's own for configuration files and server logs.
  explicit NatLab(std::string tempDir);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  Netns& inet() { return *inet_; }
  const std::string& tempDir() const { return tempDir_; }

  // A NAT router with `hosts` hosts (192.168.<k>.10 upwards) on its LAN.
  LabNat& AddNat(NatProfile profile, int hosts = 1);
  // A host with a public address; filtered: only answers to what it sent get in.
  LabHost& AddPublicHost(bool filtered);

  // Loss and duplication of forwarded packets in a router, in percent (0 turns it off).
  void Impair(Netns& router, int lossPercent, int duplicatePercent);

  // stund on kStunPrimary / kStunSecondary, ports 3478 and 3479, inside inet; returns once all
  // four sockets are bound.
  void StartStunServer();
  // miniupnpd for one NAT (HTTP on lanIp:kUpnpHttpPort, SSDP on the LAN); returns once it
  // listens on both.
  void StartUpnpGateway(LabNat& nat);

  // Waits until something in ns listens on proto ("udp"/"tcp") ip:port (or on every address at
  // that port); false after `limit`.
  static bool WaitListening(const Netns& ns, const std::string& proto, const std::string& ip, int port,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void ApplyNft(Netns& ns, const std::string& ruleset);
  std::string NatRuleset(const LabNat& nat) const;

  std::string tempDir_;
  std::unique_ptr<NetTopology> topo_;
  Netns* inet_ = nullptr;
  std::vector<std::unique_ptr<LabNat>> nats_;
  std::vector<std::unique_ptr<LabHost>> publics_;
  int wanCount_ = 0;
};

// ip:port as a socket address.
inline sockaddr_in LabAddress(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP listener on every address of the calling namespace (a client's service port); -1 when
// the port is taken.
inline int ListenTcpOnEveryAddress(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LabAddress("0.0.0.0", port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Runs fn in a child inside ns and hands back the plain record it returned (through a pipe);
// false when the child gave none.
template <class Record>
bool RunForRecord(const Netns& ns, const std::function<Record()>& fn, Record* out) {
  static_assert(std::is_trivially_copyable<Record>::value, "a record crosses a pipe");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ns.Run([&] {
    ::close(p[0]);
    const Record r = fn();
    return ::write(p[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1;
  });
  ::close(p[1]);
  const bool ok = ::read(p[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
  ::close(p[0]);
  return ok;
}

// A folder of its own for one lab, removed with everything in it.
class LabFolder {
 public:
  explicit LabFolder(const std::string& prefix);
  ~LabFolder();
  LabFolder(const LabFolder&) = delete;
  LabFolder& operator=(const LabFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A lab in a temporary folder of its own: the lab goes first, then the folder.
class TempNatLab : private LabFolder, public NatLab {
 public:
  explicit TempNatLab(const std::string& prefix = "vxl-natlab") : LabFolder(prefix), NatLab(path()) {}
};

}  // namespace vxl::testing
