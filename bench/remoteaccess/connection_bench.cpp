// Peer connections across the NAT lab: data moved one way from a host behind a NAT to a public
// host, over direct TCP and over reliable UDP through the impairment relay at 0, 1 and 5% loss,
// in the same run and the same namespaces. Reports MiB/s and the two peers' CPU per MiB, the
// relay's CPU share during each reliable-UDP run, and the relay alone (no engine) for comparison.
// The cycles rows: 600 short links of each kind, and what the accepting side's memory keeps.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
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
  vxl::testing::LabNat& nat = lab.AddNat(vxl::testing::NatProfile::PortRestricted);
  vxl::testing::LabHost& host = nat.hosts.front();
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

// Datagrams the kernel dropped in the lab: UDP receive and send buffer overflows (/proc/net/snmp)
// and packets the links dropped (/proc/net/dev), summed over the namespaces on the path. A
// transfer that stalls shows here whether the stall began with a loss the plan did not make.
struct KernelDrops {
  long udpRcvbuf = 0, udpSndbuf = 0, linkDrops = 0;
};
KernelDrops ReadDrops(Lab& l) {
  KernelDrops d;
  for (const vxl::testing::Netns* ns : {l.host.ns, l.nat.router, &l.lab.inet(), l.pub.ns}) {
    std::string snmp, dev;
    ns->Exec({"cat", "/proc/net/snmp"}, &snmp);
    ns->Exec({"cat", "/proc/net/dev"}, &dev);
    // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors ..." then values.
    const size_t at = snmp.find("\nUdp: ", snmp.find("\nUdp: ") + 1);
    long v[6] = {};
    if (at != std::string::npos &&
        std::sscanf(snmp.c_str() + at, "\nUdp: %ld %ld %ld %ld %ld %ld", v, v + 1, v + 2, v + 3, v + 4, v + 5) == 6) {
      d.udpRcvbuf += v[4];
      d.udpSndbuf += v[5];
    }
    // Per interface: rx bytes packets errs drop ... tx bytes packets errs drop.
    for (size_t line = dev.find(':'); line != std::string::npos; line = dev.find(':', line + 1)) {
      long f[12] = {};
      if (std::sscanf(dev.c_str() + line + 1, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", f, f + 1, f + 2, f + 3,
                      f + 4, f + 5, f + 6, f + 7, f + 8, f + 9, f + 10, f + 11) == 12)
        d.linkDrops += f[3] + f[11];
      line = dev.find('\n', line);
      if (line == std::string::npos) break;
    }
  }
  return d;
}

// One side's engine counters, printed by that side at the end of its transfer.
void PrintCounters(const char* side, const ZRX_Connection_UDP& c) {
  const RudpHost* h = const_cast<ZRX_Connection_UDP&>(c).host();
  if (!h) return;
  const RudpHost::Counters& k = h->counters;
  std::fprintf(stderr, "  %s: time-outs %u, fast repeats %u, cuts %u (undone %u), refused sends %u, rtt %u ms\n", side,
               k.timeouts, k.fast_repeats, k.window_cuts, k.cuts_undone, k.send_refused, h->peer.round_trip_time);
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
  double cpu = 0, relayShare = 0;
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
    const KernelDrops before = ReadDrops(l);
    const double c0 = ChildCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const sockaddr_in relayAddress = LabAddress(NatLab::kSpareServer, relayPort);
    auto bound = [](uint16_t port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress("0.0.0.0", port);
      return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
    };
    auto& rx = l.pub.ns->Start([&] {
      ZRX_Connection_UDP c;
      if (c.open(bound(pubPort), relayAddress, 60, true) != 0) return 1;
      const int r = ReceiveBytes(&c, bytes);
      PrintCounters("receiver", c);
      return r;
    });
    const int tx = l.host.ns->Run(
        [&] {
          ZRX_Connection_UDP c;
          if (c.open(bound(hostPort), relayAddress, 60, false) != 0) return 1;
          const int r = SendBytes(&c, bytes);
          PrintCounters("sender", c);
          c.close(120);
          return r;
        },
        std::chrono::seconds(3600));
    const bool failed = tx != 0 || rx.Wait(std::chrono::seconds(3600)) != 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double c1 = ChildCpuSeconds();
    cpu += c1 - c0;
    relay.Kill();
    relay.Wait(std::chrono::seconds(10));
    relayShare += (ChildCpuSeconds() - c1) / wall;
    state.PauseTiming();
    const KernelDrops after = ReadDrops(l);
    state.ResumeTiming();
    std::fprintf(stderr, "  kernel drops: UDP receive buffers %ld, send buffers %ld, links %ld\n",
                 after.udpRcvbuf - before.udpRcvbuf, after.udpSndbuf - before.udpSndbuf,
                 after.linkDrops - before.linkDrops);
    if (failed) {
      state.SkipWithError("reliable UDP transfer failed");
      break;
    }
  }
  Report(state, bytes, cpu);
  // The relay's CPU over the transfer's time (100: one core busy, so the relay was the limit).
  state.counters["relay_cpu_pct"] = 100 * relayShare / state.iterations();
}

