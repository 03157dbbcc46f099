// The proxy service's start and stop: the loopback acceptor on the first free port of
// bindport_app + 0..4, its reactor thread, and the notification routes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct ZRX_Proxy_Config {
  uint16_t bindport_app = 0;
  uint16_t network_type = 0;
  uint16_t loglevel = 0;
  std::u16string logpath;
};

class ZRX_KVR_Proxy_Main {
 public:
  ZRX_KVR_Proxy_Main();
  ~ZRX_KVR_Proxy_Main();
  static ZRX_KVR_Proxy_Main& instance();

  // 0 when the proxy runs afterwards (also when it already ran), -1 when no port could be bound
  // or the acceptor thread could not start.
  int start(const ZRX_Proxy_Config& config);
  // Ends the acceptor and every application connection, and waits for them.
  void stop();
  ZRX_Proxy_Config config() const;
  // 0 stopped, 1 running without a presence session, 3 with one, 5 stopping.
  int status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
