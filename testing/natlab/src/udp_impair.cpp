#include "vxl/testing/udp_impair.h"

#include "vxl/testing/natlab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in local = LabAddress(listenIp, listenPort);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 1;
  // Room for a burst while the relay is not running: losses are the plan's, not the buffer's.
  const int bufferBytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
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
  Clock::time_point now = Clock::now();
  auto schedule = [&](Pending p, int delayMs) {
    queue.emplace(std::make_pair(now + std::chrono::milliseconds(delayMs), order++), std::move(p));
  };
  // Datagrams move in batches, one system call for up to kBatch of them each way: the relay
  // must not be the slowest part of the path it impairs.
  constexpr unsigned kBatch = 64;
  constexpr size_t kMaxDatagram = 65536;
  std::vector<uint8_t> in(kBatch * kMaxDatagram);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_in> froms(kBatch);
  for (;;) {
    int timeout = -1;
    now = Clock::now();
    auto consider = [&](Clock::time_point due) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      const int t = ms < 0 ? 0 : static_cast<int>(ms);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    };
    if (!queue.empty()) consider(queue.begin()->first.first);
    for (Direction* d : {&toTarget, &toPeer})
      if (d->holding) consider(d->heldDue);
    for (unsigned i = 0; i < kBatch; ++i) {
      iovs[i] = {in.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
    }
    int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    }
    now = Clock::now();
    for (int i = 0; i < got; ++i) {
      const sockaddr_in& from = froms[i];
      const uint8_t* buf = in.data() + static_cast<size_t>(i) * kMaxDatagram;
      const size_t n = msgs[i].msg_len;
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
          d.heldDue = now + std::chrono::milliseconds(step.delayMs + 1000);
        } else {
          for (int c = 0; c < step.copies; ++c) schedule(datagram, step.delayMs);
        }
        if (release) {
          d.holding = false;
          schedule(std::move(d.held), step.delayMs);
        }
      }
    }
    now = Clock::now();
    for (Direction* d : {&toTarget, &toPeer}) {
      if (d->holding && d->heldDue <= now) {
        d->holding = false;
        schedule(std::move(d->held), 0);
      }
    }
    // Everything due, in order, a batch per call; a full send buffer waits for room.
    while (!queue.empty() && queue.begin()->first.first <= now) {
      unsigned count = 0;
      for (auto it = queue.begin(); it != queue.end() && it->first.first <= now && count < kBatch; ++it, ++count) {
        Pending& out = it->second;
        iovs[count] = {out.bytes.data(), out.bytes.size()};
        msgs[count] = {};
        msgs[count].msg_hdr.msg_iov = &iovs[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        msgs[count].msg_hdr.msg_name = &out.to;
        msgs[count].msg_hdr.msg_namelen = sizeof out.to;
      }
      const int sent = ::sendmmsg(fd, msgs.data(), count, 0);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      // A datagram the kernel refuses outright is dropped, as the blocking send did.
      const unsigned done = sent <= 0 ? 1u : static_cast<unsigned>(sent);
      for (unsigned k = 0; k < done; ++k) queue.erase(queue.begin());
    }
  }
}

}  // namespace vxl::testing
