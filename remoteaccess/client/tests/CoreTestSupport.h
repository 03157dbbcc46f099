// Helpers of the client core's tests: a key folder every child reads, a child process spoken
// to by lines (the proxy host), the core's configuration, and a recording notify callback.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrx/Crypto.h"
#include "StubMain.h"
#include "zrx/Text.h"
#include "vxl/testing/wait.h"
#include "zrxtest/LineChild.h"

namespace zrxcoretest {

inline const std::u16string kPeerA = u"0b5e9a3c-1d2f-4a6b-8c7d-9e0f1a2b3c4d";
inline const std::u16string kPeerB = u"7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2910";
inline const std::u16string kGroup = u"11111111-2222-3333-4444-555555555555";
inline const std::u16string kGroup2 = u"66666666-7777-8888-9999-000000000000";

// A private folder with the key file; the environment names it for every child.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/zrx_core_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string key = dir_ + "/key";
    FILE* f = std::fopen(key.c_str(), "w");
    std::fprintf(f, "key=00112233445566778899aabbccddeeff\niv=0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
    std::fclose(f);
    ::chmod(key.c_str(), 0600);
    ::setenv(ZRX_Crypto::KEY_FILE_ENV, key.c_str(), 1);
    ZRX_Crypto::load_key_file(key);
  }
  ~TempFolder() {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

using Child = zrxtest::LineChild;

// The proxy service (and with presence_ip the presence server) of one PC, in a child.
struct ProxyHost {
#ifdef ZRX_PROXY_HOST_PATH
  ProxyHost(const std::string& log_dir, int network_type, const std::string& presence_ip)
      : ProxyHost({ZRX_PROXY_HOST_PATH, log_dir, std::to_string(network_type), presence_ip}) {}
#endif
  // The whole command line (for a host run inside a namespace).
  explicit ProxyHost(const std::vector<std::string>& args) : child(args) {
    const std::string ready = child.expect("READY ");
    if (std::sscanf(ready.c_str(), "READY %hu %hu", &presence_port, &proxy_port) != 2) proxy_port = 0;
  }
  void command(const std::string& line) {
    child.cmd(line);
    child.expect("OK ");
  }
  // A command's answer line.
  std::string ask(const std::string& line, const std::string& answer) {
    child.cmd(line);
    const std::string out = child.expect(answer);
    child.expect("OK ");
    return out;
  }
  Child child;
  uint16_t presence_port = 0, proxy_port = 0;
};

inline ZRX_Stub_Config core_config(const std::string& log_dir, uint16_t presence_port, uint16_t proxy_port,
                                   const std::u16string& peer = kPeerA) {
  ZRX_Stub_Settings s;
  s.presence_domain = u"127.0.0.1";
  s.presence_port = presence_port;
  s.stun_domain = u"127.0.0.1";
  s.stun_port = 3478;
  s.service_port = 0;
  s.peer_id = peer;
  s.log_level = 5;
  s.log_path = zrx_from_ansi(log_dir);
  s.proxyport_app = proxy_port;
  s.group_id = kGroup;
  s.auth_type = 2;
  s.token = u"token";
  s.token_secret = u"secret";
  s.email = u"a@example.org";
  s.appid = u"app.core.test";
  s.guid = kGroup;
  ZRX_Stub_Config c;
  c.set(s);
  return c;
}

// What the core told the application, for the test to wait on.
class Recorder : public ZRX_Notify_Callback {
 public:
  int32_t groupPeerStatusNotify(ZRX_Peer_Info p) override {
    note("status " + zrx_to_ansi(p.peer_id) + " " + std::to_string(p.peer_status));
    return 0;
  }
  int32_t peerConnNotify(ZRX_Peer_Info p, uint32_t id, uint16_t type) override {
    note("conn " + zrx_to_ansi(p.peer_id) + " " + std::to_string(type));
    return 0;
  }
  int32_t presDisconNotify(int32_t code) override {
    note("disconn " + std::to_string(code));
    return decline;
  }
  void presConNotify() override { note("conn-up"); }
  void smsNotify(std::u16string, std::u16string peer, std::u16string, std::u16string, std::u16string text,
                 std::u16string) override {
    note("sms " + zrx_to_ansi(peer) + " " + zrx_to_ansi(text));
  }
  void netChangedNotify(int32_t type) override { note("net " + std::to_string(type)); }
  int32_t terminateNotify() override {
    note("terminate");
    return 0;
  }

  // Waits until `count` events begin with prefix; a failure of the test after the shared bound.
  void waitFor(const std::string& prefix, size_t count = 1) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, vxl::testing::kWaitBound, [&] { return countLocked(prefix) >= count; }))
      ADD_FAILURE() << "fewer than " << count << " events \"" << prefix << "...\" in time";
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock_);
    return countLocked(prefix);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  std::atomic<int32_t> decline{0};

 private:
  void note(const std::string& e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
    cv_.notify_all();
  }
  size_t countLocked(const std::string& prefix) const {
    size_t n = 0;
    for (auto& e : events_) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace zrxcoretest
