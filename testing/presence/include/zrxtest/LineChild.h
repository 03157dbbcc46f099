// A child process spoken to by lines, for the remote-access tests: commands on its standard
// input, each line of its standard output kept for the test to wait on.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxl/testing/wait.h"

extern char** environ;

namespace zrxtest {

class LineChild {
 public:
  // A guard only: a JVM child on a loaded machine is slow to start and to end, and a test of one
  // has a CTest time-out of 300 s or more.
  static constexpr std::chrono::minutes kBound{4};

  // args[0] is looked up on the PATH. The child holds none of this process's other descriptors.
  explicit LineChild(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { readLines(); });
  }
  ~LineChild() {
    quit();
    reader_.join();
    ::close(from_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  void cmd(const std::string& line) {
    const std::string l = line + "\n";
    if (to_ >= 0 && ::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::perror("write");
  }
  // The next unread line that begins with prefix; empty when the child ended first or after the
  // time-out (milliseconds, a guard only; kBound when negative).
  std::string expect(const std::string& prefix, int timeout_ms = -1) {
    std::unique_lock<std::mutex> g(lock_);
    std::string found;
    const auto ready = [&] {
      for (size_t i = 0; i < lines_.size(); ++i)
        if (!used_[i] && lines_[i].compare(0, prefix.size(), prefix) == 0) {
          used_[i] = true;
          found = lines_[i];
          return true;
        }
      return eof_;
    };
    const std::chrono::milliseconds bound =
        timeout_ms < 0 ? std::chrono::milliseconds(kBound) : std::chrono::milliseconds(timeout_ms);
    if (!cv_.wait_for(g, bound, ready)) std::fprintf(stderr, "no line \"%s...\" in time\n", prefix.c_str());
    return found;
  }
  // Every line seen so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  bool saw(const std::string& prefix) {
    for (auto& l : lines())
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // Asks the child to end, closes its input and waits for it.
  void quit() {
    if (to_ < 0) return;
    if (pid_ > 0) cmd("quit");
    ::close(to_);
    to_ = -1;
    wait();
  }
  // Sends sig to the child (a kill -9 stands for a crash).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the child to end by itself (its input stays open): its wait status, -1 without one.
  // A child that has not ended within kBound is killed (the status says so).
  int wait() {
    if (pid_ > 0) {
      if (!vxl::testing::WaitForExit(pid_, &status_, kBound))
        std::fprintf(stderr, "the child did not end in time: killed\n");
      pid_ = -1;
    }
    return pid_ < 0 ? status_ : -1;
  }

 private:
  void readLines() {
    std::string buf;
    char c;
    while (::read(from_, &c, 1) == 1) {
      if (c != '\n') {
        buf += c;
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(buf);
      used_.push_back(false);
      buf.clear();
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(lock_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> used_;
  bool eof_ = false;
};

}  // namespace zrxtest
