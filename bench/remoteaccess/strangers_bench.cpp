// Strangers on the two ports that take connections before anyone has identified: a peer's
// acceptor (a transport manager in this process) and the proxy service's local port (the
// proxy host as a process of its own). 100 connections each announce a 16 MiB frame and send
// what the far end takes for 2.5 s; then 500 connections that say nothing. Reports the resident
// memory gained while they send and kept after they closed, and the threads the 500 leave.
// Loopback only. VXL_PROXY_HOST names the proxy host program (default: beside this one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zrx/Crypto.h"
#include "zrx/TransportManager.h"

namespace {

// A field of /proc/PID/status ("VmRSS:" in kB, "Threads:").
long StatusField(pid_t pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field));
  std::fclose(f);
  return value;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The run against one port, measured in process pid.
void Strangers(benchmark::State& state, pid_t pid, uint16_t port) {
  for (auto _ : state) {
    Pause(200);
    const long base = StatusField(pid, "VmRSS:");
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      const int fd = Connect(port);
      if (fd < 0) continue;
      const uint8_t word[4] = {0x00, 0xFF, 0xFF, 0xFF};
      ::send(fd, word, sizeof word, MSG_NOSIGNAL);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fds.push_back(fd);
    }
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    std::vector<uint32_t> sent(fds.size(), 0);
    uint64_t total = 0;
    long peak = base;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
      bool any = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        const size_t want = std::min<size_t>(chunk.size(), 0xFFFFFF - sent[i]);
        if (want == 0) continue;
        const ssize_t k = ::send(fds[i], chunk.data(), want, MSG_NOSIGNAL);
        if (k > 0) {
          sent[i] += static_cast<uint32_t>(k);
          total += static_cast<uint64_t>(k);
          any = true;
        }
      }
      peak = std::max(peak, StatusField(pid, "VmRSS:"));
      if (!any) Pause(5);
    }
    for (int fd : fds) ::close(fd);
    Pause(4000);  // past the handshake's wait
    const long kept = StatusField(pid, "VmRSS:");
    std::vector<int> silent;
    for (int i = 0; i < 500; ++i) silent.push_back(Connect(port));
    Pause(1000);
    const long threads = StatusField(pid, "Threads:");
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
    state.counters["sent_MiB"] = static_cast<double>(total >> 20);
    state.counters["rss_gain_MB"] = (peak - base) / 1024.0;
    state.counters["rss_kept_MB"] = (kept - base) / 1024.0;
    state.counters["threads_500_silent"] = static_cast<double>(threads);
  }
}

void BM_PeerPort(benchmark::State& state) {
  // A key, so that the manager's half of each handshake goes out and it waits for the other.
  ZRX_Key_Settings key{};
  for (int i = 0; i < 16; ++i) key.key[i] = key.iv[i] = static_cast<uint8_t>(i * 5 + 3);
  ZRX_Crypto::configure(key);
  ZRX_Transport_Manager tm(nullptr);
  ZRX_Connection_Info local;
  local.peer_id = u"bench-peer";
  local.group_id = u"grp";
  local.local_ip = u"127.0.0.1";
  if (tm.tm_init(0, 0, 0, local) != 0) {
    state.SkipWithError("the acceptor did not open");
    return;
  }
  Strangers(state, ::getpid(), local.service_port);
  tm.terminate();
}
BENCHMARK(BM_PeerPort)->Iterations(1)->Unit(benchmark::kSecond);

std::string ProxyHostPath() {
  if (const char* p = std::getenv("VXL_PROXY_HOST")) return p;
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../../remoteaccess/proxy/zrx_proxy_host";
}

void BM_ProxyPort(benchmark::State& state) {
  char logs[] = "/tmp/zrx-strangers-XXXXXX";
  if (!::mkdtemp(logs)) {
    state.SkipWithError("no log folder");
    return;
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  const std::string host = ProxyHostPath();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(host.c_str(), host.c_str(), logs, "0", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[128] = {};
  unsigned presence = 0, port = 0;
  if (!std::fgets(line, sizeof line, lines) || std::sscanf(line, "READY %u %u", &presence, &port) != 2 || port == 0) {
    state.SkipWithError(("the proxy host did not start: " + host).c_str());
  } else {
    Strangers(state, pid, static_cast<uint16_t>(port));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::fclose(lines);
  ::close(in[1]);
  std::filesystem::remove_all(logs);
}
BENCHMARK(BM_ProxyPort)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
