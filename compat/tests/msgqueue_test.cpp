/*
 * Checks thread message queues by posting from one thread to another and from a thread to itself.
 * The tests cover order, the fields carried, and the ways a read ends: a message, a timeout or
 * quit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "msgqueue.h"
#include "compat/sync.h"
#include "compat/system.h"

using namespace compat;

TEST(ThreadMessages, PostGetAndQuit) {
  std::atomic<uint32_t> tid{0};
  EventHandle ready = CreateEvent("", true, false);
  std::vector<ThreadMessage> got;
  std::thread worker([&] {
    // The queue must exist before the id is published and the event set, or the first post could
    // find none.
    EnsureMessageQueue();
    tid = GetCurrentThreadId();
    SetEvent(ready);
    ThreadMessage m;
    while (GetMessage(&m)) got.push_back(m);
    EXPECT_EQ(m.message, kWmQuit);
  });
  ASSERT_EQ(WaitForEvent(ready, 10000), kWaitObject0);
  EXPECT_TRUE(PostThreadMessage(tid, 1027, 5, -6));
  EXPECT_TRUE(PostThreadMessage(tid, kWmUser + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessage(tid, kWmQuit, 0, 0));
  worker.join();
  // Quit ends the loop without being stored, so three posts leave two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, 1027u);
  EXPECT_EQ(got[0].wParam, 5u);
  EXPECT_EQ(got[0].lParam, -6);
  EXPECT_EQ(got[1].message, kWmUser + 1);
  EXPECT_FALSE(PostThreadMessage(tid, 1027, 0, 0));  // the queue went with its thread
  CloseEvent(ready);
}

TEST(ThreadMessages, PeekTimeoutAndOwnQuit) {
  ThreadMessage m{};
  EXPECT_FALSE(PeekMessage(&m, true));
  bool timedOut = false;
  EXPECT_FALSE(GetMessageTimeout(&m, 10, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(PostThreadMessage(GetCurrentThreadId(), 7, 1, 2));
  EXPECT_TRUE(PeekMessage(&m, false));
  EXPECT_TRUE(PeekMessage(&m, true));
  EXPECT_EQ(m.message, 7u);
  EXPECT_FALSE(PeekMessage(&m, true));
  PostQuitMessage(3);
  // False with timedOut unset means quit, not an empty queue.
  EXPECT_FALSE(GetMessageTimeout(&m, 10, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, 1, 0, 0));
}
