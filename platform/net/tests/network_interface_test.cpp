// The interface registry through an injected adapter source, the client-to-interface mapper,
// the neighbour-table parser and the errno mapping.
#include <cerrno>
#include <memory>
#include <string>
#include <tuple>

#include "net_test_util.h"
#include "neighbour_table.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLString.h"
#include "wsa_error.h"

using namespace nettest;

namespace {

// Stands in for the system's adapter list. Tests replace the whole list with Set and then trigger
// a read. While fail is true, Read reports failure and leaves the caller's vector alone.
class FakeSource : public VXLAdapterSource {
 public:
  bool Read(std::vector<VXLAdapterInfo>* adapters) override {
    if (fail) return false;
    *adapters = list;
    return true;
  }
  void Set(std::vector<std::tuple<std::string, std::string, std::string>> adapters) {
    list.clear();
    // Numbers the adapters through the last MAC byte, so the first one in a list gets
    // 00:00:00:00:00:01, which the lookup test expects.
    unsigned char n = 1;
    for (auto& [name, ip, mask] : adapters) {
      VXLAdapterInfo a;
      a.name = name;
      a.ipAddress = ip;
      a.subnetMask = mask;
      a.mac[5] = n++;
      a.type = 6;
      list.push_back(a);
    }
  }
  std::vector<VXLAdapterInfo> list;
  bool fail = false;
};

// Stands where the stack's start-up stands: selects each new interface when told of it, and
// answers 1 unless told to fail the start of servers on an interface.
class StackLikeListener : public NetworkEventListener {
 public:
  // The notice is recorded before the select, so the notice that the select causes comes after it
  // in the list. Answering 0 to a selected-added notice plays the part of servers that could not
  // start on that interface.
  int Notify(int kind, int type, VXLString* name) override {
    notices.push_back(std::to_string(kind) + "," + std::to_string(type) + "," + N(name));
    if (kind == VXL_NIC_KIND_SYSTEM && type == VXL_NIC_ADDED) VXLSelectNetworkInterface(name);
    if (kind == VXL_NIC_KIND_SELECTED && type == VXL_NIC_ADDED && N(name) == failOn) return 0;
    return 1;
  }
  // Empties the record, so each check sees just the notices since the previous one.
  std::vector<std::string> Take() {
    auto out = notices;
    notices.clear();
    return out;
  }
  std::vector<std::string> notices;
  std::string failOn;
};

bool g_multicastOk = true;
// The check is handed over as a plain function without a context argument, so its settings live in
// globals that SetUp resets for each test.
std::string g_multicastRefuses;
bool FakeMulticastCheck(VXLString* ip) { return g_multicastOk && N(ip) != g_multicastRefuses; }

class RegistryTest : public ::testing::Test {
 protected:
  // Instances left by an earlier test go first, then the fakes are put in place, and the listener
  // registers last. A registry that starts fresh hands out id 0, which is why a later registration
  // in the same test gets 1.
  void SetUp() override {
    g_multicastOk = true;
    g_multicastRefuses.clear();
    NetworkInterface::DestroyInstance();
    HTTPInterfaceClientMapper::DestroyInstance();
    NetworkInterface::SetAdapterSource(&source_);
    NetworkInterface::SetMulticastCheck(FakeMulticastCheck);
    NetworkInterface::SetMonitorScheduler(&scheduler_);
    listenerId_ = VXLRegisterNetworkListener(&listener_);
  }
  // The registry is destroyed while the fixture's source, scheduler and listener still exist. The
  // static hooks are then cleared, as they would otherwise point into a dead fixture.
  void TearDown() override {
    NetworkInterface::DestroyInstance();
    HTTPInterfaceClientMapper::DestroyInstance();
    NetworkInterface::SetAdapterSource(nullptr);
    NetworkInterface::SetMulticastCheck(nullptr);
    NetworkInterface::SetMonitorScheduler(nullptr);
  }
  // Gives the system or the selected list as "name=address" strings in list order, so the
  // comparisons also check the order.
  std::vector<std::string> Names(bool selected) {
    VXLLinkedList list;
    if (selected)
      VXLGetSelectedNetworkInterfacesMA(&list);
    else
      VXLGetNetworkInterfacesMA(&list);
    std::vector<std::string> out;
    for (VXLListNode* n = list.GetHeadNode(); n; n = n->next) {
      auto* e = static_cast<NetInfo*>(n->data);
      out.push_back(N(e->GetInterfaceName()) + "=" + N(e->GetIPAddress()));
    }
    // The list call fills in NetInfo objects that the caller owns, so they are deleted along with
    // the nodes.
    list.Clear([](void* p) { delete static_cast<NetInfo*>(p); });
    return out;
  }
  FakeSource source_;
  StackLikeListener listener_;
  ManualScheduler scheduler_;
  int listenerId_ = -1;
};

using Strings = std::vector<std::string>;

TEST_F(RegistryTest, AdapterChangesGiveTheNoticeSequences) {
  struct Step {
    const char* what;
    std::vector<std::tuple<std::string, std::string, std::string>> adapters;
    Strings notices;
  };
  // The steps build on each other: each one is compared with the adapters left by the step before,
  // so moving a row changes the expected notices.
  const Step steps[] = {
      {"first read reports everything as added",
       {{"eth0", "10.0.0.5", "255.255.255.0"}},
       {"0,0,eth0", "1,0,eth0", "0,0,localhost", "1,0,localhost"}},
      {"nothing changed", {{"eth0", "10.0.0.5", "255.255.255.0"}}, {}},
      {"selected interface changes address", {{"eth0", "10.0.0.6", "255.255.255.0"}}, {"1,2,eth0", "1,0,eth0"}},
      {"address lost (0.0.0.0): removed, selected first", {{"eth0", "0.0.0.0", ""}}, {"1,1,eth0", "0,1,eth0"}},
      {"address back: added again", {{"eth0", "10.0.0.6", "255.255.255.0"}}, {"0,0,eth0", "1,0,eth0"}},
      {"a second adapter appears",
       {{"eth0", "10.0.0.6", "255.255.255.0"}, {"wlan0", "192.168.1.4", "255.255.255.0"}},
       {"0,0,wlan0", "1,0,wlan0"}},
      {"adapter without address yet is not listed; wlan0 goes",
       {{"eth0", "10.0.0.6", "255.255.255.0"}, {"eth1", "", ""}},
       {"1,1,wlan0", "0,1,wlan0"}},
  };
  for (const Step& step : steps) {
    source_.Set(step.adapters);
    // The first read goes through the public refresh. The later ones use the monitor, and Fire
    // returns true only if a tick has been armed by then.
    if (&step == &steps[0]) {
      ASSERT_EQ(VXLRefreshNetworkInterfaces(), 1);
    } else {
      ASSERT_TRUE(scheduler_.Fire()) << step.what;
    }
    EXPECT_EQ(listener_.Take(), step.notices) << step.what;
  }
  EXPECT_EQ(scheduler_.lastName, "NetIfMonitorTimer");
  EXPECT_EQ(scheduler_.lastInterval, 1000);
  // Removed interfaces leave the system list but stay selected.
  EXPECT_EQ(Names(false), (Strings{"localhost=127.0.0.1", "eth0=10.0.0.6"}));
  // The orders differ because eth0 lost its address and came back. That took it out of the system
  // list and put it in again behind localhost, while its selected entry kept the first place.
  EXPECT_EQ(Names(true), (Strings{"eth0=10.0.0.6", "localhost=127.0.0.1", "wlan0=192.168.1.4"}));
}

TEST_F(RegistryTest, UnselectedAddressChangeIsSilentAndFailuresAreRetried) {
  source_.Set({{"eth0", "10.0.0.5", "255.255.255.0"}});
  // No listener selects anything.
  VXLUnregisterNetworkListener(listenerId_);
  // The refresh succeeds and fills the system list without a listener. As selecting is the
  // listener's job, the selected list stays empty.
  ASSERT_EQ(VXLRefreshNetworkInterfaces(), 1);
  source_.Set({{"eth0", "172.20.0.9", "255.255.0.0"}});
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(Names(false), (Strings{"eth0=172.20.0.9", "localhost=127.0.0.1"}));
  EXPECT_TRUE(Names(true).empty());
  // The mask comes with the new address.
  std::unique_ptr<NetInfo> eth0(VXLGetNetworkInterfaceInfoMA(S("eth0").get()));
  // The lookup returns an object that the caller must delete, hence the unique_ptr.
  ASSERT_NE(eth0, nullptr);
  EXPECT_EQ(N(eth0->GetSubnetMask()), "255.255.0.0");
  source_.Set({{"eth0", "10.0.0.9", "255.255.255.0"}});
  // Moves eth0 to the address used below while no listener is registered, so the notices that
  // follow concern the new adapters alone.
  ASSERT_TRUE(scheduler_.Fire());

  // Listener ids keep counting up after unregistration.
  EXPECT_EQ(VXLRegisterNetworkListener(&listener_), 1);

  // Servers that fail to start on a new interface: dropped from both lists, tried again.
  source_.Set({{"eth0", "10.0.0.9", "255.255.255.0"}, {"eth1", "10.1.0.1", "255.255.0.0"}});
  listener_.failOn = "eth1";
  // The listener answers 0 to "1,0,eth1", and the registry takes eth1 back out of both lists. At
  // the next tick eth1 counts as new again, so the same two notices come a second time.
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(listener_.Take(), (Strings{"0,0,eth1", "1,0,eth1"}));
  EXPECT_EQ(Names(false), (Strings{"eth0=10.0.0.9", "localhost=127.0.0.1"}));
  listener_.failOn.clear();
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(listener_.Take(), (Strings{"0,0,eth1", "1,0,eth1"}));

  // An interface failing the multicast check is not added, and is tried at every tick.
  g_multicastRefuses = "10.2.0.1";
  source_.Set({{"eth0", "10.0.0.9", "255.255.255.0"},
               {"eth1", "10.1.0.1", "255.255.0.0"},
               {"eth2", "10.2.0.1", "255.255.0.0"}});
  ASSERT_TRUE(scheduler_.Fire());
  // The multicast check comes before any notice, so a refused interface leaves no trace for the
  // listener.
  EXPECT_TRUE(listener_.Take().empty());
  g_multicastRefuses.clear();
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_EQ(listener_.Take(), (Strings{"0,0,eth2", "1,0,eth2"}));

  // Adapters that cannot be read change nothing.
  source_.fail = true;
  ASSERT_TRUE(scheduler_.Fire());
  EXPECT_TRUE(listener_.Take().empty());
  // A failed read is not an empty adapter list: eth0, localhost, eth1 and eth2 are still there.
  EXPECT_EQ(Names(false).size(), 4u);
}

TEST_F(RegistryTest, LoopbackAloneIsListedWhenNoAdapterHasAnAddress) {
  source_.Set({{"eth0", "0.0.0.0", ""}, {"eth1", "", ""}});
  ASSERT_EQ(VXLRefreshNetworkInterfaces(), 1);
  EXPECT_EQ(Names(false), Strings{"localhost=127.0.0.1"});
  EXPECT_EQ(listener_.Take(), (Strings{"0,0,localhost", "1,0,localhost"}));
  // The loopback address is mapped only for the loopback client.
  VXLMapClientToInterface(S("127.0.0.1").get(), S("127.0.0.1").get());
  EXPECT_EQ(N(VXLGetInterfaceForClient(S("127.0.0.1").get())), "127.0.0.1");
}

TEST_F(RegistryTest, SelectionAndLookups) {
  auto eth0 = S("eth0"), ip = S("10.0.0.5"), none = S("nope");
  EXPECT_EQ(VXLSelectNetworkInterface(eth0.get()), 0);  // empty system list
  // Otherwise the listener would select eth0 during the refresh, and the explicit calls below
  // would prove nothing.
  VXLUnregisterNetworkListener(listenerId_);
  source_.Set({{"eth0", "10.0.0.5", "255.255.255.0"}});
  ASSERT_EQ(VXLRefreshNetworkInterfaces(), 1);
  // With a filled system list even an unknown name returns 1, though nothing gets selected. The
  // result therefore does not tell a caller that the interface was found; 0 came from the empty
  // list above.
  EXPECT_EQ(VXLSelectNetworkInterface(none.get()), 1);
  EXPECT_TRUE(Names(true).empty());
  EXPECT_EQ(VXLSelectNetworkInterface(eth0.get()), 1);
  EXPECT_EQ(VXLSelectNetworkInterface(eth0.get()), 1);
  // Selecting the same interface twice leaves one entry.
  EXPECT_EQ(Names(true), Strings{"eth0=10.0.0.5"});

  // This pointer is not deleted here, unlike the objects from the MA lookups below.
  NetInfo* sel = VXLReadSelectedNetIfInfo(ip.get());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(N(sel->GetMacAddress()), "00:00:00:00:00:01");
  EXPECT_EQ(N(sel->GetSubnetMask()), "255.255.255.0");
  EXPECT_EQ(VXLSetNetworkInterfaceStatus(eth0.get(), VXL_NIC_STATUS_DOWN), 1);
  // An interface that is down is no longer found by its address, although it was selected.
  EXPECT_EQ(VXLReadSelectedNetIfInfo(ip.get()), nullptr);
  EXPECT_EQ(VXLSetNetworkInterfaceStatus(none.get(), 1), 0);

  std::unique_ptr<NetInfo> copy(VXLGetNetworkInterfaceInfoMA(eth0.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetType(), 6);
  // The system entry still reads active: setting eth0 down above hid the selected entry but does
  // not show in this copy.
  EXPECT_EQ(copy->GetStatus(), VXL_NIC_STATUS_ACTIVE);
  EXPECT_EQ(VXLGetNetworkInterfaceInfoMA(none.get()), nullptr);
  auto lo = S("localhost");
  std::unique_ptr<NetInfo> loopback(VXLGetNetworkInterfaceInfoMA(lo.get()));
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(N(loopback->GetIPAddress()), "127.0.0.1");
  // The loopback entry has no mask and no MAC, and the getters answer null for them, not an empty
  // string.
  EXPECT_EQ(loopback->GetSubnetMask(), nullptr);
  EXPECT_EQ(loopback->GetMacAddress(), nullptr);
  EXPECT_EQ(VXLGetProtocolBearer(), 0);
  EXPECT_EQ(VXLGetMacAddressDirectly(), nullptr);
}

TEST_F(RegistryTest, MapperMatchesWholeAddressesOrSubnets) {
  source_.Set({{"eth0", "10.0.0.1", "255.255.255.0"},
               {"eth1", "192.168.1.10", "255.255.255.0"},
               {"eth2", "172.16.5.1", "255.255.0.0"}});
  ASSERT_EQ(VXLRefreshNetworkInterfaces(), 1);  // the listener selects every interface

  struct Map {
    const char* client;
    const char* iface;
  };
  const Map maps[] = {
      {"10.0.0.7", "10.0.0.1"},     {"10.0.0.1", "192.168.1.10"},  // a client outside the interface's own subnet
      {"192.168.9.9", "127.0.0.1"},                                // others never map through loopback
      {"127.0.0.1", "127.0.0.1"},   {"172.16.9.9", "10.9.9.9"},    // no such selected interface
  };
  for (const Map& m : maps) VXLMapClientToInterface(S(m.client).get(), S(m.iface).get());

  struct Case {
    const char* client;
    const char* expect;  // null: no interface
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.1"},      // recorded client
      {"10.0.0.1", "192.168.1.10"},  // recorded client, even outside the subnet
      {"10.0.0.12", "10.0.0.1"},     // same subnet as a mapped interface
      {"10.0.0.123", "10.0.0.1"},   {"192.168.1.77", "192.168.1.10"},
      {"192.168.9.9", nullptr},                               // loopback mapping refused
      {"127.0.0.1", "127.0.0.1"},   {"172.16.9.9", nullptr},  // its interface was never mapped
      {"10.0.1.12", nullptr},                                 // other subnet, though "10.0.1" shares a text prefix
  };
  for (const Case& c : cases) {
    VXLString* got = VXLGetInterfaceForClient(S(c.client).get());
    if (c.expect) {
      EXPECT_EQ(N(got), c.expect) << c.client;
    } else {
      EXPECT_EQ(got, nullptr) << c.client << " -> " << N(got);
    }
  }

  // A mapped client reached through an interface that goes away is forgotten with it.
  VXLRemoveInterfaceMappings(S("10.0.0.1").get());
  EXPECT_EQ(VXLGetInterfaceForClient(S("10.0.0.7").get()), nullptr);
  EXPECT_EQ(N(VXLGetInterfaceForClient(S("10.0.0.1").get())), "192.168.1.10");
  // 10.0.0.12 shares no subnet with 192.168.1.10: under the old text-prefix rule the mapping of
  // 10.0.0.1 would have answered for it.
  EXPECT_EQ(VXLGetInterfaceForClient(S("10.0.0.12").get()), nullptr);
  VXLMapClientToInterface(nullptr, S("10.0.0.1").get());
  // Null addresses are accepted by both calls: the mapping does nothing harmful here and the
  // lookup finds no interface.
  EXPECT_EQ(VXLGetInterfaceForClient(nullptr), nullptr);
}

TEST(NeighbourTableTest, FindsCompleteRowsByWholeAddress) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.12        0x1         0x2         aa:bb:cc:dd:ee:0c     *        eth0\n"
      "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n"
      "10.0.0.9         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "10.0.0.7         0x1         0x6         02:42:ac:11:00:07     *        eth0\n";
  EXPECT_EQ(vxl::net::FindMacInArpTable(table, "10.0.0.1"), "AA-BB-CC-DD-EE-01");
  EXPECT_EQ(vxl::net::FindMacInArpTable(table, "10.0.0.12"), "AA-BB-CC-DD-EE-0C");
  EXPECT_EQ(vxl::net::FindMacInArpTable(table, "10.0.0.7"), "02-42-AC-11-00-07");
  EXPECT_EQ(vxl::net::FindMacInArpTable(table, "10.0.0.9"), "");  // incomplete
  EXPECT_EQ(vxl::net::FindMacInArpTable(table, "10.0.0.2"), "");
  EXPECT_EQ(vxl::net::FindMacInArpTable("", "10.0.0.1"), "");
  // A row with too few columns is skipped even when its first word matches.
  EXPECT_EQ(vxl::net::FindMacInArpTable("title\nbroken row\n", "broken"), "");
  // The last row without its line end, and no rows at all.
  EXPECT_EQ(vxl::net::FindMacInArpTable(table.substr(0, table.size() - 1), "10.0.0.7"), "02-42-AC-11-00-07");
  EXPECT_EQ(vxl::net::FindMacInArpTable("IP address HW type Flags HW address Mask Device", "10.0.0.1"), "");
}

TEST(WsaErrorTest, ErrnoValuesMapToTheCodesCallersTest) {
  // Several errno values share one code. EINPROGRESS from a non-blocking connect becomes
  // would-block, as Winsock reports it, and EPIPE becomes a connection reset. On Linux EAGAIN and
  // EWOULDBLOCK are the same number, so those two rows must agree.
  const std::pair<int, int> table[] = {
      {0, 0},
      {EAGAIN, VXL_WSAEWOULDBLOCK},
      {EWOULDBLOCK, VXL_WSAEWOULDBLOCK},
      {EINPROGRESS, VXL_WSAEWOULDBLOCK},
      {EALREADY, VXL_WSAEALREADY},
      {EINVAL, VXL_WSAEINVAL},
      {EINTR, VXL_WSAEINTR},
      {EBADF, VXL_WSAEBADF},
      {ENOTSOCK, VXL_WSAENOTSOCK},
      {EADDRINUSE, VXL_WSAEADDRINUSE},
      {EADDRNOTAVAIL, VXL_WSAEADDRNOTAVAIL},
      {ENETUNREACH, VXL_WSAENETUNREACH},
      {ECONNABORTED, VXL_WSAECONNABORTED},
      {ECONNRESET, VXL_WSAECONNRESET},
      {EPIPE, VXL_WSAECONNRESET},
      {ENOBUFS, VXL_WSAENOBUFS},
      {EISCONN, VXL_WSAEISCONN},
      {ENOTCONN, VXL_WSAENOTCONN},
      {ETIMEDOUT, VXL_WSAETIMEDOUT},
      {ECONNREFUSED, VXL_WSAECONNREFUSED},
      {EHOSTUNREACH, VXL_WSAEHOSTUNREACH},
      {EMSGSIZE, VXL_WSAEMSGSIZE},
      {EACCES, VXL_WSAEACCES},
  };
  for (auto [err, wsa] : table) EXPECT_EQ(vxl::net::WsaFromErrno(err), wsa) << err;
}

}  // namespace
