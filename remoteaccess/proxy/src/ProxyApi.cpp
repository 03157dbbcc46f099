/*
 * Connects the flat C-style calls to the proxy singleton, and carries presence events back to a
 * table of C functions. A start converts the configuration, stores the caller's table in the
 * bridge and gives the bridge to the service before starting it, so an event raised early already
 * finds its target. The other calls pass on to the service.
 */
#include "ProxyApi.h"

#include <ace/Init_ACE.h>

#include <cstring>
#include <string>

#include "Wrapper.h"
#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }

}  // namespace

ZRX_Proxy_Callback_Ext& ZRX_Proxy_Callback_Ext::instance() {
  static ZRX_Proxy_Callback_Ext& bridge = *new ZRX_Proxy_Callback_Ext;  // never destroyed, as the service
  return bridge;
}

void ZRX_Proxy_Callback_Ext::registCallback(const Xal_i_proxy_callback_struct* table) {
  std::lock_guard<std::mutex> g(lock_);
  logger().info("PROXY_CALLBACK : registCallback() begin");
  // A null table leaves an earlier registration in force; it does not unregister.
  if (table) {
    table_ = *table;
    registered_ = true;
  } else {
    logger().info("PROXY_CALLBACK : callback_struct is NULL");
  }
  logger().info("PROXY_CALLBACK : registCallback() end");
}

Xal_i_proxy_callback_struct ZRX_Proxy_Callback_Ext::table() const {
  std::lock_guard<std::mutex> g(lock_);
  // The caller gets a copy, so a callback may register another table without deadlocking on lock_.
  // Before a registration the pointers are null, which both notify methods test for.
  return registered_ ? table_ : Xal_i_proxy_callback_struct{};
}

int32_t ZRX_Proxy_Callback_Ext::presDisconNotify(int32_t code) {
  logger().info("PROXY_CALLBACK : presDisconNotify() begin - error_code( %d )", code);
  const Xal_i_proxy_callback_struct tab = table();
  // Stays 0 when no function is set.
  int32_t res = 0;
  if (tab.presDisconnNotify)
    res = tab.presDisconnNotify(code);
  else
    logger().info("PROXY_CALLBACK : callback_struct is NULL or presDisconNotify is NULL");
  logger().info("PROXY_CALLBACK : presDisconNotify() end - Res( %d )", res);
  return res;
}

void ZRX_Proxy_Callback_Ext::presConNotify() {
  logger().info("PROXY_CALLBACK : presConNotify() begin");
  const Xal_i_proxy_callback_struct tab = table();
  if (tab.presConnNotify) tab.presConnNotify();
  logger().info("PROXY_CALLBACK : presConNotify() end");
}

int Xal_i_startProxy(Xal_i_proxy_config config, Xal_i_proxy_callback_struct callbacks) {
  ACE::init();
  ZRX_Proxy_Config c;
  c.bindport_app = config.bindport_app;
  c.network_type = config.network_type;
  c.loglevel = config.loglevel;
  // The path need not be zero-terminated: strnlen stops at the end of the 256-byte field.
  c.logpath = zrx_from_ansi(config.logpath, strnlen(config.logpath, sizeof config.logpath));
  ZRX_Proxy_Callback_Ext::instance().registCallback(&callbacks);
  ZRX_KVR_Proxy_Main::instance().setPresenceCallback(&ZRX_Proxy_Callback_Ext::instance());
  const int res = ZRX_KVR_Proxy_Main::instance().start(c);
  logger().info("PROXY_API : Xal_i_startProxy() end - Res( %d )", res);
  return res;
}

int Xal_i_stopProxy() {
  logger().info("PROXY_API : Xal_i_stopProxy() begin");
  ZRX_KVR_Proxy_Main::instance().stop();
  logger().info("PROXY_API : Xal_i_stopProxy() end");
  return ACE::fini();
}

void Xal_i_getConfig(Xal_i_proxy_config* out) {
  logger().info("PROXY_API : Xal_i_getConfig() begin");
  // After a successful start this holds the port really bound: if 5000 was asked for but taken,
  // and 5001 was free, it says 5001.
  const ZRX_Proxy_Config c = ZRX_KVR_Proxy_Main::instance().config();
  *out = Xal_i_proxy_config{};
  out->bindport_app = c.bindport_app;
  out->network_type = c.network_type;
  out->loglevel = c.loglevel;
  zrx_copy_field(out->logpath, sizeof out->logpath, zrx_to_ansi(c.logpath));
  logger().info("PROXY_API : Xal_i_getConfig() end - BindPort( %d ), NetType( %d ), LogLevel( %d ), LogPath( %s )",
                out->bindport_app, out->network_type, out->loglevel, out->logpath);
}

// Unlike Xal_i_getConfig(), this does not take the start and stop lock, so it can report 5 during
// a stop.
int Xal_i_getStatus() {
  logger().info("PROXY_API : Xal_i_getStatus() begin");
  const int status = ZRX_KVR_Proxy_Main::instance().status();
  logger().info("PROXY_API : Xal_i_getStatus() end - Status( %d )", status);
  return status;
}

void Xal_i_networkChanged(uint16_t network_type) {
  ZRX_KVR_Wrapper::instance().network_changed(network_type);
  // Changes only the stored configuration, and waits while a start or stop holds the lock.
  ZRX_KVR_Proxy_Main::instance().setNetworkType(network_type);
}
