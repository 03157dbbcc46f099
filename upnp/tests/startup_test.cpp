// Stack start-up: the configuration file and the port probe (on loopback ports the kernel picks).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <vxl/VXLList.h>
#include <vxl/VXLNetworkInterface.h>

#include "StartUp.h"

#include "upnp_test_util.h"

using upnptest::Take;
using upnptest::TempDir;
using upnptest::W;

TEST(PortProbe, MovesUpRestartsAtTheFirstInterfaceWrapsAndIsBounded) {
  // Port 100 binds on interface 0 only, 101 on neither, 102 on both.
  std::vector<std::pair<int, int>> tried;
  EXPECT_EQ(VXLProbePort(100, 2,
                         [&](int i, int port) {
                           tried.emplace_back(i, port);
                           return port == 102 || (port == 100 && i == 0);
                         }),
            102);
  EXPECT_EQ(tried, (std::vector<std::pair<int, int>>{{0, 100}, {1, 100}, {0, 101}, {0, 102}, {1, 102}}));
  // Only start + 100 ... and then start again: the wrap.
  std::vector<int> ports;
  EXPECT_EQ(VXLProbePort(1000, 1,
                         [&](int, int port) {
                           ports.push_back(port);
                           return false;
                         }),
            -1);
  ASSERT_EQ(ports.size(), 101u);  // every port of the range once, then failure
  EXPECT_EQ(ports.front(), 1000);
  EXPECT_EQ(ports.back(), 1100);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 101u);
  // A port that binds only after the range wraps: start itself on the second interface
  // succeeds once the first interface's failure moved on and came back.
  EXPECT_EQ(VXLProbePort(5, 1, [](int, int port) { return port == 5; }), 5);
}

TEST(ConfigFile, KeysProfilesAndRefusals) {
  TempDir dir;
  const std::string good =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><UPnPConfig><HTTPTCPServerPort>52235</HTTPTCPServerPort>"
      "<MaxAge>1800</MaxAge><ProfileList>"
      "<Profile><ProfileName>GenericDeviceProfile</ProfileName><ProfileDescPath>/a</ProfileDescPath></Profile>"
      "<Profile><ProfileName>OnlyName</ProfileName></Profile>"
      "<Profile><ProfileName>My GenericCPProfile</ProfileName><ProfileDescPath>/b</ProfileDescPath></Profile>"
      "</ProfileList><Extra>x</Extra></UPnPConfig>";
  struct Row {
    std::string text;
    int result;
  };
  const Row rows[] = {
      {good, 0},
      {"<Config><MaxAge>1</MaxAge></Config>", 13},
      {"<UPnPConfig><MaxAge></MaxAge></UPnPConfig>", 13},
      {"<UPnPConfig/>", 13},
      {"<UPnPConfig><MaxAge>1", 13},
  };
  for (const Row& row : rows) {
    dir.Write("UPnPConfig.xml", row.text);
    VXLStartUp::DestroyInstance();
    VXLStartUp* s = VXLStartUp::GetInstance();
    EXPECT_EQ(s->ReadConfigFile(W(dir.path() + "/UPnPConfig.xml").get()), row.result) << row.text;
  }
  VXLStartUp* s = VXLStartUp::GetInstance();
  ASSERT_EQ(s->ReadConfigFile(W(dir.path() + "/UPnPConfig.xml").get()), 13);
  dir.Write("UPnPConfig.xml", good);
  ASSERT_EQ(s->ReadConfigFile(W(dir.path() + "/UPnPConfig.xml").get()), 0);
  EXPECT_EQ(Take(s->GetConfigValue(u"HTTPTCPServerPort")), "52235");
  EXPECT_EQ(Take(s->GetConfigValue(u"Extra")), "x");
  EXPECT_EQ(s->GetConfigValue(u"maxage"), nullptr);  // keys are exact
  EXPECT_EQ(s->SetConfigValue(u"MaxAge", W("60").get()), 0);
  EXPECT_EQ(Take(s->GetConfigValue(u"MaxAge")), "60");
  EXPECT_EQ(s->SetConfigValue(u"Nope", W("60").get()), 1);
  ASSERT_NE(s->FindConfiguredProfile(1), nullptr);
  EXPECT_EQ(upnptest::N(s->FindConfiguredProfile(1)->descriptionPath), "/a");
  ASSERT_NE(s->FindConfiguredProfile(0), nullptr);  // "GenericCPProfile" inside the name
  EXPECT_EQ(upnptest::N(s->FindConfiguredProfile(0)->descriptionPath), "/b");
  EXPECT_EQ(s->ReadConfigFile(W(dir.path() + "/missing.xml").get()), -1);
  VXLStartUp::DestroyInstance();
}

