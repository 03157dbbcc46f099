/*
 * Builds small IPv4 networks out of Linux network namespaces by running ip, sysctl, nft and ss in
 * them. One namespace, inet, sits in the middle with the server addresses on its loopback, and
 * each NAT router or public host hangs off it by a link of its own. A router's behaviour comes
 * from an nftables ruleset chosen by its profile; impairment and UPnP go into separate tables, so
 * they can be added after AddNat. A setup step that fails throws NetnsError, and the Start methods
 * return only once the server's sockets show up in ss.
 */
#include "vxl/testing/natlab.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxl::testing {
namespace {

void Check(int rc, const std::string& what, const std::string& out = "") {
  if (rc != 0) throw NetnsError(what + " failed (" + std::to_string(rc) + "): " + out);
}

void Sysctl(const Netns& ns, const std::string& setting) {
  std::string out;
  // Check takes out by reference, so it reads the text Exec stored while the arguments were being
  // evaluated.
  Check(ns.Exec({"sysctl", "-qw", setting}, &out), "sysctl " + setting + " in " + ns.name(), out);
}

}  // namespace

const char* NatProfileName(NatProfile p) {
  switch (p) {
    case NatProfile::PortRestricted:
      return "port-restricted";
    case NatProfile::Symmetric:
      return "symmetric";
    case NatProfile::AddressRestricted:
      return "address-restricted";
    case NatProfile::FullCone:
      return "full-cone";
    case NatProfile::UdpBlocked:
      return "udp-blocked";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

NatLab::NatLab(std::string tempDir) : tempDir_(std::move(tempDir)), topo_(std::make_unique<NetTopology>()) {
  inet_ = &topo_->AddNamespace("inet");
  // The servers' two addresses live on inet's loopback: reachable from every WAN link.
  inet_->Ip({"addr", "add", std::string(kStunPrimary) + "/32", "dev", "lo"});
  inet_->Ip({"addr", "add", std::string(kStunSecondary) + "/32", "dev", "lo"});
  inet_->Ip({"addr", "add", std::string(kSpareServer) + "/32", "dev", "lo"});
  // inet must route between its links: without this, hosts could reach the servers here but not a
  // peer behind another router.
  Sysctl(*inet_, "net.ipv4.ip_forward=1");
}

// The NAT and host records hold plain pointers into the topology, so they must not be followed
// once it is reset.
NatLab::~NatLab() {
  // Namespaces go first (their processes are killed with them), then the records of them.
  topo_.reset();
}

// Loading adds to whatever the namespace already has: a second load of the same table would append
// its rules again, which is why Impair deletes its table first.
void NatLab::ApplyNft(Netns& ns, const std::string& ruleset) {
  // Shared by every lab in the process, so a file name is not used twice: nft-1.conf, nft-2.conf
  // and so on.
  static int counter = 0;
  const std::string path = tempDir_ + "/nft-" + std::to_string(++counter) + ".conf";
  {
    std::ofstream f(path, std::ios::trunc);
    f << ruleset;
    // Also catches a failed open, since the stream then stays in its failed state.
    if (!f.flush()) throw NetnsError("cannot write " + path);
  }
  std::string out;
  Check(ns.Exec({"nft", "-f", path}, &out), "nft -f " + path + " in " + ns.name(), out + "\n" + ruleset);
}

// Each profile fills only the chain bodies it needs; a body left empty lets everything through by
// the chain's accept policy. Masquerading on the WAN side is common to all of them.
std::string NatLab::NatRuleset(const LabNat& nat) const {
  const std::string wan = "\"" + nat.wanIf + "\"";
  // Unsolicited inbound datagrams can be sent to one address only, so the first host gets them;
  // further hosts behind the same NAT receive just the replies to their own flows.
  const std::string inner = nat.hosts.empty() ? nat.lanIp : nat.hosts.front().ip;
  std::string pre, in, fwd, post = "    oifname " + wan + " masquerade";
  switch (nat.profile) {
    case NatProfile::PortRestricted:
      // A home router drops what nobody inside asked for. Were the router to take an unsolicited
      // datagram as a flow of its own, its host's answer to the same peer would leave by another
      // port (the masquerade avoids the clash), and hole punching could never meet.
      in = "    iifname " + wan + " meta l4proto { tcp, udp } ct state new counter drop\n";
      break;
    case NatProfile::Symmetric:
      // Each new flow gets a random WAN port, so the port one server sees does not tell a peer
      // where to send.
      post += " fully-random";
      break;
    case NatProfile::AddressRestricted:
      // Linux keeps the inner port when it maps, so the WAN port of a new flow is the host's.
      fwd = "    oifname " + wan + " update @contacted { ip daddr }\n";
      // The dnat names no port, so the destination port is kept. If the host sent from port 5000
      // to some address, that address may then reach WAN port 5000 from any of its ports and
      // arrives at the host's 5000. Each forwarded packet renews the entry's ten minutes.
      pre = "    iifname " + wan + " ip saddr @contacted udp dport 1024-65535 dnat to " + inner + "\n";
      break;
    case NatProfile::FullCone:
      pre = "    iifname " + wan + " udp dport 1024-65535 dnat to " + inner + "\n";
      break;
    case NatProfile::UdpBlocked:
      // Sits in the forward chain, so it stops the hosts' UDP but not what the router itself
      // sends.
      fwd = "    oifname " + wan + " meta l4proto udp drop\n";
      break;
  }
  return "table ip vxlnat {\n"
         "  set contacted { type ipv4_addr; flags dynamic,timeout; timeout 10m; }\n"
         "  chain nat_pre { type nat hook prerouting priority dstnat; policy accept;\n" +
         pre +
         "  }\n"
         "  chain filter_in { type filter hook input priority filter; policy accept;\n" +
         in +
         "  }\n"
         "  chain filter_fwd { type filter hook forward priority filter; policy accept;\n" +
         fwd +
         "  }\n"
         "  chain nat_post { type nat hook postrouting priority srcnat; policy accept;\n" +
         post +
         "\n  }\n"
         "}\n";
}

// The order matters: the link must exist before the default route through it, and the hosts before
// the ruleset, which reads the first one's address. The returned reference stays valid as more
// NATs are added, because the list holds pointers.
LabNat& NatLab::AddNat(NatProfile profile, int hosts) {
  const int k = ++wanCount_;
  auto nat = std::make_unique<LabNat>();
  nat->profile = profile;
  nat->router = &topo_->AddNamespace("nat" + std::to_string(k));
  Netns& router = *nat->router;
  // A WAN address from public space: miniupnpd refuses to forward ports on a private one, and
  // nothing of the lab leaves its namespaces.
  const std::string net = "11.200." + std::to_string(k) + ".";
  topo_->Connect(*inet_, net + "1/24", router, net + "2/24", "wn" + std::to_string(k), nat->wanIf);
  nat->wanIp = net + "2";
  router.Ip({"route", "add", "default", "via", net + "1"});
  Sysctl(router, "net.ipv4.ip_forward=1");

  // The LAN is a bridge, so hosts behind one NAT share one link as they would at home.
  const std::string lan = "192.168." + std::to_string(k) + ".";
  nat->lanIp = lan + "1";
  router.Ip({"link", "add", nat->lanIf, "type", "bridge"});
  router.Ip({"addr", "add", nat->lanIp + "/24", "dev", nat->lanIf});
  router.Ip({"link", "set", "dev", nat->lanIf, "multicast", "on", "up"});
  for (int i = 0; i < hosts; ++i) {
    Netns& host = topo_->AddNamespace("h" + std::to_string(k) + "x" + std::to_string(i));
    const std::string port = "lp" + std::to_string(i);
    std::string out;
    // Creates the pair with each end already in its namespace. Names like lp0 and eth0 can
    // therefore recur behind every NAT without clashing.
    Check(RunCommand({"ip", "link", "add", port, "netns", router.name(), "type", "veth", "peer", "name", "eth0",
                      "netns", host.name()},
                     &out, true),
          "veth " + port, out);
    router.Ip({"link", "set", "dev", port, "master", nat->lanIf, "up"});
    const std::string ip = lan + std::to_string(10 + i);
    host.Ip({"addr", "add", ip + "/24", "dev", "eth0"});
    host.Ip({"link", "set", "dev", "eth0", "multicast", "on", "up"});
    host.Ip({"route", "add", "default", "via", nat->lanIp});
    host.Ip({"route", "add", "239.0.0.0/8", "dev", "eth0"});
    nat->hosts.push_back(LabHost{&host, ip});
  }
  ApplyNft(router, NatRuleset(*nat));
  nats_.push_back(std::move(nat));
  return *nats_.back();
}

LabHost& NatLab::AddPublicHost(bool filtered) {
  const int k = static_cast<int>(publics_.size()) + 1;
  Netns& host = topo_->AddNamespace("pub" + std::to_string(k));
  const std::string net = "10.201." + std::to_string(k) + ".";
  topo_->Connect(*inet_, net + "1/24", host, net + "2/24", "pb" + std::to_string(k), "eth0");
  host.Ip({"route", "add", "default", "via", net + "1"});
  // A firewall without translation: the host keeps its own address, yet only loopback traffic and
  // replies to flows it began get in.
  if (filtered) {
    ApplyNft(host,
             "table ip vxlfilter {\n"
             "  chain in { type filter hook input priority filter; policy drop;\n"
             "    iif \"lo\" accept\n"
             "    ct state established,related accept\n"
             "  }\n"
             "}\n");
  }
  publics_.push_back(std::make_unique<LabHost>(LabHost{&host, net + "2"}));
  return *publics_.back();
}

// Replaces any earlier impairment of this router, and zero for both values turns it off. The chain
// names no interface, so both directions are hit, though only for forwarded packets. Loss comes
// first, so a dropped packet is never duplicated: with 20 and 50 per cent, about 40 in 100 packets
// arrive twice.
void NatLab::Impair(Netns& router, int lossPercent, int duplicatePercent) {
  std::string rules =
      "table ip vximpair {\n  chain filter_fwd { type filter hook forward priority -10; policy accept;\n";
  // numgen takes values below 100 only: 100 per cent is the statement without it.
  auto chance = [](int percent) {
    return percent >= 100 ? std::string("    ") : "    numgen random mod 100 < " + std::to_string(percent) + " ";
  };
  if (lossPercent > 0) rules += chance(lossPercent) + "drop\n";
  if (duplicatePercent > 0) rules += chance(duplicatePercent) + "dup to ip daddr\n";
  rules += "  }\n}\n";
  // The result is ignored because on the first call there is no table to delete.
  router.Exec({"nft", "delete", "table", "ip", "vximpair"});
  ApplyNft(router, rules);
}

// Looks at least once, even with a limit of zero, and returns false when time runs out, leaving
// the caller to decide whether that is an error. Any proto other than "udp" is looked up as TCP.
bool NatLab::WaitListening(const Netns& ns, const std::string& proto, const std::string& ip, int port,
                           std::chrono::milliseconds limit) {
  // The local address column: "ip:port", or for every address "0.0.0.0:port" / "*:port", either
  // perhaps with "%interface" after the address.
  const std::string port_tail = ":" + std::to_string(port);
  auto matches = [&](const std::string& local) {
    // The colon is part of the comparison, so port 80 does not match an address ending in :8080.
    if (local.size() < port_tail.size() || local.compare(local.size() - port_tail.size(), port_tail.size(), port_tail))
      return false;
    std::string addr = local.substr(0, local.size() - port_tail.size());
    addr = addr.substr(0, addr.find('%'));
    return addr == ip || addr == "0.0.0.0" || addr == "*";
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string out;
    if (ns.Exec({"ss", "-Hln", proto == "udp" ? "-u" : "-t"}, &out) == 0) {
      std::istringstream lines(out);
      std::string state, recvq, sendq, local;
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // A line with fewer than four fields fails to parse and is skipped.
        if (fields >> state >> recvq >> sendq >> local && matches(local)) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Call it once per router: a second call would append the jumps again. The chains must be loaded
// before the daemon starts, since its configuration names them.
void NatLab::StartUpnpGateway(LabNat& nat) {
  // The chains miniupnpd fills, in a table of their own beside the NAT's.
  ApplyNft(*nat.router,
           "table inet filter {\n"
           "  chain forward { type filter hook forward priority filter; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority dstnat; policy accept;"
           " jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority srcnat; policy accept;"
           " jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n");
  const std::string conf = tempDir_ + "/miniupnpd-" + nat.router->name() + ".conf";
  {
    std::ofstream f(conf, std::ios::trunc);
    // The allow line covers every LAN AddNat creates, for ports from 1024 up; rules are tried in
    // order, so the final deny refuses all other requests.
    f << "ext_ifname=" << nat.wanIf << "\n"
      << "listening_ip=" << nat.lanIf << "\n"
      << "http_port=" << kUpnpHttpPort << "\n"
      << "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\n"
      << "uuid=3f1b5a2e-6c0d-4e8a-9b7f-" << std::string(12 - std::to_string(wanCount_).size(), '0') << wanCount_ << "\n"
      << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
      << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      << "allow 1024-65535 192.168.0.0/16 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    if (!f.flush()) throw NetnsError("cannot write " + conf);
  }
  // With -d it stays in the foreground, so the spawned process is the daemon itself and its output
  // goes to the log.
  nat.router->Spawn({"miniupnpd", "-d", "-f", conf, "-P", tempDir_ + "/miniupnpd-" + nat.router->name() + ".pid"},
                    tempDir_ + "/miniupnpd-" + nat.router->name() + ".log");
  // Both are needed: the UDP socket answers discovery, the TCP one serves the requests that
  // follow.
  if (!WaitListening(*nat.router, "tcp", nat.lanIp, kUpnpHttpPort) ||
      !WaitListening(*nat.router, "udp", "239.255.255.250", 1900))
    throw NetnsError("miniupnpd did not start in " + nat.router->name());
}

void NatLab::StartStunServer() {
  inet_->Spawn({"stund", "-v", "-h", kStunPrimary, "-a", kStunSecondary, "-p", std::to_string(kStunPort), "-o",
                std::to_string(kStunAltPort)},
               tempDir_ + "/stund.log");
  // All four address and port pairs are awaited, so a client can use any of them as soon as this
  // returns.
  for (const char* ip : {kStunPrimary, kStunSecondary})
    for (int port : {kStunPort, kStunAltPort})
      if (!WaitListening(*inet_, "udp", ip, port)) throw NetnsError("stund did not bind " + std::string(ip));
}

LabFolder::LabFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
  if (!::mkdtemp(pattern.data())) throw NetnsError("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

LabFolder::~LabFolder() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do; whatever cannot be removed stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vxl::testing
