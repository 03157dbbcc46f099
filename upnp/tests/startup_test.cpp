// Stack start-up without sockets: the configuration file and the port probe.
#include <gtest/gtest.h>

#include <set>
#include <vector>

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