TEST(ProfileRecords, IdsWrapAfterFortyThousand) {
  VXLStartUp* s = VXLStartUp::GetInstance();
  UICallbackInit table{};
  VXLString path(u"/p");
  EXPECT_EQ(s->AddProfile(&table, 1, &path), 20000);
  EXPECT_EQ(s->AddProfile(&table, 1, nullptr), 1);
  for (int i = 20001; i < 40000; ++i) s->NewProfileId();
  EXPECT_EQ(s->NewProfileId(), 40000);
  EXPECT_EQ(s->NewProfileId(), 20000);
  EXPECT_EQ(s->RemoveProfile(20000), 0);
  EXPECT_EQ(s->RemoveProfile(20000), 2);
  VXLStartUp::DestroyInstance();
}

TEST(PortProbe, TheConfiguredPortIsAwaitedBrieflyBeforeMovingUp) {
  // Held by the ending process for two pauses on the second interface, then free.
  int pauses = 0;
  std::vector<std::pair<int, int>> tried;
  auto bind = [&](int i, int port) {
    tried.emplace_back(i, port);
    return i == 0 || pauses >= 2;
  };
  EXPECT_TRUE(VXLAwaitPort(52235, 2, bind, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(tried.back(), std::make_pair(1, 52235));
  // Held for good: given up after the retries, and the probe moves up as before.
  pauses = 0;
  EXPECT_FALSE(VXLAwaitPort(
      52235, 1, [](int, int) { return false; }, [&] { ++pauses; }));
  EXPECT_EQ(pauses, kVXLPortRetries);
}

namespace {
int g_pauses = 0;
void CountPause() { ++g_pauses; }

// A loopback TCP listener on `wanted` (0: a free port), held until the end of the scope.
struct HeldPort {
  explicit HeldPort(int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

VXLLinkedList* Loopback() {
  auto* list = new VXLLinkedList();
  auto* lo = new NetInfo();
  lo->SetIPAddress(W("127.0.0.1").get());
  list->Append(lo);
  return list;
}
}  // namespace

// A configured port another server holds: a first start moves up at once, where waiting would
// only delay it; a restart of this process still waits for the port of its last run.
TEST(PortProbe, AFirstStartMovesAtOnceARestartAwaitsItsLastPort) {
  HeldPort held;
  ASSERT_GT(held.port, 0);
  TempDir dir;
  dir.Write("UPnPConfig.xml", "<UPnPConfig><HTTPTCPServerPort>" + std::to_string(held.port) +
                                  "</HTTPTCPServerPort><HTTPUDPServerPort>0</HTTPUDPServerPort>"
                                  "<HTTPStreamingPort>0</HTTPStreamingPort><MaxAge>1800</MaxAge></UPnPConfig>");
  VXLSetPortRetryPause(CountPause);
  VXLStartUp::DestroyInstance();
  VXLStartUp* s = VXLStartUp::GetInstance();
  ASSERT_EQ(s->ReadConfigFile(W(dir.path() + "/UPnPConfig.xml").get()), 0);
  g_pauses = 0;
  EXPECT_EQ(s->ProbeServerPorts(Loopback()), 1);
  EXPECT_EQ(g_pauses, 0);
  const std::string moved = Take(s->GetConfigValue(u"HTTPTCPServerPort"));
  EXPECT_NE(moved, std::to_string(held.port));

  // The next start of this process finds its last port held (by its ending run) and waits.
  HeldPort ending(std::stoi(moved));
  ASSERT_EQ(std::to_string(ending.port), moved);
  ASSERT_EQ(s->ReadConfigFile(W(dir.path() + "/UPnPConfig.xml").get()), 0);
  g_pauses = 0;
  EXPECT_EQ(s->ProbeServerPorts(Loopback()), 1);
  EXPECT_EQ(g_pauses, kVXLPortRetries);
  VXLSetPortRetryPause(nullptr);
  VXLStartUp::DestroyInstance();
}
