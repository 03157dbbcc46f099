// Requests that wait for their answers, matched by sequence number: the requesting thread
// registers its number, sends, and waits; the receive thread files each answer it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "zrx/Messages.h"

class ZRX_Pending_Answers {
 public:
  using Answer = std::unique_ptr<ZRX_Message>;

  // Registers a number before its request is sent, so an answer that comes at once is kept.
  void add(uint32_t seq) {
    std::lock_guard<std::mutex> g(lock_);
    list_.remove_if([seq](const Pending& p) { return p.seq == seq && p.answer; });
    list_.push_back(Pending{seq, nullptr});
  }

  void cancel(uint32_t seq) {
    std::lock_guard<std::mutex> g(lock_);
    list_.remove_if([seq](const Pending& p) { return p.seq == seq; });
  }

  // Files an answer for a registered number; false when nobody waits for it.
  bool file(uint32_t seq, Answer& answer) {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = find(seq);
      if (it == list_.end()) return false;
      // A later answer for the same number replaces the earlier one.
      list_.erase(it);
      list_.push_back(Pending{seq, std::move(answer)});
    }
    filed_.notify_all();
    return true;
  }

  // 0 with the answer, or -4 when none came within timeout_ms or the number was dropped
  // (the link was given up, see abandon()): no answer can come for it any more.
  int wait(uint32_t seq, int timeout_ms, Answer& out) {
    std::unique_lock<std::mutex> g(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool late = false;
    for (;;) {
      auto it = find(seq);
      if (it == list_.end()) break;
      if (it->answer) {
        out = std::move(it->answer);
        list_.erase(it);
        return 0;
      }
      if (late) {
        list_.erase(it);
        break;
      }
      late = filed_.wait_until(g, deadline) == std::cv_status::timeout;
    }
    out.reset();
    return -4;
  }

  // The link is gone: every waiter returns -4 now instead of at its deadline.
  void abandon() {
    {
      std::lock_guard<std::mutex> g(lock_);
      list_.clear();
    }
    filed_.notify_all();
  }

 private:
  struct Pending {
    uint32_t seq;
    Answer answer;
  };

  std::list<Pending>::iterator find(uint32_t seq) {
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->seq == seq) return it;
    return list_.end();
  }

  std::mutex lock_;
  std::condition_variable filed_;
  std::list<Pending> list_;
};
