// The transport manager across the NAT lab, with real processes on every host: each host runs
// the proxy service and the client core (zrx_core_host) in its own namespace, the presence
// server brokers between them, stund tells each its NAT, the check server its firewall flag
// and the relay stand-in splices relayed connections. The ways chosen form the NAT matrix,
// which the test prints; each connection carries a message, and its release reaches the
// presence server as the connection report with the bytes the connection counted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vxl/testing/natlab.h"
#include "zrx/Crypto.h"
#include "zrxtest/CheckServer.h"
#include "zrxtest/LineChild.h"
#include "zrxtest/RelayServer.h"

namespace {

using vxl::testing::LabHost;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;

const std::string kGroup = "11111111-2222-3333-4444-555555555555";
const std::string kApp = "app.lab";
constexpr uint16_t kRelayPort = 3480;
enum : int { TCP = 1, RUDP = 2, TURN = 4, UDP = 8 };

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The lab's folder holds the key every process reads and a log folder per host.
void WriteKey(const std::string& dir) {
  const std::string key = dir + "/key";
  FILE* f = std::fopen(key.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "key=00112233445566778899aabbccddeeff\niv=0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
  std::fclose(f);
  ::chmod(key.c_str(), 0600);
  ::setenv(ZRX_Crypto::KEY_FILE_ENV, key.c_str(), 1);
}

// A line-driven child run inside a namespace.
struct Child {
  Child(const vxl::testing::Netns& ns, std::vector<std::string> args) : line(Wrap(ns, std::move(args))) {}
  static std::vector<std::string> Wrap(const vxl::testing::Netns& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns.name()});
    return args;
  }
  std::string Ask(const std::string& cmd, const std::string& answer) {
    line.cmd(cmd);
    return line.expect(answer);
  }
  zrxtest::LineChild line;
};

// The presence server and its proxy service in inet.
struct Presence : Child {
  Presence(NatLab& lab, const std::string& dir)
      : Child(lab.inet(), {ZRX_PROXY_HOST_PATH, dir, "1", NatLab::kSpareServer, "broker", NatLab::kStunSecondary,
                           std::to_string(kRelayPort)}) {
    const auto ready = Fields(line.expect("READY "));
    if (ready.size() == 3) port = ready[1];
  }
  // A command's answer line (each command ends with "OK").
  std::string Query(const std::string& cmd, const std::string& answer) {
    const std::string out = Ask(cmd, answer);
    line.expect("OK ");
    return out;
  }
  int Count(int id) {
    const auto f = Fields(Query("count " + std::to_string(id), "COUNT"));
    return f.size() == 2 ? std::stoi(f[1]) : -1;
  }
  std::string port;
};

// One PC: its proxy service and its client core with the transport manager.
struct Host : Child {
  Host(const LabHost& at, const std::string& dir, const std::string& name, int n)
      : Child(*at.ns, {ZRX_CORE_HOST_PATH, ZRX_PROXY_HOST_PATH, Folder(dir + "/" + name), "1"}),
        name(name),
        peer("00000000-0000-4000-8000-0000000000" + std::to_string(10 + n)) {
    ready = line.expect("READY ") != "";
  }
  static std::string Folder(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    return path;
  }
  std::string name, peer;
  bool ready = false;
};

struct Case {
  const char* from;
  const char* to;
  const char* call;  // connect, connectudp, or connect with a mask
  int mask;
  int type;   // the connection type the rules give
  bool back;  // the target dialled us back
};

// The ways between the lab's kinds of host:
//   public: a public address, unfiltered;  pr1, pr2: behind port-restricted NATs;
//   sym: behind a symmetric NAT;  cone1, cone2: behind full-cone NATs;  blocked: no UDP leaves.
const Case kMatrix[] = {
    {"pr1", "public", "connect", 0, TCP, false},  // the public side is reachable
    // The reverse: pr1 connects back. TCP is forced: with the relay allowed too, the relay is
    // tried while the back connection is on its way, and which one is kept depends on timing.
    {"public", "pr1", "connect", TCP, TCP, true},
    {"pr1", "pr2", "connect", 0, RUDP, false},        // two port-restricted NATs punch UDP holes
    {"sym", "pr2", "connect", 0, TURN, false},        // no mapping both ends can predict: the relay
    {"cone1", "cone2", "connectudp", 0, UDP, false},  // plain UDP between two cones
    {"pr2", "pr1", "connect", TURN, TURN, false},     // connect_ex with the relay forced
    {"blocked", "pr2", "connect", 0, TURN, false},    // UDP blocked: the relay
};

