#include "vxl/testing/udp_impair.h"

#include "vxl/testing/natlab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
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

// Datagrams leaving now, sent in batches: runs of one length (the last possibly shorter) to one
// address go as one segmentation-offload send (UDP_SEGMENT), each still its own datagram on the
// wire.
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
      // A shorter datagram may end a run (the kernel's last segment), never stand inside one.
      while (gso_ && i + run < count_ && run < 64 && (run + 1) * out_[i].length <= 60000 &&
             out_[i + run].length <= out_[i].length && Same(out_[i + run].to, out_[i].to)) {
        if (out_[i + run++].length < out_[i].length) break;
      }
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

namespace {

// The peer's address as one word, so the way back reads it without a lock (0: none yet).
uint64_t PeerKey(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }
sockaddr_in PeerAddress(uint64_t key) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = static_cast<uint32_t>(key >> 16);
  a.sin_port = static_cast<uint16_t>(key & 0xFFFF);
  return a;
}

int RelaySocket(const sockaddr_in& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Room for a burst while the relay is not running: losses are the plan's, not the buffer's.
  const int bufferBytes = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
  // Runs of datagrams the sender handed over together arrive together (their lengths in a
  // control message); each is still decided on by itself below.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One direction of the relay, on a thread of its own: what arrives on `in` is decided on by
// the direction's plan and leaves on `out`, to the target or (the way back) to the peer last
// seen. Runs until the process ends.
class Way {
 public:
  Way(const ImpairSpec& spec, int in, int out, const sockaddr_in& target, std::atomic<uint64_t>* peer, bool back)
      : d_(spec),
        in_(in),
        target_(target),
        peer_(peer),
        back_(back),
        direct_(spec.delayMs == 0 && spec.jitterMs == 0 && spec.reorderPercent == 0),
        sender_(out),
        buffers_(kBatch * kMaxMessage) {}

  void Run() {
    for (;;) {
      now_ = Clock::now();
      const int got = Receive(Timeout());
      now_ = Clock::now();
      for (int i = 0; i < got; ++i) Take(i);
      sender_.Flush();  // before the receive buffers are used again
      Release();
    }
  }

 private:
  // Datagrams move in batches, one system call for many of them: the relay must not be the
  // slowest part of the path it impairs.
  static constexpr unsigned kBatch = 32;
  static constexpr size_t kMaxMessage = 65536;
  union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  };

  int Timeout() const {
    int timeout = -1;
    auto consider = [&](Clock::time_point due) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now_).count() + 1;
      const int t = ms < 0 ? 0 : static_cast<int>(ms);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    };
    if (!queue_.empty()) consider(queue_.begin()->first.first);
    if (d_.holding) consider(d_.heldDue);
    return timeout;
  }

  int Receive(int timeout) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iovs_[i] = {buffers_.data() + i * kMaxMessage, kMaxMessage};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &froms_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof froms_[i];
      msgs_[i].msg_hdr.msg_control = controls_[i].bytes;
      msgs_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
    }
    int got = ::recvmmsg(in_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) got = ::recvmmsg(in_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
    }
    return got;
  }

  // Datagram i of the batch: its segments (a coalesced run) each decided on by the plan.
  void Take(int i) {
    const sockaddr_in& from = froms_[i];
    const uint8_t* message = buffers_.data() + static_cast<size_t>(i) * kMaxMessage;
    const size_t length = msgs_[i].msg_len;
    size_t segment = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs_[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    sockaddr_in to = target_;
    if (back_) {
      const uint64_t key = peer_->load(std::memory_order_acquire);
      if (key == 0) return;  // no peer to answer yet
      to = PeerAddress(key);
    } else {
      if (Same(from, target_)) return;  // the target's datagrams come to the way back's socket
      peer_->store(PeerKey(from), std::memory_order_release);
    }
    for (size_t at = 0; at < length; at += segment) {
      const uint8_t* buf = message + at;
      const size_t n = std::min(segment, length - at);
      const ImpairStep step = d_.plan.Next();
      if (step.drop) continue;
      if (direct_) {
        for (int c = 0; c < step.copies; ++c) sender_.Add(buf, n, to);
        continue;
      }
      Pending datagram{to, std::vector<uint8_t>(buf, buf + n)};
      const bool release = d_.holding;
      if (step.holdBack && !d_.holding) {
        d_.holding = true;
        d_.held = std::move(datagram);
        // A held datagram goes at the latest after a second: nothing else may come.
        d_.heldDue = now_ + std::chrono::milliseconds(step.delayMs + 1000);
      } else {
        for (int c = 0; c < step.copies; ++c) Schedule(datagram, step.delayMs);
      }
      if (release) {
        d_.holding = false;
        Schedule(std::move(d_.held), step.delayMs);
      }
    }
  }

  void Schedule(Pending p, int delayMs) {
    queue_.emplace(std::make_pair(now_ + std::chrono::milliseconds(delayMs), order_++), std::move(p));
  }

  // Everything due, in order; erased once sent.
  void Release() {
    now_ = Clock::now();
    if (d_.holding && d_.heldDue <= now_) {
      d_.holding = false;
      Schedule(std::move(d_.held), 0);
    }
    auto due = queue_.begin();
    for (; due != queue_.end() && due->first.first <= now_; ++due)
      sender_.Add(due->second.bytes.data(), due->second.bytes.size(), due->second.to);
    sender_.Flush();
    queue_.erase(queue_.begin(), due);
  }

  Direction d_;
  const int in_;
  const sockaddr_in target_;
  std::atomic<uint64_t>* peer_;
  const bool back_;
  const bool direct_;  // without delays or reordering a datagram leaves straight from the buffer
  Sender sender_;
  // Due datagrams by release time; a counter keeps equal times in arrival order.
  std::multimap<std::pair<Clock::time_point, uint64_t>, Pending> queue_;
  uint64_t order_ = 0;
  Clock::time_point now_;
  std::vector<uint8_t> buffers_;
  mmsghdr msgs_[kBatch];
  iovec iovs_[kBatch];
  sockaddr_in froms_[kBatch];
  Control controls_[kBatch];
};

}  // namespace

int RunUdpImpairRelay(const ImpairSpec& spec, const std::string& listenIp, uint16_t listenPort,
                      const std::string& targetIp, uint16_t targetPort, int readyFd) {
  // Two sockets on the one address, a thread each way. The kernel gives a datagram to the
  // socket connected to its source before an unconnected one of the same port group, so the
  // target's datagrams reach only `back` and everyone else's only `in`. Each way sends on the
  // other's socket: both have the relay's one address, as the peers expect.
  const sockaddr_in local = LabAddress(listenIp, listenPort);
  const sockaddr_in target = LabAddress(targetIp, targetPort);
  const int in = RelaySocket(local);
  const int back = RelaySocket(local);
  if (in < 0 || back < 0 || ::connect(back, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return 1;
  if (readyFd >= 0) {
    (void)!::write(readyFd, "r", 1);
    ::close(readyFd);
  }
  ImpairSpec backSpec = spec;
  backSpec.seed = spec.seed + 1;
  std::atomic<uint64_t> peer{0};
  auto toTarget = std::make_unique<Way>(spec, in, back, target, &peer, false);
  auto toPeer = std::make_unique<Way>(backSpec, back, in, target, &peer, true);
  std::thread way([&] { toPeer->Run(); });
  toTarget->Run();
  way.join();
  return 0;
}

}  // namespace vxl::testing
