// Every connection handler whose thread runs, logged in or not: the proxy's stop ends them all
// and waits for the last one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

class ZRX_App_Handler;

class ZRX_Live_Handlers {
 public:
  static ZRX_Live_Handlers& instance();
  void add(ZRX_App_Handler* h);
  void remove(ZRX_App_Handler* h);
  void stopAll();
  // False when handlers were still running after timeout_ms.
  bool waitEmpty(int timeout_ms);
  size_t count();

 private:
  std::mutex lock_;
  std::condition_variable empty_;
  std::set<ZRX_App_Handler*> handlers_;
};
