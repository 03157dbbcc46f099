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

// Where the service's presence-link events go (the Java layer's bridge).
class ZRX_Notify_Callback_P {
 public:
  virtual ~ZRX_Notify_Callback_P() = default;
  virtual int32_t presDisconNotify(int32_t) { return 0; }
  virtual void presConNotify() {}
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
  // The network type the service reports; stored under the start and stop lock.
  void setNetworkType(uint16_t network_type);
  // Kept across stops; null: the events are only logged.
  void setPresenceCallback(ZRX_Notify_Callback_P* callback);
  // How long stop waits for the application handlers to end (milliseconds).
  void setHandlerWaitBound(int ms);
  // 0 stopped, 1 running without a presence session, 3 with one, 5 stopping.
  int status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