// The impairment relay alone at 0% loss, with no engine: datagrams of the engine's size sent
// through it in runs of 42 (one segmentation-offload send each), at most 512 unanswered; the
// receiver reports its running count back through the relay every 32. Shows what the relay
// forwards when it, and not the engine, is the limit.
void BM_RelayAlone(benchmark::State& state) {
  Lab& l = TheLab();
  const size_t bytes = Bytes();
  constexpr size_t kDatagram = 1400, kRun = 42, kOutstanding = 512;
  const uint64_t datagrams = bytes / kDatagram;
  uint64_t delivered = 0;
  double relayCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t relayPort = l.nextPort++, pubPort = l.nextPort++;
    vxl::testing::ImpairSpec spec;
    Pipe ready, bound, result;
    const std::string pubIp = l.pub.ip;
    const double c0 = ChildCpuSeconds();
    auto& relay = l.lab.inet().Start([&] {
      return vxl::testing::RunUdpImpairRelay(spec, NatLab::kSpareServer, relayPort, pubIp, pubPort, ready.fd[1]);
    });
    ready.Await();
    const sockaddr_in relayAddress = LabAddress(NatLab::kSpareServer, relayPort);
    auto& rx = l.pub.ns->Start([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress("0.0.0.0", pubPort);
      const int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress) != 0)
        return 1;
      (void)!::write(bound.fd[1], "b", 1);
      std::vector<uint8_t> buf(2048);
      uint64_t got = 0;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, got ? 1000 : 30000) <= 0) break;
        if (::recv(fd, buf.data(), buf.size(), 0) <= 0) continue;
        if (++got % 32 == 0 || got == datagrams) (void)!::send(fd, &got, sizeof got, 0);
        if (got == datagrams) break;
      }
      (void)!::write(result.fd[1], &got, sizeof got);
      return 0;
    });
    bound.Await();
    state.ResumeTiming();
    const int tx = l.host.ns->Run(
        [&] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress) != 0) return 1;
          std::vector<uint8_t> d(kDatagram * kRun, 0x5A);
          uint64_t sent = 0, answered = 0;
          while (answered < datagrams) {
            if (sent < datagrams && sent - answered + kRun <= kOutstanding) {
              const size_t n = static_cast<size_t>(std::min<uint64_t>(kRun, datagrams - sent));
              if (vxl::testing::SendSegmented(fd, d.data(), n * kDatagram, kDatagram) > 0) sent += n;
              continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;  // a count lost for good: the receiver reports
            uint64_t count = 0;
            if (::recv(fd, &count, sizeof count, 0) == sizeof count) answered = std::max(answered, count);
          }
          return 0;
        },
        std::chrono::seconds(3600));
    uint64_t got = 0;
    const bool reported = ::read(result.fd[0], &got, sizeof got) == sizeof got;
    state.PauseTiming();
    rx.Wait(std::chrono::seconds(60));
    relay.Kill();
    relay.Wait(std::chrono::seconds(10));
    relayCpu += ChildCpuSeconds() - c0;
    state.ResumeTiming();
    if (tx != 0 || !reported) {
      state.SkipWithError("relay transfer failed");
      break;
    }
    delivered += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered * kDatagram));
  state.counters["delivered_pct"] = 100.0 * double(delivered) / (double(datagrams) * state.iterations());
  state.counters["cpu_ms_per_MiB"] = relayCpu * 1000 / (double(delivered * kDatagram) / (1 << 20));
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Bytes the allocator has handed out and not had back, over every arena: what links leave
// behind shows here whether or not the pages stay resident.
long AllocatedBytes() { return static_cast<long>(::mallinfo2().uordblks); }

// Many short links one after another, as an application that connects, moves a little and
// closes: a public host accepts (each link on a worker thread of its own, as the transport's
// acceptor does) and receives 1 MiB until the far end closes; the dialler sends from the
// internet's spare server. Reports the acceptor's resident memory after the first 100 links and
// after all of them: what each closed link leaves behind shows as growth between the two.
constexpr int kCycles = 600, kFirstCycles = 100;
constexpr size_t kCycleBytes = 1 << 20;

