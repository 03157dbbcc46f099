/*
 * Accepts connections on one listener and gives each a detached thread that reads a single bind
 * request. The first of a pair parks its descriptor in waiting_ and its thread ends; the thread
 * bringing the mirrored request takes that descriptor out, answers both sides and carries the
 * bytes. Taking an entry out of the map also takes over the duty to close it. A pipe tells the
 * starting process when the listener is up.
 */
#include "zrxtest/RelayServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "vxl/testing/natlab.h"
#include "zrx/ArchiveMsg.h"
#include "zrx/MessagesTransport.h"
#include "zrxtest/FdChannel.h"

namespace zrxtest {
namespace {

// Who a connection is and whom it wants: (peer, group, target peer, target group, token).
using BindKey = std::tuple<std::u16string, std::u16string, std::u16string, std::u16string, std::u16string>;

BindKey KeyOf(const ZRX_Message_TN_Bind_Req& r) {
  return BindKey(r.peer_id, r.group_id, r.target_peer_id, r.target_group_id, r.turn_token);
}
// (alice, g1, bob, g2, t) becomes (bob, g2, alice, g1, t). The token keeps its place, so binds
// with different tokens never match.
BindKey MirrorOf(const BindKey& k) {
  return BindKey(std::get<2>(k), std::get<3>(k), std::get<0>(k), std::get<1>(k), std::get<4>(k));
}

bool Answer(int fd, uint32_t code) {
  FdChannel channel(fd);
  ZRX_Archive_Msg writer;
  ZRX_Message_TN_Bind_Res res;
  res.result = code;
  return writer.write_to_socket(res, &channel, 5000) >= 0;
}

// Copies from `from` to `to` until from ends, then ends to's sending side.
void Copy(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      // send may take fewer bytes than offered, hence the loop. Without MSG_NOSIGNAL a peer that
      // has gone would raise SIGPIPE and end the whole relay process.
      const ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void Splice(int a, int b) {
  // Both descriptors are closed only after the join; closed earlier, a number could be reused by a
  // new connection while the other thread still copies on it.
  std::thread back(Copy, b, a);
  Copy(a, b);
  back.join();
  ::close(a);
  ::close(b);
}

class Relay {
 public:
  explicit Relay(const RelayScript& s) : script_(s) {}

  void Serve(int fd) {
    FdChannel channel(fd);
    ZRX_Archive_Msg reader;
    std::unique_ptr<ZRX_Message> in;
    if (reader.recv_frame(&channel, in, 30000) < 0 || !in) {
      ::close(fd);
      return;
    }
    auto* req = dynamic_cast<ZRX_Message_TN_Bind_Req*>(in.get());
    // A message that is not a bind request gets the same silence as a silent script.
    if (!req || script_.silent) {
      // Holds the connection open without a word until the client gives up.
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
      return;
    }
    // With several switches set, silent wins over answerNotify, and answerNotify over refuseCode.
    if (script_.answerNotify) {
      ZRX_Archive_Msg writer;
      ZRX_Message_P2P_Disconnect_Notify other;
      writer.write_to_socket(other, &channel, 5000);
      ::close(fd);
      return;
    }
    if (script_.refuseCode != 0) {
      Answer(fd, script_.refuseCode);
      ::close(fd);
      return;
    }
    const BindKey key = KeyOf(*req);
    int partner = -1;
    {
      // Search and insert share one lock; otherwise two mirrored binds arriving together could
      // both find nothing and both wait.
      std::lock_guard<std::mutex> g(lock_);
      auto it = waiting_.find(MirrorOf(key));
      if (it != waiting_.end()) {
        partner = it->second;
        waiting_.erase(it);
      } else {
        waiting_.emplace(key, fd);
        return;  // the partner's thread answers and splices
      }
    }
    if (!Answer(partner, 0) || !Answer(fd, 0)) {
      ::close(partner);
      ::close(fd);
      return;
    }
    Splice(partner, fd);
  }

 private:
  RelayScript script_;
  std::mutex lock_;
  std::multimap<BindKey, int> waiting_;
};

}  // namespace

int ServeRelay(const RelayScript& script, int readyFd) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = vxl::testing::LabAddress(script.ip, script.port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) return 1;
  if (readyFd >= 0) (void)!::write(readyFd, "r", 1);
  // The detached threads hold a reference to this local, which stays valid because the loop below
  // never ends.
  Relay relay(script);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&relay, fd] { relay.Serve(fd); }).detach();
  }
}

bool StartRelayServer(vxl::testing::Netns& ns, const RelayScript& script) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  ns.Start([&] {
    ::close(ready[0]);
    return ServeRelay(script, ready[1]);
  });
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c;
  // If the child ends without listening, its write end closes, poll wakes and read gives 0, so the
  // result is false without waiting out the bound.
  const bool up = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return up;
}

}  // namespace zrxtest
