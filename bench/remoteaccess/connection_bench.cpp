// Peer connections across the NAT lab: data moved one way from a host behind a NAT to a public
// host, over direct TCP and over reliable UDP through the impairment relay at 0, 1 and 5% loss,
// in the same run and the same namespaces. Reports MiB/s and the two peers' CPU per MiB.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vxl/testing/natlab.h"
#include "vxl/testing/udp_impair.h"
#include "zrx/ConnectionUdp.h"
#include "zrx/Crypto.h"
#include "zrx/Text.h"

namespace {

using vxl::testing::LabAddress;
using vxl::testing::NatLab;

size_t Bytes() {
  const char* mib = std::getenv("VXL_BENCH_MIB");
  return static_cast<size_t>(mib ? std::atoi(mib) : 256) << 20;
}

struct Lab {
  vxl::testing::TempNatLab lab{"zrx-connbench"};
  vxl::testing::LabHost& pub = lab.AddPublicHost(false);
  vxl::testing::LabHost& host = lab.AddNat(vxl::testing::NatProfile::PortRestricted).hosts.front();
  uint16_t nextPort = 20000;
};

Lab& TheLab() {
  static Lab* lab = [] {
    ZRX_Key_Settings k;
    for (int i = 0; i < 16; ++i) k.key[i] = k.iv[i] = static_cast<uint8_t>(i * 7 + 1);
    ZRX_Crypto::configure(k);
    return new Lab;
  }();
  return *lab;
}

double ChildCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pipe {
  int fd[2];
  Pipe() { (void)!::pipe2(fd, O_CLOEXEC); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  bool Await() {
    char c;
    return ::read(fd[0], &c, 1) == 1;
  }
};

// Sends `bytes` in 32 KiB data frames; the receiver reads until it has them all.
int SendBytes(ZRX_Connection* c, size_t bytes) {
  std::vector<uint8_t> block(1 << 20, 0x5A);
  for (size_t done = 0; done < bytes;) {
    const int n = ZRX_Connection::send(c, block.data(), static_cast<int>(std::min(block.size(), bytes - done)), 0);
    if (n <= 0) {
      std::fprintf(stderr, "send failed (%d) after %zu bytes\n", n, done);
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
int ReceiveBytes(ZRX_Connection* c, size_t bytes) {
  std::vector<uint8_t> buf(1 << 16);
  for (size_t done = 0; done < bytes;) {
    const int n = ZRX_Connection::recv(c, buf.data(), static_cast<int>(buf.size()), 60000);
    if (n <= 0) {
      std::fprintf(stderr, "receive failed (%d) after %zu bytes\n", n, done);
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void Report(benchmark::State& state, size_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / (double(bytes) / (1 << 20) * state.iterations());
}

void BM_Tcp(benchmark::State& state) {
  Lab& l = TheLab();
  const size_t bytes = Bytes();
  double cpu = 0;
  for (auto _ : state) {
    const uint16_t port = l.nextPort++;
    Pipe ready;
    const double c0 = ChildCpuSeconds();
    auto& rx = l.pub.ns->Start([&] {
      ZRX_Acceptor_TCP acc;
      if (acc.open(port, u"0.0.0.0") != 0) return 1;
      (void)!::write(ready.fd[1], "r", 1);
      auto conn = acc.accept(30);
      return conn ? ReceiveBytes(conn.get(), bytes) : 2;
    });
    ready.Await();
    const std::u16string target = zrx_from_ansi(l.pub.ip);
    const int tx = l.host.ns->Run(
        [&] {
          ZRX_Connection_TCP conn;
          if (conn.open(10, target, port) < 0) return 1;
          const int r = SendBytes(&conn, bytes);
          conn.close(-1);
          return r;
        },
        std::chrono::seconds(3600));
    if (tx != 0 || rx.Wait(std::chrono::seconds(3600)) != 0) state.SkipWithError("TCP transfer failed");
    cpu += ChildCpuSeconds() - c0;
  }
  Report(state, bytes, cpu);
}

void BM_ReliableUdp(benchmark::State& state) {
  Lab& l = TheLab();
  const size_t bytes = Bytes();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t relayPort = l.nextPort++, pubPort = l.nextPort++, hostPort = l.nextPort++;
    vxl::testing::ImpairSpec spec;
    spec.seed = 51;
    spec.lossPercent = static_cast<int>(state.range(0));
    Pipe ready;
    const std::string pubIp = l.pub.ip;
    auto& relay = l.lab.inet().Start([&] {
      return vxl::testing::RunUdpImpairRelay(spec, NatLab::kSpareServer, relayPort, pubIp, pubPort, ready.fd[1]);
    });
    ready.Await();
    state.ResumeTiming();
    const double c0 = ChildCpuSeconds();
    const sockaddr_in relayAddress = LabAddress(NatLab::kSpareServer, relayPort);
    auto bound = [](uint16_t port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress("0.0.0.0", port);
      return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
    };
    auto& rx = l.pub.ns->Start([&] {
      ZRX_Connection_UDP c;
      if (c.open(bound(pubPort), relayAddress, 60, true) != 0) return 1;
      return ReceiveBytes(&c, bytes);
    });
    const int tx = l.host.ns->Run(
        [&] {
          ZRX_Connection_UDP c;
          if (c.open(bound(hostPort), relayAddress, 60, false) != 0) return 1;
          const int r = SendBytes(&c, bytes);
          c.close(120);
          return r;
        },
        std::chrono::seconds(3600));
    const bool failed = tx != 0 || rx.Wait(std::chrono::seconds(3600)) != 0;
    cpu += ChildCpuSeconds() - c0;
    relay.Kill();
    relay.Wait(std::chrono::seconds(10));
    if (failed) {
      state.SkipWithError("reliable UDP transfer failed");
      break;
    }
  }
  Report(state, bytes, cpu);
}

// The impairment relay alone at 0% loss: plain datagrams of the reliable-UDP engine's size sent
// through it as fast as the sender can, counted where they arrive. Shows whether the relay, and
// not the engine, is what caps the reliable-UDP figures (delivered_pct below 100: it overflowed).
void BM_RelayAlone(benchmark::State& state) {
  Lab& l = TheLab();
  const size_t bytes = Bytes();
  constexpr size_t kDatagram = 1400;
  const size_t datagrams = bytes / kDatagram;
  double delivered = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t relayPort = l.nextPort++, pubPort = l.nextPort++;
    vxl::testing::ImpairSpec spec;
    Pipe ready, result;
    const std::string pubIp = l.pub.ip;
    auto& relay = l.lab.inet().Start([&] {
      return vxl::testing::RunUdpImpairRelay(spec, NatLab::kSpareServer, relayPort, pubIp, pubPort, ready.fd[1]);
    });
    ready.Await();
    Pipe bound;
    // The receiver counts until nothing has come for half a second, then reports.
    auto& rx = l.pub.ns->Start([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress("0.0.0.0", pubPort);
      const int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
      (void)!::write(bound.fd[1], "b", 1);
      std::vector<uint8_t> buf(2048);
      uint64_t got = 0;
      std::chrono::steady_clock::time_point first, last;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, got ? 500 : 30000) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        last = std::chrono::steady_clock::now();
        if (got == 0) first = last;
        got += static_cast<uint64_t>(n);
      }
      const double span = std::chrono::duration<double>(last - first).count();
      double out[2] = {static_cast<double>(got), span};
      (void)!::write(result.fd[1], out, sizeof out);
      return 0;
    });
    bound.Await();
    state.ResumeTiming();
    const sockaddr_in relayAddress = LabAddress(NatLab::kSpareServer, relayPort);
    const int tx = l.host.ns->Run(
        [&] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress) != 0) return 1;
          // Runs of 42 datagrams per segmentation-offload send, so the sender outpaces the relay.
          constexpr size_t kRun = 42;
          std::vector<uint8_t> d(kDatagram * kRun, 0x5A);
          union {
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(uint16_t))];
          } control{};
          for (size_t sent = 0; sent < datagrams;) {
            const size_t n = std::min(kRun, datagrams - sent);
            iovec iov{d.data(), n * kDatagram};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control.bytes;
            m.msg_controllen = sizeof control.bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment = kDatagram;
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            if (::sendmsg(fd, &m, 0) > 0) sent += n;
          }
          return 0;
        },
        std::chrono::seconds(3600));
    double out[2] = {0, 0};
    const bool reported = ::read(result.fd[0], out, sizeof out) == sizeof out;
    state.PauseTiming();
    rx.Wait(std::chrono::seconds(60));
    relay.Kill();
    relay.Wait(std::chrono::seconds(10));
    state.ResumeTiming();
    if (tx != 0 || !reported) {
      state.SkipWithError("relay transfer failed");
      break;
    }
    delivered += out[0];
    seconds += out[1];
  }
  state.counters["relay_MB_per_s"] = seconds > 0 ? delivered / seconds / 1e6 : 0;
  state.counters["delivered_pct"] = 100.0 * delivered / (double(datagrams * kDatagram) * state.iterations());
}

BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReliableUdp)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RelayAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