int AcceptCycles(bool udp, uint16_t port, int ready_fd, int rss_fd) {
  ZRX_Acceptor_TCP acc;
  if (!udp && acc.open(port, u"0.0.0.0") != 0) return 1;
  const sockaddr_in dialler = LabAddress(NatLab::kSpareServer, static_cast<uint16_t>(port + 1));
  long rss[4] = {0, 0, 0, 0};  // KiB resident after 100 and after all; bytes allocated likewise
  // A host process has many threads of its own (a JVM has dozens), each with its allocator
  // arena: the links' threads then take arenas in turn instead of reusing one.
  std::vector<std::thread> others;
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  for (int i = 0; i < 64; ++i)
    others.emplace_back([ended] {
      std::vector<char> own(4096, 1);
      ended.wait();
    });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    int fd = -1;
    if (udp) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress("0.0.0.0", port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 2;
    }
    (void)!::write(ready_fd, "r", 1);
    // The link is opened on a worker thread of its own and used by a long-lived one, as the
    // transport's acceptor hands it to the application.
    int result = 0;
    std::unique_ptr<ZRX_Connection> conn;
    std::thread worker([&] {
      if (udp) {
        auto c = std::make_unique<ZRX_Connection_UDP>();
        if (c->open(fd, dialler, 30, true) != 0) {
          result = 3;
          return;
        }
        conn = std::move(c);
      } else {
        conn = acc.accept(30);
        if (!conn) result = 3;
      }
    });
    worker.join();
    if (result == 0) result = ReceiveBytes(conn.get(), kCycleBytes);
    // Then the far end's close.
    uint8_t byte;
    if (result == 0 && ZRX_Connection::recv(conn.get(), &byte, 1, 30000) > 0) result = 4;
    if (conn) conn->close(0);
    conn.reset();
    if (result != 0) {
      std::fprintf(stderr, "cycle %d failed (%d)\n", cycle, result);
      return result;
    }
    if (cycle + 1 == kFirstCycles) {
      rss[0] = ResidentKiB();
      rss[2] = AllocatedBytes();
    }
  }
  rss[1] = ResidentKiB();
  rss[3] = AllocatedBytes();
  end.set_value();
  for (auto& t : others) t.join();
  (void)!::write(rss_fd, rss, sizeof rss);
  return 0;
}

int DialCycles(bool udp, const std::string& target_ip, uint16_t port, int ready_fd) {
  const std::u16string target = zrx_from_ansi(target_ip);
  const sockaddr_in acceptor = LabAddress(target_ip.c_str(), port);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    char c;
    if (::read(ready_fd, &c, 1) != 1) return 1;
    std::unique_ptr<ZRX_Connection> conn;
    if (udp) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = LabAddress(NatLab::kSpareServer, static_cast<uint16_t>(port + 1));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 2;
      auto u = std::make_unique<ZRX_Connection_UDP>();
      if (u->open(fd, acceptor, 30, false) != 0) return 3;
      conn = std::move(u);
    } else {
      auto t = std::make_unique<ZRX_Connection_TCP>();
      if (t->open(10, target, port) < 0) return 3;
      conn = std::move(t);
    }
    if (SendBytes(conn.get(), kCycleBytes) != 0) return 4;
    conn->close(10);
  }
  return 0;
}

void BM_Cycles(benchmark::State& state) {
  Lab& l = TheLab();
  const bool udp = state.range(0) != 0;
  long rss[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    const uint16_t port = l.nextPort;
    l.nextPort = static_cast<uint16_t>(l.nextPort + 2);
    Pipe ready, result;
    auto& acceptor = l.pub.ns->Start([&] { return AcceptCycles(udp, port, ready.fd[1], result.fd[1]); });
    const std::string pubIp = l.pub.ip;
    const int dialled =
        l.lab.inet().Run([&] { return DialCycles(udp, pubIp, port, ready.fd[0]); }, std::chrono::seconds(3600));
    const int accepted = acceptor.Wait(std::chrono::seconds(600));
    if (dialled != 0 || accepted != 0 || ::read(result.fd[0], rss, sizeof rss) != sizeof rss) {
      std::fprintf(stderr, "  cycles failed: dialler %d, acceptor %d\n", dialled, accepted);
      state.SkipWithError("a cycle failed");
      break;
    }
  }
  state.counters["cycles"] = kCycles;
  state.counters["acceptor_rss_MB_after_100"] = rss[0] / 1024.0;
  state.counters["acceptor_rss_MB_after_600"] = rss[1] / 1024.0;
  state.counters["acceptor_rss_growth_MB"] = (rss[1] - rss[0]) / 1024.0;
  // What each link after the first 100 left allocated.
  state.counters["acceptor_kept_bytes_per_link"] = static_cast<double>(rss[3] - rss[2]) / (kCycles - kFirstCycles);
}

BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// 0: TCP, 1: reliable UDP.
BENCHMARK(BM_Cycles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReliableUdp)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RelayAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  const int n = ::getloadavg(load, 3);
  std::printf("machine %s: load %.2f %.2f %.2f (1/5/15 min) on %ld cores\n", when, n > 0 ? load[0] : 0.0,
              n > 1 ? load[1] : 0.0, n > 2 ? load[2] : 0.0, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PrintLoad("before");
  benchmark::RunSpecifiedBenchmarks();
  PrintLoad("after");
  benchmark::Shutdown();
  return 0;
}
