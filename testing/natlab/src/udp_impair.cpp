#include "vxl/testing/udp_impair.h"

#include "vxl/testing/natlab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

namespace vxl::testing {

bool ImpairPlan::Chance(int percent) {
  // Always draw, so a spec's other settings do not shift this one's sequence.
  const int roll = static_cast<int>(rng_() % 100);
  return roll < percent;
}

ImpairStep ImpairPlan::Next() {
  ImpairStep s;
  s.drop = Chance(spec_.lossPercent);
  s.copies = Chance(spec_.duplicatePercent) ? 2 : 1;
  const int jitter = static_cast<int>(rng_() % static_cast<uint32_t>(spec_.jitterMs + 1));
  s.delayMs = spec_.delayMs + jitter;
  s.holdBack = Chance(spec_.reorderPercent);
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

bool Same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Pending {
  sockaddr_in to;
  std::vector<uint8_t> bytes;
};

// One direction: its plan, and a datagram held back for reordering.
struct Direction {
  explicit Direction(const ImpairSpec& spec) : plan(spec) {}
  ImpairPlan plan;
  bool holding = false;
  Pending held;
  Clock::time_point heldDue;
};

}  // namespace

int RunUdpImpairRelay(const ImpairSpec& spec, const std::string& listenIp, uint16_t listenPort,
                      const std::string& targetIp, uint16_t targetPort, int readyFd) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = LabAddress(listenIp, listenPort);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 1;
  if (readyFd >= 0) {
    (void)!::write(readyFd, "r", 1);
    ::close(readyFd);
  }
  const sockaddr_in target = LabAddress(targetIp, targetPort);
  sockaddr_in peer{};
  bool havePeer = false;
  ImpairSpec back = spec;
  back.seed = spec.seed + 1;
  Direction toTarget(spec), toPeer(back);
  // Due datagrams by release time; a counter keeps equal times in arrival order.
  std::multimap<std::pair<Clock::time_point, uint64_t>, Pending> queue;
  uint64_t order = 0;
  auto schedule = [&](Pending p, int delayMs) {
    queue.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(delayMs), order++), std::move(p));
  };
  for (;;) {
    int timeout = -1;
    const auto now = Clock::now();
    auto consider = [&](Clock::time_point due) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      const int t = ms < 0 ? 0 : static_cast<int>(ms);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    };
    if (!queue.empty()) consider(queue.begin()->first.first);
    for (Direction* d : {&toTarget, &toPeer})
      if (d->holding) consider(d->heldDue);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        const bool fromTarget = Same(from, target);
        if (!fromTarget) {
          peer = from;
          havePeer = true;
        }
        if (fromTarget && !havePeer) continue;
        Direction& d = fromTarget ? toPeer : toTarget;
        const ImpairStep step = d.plan.Next();
        Pending datagram{fromTarget ? peer : target, std::vector<uint8_t>(buf, buf + n)};
        if (!step.drop) {
          const bool release = d.holding;
          if (step.holdBack && !d.holding) {
            d.holding = true;
            d.held = std::move(datagram);
            // A held datagram goes at the latest after a second: nothing else may come.
            d.heldDue = Clock::now() + std::chrono::milliseconds(step.delayMs + 1000);
          } else {
            for (int c = 0; c < step.copies; ++c) schedule(datagram, step.delayMs);
          }
          if (release) {
            d.holding = false;
            schedule(std::move(d.held), step.delayMs);
          }
        }
      }
    }
    const auto later = Clock::now();
    for (Direction* d : {&toTarget, &toPeer}) {
      if (d->holding && d->heldDue <= later) {
        d->holding = false;
        schedule(std::move(d->held), 0);
      }
    }
    while (!queue.empty() && queue.begin()->first.first <= Clock::now()) {
      const Pending& out = queue.begin()->second;
      ::sendto(fd, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&out.to), sizeof out.to);
      queue.erase(queue.begin());
    }
  }
}

}  // namespace vxl::testing
