#include "net_test_util.h"

#include <cstring>

#include "vxl/VXLTimer.h"

namespace nettest {

Recorder& Rec() {
  static Recorder r;
  return r;
}

void RecordingCallback(int fd, int, int event, int) { Rec().Add(fd, event); }

// Runs the tick under the global lock. The id stays armed afterwards, so repeated calls act like a
// periodic timer until Cancel clears it. The id is copied first because the tick may arm or
// cancel.
bool ManualScheduler::Fire() {
  if (pending_ < 0 || !tick_) return false;
  int id = pending_;
  VXLGlobalLock::GetInstance()->Lock();
  tick_(id, user_, 0);
  VXLGlobalLock::GetInstance()->Unlock();
  return true;
}

std::unique_ptr<VXLString> S(const std::string& text) {
  // Widens byte by byte, which is right for ASCII only.
  std::u16string w(text.begin(), text.end());
  return std::make_unique<VXLString>(w.c_str());
}

std::string N(const VXLString* s) {
  std::string out;
  // A null string or buffer reads as empty text.
  if (s && s->GetBuffer())
    for (int i = 0; i < s->GetLength(); ++i) out += static_cast<char>(s->GetBuffer()[i]);
  return out;
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int ListenLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback();
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(s, 128);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return s;
}

int ConnectLoopback(int port) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = Loopback();
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return c;
}

void TcpPair(int* client, int* server) {
  int port;
  int l = ListenLoopback(&port);
  // The kernel completes the connection in the listen queue, so one thread can connect first and
  // accept afterwards.
  int c = ConnectLoopback(port);
  *server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  *client = c;
  close(l);
}

int UdpLoopback(int* port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = Loopback();
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return s;
}

void SendUdp(int port, const char* text) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = Loopback();
  sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(s);
}

}  // namespace nettest
