// The proxy service's internal flat interface under its Java natives: start and stop with a
// plain configuration, status, configuration and network change, and the bridge that passes
// the presence-link events to a table of C functions. None of these names leaves the library.
#pragma once

#include <cstdint>
#include <mutex>

#include "ProxyMain.h"

struct Xal_i_proxy_config {
  uint16_t bindport_app;
  uint16_t network_type;
  uint16_t loglevel;
  char logpath[256];
};

struct Xal_i_proxy_callback_struct {
  int32_t (*presDisconnNotify)(int32_t error_code);
  int32_t (*presConnNotify)();
};

// The one bridge of the process; the table is copied under its lock and called outside it.
class ZRX_Proxy_Callback_Ext : public ZRX_Notify_Callback_P {
 public:
  static ZRX_Proxy_Callback_Ext& instance();
  void registCallback(const Xal_i_proxy_callback_struct* table);
  int32_t presDisconNotify(int32_t code) override;
  void presConNotify() override;

 private:
  Xal_i_proxy_callback_struct table() const;
  mutable std::mutex lock_;
  bool registered_ = false;
  Xal_i_proxy_callback_struct table_{};
};

int Xal_i_startProxy(Xal_i_proxy_config config, Xal_i_proxy_callback_struct callbacks);
int Xal_i_stopProxy();
void Xal_i_getConfig(Xal_i_proxy_config* out);
int Xal_i_getStatus();
void Xal_i_networkChanged(uint16_t network_type);
