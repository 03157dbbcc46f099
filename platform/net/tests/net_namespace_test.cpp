// The network layer inside network namespaces joined by veth: interface notices from real
// address changes, the peer's MAC from the neighbour table, multicast between namespaces.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net_test_util.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLString.h"
#include "vxl/testing/netns.h"

using namespace nettest;
using vxl::testing::Netns;
using vxl::testing::NetTopology;

namespace {

// Selects each new interface, as the stack's start-up does, and writes the notices down.
class Listener : public NetworkEventListener {
 public:
  // The notice is written down before the select call, so a notice raised by that select lands
  // behind the one that caused it: "0,0,veth0;" and then "1,0,veth0;". Notices for localhost stay
  // out of the text, yet localhost is selected like the rest.
  int Notify(int kind, int type, VXLString* name) override {
    if (N(name) != "localhost") seen += std::to_string(kind) + "," + std::to_string(type) + "," + N(name) + ";";
    if (kind == VXL_NIC_KIND_SYSTEM && type == VXL_NIC_ADDED) VXLSelectNetworkInterface(name);
    return 1;
  }
  std::string Take() {
    std::string out = seen;
    seen.clear();
    return out;
  }
  std::string seen;
};

// Inside a forked child gtest cannot report: say what differed and count it.
int Check(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return 0;
  fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what.c_str(), got.c_str(), want.c_str());
  return 1;
}

// Carries results between the forked children and the parent. The atomics order the plain fields:
// ready is set once the receiver can take datagrams, and done only after text and from are filled
// in.
struct Shared {
  std::atomic<int> ready;
  std::atomic<int> done;
  char text[256];
  char from[32];
};

// The mapping has to exist before the children are forked, since they inherit it at the same
// address. Value initialisation gives zero flags and zeroed text.
Shared* MapShared() {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) Shared{};
}

Shared* g_shared = nullptr;

void MulticastReceiver(int fd, int, int event, int) {
  // The socket is registered for close events as well, which carry no datagram.
  if (event != VXL_SOCKET_EVENT_READ) return;
  char buf[256] = {};
  VXLSocketAddress from{};
  // At most 255 bytes are taken, so the zeroed last byte of text still ends the string.
  int n = VXLSocketRecvFrom(fd, buf, sizeof buf - 1, 0, &from);
  // The sender repeats its datagram, so more may arrive after the first. Once done is set, text
  // and from must stay as they are.
  if (n <= 0 || g_shared->done) return;
  memcpy(g_shared->text, buf, static_cast<size_t>(n));
  auto ip = S("");
  VXLSocketIPToString(from.address, ip.get());
  snprintf(g_shared->from, sizeof g_shared->from, "%s", N(ip.get()).c_str());
  g_shared->done = 1;
}

TEST(NetNamespaceTest, AddressChangesGiveTheNoticeSequences) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("nica");
  Netns& b = topo.AddNamespace("nicb");
  topo.Connect(a, "10.41.0.1/24", b, "10.41.0.2/24");
  // The body runs in a child process, whose exit value is the number of failed checks, or 100 when
  // an ip command fails. The parent expects 0.
  int rc = a.Run([] {
    ManualScheduler scheduler;
    // Installed before the first refresh, so the test and not a timer decides when the adapters
    // are read again.
    NetworkInterface::SetMonitorScheduler(&scheduler);
    Listener listener;
    VXLRegisterNetworkListener(&listener);
    int bad = 0;
    VXLRefreshNetworkInterfaces();
    bad += Check("first read", listener.Take(), "0,0,veth0;1,0,veth0;");
    bad += Check("selected",
                 N(VXLReadSelectedNetIfInfo(S("10.41.0.1").get())
                       ? VXLReadSelectedNetIfInfo(S("10.41.0.1").get())->GetInterfaceName()
                       : nullptr),
                 "veth0");
    struct Step {
      const char* command;
      const char* notices;
    };
    // Each notice is kind, type, name. Removal reports the selected list (1,1) before the system
    // list (0,1), and addition goes the other way round. The third command deletes and adds an
    // address before a single tick, so the monitor sees one address change (1,2 then 1,0) and no
    // removal.
    const Step steps[] = {
        {"ip addr del 10.41.0.1/24 dev veth0", "1,1,veth0;0,1,veth0;"},
        {"ip addr add 10.41.0.1/24 dev veth0", "0,0,veth0;1,0,veth0;"},
        {"ip addr del 10.41.0.1/24 dev veth0 && ip addr add 10.41.0.7/24 dev veth0", "1,2,veth0;1,0,veth0;"},
        {"true", ""},
    };
    for (const Step& step : steps) {
      if (system(step.command) != 0) return 100;
      scheduler.Fire();
      bad += Check(step.command, listener.Take(), step.notices);
    }
    bad += Check("changed address active", VXLReadSelectedNetIfInfo(S("10.41.0.7").get()) ? "yes" : "no", "yes");
    // The registry was handed pointers to the scheduler and the listener, both locals of this
    // lambda, so it goes first.
    NetworkInterface::DestroyInstance();
    return bad;
  });
  EXPECT_EQ(rc, 0);
}

