// Per-thread message queues in the manner of Win32 thread messages: a thread gets a queue
// when it first asks for messages (or calls EnsureMessageQueue); others post to it by thread id.
#pragma once

#include <cstdint>

namespace compat {

constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmTimer = 0x0113;
constexpr uint32_t kWmUser = 0x0400;

struct ThreadMessage {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

// Creates the calling thread's queue if it has none. The queue goes when the thread ends.
void EnsureMessageQueue();
// false when the thread has no queue (not started, not yet asking, or ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Blocks for the next message of the calling thread; false when it is kWmQuit.
bool GetMessage(ThreadMessage* out);
// As GetMessage with a time limit; *timedOut tells a time-out from a quit.
bool GetMessageTimeout(ThreadMessage* out, uint32_t timeoutMs, bool* timedOut);
// true when a message was there; remove takes it off the queue.
bool PeekMessage(ThreadMessage* out, bool remove);
// Queues kWmQuit for the calling thread.
void PostQuitMessage(int exitCode);

}  // namespace compat
