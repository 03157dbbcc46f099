// A NAT lab in network namespaces for the remote-access tests: an "inet" router joining the WAN
// links, NAT routers of each kind with hosts behind them, public hosts, and the outside servers
// (STUN on two addresses, a UPnP gateway) started inside the lab only.
//
//   host 192.168.<k>.10/.11 -- lan | NAT <k> (nftables) | wan 10.200.<k>.2 -- 10.200.<k>.1 inet
//   public host <k> 10.201.<k>.2 -- 10.201.<k>.1 inet;  inet holds 10.250.0.1 to .3
//
// Each NAT's WAN side is a /24 of its own, so no two parties share a network. Everything the lab
// started is ended and every namespace removed when it is destroyed, also when a test failed.
#pragma once

#include <chrono>
#include <memory>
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

  // Waits until something in ns listens on proto ("udp"/"tcp") ip:port; false after `limit`.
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

}  // namespace vxl::testing
