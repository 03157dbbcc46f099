/*
 * Tests network namespaces from the outside: links between them, functions and commands run inside
 * them, background children and clean-up. Each NetnsTest case builds a NetTopology, and most judge
 * a child by its exit code or its output. A function given to Run executes in another process, so
 * plain variables it writes stay there; results come back as an exit code, or through a shared
 * mapping where two children must keep step. The NetnsChild case is meant to be launched by a
 * parent test and skips itself when the variable that test sets is absent.
 */
#include "vxl/testing/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using vxl::testing::Netns;
using vxl::testing::NetTopology;
using vxl::testing::RunCommand;

namespace {

// A namespace made by "ip netns add" has an entry of its name in this directory, so looking for
// the file is enough.
bool NamespaceExists(const std::string& name) { return access(("/var/run/netns/" + name).c_str(), F_OK) == 0; }

// Flags shared between the test and the children it forks into namespaces.
struct Shared {
  // Set once the receiver is bound and has asked to join the group; the sender sends nothing
  // before that.
  std::atomic<int> ready;
  // Set when the receive returns, with data or by time-out, so the sender stops either way.
  std::atomic<int> done;
};

// MAP_SHARED keeps the page common to parent and children after a fork; ordinary memory would be
// copied and a flag set in one child would stay unseen in the other. Map it before Run is called;
// the caller unmaps it.
Shared* MapShared() {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) Shared{{0}, {0}};
}

}  // namespace

TEST(NetnsTest, LinkCarriesAddressesAndMulticastRoute) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("a");
  Netns& b = topo.AddNamespace("b");
  auto link = topo.Connect(a, "10.31.0.1/24", b, "10.31.0.2/24");
  // Interface names are local to a namespace, so both ends can be veth0 without a clash.
  EXPECT_EQ(link.ifA, "veth0");
  EXPECT_EQ(link.ifB, "veth0");
  EXPECT_NE(a.name(), b.name());

  std::string out;
  ASSERT_EQ(a.Exec({"ip", "-4", "addr", "show", "dev", "veth0"}, &out), 0);
  EXPECT_NE(out.find("10.31.0.1/24"), std::string::npos) << out;
  ASSERT_EQ(b.Exec({"ip", "route", "show", "239.0.0.0/8"}, &out), 0);
  EXPECT_NE(out.find("dev veth0"), std::string::npos) << out;
  ASSERT_EQ(a.Exec({"ip", "link", "show", "dev", "veth0"}, &out), 0);
  EXPECT_NE(out.find("MULTICAST"), std::string::npos) << out;
  // Six two-digit bytes and five colons: 6 * 2 + 5 = 17.
  EXPECT_EQ(a.MacOf("veth0").size(), 17u);
}

TEST(NetnsTest, MulticastDatagramCrossesTheLink) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("send");
  Netns& b = topo.AddNamespace("recv");
  topo.Connect(a, "10.32.0.1/24", b, "10.32.0.2/24");
  Shared* shared = MapShared();

  int receiverResult = -1;
  // Run returns only with the function's result, so the receiver needs a thread of its own for the
  // sender to run at the same time.
  std::thread receiver([&] {
    receiverResult = b.Run([&] {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(41900);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      // The failing steps return different codes, 2 to 5, so a failed check of receiverResult
      // shows which one it was.
      if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
      ip_mreq mreq{};
      inet_pton(AF_INET, "239.1.2.3", &mreq.imr_multiaddr);
      // Names the interface by its address, so the join is made on the link under test.
      inet_pton(AF_INET, "10.32.0.2", &mreq.imr_interface);
      if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return 3;
      // Longer than the sender's whole effort of about 4 s (200 rounds of 20 ms), so the receiver
      // does not give up first.
      timeval tv{10, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      shared->ready = 1;
      char buf[64] = {};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // Reads one byte less than the zeroed buffer holds, so strcmp finds a terminator.
      ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      shared->done = 1;
      if (n <= 0) return 4;
      char fromText[16];
      inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
      return (strcmp(buf, "hello") == 0 && strcmp(fromText, "10.32.0.1") == 0) ? 0 : 5;
    });
  });
  int senderResult = a.Run([&] {
    while (!shared->ready) usleep(1000);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(41900);
    inet_pton(AF_INET, "239.1.2.3", &to.sin_addr);
    // The receiver's join may not have reached the wire yet: repeat until it reports.
    for (int i = 0; i < 200 && !shared->done; ++i) {
      sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      usleep(20000);
    }
    return 0;
  });
  // The join comes before receiverResult is read, as the thread writes it.
  receiver.join();
  EXPECT_EQ(senderResult, 0);
  EXPECT_EQ(receiverResult, 0);
  munmap(shared, sizeof(Shared));
}

