#pragma once
// The host program run as a child process of a test, from a folder of its own (program,
// UPnPConfig.xml, run/ for the settings file, data/, share/ with one file).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <vxl/testing/upnp_config.h>

namespace wystemar_test {

// The host process with its output collected; waits are on the output, not on time.
class Host {
 public:
  explicit Host(const std::string& dir) : dir_(dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
      ::setenv("VXL_DATA_DIR", (dir + "/data").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);  // the presenter's database
      ::chdir(dir.c_str());
      const std::string exe = dir + "/Wystemar";
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    drain_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Host() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (drain_.joinable()) drain_.join();
  }
  pid_t pid() const { return pid_; }
  // True once the output holds `text`; false when the output ended first.
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return out_.find(text) != std::string::npos || eof_; });
    return out_.find(text) != std::string::npos;
  }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (drain_.joinable()) drain_.join();
    return status_;
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// A folder with the host program and its UPnP configuration beside it.
inline std::string prepareFolder(const char* hostProgram) {
  char tmpl[] = "/tmp/wystemar-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  ::mkdir((dir + "/run").c_str(), 0700);
  ::mkdir((dir + "/data").c_str(), 0700);
  ::mkdir((dir + "/share").c_str(), 0755);
  std::ofstream(dir + "/share/a.txt") << "x";
  std::ifstream src(hostProgram, std::ios::binary);
  std::ofstream(dir + "/Wystemar", std::ios::binary) << src.rdbuf();
  ::chmod((dir + "/Wystemar").c_str(), 0755);
  std::ofstream(dir + "/UPnPConfig.xml") << vxl::testing::UpnpConfigXml();
  return dir;
}

}  // namespace wystemar_test
