// The streaming engine (through the test file server, files sent with VXLHTTPSendFilePiece)
// beside nginx (Debian nginx-light, its default workers, sendfile on, its own configuration written
// here), both in a server namespace, measured from a client namespace across a veth pair in
// the same run:
//   - one GET of a large file (best of three runs), MB/s;
//   - ten parallel GETs of it, aggregate MB/s;
//   - server CPU seconds per GB sent (user + system of the server process);
//   - latency of small GETs while four downloads run: p90 and max, ms.
// Needs root (namespaces). VXL_QUICK=1 uses a 256 MB file instead of 1 GB.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_server_app.h"
#include "../common/Library.h"
#include "http_get.h"
#include "vxl/testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kServer = "10.79.0.1";
constexpr const char* kClient = "10.79.0.2";
constexpr int kVxlPort = 8091;
constexpr int kNginxPort = 8092;

int64_t Get(int port, const std::string& path) { return benchhttp::Get(kServer, port, path, "bench"); }

double CpuSeconds(pid_t pid) { return benchhttp::CpuSeconds(pid, false); }

struct Figures {
  double oneStreamMBs = 0, tenStreamMBs = 0, cpuPerGB = 0, smallP90Ms = 0, smallMaxMs = 0;
};

// In the client namespace: the measurements against one server, written to |out|.
int Measure(int port, int64_t size, const std::string& out) {
  Figures f;
  const double mb = double(size) / 1e6;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    if (Get(port, "/large.bin") != size) return 1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    f.oneStreamMBs = std::max(f.oneStreamMBs, mb / s);
  }
  {
    std::vector<std::thread> streams;
    std::atomic<int> bad{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i)
      streams.emplace_back([&] {
        if (Get(port, "/large.bin") != size) ++bad;
      });
    for (auto& t : streams) t.join();
    if (bad) return 2;
    f.tenStreamMBs = 10 * mb / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> downloads;
    for (int i = 0; i < 4; ++i)
      downloads.emplace_back([&] {
        while (!stop) Get(port, "/large.bin");
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the downloads under way
    std::vector<double> ms;
    for (int i = 0; i < 60; ++i) {
      const auto t0 = Clock::now();
      if (Get(port, "/small.bin") != 16384) return 3;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    stop = true;
    for (auto& t : downloads) t.join();
    std::sort(ms.begin(), ms.end());
    f.smallP90Ms = ms[ms.size() * 9 / 10];
    f.smallMaxMs = ms.back();
  }
  std::ofstream(out) << f.oneStreamMBs << " " << f.tenStreamMBs << " " << f.smallP90Ms << " " << f.smallMaxMs;
  return 0;
}

Figures RunAgainst(vxl::testing::Netns& client, pid_t server, int port, int64_t size, const std::string& dir) {
  const std::string out = dir + "/figures-" + std::to_string(port);
  const double cpu = benchhttp::ServerCpuDuring(client, server, CpuSeconds, port, std::chrono::minutes(10),
                                                [&] { return Measure(port, size, out); });
  Figures f;
  if (cpu < 0) return f;
  std::ifstream(out) >> f.oneStreamMBs >> f.tenStreamMBs >> f.smallP90Ms >> f.smallMaxMs;
  // Bytes sent: 3 single GETs, 10 parallel ones, and the four downloads' share is not counted
  // (their amount varies), so CPU per GB is taken over the 13 full GETs plus the rest's time.
  f.cpuPerGB = cpu / (13.0 * double(size) / 1e9);
  return f;
}

bool WaitForPort(vxl::testing::Netns& client, int port) {
  return client.Run([port] { return benchhttp::WaitUntilListening(kServer, port, 200); }) == 0;
}

}  // namespace

int main() {
  const bool quick = std::getenv("VXL_QUICK") != nullptr;
  const int64_t size = quick ? (int64_t(256) << 20) : (int64_t(1) << 30);
  const std::string dir = benchhttp::MakeWorkFolder("vxlbench");
  if (dir.empty()) return 1;
  std::printf("machine before: %s\n", vxl::bench::LoadLine().c_str());
  {
    std::ofstream large(dir + "/large.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 % 251);
    for (int64_t done = 0; done < size; done += int64_t(block.size()))
      large.write(block.data(), std::streamsize(block.size()));
    std::ofstream(dir + "/small.bin", std::ios::binary) << std::string(16384, 's');
  }
  benchhttp::WriteNginxConf(dir, kServer, kNginxPort, dir);
  int status = 0;
  {
    vxl::testing::NetTopology topology;
    vxl::testing::Netns& server = topology.AddNamespace("bsrv");
    vxl::testing::Netns& client = topology.AddNamespace("bcli");
    topology.Connect(server, std::string(kServer) + "/24", client, std::string(kClient) + "/24");
    vxl::testing::NetnsProcess& vxl = server.Start([&] {
      fileserver::Options opt;
      opt.address = kServer;
      opt.port = kVxlPort;
      opt.root = dir;
      opt.blockSize = 8 << 20;  // file pieces handed to the engine per send-ready call
      int port = 0, profile = 0;
      if (fileserver::Start(opt, &port, &profile) != 0) return 1;
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // serves until killed
    });
    vxl::testing::NetnsProcess& nginx = server.Spawn({"nginx", "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    if (!WaitForPort(client, kVxlPort) || !WaitForPort(client, kNginxPort)) {
      std::fprintf(stderr, "a server did not start (see %s)\n", dir.c_str());
      return 1;
    }
    const Figures n = RunAgainst(client, nginx.pid(), kNginxPort, size, dir);
    const Figures v = RunAgainst(client, vxl.pid(), kVxlPort, size, dir);
    std::printf("streaming engine beside nginx 1.22 (default workers, sendfile), %lld MB file, across a veth pair\n",
                (long long)(size >> 20));
    std::printf("%-36s %12s %12s %8s\n", "", "nginx", "engine", "ratio");
    std::printf("%-36s %12.0f %12.0f %7.2fx\n", "one GET, MB/s (best of 3)", n.oneStreamMBs, v.oneStreamMBs,
                n.oneStreamMBs > 0 ? v.oneStreamMBs / n.oneStreamMBs : 0);
    std::printf("%-36s %12.0f %12.0f %7.2fx\n", "10 parallel GETs, aggregate MB/s", n.tenStreamMBs, v.tenStreamMBs,
                n.tenStreamMBs > 0 ? v.tenStreamMBs / n.tenStreamMBs : 0);
    std::printf("%-36s %12.2f %12.2f\n", "server CPU s per GB", n.cpuPerGB, v.cpuPerGB);
    std::printf("%-36s %12.1f %12.1f\n", "small GET p90 under 4 downloads, ms", n.smallP90Ms, v.smallP90Ms);
    std::printf("%-36s %12.1f %12.1f\n", "small GET max under 4 downloads, ms", n.smallMaxMs, v.smallMaxMs);
    if (n.oneStreamMBs == 0 || v.oneStreamMBs == 0) status = 1;
  }
  std::printf("machine after: %s\n", vxl::bench::LoadLine().c_str());
  std::filesystem::remove_all(dir);
  return status;
}
