// How an application's end and its neighbours reach others, with real JVMs in the NAT lab: a
// reader on a reliable-UDP link hears at once that the far end closed the link or exited, an
// application started again and again (ended by exit, kill -9 or a clean stop) gets its
// configured proxy port every time, connections that never log in shut no application out, and a
// service port left after the presence server restarted is not left mapped on the router.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

constexpr int kReliableUdp = 2;  // the connection type, and the mask that forces it

// Starts a process in `ns` that runs `take` and then holds what it took (its sockets) until it is
// killed. Returns the process once `take` has succeeded; null when it failed.
vxl::testing::NetnsProcess* StartHolding(vxl::testing::Netns& ns, const std::function<bool()>& take) {
  int held[2];
  if (::pipe(held) != 0) return nullptr;
  auto& holder = ns.Start([&] {
    ::close(held[0]);
    if (!take()) return 1;
    (void)!::write(held[1], "h", 1);
    ::pause();  // held until killed
    return 0;
  });
  ::close(held[1]);
  char byte;
  const bool took = ::read(held[0], &byte, 1) == 1;
  ::close(held[0]);
  return took ? &holder : nullptr;
}

struct Lifecycle : JavaLabPair<::testing::Test> {
  Lifecycle() : JavaLabPair("zrx-javalife") {}
};

