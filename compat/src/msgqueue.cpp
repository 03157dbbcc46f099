/*
 * Gives a thread its own message queue and lets any thread post into it by thread id. The owner's
 * first call makes the queue and enters it in a process-wide table; the thread's end takes it out.
 * A poster finds the queue under the table lock, then pushes under the queue's own lock, and the
 * two locks are never held together.
 */
#include "msgqueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "compat/sync.h"
#include "compat/system.h"

namespace compat {

namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ThreadMessage> items;
};

std::mutex g_tableLock;
std::map<uint32_t, std::shared_ptr<Queue>>& Table() {
  static auto* t = new std::map<uint32_t, std::shared_ptr<Queue>>();  // outlives thread exits at process end
  return *t;
}

// Owns the calling thread's queue and takes it out of the table when the thread ends.
struct ThreadQueueHolder {
  std::shared_ptr<Queue> queue;
  uint32_t tid = 0;
  ~ThreadQueueHolder() {
    if (!queue) return;
    std::lock_guard<std::mutex> g(g_tableLock);
    Table().erase(tid);
  }
};
thread_local ThreadQueueHolder t_holder;

Queue& OwnQueue() {
  if (!t_holder.queue) {
    t_holder.queue = std::make_shared<Queue>();
    t_holder.tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(g_tableLock);
    Table()[t_holder.tid] = t_holder.queue;
  }
  return *t_holder.queue;
}

}  // namespace

void EnsureMessageQueue() { OwnQueue(); }

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = Table().find(threadId);
    if (it == Table().end()) return false;
    // The copied pointer keeps the queue alive should its thread end once the table lock is
    // released, so true means queued, not received.
    q = it->second;
  }
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->items.push_back(ThreadMessage{message, wParam, lParam});
  }
  q->cv.notify_one();
  return true;
}

bool GetMessageTimeout(ThreadMessage* out, uint32_t timeoutMs, bool* timedOut) {
  Queue& q = OwnQueue();
  std::unique_lock<std::mutex> lk(q.mu);
  auto ready = [&] { return !q.items.empty(); };
  bool got = true;
  if (timeoutMs == kInfinite) {
    q.cv.wait(lk, ready);
  } else {
    // The predicate is tested before sleeping, so a limit of 0 returns at once with a waiting
    // message or a time-out.
    got = q.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
  }
  if (timedOut) *timedOut = !got;
  if (!got) return false;
  ThreadMessage m = q.items.front();
  q.items.pop_front();
  // Copied out for kWmQuit too, so that the caller can read the exit code from wParam.
  if (out) *out = m;
  return m.message != kWmQuit;
}

bool GetMessage(ThreadMessage* out) { return GetMessageTimeout(out, kInfinite, nullptr); }

// Unlike GetMessage this returns true for kWmQuit as well; callers must check the message field.
bool PeekMessage(ThreadMessage* out, bool remove) {
  Queue& q = OwnQueue();
  std::lock_guard<std::mutex> g(q.mu);
  if (q.items.empty()) return false;
  if (out) *out = q.items.front();
  if (remove) q.items.pop_front();
  return true;
}

void PostQuitMessage(int exitCode) {
  Queue& q = OwnQueue();
  {
    std::lock_guard<std::mutex> g(q.mu);
    // Quit goes to the back, so messages queued earlier are delivered first.
    q.items.push_back(ThreadMessage{kWmQuit, static_cast<uintptr_t>(exitCode), 0});
  }
  q.cv.notify_one();
}

}  // namespace compat