TEST(TransportLab, TheNatMatrix) {
  vxl::testing::TempNatLab lab("zrx-tmlab");
  const std::string dir = lab.tempDir();
  WriteKey(dir);
  const LabHost& pub = lab.AddPublicHost(false);
  const LabHost& pr1 = lab.AddNat(NatProfile::PortRestricted).hosts[0];
  const LabHost& pr2 = lab.AddNat(NatProfile::PortRestricted).hosts[0];
  const LabHost& sym = lab.AddNat(NatProfile::Symmetric).hosts[0];
  const LabHost& cone1 = lab.AddNat(NatProfile::FullCone).hosts[0];
  const LabHost& cone2 = lab.AddNat(NatProfile::FullCone).hosts[0];
  const LabHost& blocked = lab.AddNat(NatProfile::UdpBlocked).hosts[0];
  lab.StartStunServer();
  zrxtest::CheckServerScript check;
  check.ip = NatLab::kStunPrimary;
  // The servers fork: before this test makes any thread.
  ASSERT_TRUE(zrxtest::StartCheckServer(lab.inet(), check));
  zrxtest::RelayScript relay;
  relay.ip = NatLab::kStunSecondary;
  relay.port = kRelayPort;
  ASSERT_TRUE(zrxtest::StartRelayServer(lab.inet(), relay));

  Presence presence(lab, dir);
  ASSERT_FALSE(presence.port.empty());
  std::vector<std::unique_ptr<Host>> hosts;
  const std::pair<const char*, const LabHost*> where[] = {{"public", &pub},     {"pr1", &pr1},     {"pr2", &pr2},
                                                          {"sym", &sym},        {"cone1", &cone1}, {"cone2", &cone2},
                                                          {"blocked", &blocked}};
  for (const auto& w : where) {
    hosts.push_back(std::make_unique<Host>(*w.second, dir, w.first, static_cast<int>(hosts.size())));
    Host& h = *hosts.back();
    ASSERT_TRUE(h.ready) << h.name;
    // The STUN server of the UDP ways is the configuration's stun_domain and stun_port.
    ASSERT_EQ(h.Ask("init " + kGroup + " " + h.peer + " " + kApp + " " + NatLab::kSpareServer + " " + presence.port +
                        " " + NatLab::kStunPrimary + " " + std::to_string(NatLab::kStunPort) + " 5000",
                    "INIT"),
              "INIT 0")
        << h.name;
  }
  const auto host = [&](const std::string& name) -> Host& {
    for (auto& h : hosts)
      if (h->name == name) return *h;
    std::abort();
  };
  for (auto& h : hosts) {
    const std::string own = h->Ask("peerinfo " + kGroup + " " + h->peer + " " + kApp, "PEERINFO");
    std::printf("%-8s %s\n", h->name.c_str(), own.c_str());
  }

  std::printf("%-8s %-8s %-14s %-5s %-5s %s\n", "from", "to", "call", "type", "want", "connected back");
  int reports = 0;
  for (const Case& c : kMatrix) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Host& a = host(c.from);
    Host& b = host(c.to);
    const int backBefore = presence.Count(14);
    std::string call = std::string(c.call) + " " + kGroup + " " + kApp + " " + b.peer;
    if (c.mask) call += " " + std::to_string(c.mask);
    const auto conn = Fields(a.Ask(call, "CONNECT"));
    ASSERT_EQ(conn.size(), 4u);
    const bool back = presence.Count(14) > backBefore;
    std::printf("%-8s %-8s %-14s %-5s %-5d %s\n", c.from, c.to, (std::string(c.call) + (c.mask ? " ex" : "")).c_str(),
                conn[3].c_str(), c.type, back ? "yes" : "no");
    EXPECT_EQ(conn[1], "0");
    EXPECT_EQ(std::stoi(conn[3]), c.type);
    EXPECT_EQ(back, c.back);
    if (conn[1] != "0") continue;
    // The target hears of the connection from us, and a message crosses it.
    const auto heard = Fields(b.line.expect("EV peerconn " + a.peer));
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(std::stoi(heard[4]), c.type);
    const std::string text = std::string("from-") + c.from;
    EXPECT_EQ(a.Ask("send " + conn[2] + " " + text, "SENT"), "SENT " + std::to_string(text.size()));
    EXPECT_EQ(b.Ask("recv " + heard[3] + " " + std::to_string(text.size()), "RECEIVED"),
              "RECEIVED " + std::to_string(text.size()) + " " + text);
    // Released: the presence server gets the report with the bytes the connection counted.
    const auto bytes = Fields(a.Ask("bytes " + conn[2], "BYTES"));
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(a.Ask("close " + conn[2], "CLOSE"), "CLOSE 0");
    const auto report = Fields(presence.Query("report " + std::to_string(++reports), "REPORT"));
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[1], a.peer);
    EXPECT_EQ(report[2], b.peer);
    EXPECT_EQ(std::stoi(report[3]), c.type);
    EXPECT_EQ(report[5], bytes[1]);
    EXPECT_EQ(b.Ask("close " + heard[3], "CLOSE"), "CLOSE 0");
  }

  // A connection still open when the cores end: each terminate returns well within the
  // manager's 10 s bound.
  const auto open = Fields(host("pr1").Ask("connect " + kGroup + " " + kApp + " " + host("public").peer, "CONNECT"));
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[1], "0");
  host("public").line.expect("EV peerconn");
  for (auto& h : hosts) {
    const auto t = Fields(h->Ask("terminate", "TERMINATE"));
    ASSERT_EQ(t.size(), 3u);
    std::printf("%-8s terminated in %s ms\n", h->name.c_str(), t[2].c_str());
    EXPECT_EQ(t[1], "0") << h->name;
    EXPECT_LT(std::stoi(t[2]), 10000) << h->name;
  }
  EXPECT_EQ(presence.Count(247), reports) << "accepted connections send no report";
}

}  // namespace
