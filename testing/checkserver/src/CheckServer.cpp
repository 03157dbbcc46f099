/*
 * Answers a client's connectivity check from a script, on a lab address inside a network
 * namespace. StartCheckServer launches ServeCheck there and waits on a pipe for the byte that says
 * it listens. ServeCheck hands one connection at a time to Serve. A check request stores the
 * client's address and port, and a later byte test passes them to ConnectsBack to report whether
 * that port can be reached.
 */
#include "zrxtest/CheckServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "zrx/ArchiveMsg.h"
#include "zrx/MessagesTransport.h"
#include "zrx/Text.h"
#include "vxl/testing/natlab.h"
#include "zrxtest/FdChannel.h"

namespace zrxtest {
namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One client: TurnCheck requests and byte tests until it closes.
void Serve(const CheckServerScript& s, int fd) {
  FdChannel channel(fd);
  ZRX_Archive_Msg reader, writer;
  std::u16string checkIp;
  uint32_t checkPort = 0;
  int repeatsLeft = s.repeats;
  for (;;) {
    std::unique_ptr<ZRX_Message> in;
    const int64_t started = NowMs();
    if (reader.recv_frame(&channel, in, 30000) < 0 || !in) return;
    if (s.silent) continue;
    if (auto* req = dynamic_cast<ZRX_Message_UPCheck_TurnCheck_Req*>(in.get())) {
      checkIp = req->check_ip;
      checkPort = req->check_port;
      ZRX_Message_UPCheck_TurnCheck_Res res;
      res.byte_count = s.byteCount;
      res.server_addr = zrx_from_ansi(s.redirectIp.empty() ? s.ip : s.redirectIp);
      res.server_port = s.redirectIp.empty() ? s.port : s.redirectPort;
      if (writer.write_to_socket(res, &channel, 5000) < 0) return;
    } else if (auto* bytes = dynamic_cast<ZRX_Message_UPCheck_TurnCheck_Byte_Req*>(in.get())) {
      ZRX_Message_UPCheck_TurnCheck_Byte_Res res;
      // The clock started before the receive, so waiting for the frame counts too. The added 1
      // keeps the divisor above zero: 50000 bytes after 99 ms give 50000 * 1000 / 100 = 500000.
      const int64_t ms = NowMs() - started + 1;
      res.upload_speed = s.uploadSpeed ? s.uploadSpeed : static_cast<uint32_t>(bytes->data.size() * 1000 / ms);
      if (repeatsLeft > 0) {
        --repeatsLeft;
        res.repeat = 1;
      } else {
        // The range test comes before the cast, which would turn 65536 into 0. A port still 0, as
        // before a check request, gives is_fw 1 without a connection attempt.
        const bool open = checkPort != 0 && checkPort <= 65535 &&
                          ConnectsBack(zrx_to_ansi(checkIp), static_cast<uint16_t>(checkPort), s.connectBackMs);
        res.is_fw = open ? 0 : 1;
      }
      if (writer.write_to_socket(res, &channel, 5000) < 0) return;
    }
  }
}

}  // namespace

bool ConnectsBack(const std::string& ip, uint16_t port, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_in a = vxl::testing::LabAddress(ip, port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also ends the poll, so SO_ERROR has to tell success from failure.
    ok = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool StartCheckServer(vxl::testing::Netns& ns, const CheckServerScript& script) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  ns.Start([&] {
    ::close(ready[0]);
    return ServeCheck(script, ready[1]);
  });
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c;
  // With the caller's write end closed, a server that ends before writing its byte gives end of
  // file: read returns 0 and up is false.
  const bool up = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return up;
}

int ServeCheck(const CheckServerScript& s, int readyFd) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = vxl::testing::LabAddress(s.ip, s.port);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 8) != 0) return 1;
  // Sent after listen, so a client that starts now is queued even before the first accept.
  if (readyFd >= 0) {
    (void)!::write(readyFd, "r", 1);
    ::close(readyFd);
  }
  for (;;) {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Serve(s, c);
    ::close(c);
  }
}

}  // namespace zrxtest