TEST(NetnsTest, TeardownAfterFailureRemovesNamespacesAndProcesses) {
  // Declared outside the try block, because they are checked after the topology is gone.
  std::string name;
  pid_t spawned = 0;
  try {
    NetTopology topo;
    Netns& a = topo.AddNamespace("fail");
    name = a.name();
    spawned = a.Spawn({"sleep", "600"}).pid();
    ASSERT_TRUE(NamespaceExists(name));
    // Unwinding destroys topo before the handler is entered, so the checks below see the state
    // after its destructor.
    throw std::runtime_error("test body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(NamespaceExists(name));
  // Signal 0 only asks whether the pid exists. A zombie still exists, so this needs the child
  // reaped as well as killed.
  EXPECT_NE(kill(spawned, 0), 0);
}

TEST(NetnsTest, RunReportsResultSignalAndTimeout) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("run");
  EXPECT_EQ(a.Run([] { return 7; }), 7);
  // Death by a signal is reported as a shell does it: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(a.Run([] {
    raise(SIGKILL);
    return 0;
  }),
            128 + SIGKILL);
  EXPECT_EQ(a.Run(
                [] {
                  sleep(30);
                  return 0;
                },
                std::chrono::milliseconds(200)),
            -1);
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_EQ(a.Run([]() -> int { throw std::runtime_error("x"); }), 254);
  // The child really is in the namespace: it sees the namespace's loopback only.
  EXPECT_EQ(a.Run([] { return system("ip -o link show | grep -qv ' lo:'") == 0 ? 1 : 0; }), 0);
}

TEST(NetnsTest, StartRunsAFunctionInTheBackground) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("bg");
  auto& quick = a.Start([] { return 5; });
  EXPECT_EQ(quick.Wait(), 5);
  auto& slow = a.Start([] {
    sleep(600);
    return 0;
  });
  EXPECT_TRUE(slow.Running());
  EXPECT_EQ(slow.Wait(std::chrono::milliseconds(50)), -1);
  slow.Kill();
  EXPECT_FALSE(slow.Running());
}

// The child of RunTest and StartTest: this program again, running one test, in the namespace,
// with the variables given (the first of a name wins over the inherited one).
TEST(NetnsTest, RunTestRunsOneTestOfThisProgramInTheNamespace) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("self");
  // Gives the child two candidates for the same name; only "given" leads to 42.
  setenv("VXL_NETNS_SELF_CHECK", "inherited", 1);
  EXPECT_EQ(a.RunTest("NetnsChild.ReportsItsNamespaceAndEnvironment", {"VXL_NETNS_SELF_CHECK=given"}), 42);
  auto& started = a.StartTest("NetnsChild.ReportsItsNamespaceAndEnvironment", {"VXL_NETNS_SELF_CHECK=given"});
  EXPECT_EQ(started.Wait(), 42);
  // Must be unset again: if NetnsChild later ran in this same process with the variable set, its
  // _exit would end the whole test program.
  unsetenv("VXL_NETNS_SELF_CHECK");
}

// Only as the child of the test above: 42 when it sees the variable it was given and the
// namespace's loopback only.
TEST(NetnsChild, ReportsItsNamespaceAndEnvironment) {
  const char* check = getenv("VXL_NETNS_SELF_CHECK");
  if (!check) GTEST_SKIP() << "the child of RunTestRunsOneTestOfThisProgramInTheNamespace";
  // grep succeeds when some line is not the loopback's, so a non-zero status means no other
  // interface is there.
  const bool alone = system("ip -o link show | grep -qv ' lo:'") != 0;
  // _exit does not flush stdio, so buffered output would be lost without this.
  fflush(nullptr);
  // 42 cannot be mistaken for GoogleTest's own exit codes, 0 for passed or skipped and 1 for
  // failed.
  _exit(std::string(check) == "given" && alone ? 42 : 1);
}

TEST(NetnsTest, SweepRemovesNamespacesOfDeadProcesses) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  // Reaping matters: until then the pid would still exist as a zombie, and its owner would not
  // look dead.
  waitpid(child, &status, 0);
  std::string stale = NetTopology::NamePrefix() + std::to_string(child) + "-0-stale";
  // Made with the ip tool directly, so no topology object owns it and its removal can be put down
  // to the sweep.
  ASSERT_EQ(RunCommand({"ip", "netns", "add", stale}), 0);
  ASSERT_TRUE(NamespaceExists(stale));
  NetTopology topo;  // sweeps on construction
  EXPECT_FALSE(NamespaceExists(stale));
}
