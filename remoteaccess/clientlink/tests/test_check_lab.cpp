// The firewall and upload check in the NAT lab, against the check-server stand-in in inet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vxl/testing/natlab.h"
#include "zrx/Crypto.h"
#include "zrx/Log.h"
#include "zrx/NetworkCheck.h"
#include "zrx/ProxyClient.h"
#include "zrx/Text.h"
#include "zrxtest/CheckServer.h"

namespace {

using vxl::testing::LabHost;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;
using vxl::testing::Netns;
using zrxtest::CheckServerScript;

// CheckIn listens on this port and also puts it into the peer record, so the two uses have to stay
// on one value.
constexpr uint16_t kServicePort = 5000;

// Client and check server are children of this process and share its key.
void UseTestKey() {
  ZRX_Key_Settings key{};
  // Key and IV get the same sixteen bytes, 3, 8, 13 up to 15 * 5 + 3 = 78, so the cast to uint8_t
  // loses nothing.
  for (int i = 0; i < 16; ++i) key.key[i] = key.iv[i] = static_cast<uint8_t>(i * 5 + 3);
  ZRX_Crypto::configure(key);
}

// The lab member is built before the constructor body runs, so the key is set once the network
// stands, yet before a test can start a server or client. Declare a Lab first in a test: a child
// started earlier would not inherit the key.
struct Lab {
  Lab() { UseTestKey(); }
  vxl::testing::TempNatLab lab{"zrx-checklab"};
};

// A check server in inet; returns once it listens.
void StartCheck(NatLab& lab, const CheckServerScript& script) {
  // A failed ASSERT returns from this helper only. The test is marked as failed but goes on to its
  // check, which then reports its own errors too.
  ASSERT_TRUE(zrxtest::StartCheckServer(lab.inet(), script)) << "check server did not start";
}

// The port is the one CheckIn dials. Fields not set here keep the script's defaults, and a test
// overrides just what it is about.
CheckServerScript Script(const char* ip) {
  CheckServerScript s;
  s.ip = ip;
  s.port = NatLab::kStunPort;
  return s;
}

// What a check run inside a host learned; code 0-255 travels back as the exit status, the
// rest as bits of a small record in a pipe.
struct Outcome {
  // -100 means that no check result came back: the listener could not be opened or the run in the
  // host failed. The text fields are fixed arrays because the record crosses a process boundary as
  // raw bytes, where a std::string would carry a pointer that means nothing to the reader.
  int rc = -100;
  int isFw = -1;
  uint32_t speed = 0;
  char tested[32] = {};
  uint16_t testedPort = 0;
  char linkLocalIp[32] = {};
  char localIp[32] = {};
};

Outcome CheckIn(const Netns& host, const std::string& localIp, const std::u16string& server = u"10.250.0.1") {
  Outcome result;
  const auto run = [&] {
    // The client listens on its service port, as it would for peers.
    if (vxl::testing::ListenTcpOnEveryAddress(kServicePort) < 0) return Outcome{};
    ZRX_PR_Proxy_S& link = ZRX_PR_Proxy_S::instance();
    ZRX_Peer_Info own;
    own.peer_id = u"peer-1";
    own.local_ip = zrx_from_ansi(localIp);
    own.service_port = kServicePort;
    // The link gets its own copy of the record before the check, so a corrected local address has
    // to reach both this copy and the caller's. The Outcome carries the two separately for that
    // reason.
    link.setOwnPeerInfo(own);
    Outcome o;
    std::u16string tested;
    // The return code does not cut the run short: the fields below are filled after a failure as
    // well, so a test can look at the firewall flag of a check that ended with an error.
    o.rc = link.checkFW(own, server, NatLab::kStunPort, tested, o.testedPort);
    o.isFw = own.is_fw;
    o.speed = own.upload_speed;
    // snprintf cuts at the array size and ends the text with a zero. 32 bytes are ample for a
    // dotted IPv4 address, which needs at most 16 with its terminator.
    snprintf(o.tested, sizeof o.tested, "%s", zrx_to_ansi(tested).c_str());
    snprintf(o.localIp, sizeof o.localIp, "%s", zrx_to_ansi(own.local_ip).c_str());
    snprintf(o.linkLocalIp, sizeof o.linkLocalIp, "%s", zrx_to_ansi(link.getOwnPeerInfo().local_ip).c_str());
    return o;
  };
  // The code is set back to -100 so that a failed run can't be taken for a result, whatever the
  // record holds by then.
  if (!vxl::testing::RunForRecord<Outcome>(host, run, &result)) result.rc = -100;
  return result;
}

TEST(CheckLab, BehindANatTheServiceIsFirewalled) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  StartCheck(lab.lab, Script(NatLab::kStunPrimary));
  const Outcome o = CheckIn(*nat.hosts[0].ns, nat.hosts[0].ip);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.isFw, 1);
  EXPECT_GT(o.speed, 0u);
  EXPECT_STREQ(o.tested, NatLab::kStunPrimary);
  EXPECT_EQ(o.testedPort, NatLab::kStunPort);
}

