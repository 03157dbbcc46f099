// The engine in one namespace under attack from another: slow-loris connections and stalled
// readers hold or grab every slot they can, and a normal curl GET must still get its file
// within a request head's deadline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "HTTPGenericServer.h"
#include "file_server_app.h"
#include "test_client.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/testing/netns.h"
#include "vxl/testing/slow_clients.h"

namespace {

constexpr const char* kServer = "10.78.0.1";
constexpr const char* kClient = "10.78.0.2";
constexpr int kPort = 8090;

TEST(StreamingUnderAttack, CurlIsServedWhileSlowLorisAndStalledReadersRun) {
  char tmpl[] = "/tmp/vxlattack-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/small.txt") << "small file\n";
  {
    std::ofstream big(dir + "/big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) big << block;
  }
  vxl::testing::NetTopology topology;
  vxl::testing::Netns& server = topology.AddNamespace("atksrv");
  vxl::testing::Netns& client = topology.AddNamespace("atkcli");
  topology.Connect(server, std::string(kServer) + "/24", client, std::string(kClient) + "/24");

  server.Start([&] {
    // Stalled readers are closed after 3 s of no progress, so their slots come free well
    // within the 10 s a request head may take.
    VXLHTTPSetSendStallTimeout(3000);
    fileserver::Options opt;
    opt.address = kServer;
    opt.port = kPort;
    opt.root = dir;
    opt.blockSize = 256 * 1024;
    int port = 0, profile = 0;
    if (fileserver::Start(opt, &port, &profile) != 0) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // serves until killed
  });
  // The server is up once a request is answered.
  std::string out;
  ASSERT_EQ(
      client.Exec({"curl", "-s", "--retry", "20", "--retry-connrefused", "--retry-delay", "1", "-o", "/dev/null", "-w",
                   "%{http_code}", "http://" + std::string(kServer) + ":" + std::to_string(kPort) + "/small.txt"},
                  &out),
      0);
  ASSERT_EQ(out, "200");

  vxl::testing::SlowClients attack;
  attack.address = kServer;
  attack.port = kPort;
  attack.stalled = 61;
  attack.stalledPath = "/big.bin";
  client.Start([&] { return vxl::testing::RunSlowClients(attack); });
  attack.stalled = 0;
  attack.slowLoris = 70;
  client.Start([&] { return vxl::testing::RunSlowClients(attack); });

  // The attack is in place once the attackers hold their connections (the server side counts
  // them established, slots or backlog).
  bool inPlace = false;
  for (int attempt = 0; attempt < 100 && !inPlace; ++attempt) {
    std::string ss;
    server.Exec({"ss", "-Htn", "state", "established", "( sport = :" + std::to_string(kPort) + " )"}, &ss);
    inPlace = std::count(ss.begin(), ss.end(), '\n') >= 61;                    // every slot of the set
    if (!inPlace) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the attackers' connects
  }
  ASSERT_TRUE(inPlace);

  // A normal GET, retried while the set is full of stalled readers, within one head deadline.
  const auto started = std::chrono::steady_clock::now();
  out.clear();
  const int rc = client.Exec({"curl", "-s", "--retry", "30", "--retry-all-errors", "--retry-delay", "1",
                              "--retry-max-time", "10", "--max-time", "10", "-o", "-", "-w", "|%{http_code}",
                              "http://" + std::string(kServer) + ":" + std::to_string(kPort) + "/small.txt"},
                             &out);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "small file\n|200");
  EXPECT_LE(took, std::chrono::milliseconds(HTTPGenericServer::kHeadDeadlineMs));
  std::filesystem::remove_all(dir);
}

}  // namespace
