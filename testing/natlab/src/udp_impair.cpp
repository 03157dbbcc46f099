#include "vxl/testing/udp_impair.h"

#include "vxl/testing/natlab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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

namespace {

// Datagrams leaving now, sent in batches: runs of one length to one address go as one
// segmentation-offload send (UDP_SEGMENT), each still its own datagram on the wire.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  // bytes must stay valid until Flush.
  void Add(const uint8_t* bytes, size_t length, const sockaddr_in& to) {
    if (count_ == kMax) Flush();
    out_[count_++] = {bytes, length, to};
  }
  void Flush() {
    mmsghdr msgs[kMax] = {};
    iovec iov[kMax];
    union Control {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(uint16_t))];
    } controls[kMax];
    std::memset(controls, 0, sizeof controls);
    std::pair<size_t, size_t> runs[kMax];
    size_t n = 0;
    for (size_t i = 0; i < count_;) {
      size_t run = 1;
      while (gso_ && i + run < count_ && run < 64 && (run + 1) * out_[i].length <= 60000 &&
             out_[i + run].length == out_[i].length && Same(out_[i + run].to, out_[i].to))
        ++run;
      for (size_t k = 0; k < run; ++k) iov[i + k] = {const_cast<uint8_t*>(out_[i + k].bytes), out_[i + k].length};
      msghdr& m = msgs[n].msg_hdr;
      m.msg_iov = &iov[i];
      m.msg_iovlen = run;
      m.msg_name = &out_[i].to;
      m.msg_namelen = sizeof out_[i].to;
      if (run > 1) {
        m.msg_control = controls[n].bytes;
        m.msg_controllen = sizeof controls[n].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(out_[i].length);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runs[n++] = {i, run};
      i += run;
    }
    for (size_t first = 0; first < n;) {
      const int sent = ::sendmmsg(fd_, msgs + first, static_cast<unsigned>(n - first), 0);
      if (sent > 0) {
        first += static_cast<size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if (msgs[first].msg_hdr.msg_control && (errno == EIO || errno == EINVAL)) {
        // No segmentation offload here: this run one by one, and never again.
        gso_ = false;
        for (size_t k = 0; k < runs[first].second; ++k) {
          const Out& o = out_[runs[first].first + k];
          ::sendto(fd_, o.bytes, o.length, 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
        }
      }
      ++first;  // a datagram the kernel refuses outright is dropped
    }
    count_ = 0;
  }

 private:
  struct Out {
    const uint8_t* bytes;
    size_t length;
    sockaddr_in to;
  };
  static constexpr size_t kMax = 256;
  int fd_;
  bool gso_ = true;
  Out out_[kMax];
  size_t count_ = 0;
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
  // Runs of datagrams the sender handed over together arrive together (their lengths in a
  // control message); each is still decided on by itself below.
  const int one = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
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
  // Without delays or reordering a datagram leaves straight from the receive buffer.
  const bool direct = spec.delayMs == 0 && spec.jitterMs == 0 && spec.reorderPercent == 0;
  // Due datagrams by release time; a counter keeps equal times in arrival order.
  std::multimap<std::pair<Clock::time_point, uint64_t>, Pending> queue;
  uint64_t order = 0;
  Clock::time_point now = Clock::now();
  auto schedule = [&](Pending p, int delayMs) {
    queue.emplace(std::make_pair(now + std::chrono::milliseconds(delayMs), order++), std::move(p));
  };
  Sender sender(fd);
  // Datagrams move in batches, one system call for many of them each way: the relay must not be
  // the slowest part of the path it impairs.
  constexpr unsigned kBatch = 32;
  constexpr size_t kMaxMessage = 65536;
  std::vector<uint8_t> in(kBatch * kMaxMessage);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  std::vector<sockaddr_in> froms(kBatch);
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls(kBatch);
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
      iovs[i] = {in.data() + i * kMaxMessage, kMaxMessage};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    }
    now = Clock::now();
    for (int i = 0; i < got; ++i) {
      const sockaddr_in& from = froms[i];
      const uint8_t* message = in.data() + static_cast<size_t>(i) * kMaxMessage;
      const size_t length = msgs[i].msg_len;
      size_t segment = length;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
      const bool fromTarget = Same(from, target);
      if (!fromTarget) {
        peer = from;
        havePeer = true;
      }
      if (fromTarget && !havePeer) continue;
      Direction& d = fromTarget ? toPeer : toTarget;
      const sockaddr_in& to = fromTarget ? peer : target;
      for (size_t at = 0; at < length; at += segment) {
        const uint8_t* buf = message + at;
        const size_t n = std::min(segment, length - at);
        const ImpairStep step = d.plan.Next();
        if (step.drop) continue;
        if (direct) {
          for (int c = 0; c < step.copies; ++c) sender.Add(buf, n, to);
          continue;
        }
        Pending datagram{to, std::vector<uint8_t>(buf, buf + n)};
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
    sender.Flush();  // before the receive buffers are used again
    now = Clock::now();
    for (Direction* d : {&toTarget, &toPeer}) {
      if (d->holding && d->heldDue <= now) {
        d->holding = false;
        schedule(std::move(d->held), 0);
      }
    }
    // Everything due, in order; erased once sent.
    auto due = queue.begin();
    for (; due != queue.end() && due->first.first <= now; ++due)
      sender.Add(due->second.bytes.data(), due->second.bytes.size(), due->second.to);
    sender.Flush();
    queue.erase(queue.begin(), due);
  }
}

}  // namespace vxl::testing
