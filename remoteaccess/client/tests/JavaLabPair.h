// The NAT lab the JVM lifecycle tests share: peer A behind a port-restricted NAT whose router
// maps ports by UPnP, peer B behind another, and on the public side a STUN server, the check
// server and a presence server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "JvmDriver.h"
#include "vxl/testing/natlab.h"
#include "zrxtest/CheckServer.h"

namespace zrxcoretest {

template <class Base>
struct JavaLabPair : Base {
  explicit JavaLabPair(const char* labName) : lab(labName) {}

  TempFolder folder;
  vxl::testing::TempNatLab lab;
  vxl::testing::LabNat& natA = lab.AddNat(vxl::testing::NatProfile::PortRestricted);
  vxl::testing::LabNat& natB = lab.AddNat(vxl::testing::NatProfile::PortRestricted);
  std::unique_ptr<ProxyHost> presence;
  const std::string group = zrx_to_ansi(kGroup);
  const std::string peerA = zrx_to_ansi(kPeerA), peerB = zrx_to_ansi(kPeerB);

  void SetUp() override {
    using vxl::testing::NatLab;
    lab.StartUpnpGateway(natA);
    lab.StartStunServer();
    zrxtest::CheckServerScript script;
    script.ip = NatLab::kStunPrimary;
    // The check server forks: before this test makes any thread.
    ASSERT_TRUE(zrxtest::StartCheckServer(lab.inet(), script));
    presence = std::make_unique<ProxyHost>(std::vector<std::string>{"ip", "netns", "exec", lab.inet().name(),
                                                                    ZRX_PROXY_HOST_PATH, folder.dir(), "1",
                                                                    NatLab::kSpareServer, "broker"});
    ASSERT_NE(presence->presence_port, 0);
  }

  // Starts `jvm`'s core as `peer` with the proxy on `proxy_port`; its "INIT" answer.
  std::string init(Jvm& jvm, const std::string& peer, const std::string& proxy_port) {
    using vxl::testing::NatLab;
    return jvm.ask("init " + group + " " + peer + " app.lab " + NatLab::kSpareServer + " " +
                       std::to_string(presence->presence_port) + " " + NatLab::kStunPrimary + " " +
                       std::to_string(NatLab::kStunPort) + " " + proxy_port + " 5000 " + jvm.dir,
                   "INIT");
  }

  // A folder of its own for one run's logs.
  std::string runFolder(const std::string& name) {
    const std::string dir = folder.dir() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    return dir;
  }
};

}  // namespace zrxcoretest
