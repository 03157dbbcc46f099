// The bounded waits end either way: with the state or the child's end, or with the bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vxl/testing/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t Spawn(std::vector<const char*> argv) {
  // posix_spawnp finds the end of the arguments by a null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
  return pid;
}

TEST(BoundedWait, SeesStateThatAnotherThreadSetsAndGivesUpOnStateThatNeverComes) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(vxl::testing::WaitUntil([&] { return set.load(); }));
  setter.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vxl::testing::WaitUntil([] { return false; }, 50ms));
  // Only the lower bound is checked, since a loaded machine may take longer than 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(BoundedWait, AChildThatEndsGivesItsStatusOneThatDoesNotIsKilled) {
  int status = -1;
  EXPECT_TRUE(vxl::testing::WaitForExit(Spawn({"sh", "-c", "exit 3"}), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  const pid_t stuck = Spawn({"sleep", "300"});
  // The sleep far outlasts the 100 ms bound, so WaitForExit has to kill and reap the child itself,
  // and status then reports the signal.
  EXPECT_FALSE(vxl::testing::WaitForExit(stuck, &status, 100ms));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Signal 0 only asks whether the process exists. A killed but unreaped child would still be
  // found and give 0, so -1 shows that it was reaped.
  EXPECT_EQ(kill(stuck, 0), -1);  // reaped: no such process any more
}

}  // namespace