// A waits on a reliable-UDP link from B for data that never comes; B closes the link, or its
// JVM exits: A's read returns at once with the closed code (not at its 20 s time-out, nor at
// the 20 s silence limit), as it does on TCP.
TEST_F(Lifecycle, AReaderHearsTheFarEndEndTheLinkAtOnce) {
  Jvm a(*natA.hosts[0].ns, runFolder("a"));
  ASSERT_EQ(a.child.expect("LOAD"), "LOADED");
  const auto proxyA = fields(a.ask("proxy 21000 1 5 " + a.dir, "PROXY"));
  ASSERT_EQ(proxyA.size(), 4u);
  ASSERT_EQ(init(a, peerA, proxyA[2]), "INIT 0");

  for (const bool exits : {false, true}) {
    for (int run = 0; run < 3; ++run) {
      const std::string what = std::string(exits ? "exit" : "close") + " run " + std::to_string(run);
      Jvm b(*natB.hosts[0].ns, runFolder(std::string(exits ? "exit" : "close") + std::to_string(run)));
      ASSERT_EQ(b.child.expect("LOAD"), "LOADED") << what;
      const auto proxyB = fields(b.ask("proxy 21000 1 5 " + b.dir, "PROXY"));
      ASSERT_EQ(proxyB.size(), 4u) << what;
      ASSERT_EQ(init(b, peerB, proxyB[2]), "INIT 0") << what;
      const auto conn =
          fields(b.ask("connect " + group + " app.lab " + peerA + " " + std::to_string(kReliableUdp), "CONNECT"));
      ASSERT_EQ(conn.size(), 5u) << what;
      ASSERT_EQ(conn[1], "0") << what;
      ASSERT_EQ(conn[3], std::to_string(kReliableUdp)) << what;
      const auto heard = fields(a.child.expect("EV peerconn"));
      ASSERT_EQ(heard.size(), 5u) << what;
      const std::string idA = heard[3];

      // Waits up to 20 s for a byte (a read that starts only after B's end hears it as well).
      a.child.cmd("recvbytes " + idA + " 1");
      const auto ended = std::chrono::steady_clock::now();
      if (exits) {
        b.child.cmd("exit 3");
      } else {
        ASSERT_EQ(b.ask("close " + conn[2], "CLOSE"), "CLOSE 0") << what;
      }
      const auto received = fields(a.child.expect("RECEIVED", 30000));
      const auto took = std::chrono::steady_clock::now() - ended;
      ASSERT_EQ(received.size(), 4u) << what;
      // The interface's code for a link the far end closed (-3 is a time-out, -5 a dropped link).
      EXPECT_EQ(received[1], "-4") << what;
      EXPECT_LT(took, std::chrono::seconds(1))
          << what << ": heard after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      a.ask("close " + idA, "CLOSE");
      if (exits) {
        const int status = b.child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << what;
      } else {
        b.ask("terminate", "TERMINATE");
        b.ask("stopproxy", "STOPPROXY");
      }
      if (HasFailure()) return;
    }
  }
  a.ask("terminate", "TERMINATE");
  EXPECT_EQ(a.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
}

// One application started and ended ten times in a row, each time with its core connected to its
// proxy when it ends (so the proxy's side of that link waits out TIME_WAIT on the proxy's port):
// every start binds the configured port itself, whether the last one exited, was killed or
// stopped cleanly.
TEST_F(Lifecycle, ARestartedApplicationGetsItsConfiguredProxyPort) {
  enum class End { exit, kill, stop };
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < 10; ++run) {
    const End end = run % 3 == 0 ? End::exit : run % 3 == 1 ? End::kill : End::stop;
    const std::string what = "run " + std::to_string(run);
    Jvm b(*natB.hosts[0].ns, runFolder("restart" + std::to_string(run)));
    ASSERT_EQ(b.child.expect("LOAD"), "LOADED") << what;
    const auto proxy = fields(b.ask("proxy 21000 1 5 " + b.dir, "PROXY"));
    ASSERT_EQ(proxy.size(), 4u) << what;
    EXPECT_EQ(proxy[1], "0") << what;
    EXPECT_EQ(proxy[2], "21000") << what << ": the proxy moved to another port";
    ASSERT_EQ(init(b, peerB, proxy[2]), "INIT 0") << what;
    switch (end) {
      case End::exit:
        b.child.cmd("exit 3");
        break;
      case End::kill:
        b.child.signal(SIGKILL);
        break;
      case End::stop:
        b.ask("terminate", "TERMINATE");
        EXPECT_EQ(b.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0") << what;
        b.child.cmd("quit");
        break;
    }
    b.child.wait();
    if (HasFailure()) return;
  }
  // All within the minute TIME_WAIT lasts, or the test shows nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// A local process holds 100 connections to an application's proxy port open and never logs in:
// a second application still starts its core through that proxy, in its usual time.
TEST_F(Lifecycle, ConnectionsThatNeverLogInShutNoApplicationOut) {
  vxl::testing::Netns& ns = *natB.hosts[0].ns;
  Jvm first(ns, runFolder("first"));
  ASSERT_EQ(first.child.expect("LOAD"), "LOADED");
  const auto proxy = fields(first.ask("proxy 21000 1 5 " + first.dir, "PROXY"));
  ASSERT_EQ(proxy.size(), 4u);
  ASSERT_EQ(proxy[1], "0");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(init(first, peerB, proxy[2]), "INIT 0");
  const auto usual = std::chrono::steady_clock::now() - t0;

  const uint16_t port = static_cast<uint16_t>(std::stoi(proxy[2]));
  vxl::testing::NetnsProcess* strangers = StartHolding(ns, [&] {
    const sockaddr_in to = vxl::testing::LabAddress("127.0.0.1", port);
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    }
    return true;
  });
  ASSERT_NE(strangers, nullptr) << "the strangers could not connect";

  Jvm second(ns, runFolder("second"));
  ASSERT_EQ(second.child.expect("LOAD"), "LOADED");
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(second.ask("init " + group + " " + peerB + " app.two " + NatLab::kSpareServer + " " +
                           std::to_string(presence->presence_port) + " " + NatLab::kStunPrimary + " " +
                           std::to_string(NatLab::kStunPort) + " " + proxy[2] + " 5002 " + second.dir,
                       "INIT"),
            "INIT 0");
  const auto took = std::chrono::steady_clock::now() - t1;
  EXPECT_LT(took, usual + std::chrono::seconds(2))
      << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, the first "
      << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count() << " ms";
  strangers->Kill();
  strangers->Wait();
  second.ask("terminate", "TERMINATE");
  first.ask("terminate", "TERMINATE");
  EXPECT_EQ(first.ask("stopproxy", "STOPPROXY"), "STOPPROXY 0 0");
}

// A maps its service port on its router: the next one, 5001, for another program holds 5000.
// That program ends, and the presence server drops every session (as when it restarts): A logs
// in again on its configured port 5000, maps it, and removes the mapping of 5001, which would
// forward to nothing; B finds A reachable there.
TEST_F(Lifecycle, AServicePortNoLongerUsedIsUnmapped) {
  vxl::testing::Netns& ns = *natA.hosts[0].ns;
  const std::string ip = natA.hosts[0].ip;
  const auto mapped = [&](int port) {
    std::string out;
    ns.Exec({"upnpc", "-l"}, &out);
    return out.find("'XAL_NATT_" + ip + ":" + std::to_string(port) + "'") != std::string::npos;
  };
  vxl::testing::NetnsProcess* holder = StartHolding(ns, [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in at = vxl::testing::LabAddress("0.0.0.0", 5000);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0;
  });
  ASSERT_NE(holder, nullptr) << "port 5000 could not be held";

  Jvm a(ns, runFolder("a"));
  ASSERT_EQ(a.child.expect("LOAD"), "LOADED");
  const auto proxyA = fields(a.ask("proxy 21000 0 5 " + a.dir, "PROXY"));
  ASSERT_EQ(proxyA.size(), 4u);
  ASSERT_EQ(init(a, peerA, proxyA[2]), "INIT 0");
  ASSERT_EQ(presence->ask("waitfor 30 1", "WAITED"), "WAITED 1");
  ASSERT_TRUE(mapped(5001));

  holder->Kill();
  holder->Wait();
  presence->command("closeall");
  EXPECT_EQ(a.child.expect("EV presdisconn", 30000), "EV presdisconn 0");
  ASSERT_EQ(a.child.expect("EV presconn", 60000), "EV presconn");
  ASSERT_EQ(presence->ask("waitfor 30 2", "WAITED"), "WAITED 1") << "A announced no mapping after its log-in";
  EXPECT_TRUE(mapped(5000));
  EXPECT_FALSE(mapped(5001)) << "the mapping of the port A left is still there";

  Jvm b(*natB.hosts[0].ns, runFolder("b"));
  ASSERT_EQ(b.child.expect("LOAD"), "LOADED");
  const auto proxyB = fields(b.ask("proxy 21000 1 5 " + b.dir, "PROXY"));
  ASSERT_EQ(proxyB.size(), 4u);
  ASSERT_EQ(init(b, peerB, proxyB[2]), "INIT 0");
  const std::string peers = b.ask("peers " + group, "PEERS");
  EXPECT_NE(peers.find(peerA + "/app.lab/fw=0/" + ip + ":5000/"), std::string::npos) << peers;

  for (Jvm* jvm : {&a, &b}) {
    jvm->ask("terminate", "TERMINATE");
    jvm->ask("stopproxy", "STOPPROXY");
  }
}
}  // namespace
