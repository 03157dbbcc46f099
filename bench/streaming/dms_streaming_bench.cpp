// The media server's file server (ServerToHandleFileTransfer over the streaming engine, with
// the presenter resolving the resource) beside minidlna and nginx (its default workers, sendfile),
// all three in a server namespace serving the same MPEG-TS file, measured from a client
// namespace across a veth pair in the same run:
//   - one GET of the whole file (best of three), MB/s;
//   - ten parallel GETs of it, aggregate MB/s;
//   - thirty 1 MiB range requests spread over the file, one after another, total ms;
//   - two hundred 4 KiB range requests, one after another, total ms (the cost of a request:
//     look-up, access check, answer head);
//   - server CPU seconds per GB sent.
// The servers take turns for VXL_ROUNDS rounds (3 by default); the figures are medians, and each
// round's figures go to stderr (the spread). VXL_ONLY=one|ten|ranges|small runs one measurement only.
// Needs root (namespaces). VXL_QUICK=1 uses a 256 MB file instead of 1 GB.
#include <sys/socket.h>
#include <unistd.h>

#include <presenter/Veltroy.h>
#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/upnp/DescriptionServer.h>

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

#include "dmsapp/DMSAppHelper.h"
#include "dmstransfer/ServerToHandleFileTransfer.h"
#include "../common/Library.h"
#include "http_get.h"
#include "vxl/testing/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kServer = "10.79.1.1";
constexpr const char* kClient = "10.79.1.2";
constexpr int kOurPort = 8093;
constexpr int kNginxPort = 8094;
constexpr int kMinidlnaPort = 8200;

// minidlna answers only requests whose Host names its own address (DNS rebinding guard).
int64_t Get(int port, const std::string& path, const std::string& range = "") {
  return benchhttp::Get(kServer, port, path, std::string(kServer) + ":" + std::to_string(port), range);
}

// minidlna serves each request from a child process of its own: its reaped children count.
double CpuSeconds(pid_t pid) { return benchhttp::CpuSeconds(pid, true); }

struct Figures {
  double oneMBs = 0, tenMBs = 0, rangesMs = 0, smallMs = 0, cpuPerGB = 0;
};

// Whether the measurement |name| runs (VXL_ONLY picks one).
bool Runs(const char* name) {
  const char* only = std::getenv("VXL_ONLY");
  return !only || std::string(only) == name;
}

constexpr int kSmallRequests = 200;
constexpr int64_t kSmallBytes = 4096;

// Bytes the server sends in one Measure.
double MeasuredBytes(int64_t size) {
  return (Runs("one") ? 3.0 * double(size) : 0) + (Runs("ten") ? 10.0 * double(size) : 0) +
         (Runs("ranges") ? 30.0 * (1 << 20) : 0) + (Runs("small") ? kSmallRequests * double(kSmallBytes) : 0);
}

int Measure(int port, const std::string& path, int64_t size, const std::string& out) {
  Figures f;
  const double mb = double(size) / 1e6;
  for (int run = 0; run < 3 && Runs("one"); ++run) {
    const auto t0 = Clock::now();
    if (Get(port, path) != size) return 1;
    f.oneMBs = std::max(f.oneMBs, mb / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (Runs("ten")) {
    std::vector<std::thread> streams;
    std::atomic<int> bad{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i)
      streams.emplace_back([&] {
        if (Get(port, path) != size) ++bad;
      });
    for (auto& t : streams) t.join();
    if (bad) return 2;
    f.tenMBs = 10 * mb / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < 30 && Runs("ranges"); ++i) {
    const int64_t from = (size - (1 << 20)) / 29 * i;
    if (Get(port, path, std::to_string(from) + "-" + std::to_string(from + (1 << 20) - 1)) != (1 << 20)) return 3;
  }
  f.rangesMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const auto s0 = Clock::now();
  for (int i = 0; i < kSmallRequests && Runs("small"); ++i) {
    const int64_t from = (size - kSmallBytes) / (kSmallRequests - 1) * i;
    const int64_t got = Get(port, path, std::to_string(from) + "-" + std::to_string(from + kSmallBytes - 1));
    if (got != kSmallBytes) {
      std::fprintf(stderr, "port %d: %lld bytes for a %lld-byte range (request %d)\n", port, (long long)got,
                   (long long)kSmallBytes, i);
      const int fd = benchhttp::ConnectTo(kServer, port);
      const std::string req =
          "GET " + path + " HTTP/1.1\r\nHost: " + kServer + ":" + std::to_string(port) + "\r\nRange: bytes=0-9\r\n\r\n";
      char buf[512] = {};
      if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf - 1, 0) > 0)
        std::fprintf(stderr, "%s\n", buf);
      if (fd >= 0) ::close(fd);
      return 4;
    }
  }
  f.smallMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  std::ofstream(out) << f.oneMBs << " " << f.tenMBs << " " << f.rangesMs << " " << f.smallMs;
  return 0;
}

