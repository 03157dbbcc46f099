// Calls a function at a fixed period on a thread of its own, for the life of the timer object.
// The ticks follow a fixed schedule (each expiry is the previous one plus the period), so a late
// tick is followed at once by the ones it missed instead of drifting.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "dshow/sync.h"

class CPeriodicalTimer {
 public:
  virtual ~CPeriodicalTimer() = default;

  // The first call of `callable` comes one period after creation. Deleting the timer stops it;
  // it must not be deleted from inside the callable.
  template <class F>
  static std::unique_ptr<CPeriodicalTimer> Create(F callable,
                                                  std::chrono::microseconds period = std::chrono::seconds(1));
};

template <class F>
class CInternalPeriodicalTimer : public CPeriodicalTimer {
 public:
  CInternalPeriodicalTimer(F callable, std::chrono::microseconds period)
      : m_period(period), m_timer(m_ioService), m_callable(std::move(callable)) {
    m_timer.expires_after(m_period);
    DbgLog((LOG_TRACE, 15, "->: %s", "CInternalPeriodicalTimer::CInternalPeriodicalTimer"));
    m_timer.async_wait([this](const boost::system::error_code& error) { Tick(error); });
    m_thread = std::thread([this] { TickThread(); });
    DbgLog((LOG_TRACE, 15, "<-: %s", "CInternalPeriodicalTimer::CInternalPeriodicalTimer"));
  }

  ~CInternalPeriodicalTimer() override {
    DbgLog((LOG_TRACE, 15, "->: %s", "CInternalPeriodicalTimer::~CInternalPeriodicalTimer"));
    m_ioService.stop();
    if (m_thread.joinable()) m_thread.join();
    DbgLog((LOG_TRACE, 15, "<-: %s", "CInternalPeriodicalTimer::~CInternalPeriodicalTimer"));
  }

  CInternalPeriodicalTimer(const CInternalPeriodicalTimer&) = delete;
  CInternalPeriodicalTimer& operator=(const CInternalPeriodicalTimer&) = delete;

 private:
  void TickThread() {
    DbgLog((LOG_TRACE, 15, "->: %s", "CInternalPeriodicalTimer::TickThread"));
    // An exception out of a callable must not end the process from this thread: it is logged
    // and the timer stops ticking.
    try {
      m_ioService.run();
    } catch (const std::exception& e) {
      DbgLog((LOG_ERROR, 1, "[ERROR] %s in %s", e.what(), "CInternalPeriodicalTimer::TickThread"));
    } catch (...) {
      DbgLog((LOG_ERROR, 1, "[ERROR] %s in %s", "unknown exception", "CInternalPeriodicalTimer::TickThread"));
    }
    DbgLog((LOG_TRACE, 15, "<-: %s", "CInternalPeriodicalTimer::TickThread"));
  }

  void Tick(const boost::system::error_code& error) {
    if (error) {  // cancelled at destruction: no further wait
      DbgLog((LOG_ERROR, 1, "[ERROR] %s in %s", error.message().c_str(), "CInternalPeriodicalTimer::Tick"));
      return;
    }
    m_callable();
    m_timer.expires_at(m_timer.expiry() + m_period);
    m_timer.async_wait([this](const boost::system::error_code& e) { Tick(e); });
  }

  std::chrono::microseconds m_period;
  boost::asio::io_context m_ioService;
  boost::asio::steady_timer m_timer;
  std::thread m_thread;
  F m_callable;
};

template <class F>
std::unique_ptr<CPeriodicalTimer> CPeriodicalTimer::Create(F callable, std::chrono::microseconds period) {
  DbgLog((LOG_TRACE, 15, "->: %s", "CPeriodicalTimer::Create"));
  auto timer = std::make_unique<CInternalPeriodicalTimer<F>>(std::move(callable), period);
  DbgLog((LOG_TRACE, 15, "<-: %s", "CPeriodicalTimer::Create"));
  return timer;
}