TEST(CheckLab, AnOpenPublicHostIsNotFirewalled) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(false);
  StartCheck(lab.lab, Script(NatLab::kStunPrimary));
  const Outcome o = CheckIn(*host.ns, host.ip);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.isFw, 0);
}

TEST(CheckLab, AWrongLocalAddressIsCorrectedInBothRecords) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(false);
  StartCheck(lab.lab, Script(NatLab::kStunPrimary));
  const Outcome o = CheckIn(*host.ns, "10.9.9.9");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.localIp, host.ip);
  EXPECT_EQ(o.linkLocalIp, host.ip);
}

TEST(CheckLab, ARedirectIsFollowedAndNamesTheTestedServer) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  CheckServerScript first = Script(NatLab::kStunPrimary);
  first.redirectIp = NatLab::kStunSecondary;
  first.redirectPort = NatLab::kStunPort;
  // Both servers listen before the client starts, so the redirect can't arrive ahead of its
  // target.
  StartCheck(lab.lab, first);
  StartCheck(lab.lab, Script(NatLab::kStunSecondary));
  const Outcome o = CheckIn(*nat.hosts[0].ns, nat.hosts[0].ip);
  EXPECT_EQ(o.rc, 0);
  EXPECT_STREQ(o.tested, NatLab::kStunSecondary);
  EXPECT_EQ(o.isFw, 1);
}

TEST(CheckLab, EndlessRedirectsAndRepeatsEndAtTheLimit) {
  Lab lab;
  auto& nat = lab.lab.AddNat(NatProfile::PortRestricted);
  CheckServerScript a = Script(NatLab::kStunPrimary), b = Script(NatLab::kStunSecondary);
  // Each server points at the other, so only the client's own limit can end the chain.
  a.redirectIp = NatLab::kStunSecondary;
  a.redirectPort = NatLab::kStunPort;
  b.redirectIp = NatLab::kStunPrimary;
  b.redirectPort = NatLab::kStunPort;
  StartCheck(lab.lab, a);
  StartCheck(lab.lab, b);
  EXPECT_EQ(CheckIn(*nat.hosts[0].ns, nat.hosts[0].ip).rc, -1);
}

TEST(CheckLab, RepeatsAreSentAgainWithinTheLimit) {
  struct Case {
    int repeats;
    int rc;
  };
  // The middle case sits exactly on the limit and must still pass, so the limit is inclusive; 1000
  // lies beyond it and ends in -1. Each case builds a new lab, so no server of an earlier case is
  // left to answer.
  for (const Case c : {Case{2, 0}, Case{ZRX_PR_Proxy_S::CHECK_MAX_REPEATS, 0}, Case{1000, -1}}) {
    Lab lab;
    auto& host = lab.lab.AddPublicHost(false);
    CheckServerScript s = Script(NatLab::kStunPrimary);
    s.repeats = c.repeats;
    // A fixed, unlikely figure shows that the reported speed is the one the server sent.
    s.uploadSpeed = 77777;
    StartCheck(lab.lab, s);
    const Outcome o = CheckIn(*host.ns, host.ip);
    EXPECT_EQ(o.rc, c.rc) << c.repeats;
    if (c.rc == 0) {
      EXPECT_EQ(o.speed, 77777u);
    } else {
      // A completed check on such a host clears the flag to 0, so a 1 here shows that the aborted
      // run did not write a result over it.
      EXPECT_EQ(o.isFw, 1) << "the flag set at connect stays";
    }
  }
}

TEST(CheckLab, AbsurdOrZeroSizesAreRefused) {
  struct Case {
    uint32_t size;
    int rc;
  };
  // One byte over the limit is refused with the same -3 as the largest 32-bit value, while a size
  // of zero has its own code, -1.
  for (const Case c : {Case{0xFFFFFFFFu, -3}, Case{ZRX_PR_Proxy_S::CHECK_MAX_TEST_BYTES + 1, -3}, Case{0, -1}}) {
    Lab lab;
    auto& host = lab.lab.AddPublicHost(false);
    CheckServerScript s = Script(NatLab::kStunPrimary);
    s.byteCount = c.size;
    StartCheck(lab.lab, s);
    EXPECT_EQ(CheckIn(*host.ns, host.ip).rc, c.rc) << c.size;
  }
}

