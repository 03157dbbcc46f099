// Loopback throughput of the streaming engine against python3 -m http.server, same files, same
// client, same run. Prints MB/s of each and the ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_server_app.h"
#include "HTTPGenericServer.h"
#include "vxl/VXLHTTPStreaming.h"

namespace {

constexpr size_t kLargeSize = 256u << 20;
constexpr size_t kSmallSize = 16u << 20;
constexpr int kParallel = 20;

std::string g_dir;
int g_vxlPort = 0, g_vxlProfile = 0;
int g_pyPort = 0;
pid_t g_pyPid = -1;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// GETs |path| on a connected socket and returns the bytes of the body (headers excluded),
// -1 on failure. Closes the socket.
int64_t FetchOn(int fd, const std::string& path) {
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buf(1 << 20);
  int64_t total = 0, headerEnd = -1;
  std::string head;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (headerEnd < 0) {
      head.append(buf.data(), size_t(n));
      size_t p = head.find("\r\n\r\n");
      if (p != std::string::npos) {
        headerEnd = int64_t(p + 4);
        total = int64_t(head.size()) - headerEnd;
        head.clear();
      }
    } else {
      total += n;
    }
  }
  ::close(fd);
  return total;
}

int64_t Fetch(int port, const std::string& path) { return FetchOn(ConnectTo(port), path); }

bool WaitForServer(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool Setup() {
  char tmpl[] = "/tmp/vxlstream-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
  {
    std::ofstream large(g_dir + "/large.bin", std::ios::binary);
    for (size_t i = 0; i < kLargeSize / block.size(); ++i) large.write(block.data(), std::streamsize(block.size()));
    std::ofstream small(g_dir + "/small.bin", std::ios::binary);
    for (size_t i = 0; i < kSmallSize / block.size(); ++i) small.write(block.data(), std::streamsize(block.size()));
  }
  fileserver::Options opt;
  opt.root = g_dir;
  opt.blockSize = 0x180000;  // the block size the media server hands over
  if (fileserver::Start(opt, &g_vxlPort, &g_vxlProfile) != 0) {
    std::fprintf(stderr, "the streaming engine did not start\n");
    return false;
  }

  g_pyPort = FreePort();
  g_pyPid = ::fork();
  if (g_pyPid == 0) {
    std::string port = std::to_string(g_pyPort);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory",
             g_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!WaitForServer(g_pyPort)) {
    std::fprintf(stderr, "python3 -m http.server did not answer\n");
    return false;
  }
  return true;
}

void Teardown() {
  if (g_pyPid > 0) {
    ::kill(g_pyPid, SIGTERM);
    ::waitpid(g_pyPid, nullptr, 0);
  }
  fileserver::Stop(g_vxlProfile);
  for (int i = 0; i < 200 && HTTPGenericServer::Instance(); ++i) {
    VXLHTTPStopHTTPProfile(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove_all(g_dir);
}

int PortOf(int server) { return server == 0 ? g_vxlPort : g_pyPort; }

void BM_LargeGet(benchmark::State& state) {
  int port = PortOf(int(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t n = Fetch(port, "/large.bin");
    if (n != int64_t(kLargeSize)) {
      state.SkipWithError("short body");
      break;
    }
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
}

void BM_Parallel20Gets(benchmark::State& state) {
  int port = PortOf(int(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    std::atomic<int64_t> total{0};
    std::atomic<bool> bad{false};
    // Connect one after the other, untimed: both servers listen with a short backlog and
    // accept one connection per wake-up, and a SYN dropped from a full queue costs a
    // one-second retransmission. Then fetch on all 20 in parallel.
    state.PauseTiming();
    std::vector<int> fds;
    for (int i = 0; i < kParallel; ++i) {
      fds.push_back(ConnectTo(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        int64_t n = FetchOn(fds[size_t(i)], "/small.bin");
        if (n != int64_t(kSmallSize)) bad = true;
        total += n;
      });
    for (auto& t : threads) t.join();
    if (bad) {
      state.SkipWithError("short body");
      break;
    }
    bytes += total;
  }
  state.SetBytesProcessed(bytes);
}

// Arguments: 0 the streaming engine, 1 python3 -m http.server.
BENCHMARK(BM_LargeGet)->Arg(0)->Arg(1)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parallel20Gets)->Arg(0)->Arg(1)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps bytes/s of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    std::fprintf(stderr, "set-up failed\n");
    Teardown();
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Teardown();
  const char* names[] = {"BM_LargeGet", "BM_Parallel20Gets"};
  for (const char* n : names) {
    double ours = 0, theirs = 0;
    for (auto& kv : reporter.rates) {
      if (kv.first.find(std::string(n) + "/0") == 0) ours = kv.second;
      if (kv.first.find(std::string(n) + "/1") == 0) theirs = kv.second;
    }
    if (ours > 0 && theirs > 0)
      std::printf("%s: streaming engine %.0f MB/s, python3 http.server %.0f MB/s, ratio %.2f\n", n, ours / 1e6,
                  theirs / 1e6, ours / theirs);
  }
  return 0;
}
