// Two JVMs behind two NATs of the lab, each with its own proxy service (Pellacor through
// ProxyLibJNI) and client library (Kestrin through XalLibJNI), log in to the presence server
// on the lab's internet: A maps its service port on its router and becomes reachable, B
// connects to it by direct TCP, both exchange 4 MiB, a short message and groups come and go,
// dropped sessions and network changes are survived, and nothing is left running.
#include <gtest/gtest.h>

#include "JvmDriver.h"
#include "vxl/testing/natlab.h"
#include "zrxtest/CheckServer.h"

namespace {

using namespace zrxcoretest;
using vxl::testing::LabNat;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;

constexpr int kBytes = 4 << 20;

TEST(JavaLab, TwoJvmsBehindTwoNatsFindEachOtherAndExchangeData) {
  TempFolder folder;
  vxl::testing::TempNatLab lab("zrx-javalab");
  LabNat& natA = lab.AddNat(NatProfile::PortRestricted);
  LabNat& natB = lab.AddNat(NatProfile::PortRestricted);
  lab.StartUpnpGateway(natA);
  lab.StartStunServer();
  zrxtest::CheckServerScript script;
  script.ip = NatLab::kStunPrimary;
  // The check server forks: before this test makes any thread.
  ASSERT_TRUE(zrxtest::StartCheckServer(lab.inet(), script));

  ProxyHost presence({"ip", "netns", "exec", lab.inet().name(), ZRX_PROXY_HOST_PATH, folder.dir(), "1",
                      NatLab::kSpareServer, "broker"});
  ASSERT_NE(presence.presence_port, 0);
  const std::string group = zrx_to_ansi(kGroup), group2 = zrx_to_ansi(kGroup2);
  const std::string peerA = zrx_to_ansi(kPeerA), peerB = zrx_to_ansi(kPeerB);
  const auto init = [&](Jvm& jvm, const std::string& peer, const std::string& proxy_port) {
    return jvm.ask("init " + group + " " + peer + " app.lab " + NatLab::kSpareServer + " " +
                       std::to_string(presence.presence_port) + " " + NatLab::kStunPrimary + " " +
                       std::to_string(NatLab::kStunPort) + " " + proxy_port + " 5000 " + jvm.dir,
                   "INIT");
  };

  // A: network type 0 behind the router with the gateway.
  Jvm a(*natA.hosts[0].ns, folder.dir());
  ASSERT_EQ(a.child.expect("LOAD"), "LOADED");
  const std::string threadsA = a.ask("threads", "THREADS");
  const auto proxyA = fields(a.ask("proxy 21000 0 5 " + folder.dir(), "PROXY"));
  ASSERT_EQ(proxyA.size(), 4u);
  ASSERT_EQ(proxyA[1], "0");
  ASSERT_EQ(init(a, peerA, proxyA[2]), "INIT 0");
  // The mapping pass announces the record that the check server reached through the router.
  ASSERT_EQ(presence.ask("waitfor 30 1", "WAITED"), "WAITED 1");

  // B: network type 1 behind a plain router.
  Jvm b(*natB.hosts[0].ns, folder.dir());
  ASSERT_EQ(b.child.expect("LOAD"), "LOADED");
  const std::string threadsB = b.ask("threads", "THREADS");
  const auto proxyB = fields(b.ask("proxy 21000 1 5 " + folder.dir(), "PROXY"));
  ASSERT_EQ(proxyB.size(), 4u);
  ASSERT_EQ(init(b, peerB, proxyB[2]), "INIT 0");
  // The server holds A's announced record: its firewall flag is 0.
  const std::string peers = b.ask("peers " + group, "PEERS");
  EXPECT_NE(peers.find(peerA + "/app.lab/fw=0/"), std::string::npos) << peers;

  // B reaches A by direct TCP; A hears of it.
  const auto conn = fields(b.ask("connect " + group + " app.lab " + peerA, "CONNECT"));
  ASSERT_EQ(conn.size(), 5u);
  ASSERT_EQ(conn[1], "0");
  EXPECT_EQ(conn[3], "1");     // TCP
  EXPECT_EQ(conn[4], "true");  // remote_peer_id is the String passed in
  const auto heard = fields(a.child.expect("EV peerconn"));
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard[2], peerB);
  const std::string idA = heard[3], idB = conn[2];

