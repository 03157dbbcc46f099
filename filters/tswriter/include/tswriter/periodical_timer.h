// Calls a function at a fixed period on a thread of its own, for the life of the timer object.
// The ticks follow a fixed schedule (each expiry is the previous one plus the period), so a late
// tick is followed at once by the ones it missed instead of drifting.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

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
    m_timer.async_wait([this](const boost::system::error_code& error) { Tick(error); });
    m_thread = std::thread([this] { TickThread(); });
  }

  ~CInternalPeriodicalTimer() override {
    m_ioService.stop();
    if (m_thread.joinable()) m_thread.join();
  }

  CInternalPeriodicalTimer(const CInternalPeriodicalTimer&) = delete;
  CInternalPeriodicalTimer& operator=(const CInternalPeriodicalTimer&) = delete;

 private:
  void TickThread() {
    // An exception out of a callable must not end the process from this thread; the timer then
    // stops ticking.
    try {
      m_ioService.run();
    } catch (...) {
    }
  }

  void Tick(const boost::system::error_code& error) {
    if (error) return;  // cancelled at destruction: no further wait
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
  return std::make_unique<CInternalPeriodicalTimer<F>>(std::move(callable), period);
}
