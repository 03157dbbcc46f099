// The loopback file server of the HTTP tests (http_server.py, named by VXL_HTTP_SERVER_SCRIPT):
// serves a folder on a port of its own choosing and logs every request's headers.
#pragma once

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace standin_test {

class LoopbackServer {
 public:
  LoopbackServer(const std::string& root, const std::string& log) : log_(log) {
    const std::string cmd = "exec python3 '" VXL_HTTP_SERVER_SCRIPT "' '" + root + "' '" + log_ + "'";
    pipe_ = popen(cmd.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = 0;
  }
  ~LoopbackServer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int port_ = 0;

 private:
  std::string log_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

}  // namespace standin_test
