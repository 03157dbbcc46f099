// The engine in one namespace under attack from another: slow-loris connections and stalled
// readers hold or grab every slot they can, and a normal curl GET must still get its file
// within a request head's deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

// One byte the server process wrote to fd; 0 at its end or when none came within the bound,
// which only stops a hang.
char ReadTold(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, 60000) != 1 || ::read(fd, &c, 1) != 1) return 0;
  return c;
}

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

  // The server tells the test through a pipe: 'u' once it listens, 'f' once its connections
  // hold every slot of the streaming set (62 sockets, one of them the listener).
  constexpr int kConnectionSlots = 62 - 1;
  int tell[2];
  ASSERT_EQ(::pipe2(tell, O_CLOEXEC), 0);
  server.Start([&] {
    ::close(tell[0]);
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
    (void)!::write(tell[1], "u", 1);
    // The bound only stops a hang.
    if (fileserver::WaitForOpenConnections(kConnectionSlots, 60000)) (void)!::write(tell[1], "f", 1);
    for (;;) ::pause();  // serves until killed
  });
  // Only the server holds the writing end: a server that died gives end of file, not a hang.
  ::close(tell[1]);
  ASSERT_EQ(ReadTold(tell[0]), 'u');
  std::string out;
  ASSERT_EQ(client.Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "http://" + std::string(kServer) + ":" + std::to_string(kPort) + "/small.txt"},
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

  // The attack is in place once the attackers' connections hold every slot of the set.
  ASSERT_EQ(ReadTold(tell[0]), 'f') << "the streaming set never filled";
  ::close(tell[0]);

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
