// Helpers of the proxy service's tests: a shared key in a key file (child processes read it),
// free loopback ports, the link client as a child process speaking lines, and an in-process
// raw application that writes frames by hand.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrx/ArchiveMsg.h"
#include "zrx/Crypto.h"
#include "zrx/Messages.h"
#include "ProxyMain.h"
#include "zrxtest/LineChild.h"

namespace zrxtest {

inline const std::string kPeer = "0b5e9a3c-1d2f-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::string kRemotePeer = "7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2910";

// A temporary folder with the key file; the environment names it for every child.
class KeyFolder {
 public:
  KeyFolder() {
    char tmpl[] = "/tmp/zrx_proxy_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/key";
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fprintf(f, "key=00112233445566778899aabbccddeeff\niv=0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    std::fclose(f);
    ::chmod(path_.c_str(), 0600);
    ::setenv(ZRX_Crypto::KEY_FILE_ENV, path_.c_str(), 1);
    ZRX_Crypto::load_key_file(path_);
  }
  ~KeyFolder() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

inline int bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base port whose five successors are free at the moment. It stays below the kernel's
// ephemeral range (32768 up), so that the client sockets of the tests running beside this one
// cannot take the run's ports a moment later.
inline uint16_t free_port_run() {
  for (uint16_t base = static_cast<uint16_t>(20000 + (::getpid() * 7) % 12000);;
       base = static_cast<uint16_t>(base + 11)) {
    if (base > 32000) base = 20000;
    std::vector<int> held;
    bool ok = true;
    for (int k = 0; k < 5 && ok; ++k) {
      int fd = bind_loopback(static_cast<uint16_t>(base + k));
      ok = fd >= 0;
      if (ok) held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
    if (ok) return base;
  }
}

inline uint16_t start_proxy(const std::string& log_dir, uint16_t base = 0) {
  ZRX_Proxy_Config config;
  config.bindport_app = base ? base : free_port_run();
  config.network_type = 1;
  config.loglevel = 5;
  config.logpath = std::u16string(log_dir.begin(), log_dir.end()) + u"/";
  if (ZRX_KVR_Proxy_Main::instance().start(config) != 0) return 0;
  return ZRX_KVR_Proxy_Main::instance().config().bindport_app;
}

// The link client as a separate process: commands in, lines out.
class App : public LineChild {
 public:
  App(uint16_t proxy_port, const std::string& appid, const std::string& peer, const std::string& group,
      uint16_t presence_port, std::vector<std::string> prefix = {})
      : LineChild(arguments(proxy_port, appid, peer, group, presence_port, std::move(prefix))) {}
  std::string expect(const std::string& prefix, int timeout_ms = 30000) {
    return LineChild::expect(prefix, timeout_ms);
  }

 private:
  static std::vector<std::string> arguments(uint16_t proxy_port, const std::string& appid, const std::string& peer,
                                            const std::string& group, uint16_t presence_port,
                                            std::vector<std::string> args) {
    for (const std::string& s : {std::string(ZRX_LINK_CLIENT_PATH), std::to_string(proxy_port), appid, peer, group,
                                 std::string("127.0.0.1"), std::to_string(presence_port)})
      args.push_back(s);
    return args;
  }
};

// Frames to and from the proxy written by hand, in this process.
class RawApp : public ZRX_Channel {
 public:
  explicit RawApp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawApp() override { ::close(fd_); }
  bool connected() const { return connected_; }
  int send(const void* b, int n, int) override {
    return ::send(fd_, b, static_cast<size_t>(n), MSG_NOSIGNAL) == n ? n : -12;
  }
  int recv(void* b, int n, int timeout_ms) override {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t r = ::recv(fd_, b, static_cast<size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -4;
    return r > 0 ? static_cast<int>(r) : -12;
  }
  int write(ZRX_Message& m) { return writer_.write_to_socket(m, this, 1000); }
  int writeBytes(const std::vector<uint8_t>& bytes) { return send(bytes.data(), static_cast<int>(bytes.size()), 0); }
  // The next frame (20 s at most); null when the link closed.
  std::unique_ptr<ZRX_Message> read(int* rc_out = nullptr) {
    std::unique_ptr<ZRX_Message> m;
    int rc = reader_.recv_frame(this, m, 20000);
    if (rc_out) *rc_out = rc;
    return rc > 0 ? std::move(m) : nullptr;
  }
  // Sends a request and returns its response, passing over notifications on the way.
  std::unique_ptr<ZRX_Message> request(ZRX_Message& m, std::vector<std::unique_ptr<ZRX_Message>>* notes = nullptr) {
    if (write(m) <= 0) return nullptr;
    for (;;) {
      auto r = read();
      if (!r) return nullptr;
      if (r->kind() == ZRX_KIND_RES && r->msg_id() == m.msg_id()) return r;
      if (notes) notes->push_back(std::move(r));
    }
  }
  // True when the proxy closed the link (a read ends with no data).
  bool closedByPeer() {
    char c;
    return recv(&c, 1, 20000) == -12;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  ZRX_Archive_Msg reader_, writer_;
};

inline int32_t result_of(const std::unique_ptr<ZRX_Message>& m) {
  if (!m) return 1;  // no response at all: never a valid result here
  return static_cast<ZRX_Res_Head<ZRX_CAT_KVR_PROXY>&>(*m).result_code();
}

// A log-in request as the client link builds it.
inline ZRX_Message_KVR_PROXY_Login_Req login_request(const std::string& appid, const std::string& group,
                                                     uint16_t presence_port, const std::string& peer = kPeer) {
  ZRX_Message_KVR_PROXY_Login_Req req;
  req.seq = 1002;
  req.peer_id = std::u16string(peer.begin(), peer.end());
  req.group_id = std::u16string(group.begin(), group.end());
  req.appid = std::u16string(appid.begin(), appid.end());
  req.peer.peer_id = req.peer_id;
  req.peer.group_id = req.group_id;
  req.peer.appid = req.appid;
  req.peer.local_ip = u"127.0.0.1";
  req.peer.service_port = 7000;
  req.presence_domain = u"127.0.0.1";
  req.presence_port = presence_port;
  return req;
}

template <class Req>
Req app_request(const std::string& appid, const std::string& group, const std::string& peer = kPeer) {
  Req req;
  req.seq = 2000;
  req.peer_id = std::u16string(peer.begin(), peer.end());
  req.group_id = std::u16string(group.begin(), group.end());
  req.appid = std::u16string(appid.begin(), appid.end());
  return req;
}

}  // namespace zrxtest