  // 4 MiB each way through byte arrays.
  a.child.cmd("recvbytes " + idA + " " + std::to_string(kBytes));
  b.child.cmd("sendbytes " + idB + " " + std::to_string(kBytes) + " 7");
  const auto sentB = fields(b.child.expect("SENT")), gotA = fields(a.child.expect("RECEIVED"));
  ASSERT_EQ(sentB.size(), 4u);
  ASSERT_EQ(gotA.size(), 4u);
  EXPECT_EQ(sentB[2], "0");
  EXPECT_EQ(gotA[2], "0");
  EXPECT_EQ(sentB[3], gotA[3]);
  b.child.cmd("recvbytes " + idB + " " + std::to_string(kBytes));
  a.child.cmd("sendbytes " + idA + " " + std::to_string(kBytes) + " 11");
  const auto sentA = fields(a.child.expect("SENT")), gotB = fields(b.child.expect("RECEIVED"));
  ASSERT_EQ(sentA.size(), 4u);
  ASSERT_EQ(gotB.size(), 4u);
  EXPECT_EQ(gotB[2], "0");
  EXPECT_EQ(sentA[3], gotB[3]);
  EXPECT_NE(sentA[3], sentB[3]);
  // A size past the Java array is refused.
  EXPECT_EQ(b.ask("oversize " + idB, "OVERSIZE"), "OVERSIZE -5 -5 -5");

  // A short message reaches A through its notification.
  EXPECT_EQ(b.ask("sms " + group + " " + peerA + " hello from B", "SMS"), "SMS 0");
  EXPECT_EQ(a.child.expect("EV sms"), "EV sms " + peerB + " " + group + " 12 hello from B");

  // Groups come and go.
  EXPECT_EQ(a.ask("addgroup " + group2, "ADDGROUP"), "ADDGROUP 0");
  EXPECT_EQ(a.ask("groups", "GROUPS"), "GROUPS 0 " + group + "," + group2);
  EXPECT_EQ(a.ask("removegroup " + group2, "REMOVEGROUP"), "REMOVEGROUP 0");
  EXPECT_EQ(a.ask("groups", "GROUPS"), "GROUPS 0 " + group);
  EXPECT_EQ(a.ask("close " + idA, "CLOSE"), "CLOSE 0");

  // The presence server drops the sessions: both log in again and Java hears of it.
  presence.command("closeall");
  EXPECT_EQ(a.child.expect("EV presdisconn"), "EV presdisconn 0");
  EXPECT_EQ(a.child.expect("EV presconn"), "EV presconn");
  EXPECT_EQ(b.child.expect("EV presconn"), "EV presconn");
  // With the retry flag set, A stops trying.
  EXPECT_EQ(a.ask("retry 1", "RETRY"), "RETRY 1");
  presence.command("closeall");
  EXPECT_EQ(a.child.expect("EV presdisconn"), "EV presdisconn 0");
  ASSERT_EQ(b.child.expect("EV presconn"), "EV presconn");

  // B's network type changes within the wired kinds: the link stays.
  EXPECT_EQ(b.ask("proxynet 2", "PROXYNET"), "PROXYNET 0");
  EXPECT_EQ(b.child.expect("EV netchanged"), "EV netchanged 2");
  EXPECT_EQ(b.ask("proxynet 2", "PROXYNET"), "PROXYNET 0");
  EXPECT_EQ(b.child.expect("EV netchanged"), "EV netchanged 2");
  const std::string ownB = b.ask("peerinfo " + group + " " + peerB + " app.lab", "PEERINFO");
  EXPECT_NE(ownB.find("/net=2"), std::string::npos) << ownB;
  // ... and to none: the link is dropped and B logs in again.
  EXPECT_EQ(b.ask("proxynet 0", "PROXYNET"), "PROXYNET 0");
  EXPECT_EQ(b.child.expect("EV netchanged"), "EV netchanged 0");
  EXPECT_EQ(b.child.expect("EV presdisconn"), "EV presdisconn 0");
  EXPECT_EQ(b.child.expect("EV presconn"), "EV presconn");

  // A never logged in again after declining; it is not running.
  EXPECT_EQ(a.ask("groups", "GROUPS"), "GROUPS -99 ");

  // terminateCore and stopProxy leave no thread of ours behind.
  for (Jvm* jvm : {&a, &b}) {
    jvm->ask("terminate", "TERMINATE");
    EXPECT_EQ(jvm->ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
  }
  EXPECT_EQ(a.ask("threads", "THREADS"), threadsA);
  EXPECT_EQ(b.ask("threads", "THREADS"), threadsB);
}

}  // namespace