TEST(CheckLab, NoServerGivesTheConnectCode) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(false);
  // -11 keeps a failed connect apart from the -1 and -3 of a check that reached a server.
  EXPECT_EQ(CheckIn(*host.ns, host.ip).rc, -11);
}

// The detection runs against the server that ran the byte test: the primary, which has a STUN
// server, sees the symmetric NAT; a server the check was sent on to, which has none, sees nothing.
TEST(CheckLab, CheckNetworkRunsTheDetectionAgainstTheTestedServer) {
  for (bool redirected : {false, true}) {
    Lab lab;
    auto& nat = lab.lab.AddNat(NatProfile::Symmetric);
    lab.lab.StartStunServer();
    CheckServerScript first = Script(NatLab::kStunPrimary);
    if (redirected) {
      first.redirectIp = NatLab::kSpareServer;
      first.redirectPort = NatLab::kStunPort;
      StartCheck(lab.lab, Script(NatLab::kSpareServer));
    }
    StartCheck(lab.lab, first);
    const std::string ip = nat.hosts[0].ip;
    // The result travels as an exit status, so 100 (the check failed) and 101 (not firewalled)
    // share one number range with the NAT types and must not equal either expected type.
    const int type = nat.hosts[0].ns->Run([&] {
      ZRX_Stub_Config config;
      config.stun_domain = u"10.250.0.1";
      config.stun_port = NatLab::kStunPort;
      ZRX_Peer_Info own;
      own.local_ip = zrx_from_ansi(ip);
      own.service_port = kServicePort;
      if (zrx_check_network(ZRX_PR_Proxy_S::instance(), ZRX_StunProxy::instance(), config, own) != 0) return 100;
      return own.is_fw == 1 ? static_cast<int>(own.nat_type) : 101;
    });
    EXPECT_EQ(type, redirected ? ZRX_NAT_BLOCKED : ZRX_NAT_SYMMETRIC) << redirected;
  }
}

TEST(CheckLab, ACheckThatFailsLeavesTheAssumedSpeed) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(false);
  const int rc = host.ns->Run([] {
    ZRX_Stub_Config config;
    config.stun_domain = u"10.250.0.1";
    config.stun_port = NatLab::kStunPort;
    ZRX_Peer_Info own;
    const int r = zrx_check_network(ZRX_PR_Proxy_S::instance(), ZRX_StunProxy::instance(), config, own);
    // The comparison is made inside the host because a negative code would not survive as an exit
    // status; 0 stands for both conditions holding.
    return r < 0 && own.upload_speed == 30720 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// The check's log: the server given as an address is not looked up ("Elastic"), and the
// outcome of the byte test is written with its speed and firewall flag.
TEST(CheckLab, TheLogNamesTheServerAndTheOutcome) {
  Lab lab;
  auto& host = lab.lab.AddPublicHost(false);
  CheckServerScript s = Script(NatLab::kStunPrimary);
  s.uploadSpeed = 4242;
  StartCheck(lab.lab, s);
  const std::string folder = lab.lab.tempDir();
  const std::string ip = host.ip;
  struct LogLines {
    bool elastic = false;
    bool completed = false;
  };
  LogLines lines;
  ASSERT_TRUE(vxl::testing::RunForRecord<LogLines>(
      *host.ns,
      [&] {
        ZRX_Log::instance().init(zrx_from_ansi(folder), ZRX_Log::LEVEL_DEBUG);
        ZRX_Peer_Info own;
        own.local_ip = zrx_from_ansi(ip);
        own.service_port = kServicePort;
        std::u16string tested;
        uint16_t port = 0;
        // Unlike CheckIn, this run opens no listener on the service port, which is why the log
        // line expected below says Firewall( 1 ) although the host is public.
        ZRX_PR_Proxy_S::instance().checkFW(own, u"10.250.0.1", NatLab::kStunPort, tested, port);
        ZRX_Log::instance().silence();
        // The file is read back by the process that wrote it, after logging is silenced, so only
        // two flags have to cross to the test.
        std::ifstream in(ZRX_Log::instance().path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LogLines l;
        l.elastic = text.find("Stun Server IP(Elastic) = 10.250.0.1:3478") != std::string::npos;
        l.completed =
            text.find("PR_PROXY : checkFW() - UPLoad check completed.. UPSpeed( 4242 byte/s ), Firewall( 1 )") !=
            std::string::npos;
        return l;
      },
      &lines));
  EXPECT_TRUE(lines.elastic);
  EXPECT_TRUE(lines.completed);
}

}  // namespace