Figures Median(std::vector<Figures> runs) {
  auto median = [&runs](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Figures f;
  f.oneMBs = median(&Figures::oneMBs);
  f.tenMBs = median(&Figures::tenMBs);
  f.rangesMs = median(&Figures::rangesMs);
  f.smallMs = median(&Figures::smallMs);
  f.cpuPerGB = median(&Figures::cpuPerGB);
  return f;
}

Figures RunAgainst(vxl::testing::Netns& client, pid_t server, int port, const std::string& path, int64_t size,
                   const std::string& dir) {
  const std::string out = dir + "/figures-" + std::to_string(port);
  const double cpu = benchhttp::ServerCpuDuring(client, server, CpuSeconds, port, std::chrono::minutes(15),
                                                [&] { return Measure(port, path, size, out); });
  Figures f;
  if (cpu < 0) return f;
  std::ifstream(out) >> f.oneMBs >> f.tenMBs >> f.rangesMs >> f.smallMs;
  f.cpuPerGB = cpu / (MeasuredBytes(size) / 1e9);
  return f;
}

bool WaitForPort(vxl::testing::Netns& client, int port) {
  return client.Run([port] { return benchhttp::WaitUntilListening(kServer, port, 400); }) == 0;
}

class AllowAll : public HTTPTServerObservable {
 public:
  int CheckClientAccess(HTTPClientRecord) override { return 1; }
};

// Our server, in the server namespace until killed: the presenter lists the file and the
// application's transfer server serves it. Writes the file's URL path to |pathOut|.
int RunOurServer(const std::string& dir, const std::string& file, const std::string& pathOut) {
  VXLRefreshNetworkInterfaces();
  Veltroy::SetDatabasePath((dir + "/presenter.db").c_str());
  Veltroy* v = Veltroy::GetInstance();
  // Only files inside a shared folder are served: the file's folder is shared, as a scan finds it.
  VXLChar* folder = VXLUtf8ToWide(std::filesystem::path(file).parent_path().c_str());
  v->AddFolder(folder);
  VXLMemFree(folder);
  Res* r = new Res(v->fileProviderId, file.c_str(), 1, -1);
  r->SetType(2);
  r->SetFolderID(v->GetFolderIDWithFullpath(file.c_str()));
  int res = -1;
  v->AddRes(r, &res);
  r->freeThis();
  static AllowAll allow;
  HTTPTServerObservableHolder::GetInstance()->SetObservable(&allow);
  DMSAppHelperInit();
  DMSAppSetStreamingPort(kOurPort);
  if (res < 0 || DMSTransferStart(1, kOurPort) != 1) return 1;
  std::ofstream(pathOut) << "/FileProvider/" << res << ".ts";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // serves until killed
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main() {
  const bool quick = std::getenv("VXL_QUICK") != nullptr;
  const int64_t want = quick ? (int64_t(256) << 20) : (int64_t(1) << 30);
  const std::string dir = benchhttp::MakeWorkFolder("dmsbench");
  if (dir.empty()) return 1;
  std::printf("machine before: %s\n", vxl::bench::LoadLine().c_str());
  const std::string media = dir + "/media";
  std::filesystem::create_directories(media);
  // A real MPEG-TS (minidlna lists only media it can open), repeated up to the size: TS
  // packets stay valid across the joins.
  if (vxl::testing::RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=duration=4:size=320x240:rate=25", "-c:v", "mpeg2video", "-b:v", "4M", "-f",
                                "mpegts", dir + "/piece.ts"}) != 0)
    return 1;
  const std::string piece = ReadAll(dir + "/piece.ts");
  int64_t size = 0;
  {
    std::ofstream large(media + "/large.ts", std::ios::binary);
    while (size < want) {
      large.write(piece.data(), std::streamsize(piece.size()));
      size += int64_t(piece.size());
    }
  }
  benchhttp::WriteNginxConf(dir, kServer, kNginxPort, media);
  int status = 0;
  {
    vxl::testing::NetTopology topology;
    vxl::testing::Netns& server = topology.AddNamespace("dsrv");
    vxl::testing::Netns& client = topology.AddNamespace("dcli");
    const auto link = topology.Connect(server, std::string(kServer) + "/24", client, std::string(kClient) + "/24");
    vxl::testing::NetnsProcess& ours =
        server.Start([&] { return RunOurServer(dir, media + "/large.ts", dir + "/our-path"); });
    vxl::testing::NetnsProcess& nginx = server.Spawn({"nginx", "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    std::filesystem::create_directories(dir + "/minidlna/db");
    std::ofstream(dir + "/minidlna/minidlna.conf")
        << "media_dir=V," << media << "\ndb_dir=" << dir << "/minidlna/db\nlog_dir=" << dir
        << "/minidlna\nport=" << kMinidlnaPort << "\nnetwork_interface=" << link.ifA
        << "\ninotify=no\nfriendly_name=bench\n";
    vxl::testing::NetnsProcess& minidlna =
        server.Spawn({"minidlnad", "-R", "-S", "-f", dir + "/minidlna/minidlna.conf", "-P", dir + "/minidlna/pid"},
                     dir + "/minidlna/out.txt");
    // minidlna logs the end of its scan; polled only to start measuring, every 20 ms.
    bool scanned = false;
    for (int i = 0; i < 3000 && !scanned; ++i) {
      scanned = ReadAll(dir + "/minidlna/minidlna.log").find("Scanning " + media + " finished") != std::string::npos;
      if (!scanned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string id;
    vxl::testing::RunCommand(
        {"sqlite3", dir + "/minidlna/db/files.db", "SELECT ID FROM DETAILS WHERE PATH='" + media + "/large.ts'"}, &id);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    if (!scanned || id.empty() || !WaitForPort(client, kOurPort) || !WaitForPort(client, kNginxPort) ||
        !WaitForPort(client, kMinidlnaPort)) {
      std::fprintf(stderr, "a server did not start (see %s)\n", dir.c_str());
      return 1;
    }
    const std::string ourPath = ReadAll(dir + "/our-path");
    // The three servers take turns, round after round, so that a change of load on the
    // machine meets all three alike; each figure is the median of its rounds.
    const char* roundsText = std::getenv("VXL_ROUNDS");
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
    std::vector<Figures> ns, ms, os;
    for (int r = 0; r < rounds; ++r) {
      ns.push_back(RunAgainst(client, nginx.pid(), kNginxPort, "/large.ts", size, dir));
      ms.push_back(RunAgainst(client, minidlna.pid(), kMinidlnaPort, "/MediaItems/" + id + ".ts", size, dir));
      os.push_back(RunAgainst(client, ours.pid(), kOurPort, ourPath, size, dir));
      const Figures &n = ns.back(), &m = ms.back(), &o = os.back();
      std::fprintf(stderr,
                   "round %d: one GET nginx/minidlna/ours %.0f %.0f %.0f MB/s (ours/ngx %.2f); 10 parallel %.0f "
                   "%.0f %.0f MB/s (ours/mdl %.2f); CPU s/GB %.3f %.3f %.3f\n",
                   r, n.oneMBs, m.oneMBs, o.oneMBs, n.oneMBs > 0 ? o.oneMBs / n.oneMBs : 0, n.tenMBs, m.tenMBs,
                   o.tenMBs, m.tenMBs > 0 ? o.tenMBs / m.tenMBs : 0, n.cpuPerGB, m.cpuPerGB, o.cpuPerGB);
    }
    const Figures n = Median(ns), m = Median(ms), o = Median(os);
    std::printf(
        "media server file server beside minidlna and nginx (default workers, sendfile), %lld MB MPEG-TS, veth, "
        "median of %d rounds\n",
        (long long)(size >> 20), rounds);
    std::printf("%-34s %10s %10s %10s %10s %10s\n", "", "nginx", "minidlna", "ours", "ours/ngx", "ours/mdl");
    auto row = [](const char* name, double a, double b, double c, bool lowerIsBetter, int decimals = 1) {
      const double rn = a > 0 && c > 0 ? (lowerIsBetter ? a / c : c / a) : 0;
      const double rm = b > 0 && c > 0 ? (lowerIsBetter ? b / c : c / b) : 0;
      std::printf("%-34s %10.*f %10.*f %10.*f %9.2fx %9.2fx\n", name, decimals, a, decimals, b, decimals, c, rn, rm);
    };
    row("one GET, MB/s (best of 3)", n.oneMBs, m.oneMBs, o.oneMBs, false);
    row("10 parallel GETs, aggregate MB/s", n.tenMBs, m.tenMBs, o.tenMBs, false);
    row("30 x 1 MiB ranges, total ms", n.rangesMs, m.rangesMs, o.rangesMs, true);
    row("200 x 4 KiB ranges, total ms", n.smallMs, m.smallMs, o.smallMs, true);
    row("server CPU s per GB", n.cpuPerGB, m.cpuPerGB, o.cpuPerGB, true, 3);
    if (n.cpuPerGB == 0 || m.cpuPerGB == 0 || o.cpuPerGB == 0) status = 1;
  }
  std::printf("machine after: %s\n", vxl::bench::LoadLine().c_str());
  std::filesystem::remove_all(dir);
  return status;
}
