// Many short links accepted by a real JVM in the NAT lab: B connects to A, sends 1 MiB and
// closes, again and again, by TCP and by reliable UDP. Every transfer arrives whole, and once the
// first hundred links are behind it the acceptor holds no more threads or descriptors for the
// later ones. Its resident memory is printed along the way for the record; memory goals
// themselves are measured by zrx_connection_bench.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "JavaLabPair.h"
#include "JvmDriver.h"
#include "vxl/testing/natlab.h"
#include "zrxtest/CheckServer.h"

namespace {

using namespace zrxcoretest;
using vxl::testing::LabNat;
using vxl::testing::NatLab;
using vxl::testing::NatProfile;

constexpr int kCycles = 300, kFirstCycles = 100;

struct Usage {
  long rss_kb = -1, fds = -1, threads = -1;
};

Usage usage(Jvm& jvm) {
  Usage u;
  const auto r = fields(jvm.ask("rss", "RSS"));
  const auto t = fields(jvm.ask("threads", "THREADS"));
  if (r.size() == 3) {
    u.rss_kb = std::stol(r[1]);
    u.fds = std::stol(r[2]);
  }
  if (t.size() == 2) u.threads = std::stol(t[1]);
  return u;
}

// The parameter is the connection type, and the mask that forces it: 1 TCP, 2 reliable UDP.
struct JavaCycles : JavaLabPair<::testing::TestWithParam<int>> {
  JavaCycles() : JavaLabPair("zrx-javacyc") {}

  // Starts the JVM's proxy and core: network type 0 for A, behind the router with the gateway,
  // so that B reaches it by TCP as well.
  void start(Jvm& jvm, bool acceptor) {
    ASSERT_EQ(jvm.child.expect("LOAD"), "LOADED");
    const auto proxy = fields(jvm.ask(std::string("proxy 21000 ") + (acceptor ? "0" : "1") + " 5 " + jvm.dir, "PROXY"));
    ASSERT_EQ(proxy.size(), 4u);
    ASSERT_EQ(init(jvm, acceptor ? peerA : peerB, proxy[2]), "INIT 0");
    // The mapping pass announces the record that the check server reached through the router.
    if (acceptor) {
      ASSERT_EQ(presence->ask("waitfor 30 1", "WAITED"), "WAITED 1");
    }
  }
};

TEST_P(JavaCycles, ShortLinksLeaveTheAcceptorNoThreadsOrDescriptors) {
  const int kind = GetParam();
  Jvm a(*natA.hosts[0].ns, runFolder("a"));
  Jvm b(*natB.hosts[0].ns, runFolder("b"));
  start(a, true);
  start(b, false);
  if (HasFatalFailure()) return;
  Usage first;
  for (int i = 1; i <= kCycles; ++i) {
    const std::string what = "link " + std::to_string(i);
    const auto conn = fields(b.ask("connect " + group + " app.lab " + peerA + " " + std::to_string(kind), "CONNECT"));
    ASSERT_EQ(conn.size(), 5u) << what;
    ASSERT_EQ(conn[1], "0") << what;
    ASSERT_EQ(conn[3], std::to_string(kind)) << what;
    const auto heard = fields(a.child.expect("EV peerconn", 30000));
    ASSERT_EQ(heard.size(), 5u) << what << ": A never heard of the link";
    a.child.cmd("recvbytes " + heard[3] + " 1048576");
    const auto sent = fields(b.ask("sendbytes " + conn[2] + " 1048576 " + std::to_string(i), "SENT"));
    const auto got = fields(a.child.expect("RECEIVED", 60000));
    ASSERT_EQ(sent.size(), 4u) << what;
    ASSERT_EQ(got.size(), 4u) << what << ": A's read did not end";
    ASSERT_EQ(sent[2], "0") << what << ": B could not send it all";
    ASSERT_EQ(got[2], "0") << what << ": bytes missing";
    ASSERT_EQ(got[3], sent[3]) << what;
    EXPECT_EQ(b.ask("close " + conn[2], "CLOSE"), "CLOSE 0") << what;
    EXPECT_EQ(a.ask("close " + heard[3], "CLOSE"), "CLOSE 0") << what;
    if (i == kFirstCycles || i == kCycles) {
      const Usage now = usage(a);
      std::printf("kind %d after %d links: acceptor RSS %ld kB, %ld descriptors, %ld threads\n", kind, i, now.rss_kb,
                  now.fds, now.threads);
      std::fflush(stdout);
      if (i == kFirstCycles) {
        first = now;
      } else {
        EXPECT_LE(now.fds, first.fds) << "descriptors left by the later links";
        EXPECT_LE(now.threads, first.threads) << "threads left by the later links";
      }
    }
  }
  a.ask("terminate", "TERMINATE");
  b.ask("terminate", "TERMINATE");
  EXPECT_EQ(a.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
  EXPECT_EQ(b.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
}

INSTANTIATE_TEST_SUITE_P(JavaCycles, JavaCycles, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param == 1 ? "Tcp" : "ReliableUdp"; });

}  // namespace
