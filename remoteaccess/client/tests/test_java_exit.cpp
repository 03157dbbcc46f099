// A JVM that calls System.exit with both remote-access libraries running ends with the status it
// asked for, whatever they are doing at that moment: idle, with a connection open, or in the
// middle of a transfer. Two JVMs behind two NATs of the lab: A stays up, B is started again for
// every run and exits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "JvmDriver.h"
#include "vxl/testing/natlab.h"
#include "zrxtest/CheckServer.h"

namespace {

using namespace zrxcoretest;
using vxl::testing::LabNat;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;

std::string describe(int status) {
  if (status == -1) return "no status";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

int Runs() {
  const char* n = std::getenv("ZRX_EXIT_RUNS");
  return n ? std::atoi(n) : 20;
}

TEST(JavaExit, SystemExitEndsWithItsStatusIdleConnectedOrMidTransfer) {
  TempFolder folder;
  vxl::testing::TempNatLab lab("zrx-javaexit");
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
  const std::string group = zrx_to_ansi(kGroup);
  const std::string peerA = zrx_to_ansi(kPeerA), peerB = zrx_to_ansi(kPeerB);
  const auto init = [&](Jvm& jvm, const std::string& peer, const std::string& proxy_port) {
    return jvm.ask("init " + group + " " + peer + " app.lab " + NatLab::kSpareServer + " " +
                       std::to_string(presence.presence_port) + " " + NatLab::kStunPrimary + " " +
                       std::to_string(NatLab::kStunPort) + " " + proxy_port + " 5000 " + jvm.dir,
                   "INIT");
  };

  // A: reachable through its router's mapping; it answers every run's connection.
  Jvm a(*natA.hosts[0].ns, folder.dir());
  ASSERT_EQ(a.child.expect("LOAD"), "LOADED");
  const auto proxyA = fields(a.ask("proxy 21000 0 5 " + folder.dir(), "PROXY"));
  ASSERT_EQ(proxyA.size(), 4u);
  ASSERT_EQ(proxyA[1], "0");
  ASSERT_EQ(init(a, peerA, proxyA[2]), "INIT 0");
  ASSERT_EQ(presence.ask("waitfor 30 1", "WAITED"), "WAITED 1");

  enum class Moment { idle, connected, transferring };
  const int runs = Runs();
  for (Moment moment : {Moment::idle, Moment::connected, Moment::transferring}) {
    for (int run = 0; run < runs; ++run) {
      const std::string what = std::string(moment == Moment::idle        ? "idle"
                                           : moment == Moment::connected ? "connected"
                                                                         : "transferring") +
                               " run " + std::to_string(run);
      // Each run logs into a folder of its own, shown when its start fails.
      const std::string logs = folder.dir() + "/b" + std::to_string(int(moment)) + "-" + std::to_string(run);
      ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
      Jvm b(*natB.hosts[0].ns, logs);
      ASSERT_EQ(b.child.expect("LOAD"), "LOADED") << what;
      // A port of its own per run: the last run's local connections linger in TIME_WAIT on its.
      const int proxyPort = 22000 + 5 * (int(moment) * runs + run);
      const auto proxyB = fields(b.ask("proxy " + std::to_string(proxyPort) + " 1 5 " + logs, "PROXY"));
      ASSERT_EQ(proxyB.size(), 4u) << what;
      const std::string started = init(b, peerB, proxyB[2]);
      if (started != "INIT 0") std::system(("grep -rih 'fail\\|error' '" + logs + "' | tail -20").c_str());
      ASSERT_EQ(started, "INIT 0") << what;
      std::string idA;
      if (moment != Moment::idle) {
        const auto conn = fields(b.ask("connect " + group + " app.lab " + peerA, "CONNECT"));
        ASSERT_EQ(conn.size(), 5u) << what;
        ASSERT_EQ(conn[1], "0") << what;
        const auto heard = fields(a.child.expect("EV peerconn"));
        ASSERT_EQ(heard.size(), 5u) << what;
        idA = heard[3];
        if (moment == Moment::transferring) {
          a.child.cmd("recvbytes " + idA + " 2000000000");
          b.child.cmd("sendbg " + conn[2]);
          ASSERT_EQ(b.child.expect("SENDING"), "SENDING") << what;
        }
      }
      b.child.cmd("exit 3");
      const int status = b.child.wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << what << ": " << describe(status);
      if (moment == Moment::transferring) {
        EXPECT_NE(a.child.expect("RECEIVED"), "") << what;
      }
      if (moment != Moment::idle) a.ask("close " + idA, "CLOSE");
      if (HasFailure()) return;
    }
  }
  a.ask("terminate", "TERMINATE");
  EXPECT_EQ(a.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
}

}  // namespace
