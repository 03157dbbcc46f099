#include "ProxyMain.h"

#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread_Manager.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "AppHandler.h"
#include "AppHandlerManager.h"
#include "LiveHandlers.h"
#include "Wrapper.h"
#include "zrx/Log.h"
#include "zrx/Text.h"

namespace {

ZRX_Log& logger() { return ZRX_Log::instance(); }

int threshold_of(uint16_t loglevel) {
  switch (loglevel) {
    case 1:
      return 1024;
    case 2:
      return 128;
    case 3:
      return 32;
    case 4:
      return 8;
    default:
      return 4;
  }
}

}  // namespace

// The service's own view of presence events, passed on to the Java layer's bridge.
struct ZRX_KVR_Proxy_Main::Impl : ZRX_Notify_Callback {
  int32_t onNotifyPDN(int32_t code) override {
    logger().info("KVR_PROXY - presence link closed : Code( %d )", code);
    ZRX_Notify_Callback_P* cb = presence.load();
    return cb ? cb->presDisconNotify(code) : 0;
  }
  void onNotifyPCN() override {
    if (ZRX_Notify_Callback_P* cb = presence.load()) cb->presConNotify();
  }

  std::atomic<ZRX_Notify_Callback_P*> presence{nullptr};
  int handler_wait_ms = 10000;

  mutable std::mutex lock;  // start and stop, each for its whole run
  ZRX_Proxy_Config config;
  // Read without the lock: status() answers while stop() runs, and then says 5.
  std::atomic<int> state{0};
  int stage = 1;
  ACE_Thread_Manager threads;
  std::unique_ptr<ACE_Reactor> reactor;
  std::unique_ptr<ZRX_Reactive_Acceptor_App> acceptor;
  std::unique_ptr<ZRX_Reactive_Acceptor_Task_App> task;

  void teardown() {
    if (stage >= 3 && reactor) {
      reactor->end_reactor_event_loop();
      task->wait();
    }
    if (stage >= 2 && acceptor) {
      acceptor->close();
      acceptor.reset();
      reactor->close();
      reactor.reset();
    }
    task.reset();
    stage = 1;
  }
};

ZRX_KVR_Proxy_Main::ZRX_KVR_Proxy_Main() : impl_(std::make_unique<Impl>()) {}

ZRX_KVR_Proxy_Main::~ZRX_KVR_Proxy_Main() { stop(); }

ZRX_KVR_Proxy_Main& ZRX_KVR_Proxy_Main::instance() {
  // Never destroyed: an exit must not stop the service under its own running threads.
  static ZRX_KVR_Proxy_Main& main = *new ZRX_KVR_Proxy_Main;
  return main;
}

int ZRX_KVR_Proxy_Main::start(const ZRX_Proxy_Config& config) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.lock);
  if (m.state >= 1) return 0;
  m.config = config;
  logger().init(config.logpath.empty() ? u"." : config.logpath, threshold_of(config.loglevel));
  logger().info("KVR_PROXY Version %s", "0.2.2.2");
  logger().info("Config Setting : BindPort( %d ), NetType( %d ), LogLevel( %d ), LogPath( %s )", config.bindport_app,
                config.network_type, config.loglevel, zrx_log_text(config.logpath).c_str());

  ZRX_KVR_Wrapper& wrapper = ZRX_KVR_Wrapper::instance();
  wrapper.network_changed(config.network_type);
  ZRX_AppHandler_Manager::instance().registerCallback();

  m.reactor = std::make_unique<ACE_Reactor>(new ACE_TP_Reactor, true);
  m.acceptor = std::make_unique<ZRX_Reactive_Acceptor_App>();
  bool bound = false;
  for (int k = 0; k < 5 && !bound; ++k) {
    uint16_t port = static_cast<uint16_t>(config.bindport_app + k);
    ACE_INET_Addr addr(port, "127.0.0.1");
    errno = 0;
    // Address reuse: a proxy started again right after one that ended with applications
    // connected (their links wait out TIME_WAIT on this port) still gets it. A live listener
    // on the port still keeps it.
    if (m.acceptor->open(addr, m.reactor.get(), 0, 1, 1) == 0) {
      // A full queue of pending connections (the acceptor's default is 5) drops the SYN of an
      // application connecting during a burst, which then waits a second or more to retry.
      (void)::listen(m.acceptor->acceptor().get_handle(), SOMAXCONN);
      m.config.bindport_app = port;
      bound = true;
      logger().debug("KVR_PROXY::START - Acceptor_App open success : BindAddress( %s:%d )", "127.0.0.1", port);
    } else {
      logger().debug("KVR_PROXY::START - Acceptor open failed : Port( %d ), %d", port, errno);
    }
  }
  if (!bound) {
    m.acceptor.reset();
    m.reactor.reset();
    return -1;
  }
  m.stage = 2;
  m.task = std::make_unique<ZRX_Reactive_Acceptor_Task_App>(&m.threads, m.acceptor.get());
  if (m.task->activate(THR_NEW_LWP | THR_JOINABLE, 1, 0, ACE_DEFAULT_THREAD_PRIORITY, 1) != 0) {
    logger().debug("KVR_PROXY::START - Acceptor_App task activate failed..");
    m.teardown();
    return -1;
  }
  m.stage = 3;
  logger().debug("KVR_PROXY::START - Acceptor task activate success");
  m.stage = 5;
  wrapper.setServiceCallback(&m);
  m.state = 1;
  return 0;
}

void ZRX_KVR_Proxy_Main::stop() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.lock);
  if (m.state == 0) return;
  m.state = 5;
  m.teardown();
  ZRX_AppHandler_Manager::instance().terminate();
  // Connections that never logged in end too: the stop leaves no thread behind.
  ZRX_Live_Handlers::instance().stopAll();
  if (!ZRX_Live_Handlers::instance().waitEmpty(m.handler_wait_ms))
    logger().error("KVR_PROXY::STOP - application handlers still running : Count( %zu )",
                   ZRX_Live_Handlers::instance().count());
  ZRX_KVR_Wrapper::instance().setServiceCallback(nullptr);
  m.state = 0;
}

ZRX_Proxy_Config ZRX_KVR_Proxy_Main::config() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->config;
}

void ZRX_KVR_Proxy_Main::setNetworkType(uint16_t network_type) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->config.network_type = network_type;
}

void ZRX_KVR_Proxy_Main::setPresenceCallback(ZRX_Notify_Callback_P* callback) { impl_->presence = callback; }

void ZRX_KVR_Proxy_Main::setHandlerWaitBound(int ms) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->handler_wait_ms = ms;
}

int ZRX_KVR_Proxy_Main::status() const {
  const int state = impl_->state.load();
  if (state == 1) return ZRX_KVR_Wrapper::instance().sessions().sessionCount() > 0 ? 3 : 1;
  return state;
}