TEST(NetNamespaceTest, PeerMacComesFromTheNeighbourTableAfterAProbe) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("maca");
  Netns& b = topo.AddNamespace("macb");
  topo.Connect(a, "10.42.0.1/24", b, "10.42.0.2/24");
  std::string want = b.MacOf("veth0");
  // Brings the address into the form the lookup returns: 02:42:ac becomes 02-42-AC.
  for (char& c : want) c = c == ':' ? '-' : static_cast<char>(toupper(c));
  int rc = a.Run([&] {
    VXLGetMacAddress lookup;
    auto peer = S("10.42.0.2");
    // No traffic has gone to the peer yet: the first look only starts the resolution.
    for (int i = 0; i < 500; ++i) {
      auto mac = S("");
      int r = lookup.GetMacFromIP(peer.get(), mac.get());
      if (r == 1) return Check("mac", N(mac.get()), want);
      // While the resolution runs the answer is -1 and the loop tries again, for up to 500 rounds
      // of 10 ms, about 5 seconds. Another value ends the child with 50, and running out of rounds
      // gives 60.
      if (r != -1) return 50;
      usleep(10000);
    }
    return 60;
  });
  EXPECT_EQ(rc, 0);
  // This host's own address answers with its own adapter's MAC.
  std::string own = a.MacOf("veth0");
  for (char& c : own) c = c == ':' ? '-' : static_cast<char>(toupper(c));
  rc = a.Run([&] {
    VXLGetMacAddress lookup;
    auto mac = S("");
    // One call must be enough here: the host's own address needs no resolution, so there is no
    // retry loop.
    if (lookup.GetMacFromIP(S("10.42.0.1").get(), mac.get()) != 1) return 70;
    return Check("own mac", N(mac.get()), own);
  });
  EXPECT_EQ(rc, 0);
  // An address nobody has answers -1.
  rc = a.Run([] {
    VXLGetMacAddress lookup;
    auto mac = S("");
    return lookup.GetMacFromIP(S("10.42.0.99").get(), mac.get()) == -1 && N(mac.get()).empty() ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(NetNamespaceTest, MulticastDatagramReachesTheOtherNamespace) {
  NetTopology topo;
  Netns& a = topo.AddNamespace("mcsend");
  Netns& b = topo.AddNamespace("mcrecv");
  topo.Connect(a, "10.43.0.1/24", b, "10.43.0.2/24");
  g_shared = MapShared();

  int receiverRc = -1;
  // Run hands back the child's result and so blocks until the child ends. The receiver gets its
  // own thread so that both children can run at once.
  std::thread receiver([&] {
    receiverRc = b.Run([] {
      if (!checkMulticastResourceAvailability(S("10.43.0.2").get())) return 10;
      if (checkMulticastResourceAvailability(S("10.99.0.2").get())) return 11;
      int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
      int one = 1;
      if (!VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one)) return 12;
      if (!VXLSocketBind(s, VXL_AF_INET, 1900, 0)) return 13;
      // Group address first, then the address of the local interface that joins, both in network
      // byte order: 8 bytes in all.
      uint32_t membership[2] = {inet_addr("239.255.255.250"), inet_addr("10.43.0.2")};
      if (!VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, membership, 8)) return 14;
      if (!VXLRegisterAsyncSelect(s, MulticastReceiver, 0, VXL_SOCKET_EVENT_READ | VXL_SOCKET_EVENT_CLOSE)) return 15;
      VXLSocketExemptFromMonitor(s);
      if (!VXLStartAsyncSelectThreads()) return 16;
      // Set only after the group is joined and the select threads run, so the sender's first
      // datagram already finds a listener.
      g_shared->ready = 1;
      for (int i = 0; i < 2000 && !g_shared->done; ++i) usleep(5000);
      // The threads stop before the socket closes, so no callback can run on a closed descriptor.
      VXLStopAsyncSelectThreads();
      VXLCloseSocket(s);
      return g_shared->done ? 0 : 17;
    });
  });
  int senderRc = a.Run([] {
    while (!g_shared->ready) usleep(1000);
    int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
    const char msg[] = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n";
    // Datagrams may get lost, so the message goes out every 20 ms until the receiver reports it,
    // at most 400 times.
    for (int i = 0; i < 400 && !g_shared->done; ++i) {
      if (VXLSocketSendTo(s, msg, sizeof msg - 1, 0, VXL_AF_INET, 1900, inet_addr("239.255.255.250")) !=
          static_cast<int>(sizeof msg - 1))
        return 20;
      usleep(20000);
    }
    VXLShutdownSocket(s);
    return 0;
  });
  // After the join both children have ended, so the shared text can be read and unmapped without a
  // race.
  receiver.join();
  EXPECT_EQ(senderRc, 0);
  EXPECT_EQ(receiverRc, 0);
  EXPECT_STREQ(g_shared->text, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n");
  EXPECT_STREQ(g_shared->from, "10.43.0.1");
  munmap(g_shared, sizeof(Shared));
}

}  // namespace
