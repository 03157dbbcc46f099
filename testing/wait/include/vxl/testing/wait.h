// Bounded waits for tests. A test that waits for something the code under test must do fails with
// a message when it does not come, instead of hanging until CTest kills the program and loses the
// results of its other cases with it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace vxl::testing {

// Long enough for a loaded machine (a sanitizer build beside other jobs on two cores), well inside
// CTest's time-out of a test.
inline constexpr std::chrono::seconds kWaitBound{60};

// Polls `done` until it holds; false when `bound` passed first. For state that nothing announces
// (an atomic the code under test sets, a thread's state in /proc). The pause between looks grows
// from a few microseconds, so that a quick change is seen at once and a slow one costs little.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::steady_clock::duration bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause{10};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return true;
}

// Waits for the child `pid` to end; true with its waitpid status in `status`. A child still
// running after `bound` is killed and reaped (`status` then says so), and the result is false.
inline bool WaitForExit(pid_t pid, int* status, std::chrono::steady_clock::duration bound = kWaitBound) {
  int st = 0;
  pid_t r = 0;
  const bool ended = WaitUntil(
      [&] {
        r = ::waitpid(pid, &st, WNOHANG);
        return r != 0 && !(r < 0 && errno == EINTR);
      },
      bound);
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (status != nullptr) *status = st;
  return ended && r == pid;
}

}  // namespace vxl::testing
