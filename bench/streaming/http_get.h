// What both streaming benchmarks share: from the client namespace, plain GETs over one connection
// each (curl's own process start would swamp the figures) and the wait for a server's port; a
// server's CPU time from /proc; the work folder and nginx's configuration.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchhttp {

inline int ConnectTo(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// GETs |path| from |address|:|port| with the given Host (and an optional Range value) and reads
// the whole answer; the body bytes, or -1.
inline int64_t Get(const char* address, int port, const std::string& path, const std::string& host,
                   const std::string& range = "") {
  const int fd = ConnectTo(address, port);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: bytes=" + range + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  static thread_local std::vector<char> buffer(1 << 20);
  int64_t total = 0, headEnd = -1;
  std::string head;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (headEnd < 0) {
      head.append(buffer.data(), size_t(n));
      const size_t e = head.find("\r\n\r\n");
      if (e != std::string::npos) headEnd = int64_t(e) + 4;
    }
    total += n;
  }
  ::close(fd);
  return headEnd < 0 ? -1 : total - headEnd;
}

// CPU seconds (user + system) of one process so far (fields 14, 15; with |reapedChildren| also 16,
// 17), and its parent's pid.
inline double OwnCpuSeconds(pid_t pid, bool reapedChildren, pid_t* parent = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are utime and stime, 16 and 17 cutime and cstime.
  const int last = reapedChildren ? 17 : 15;
  for (int i = 3; i <= last && rest >> field; ++i) {
    if (i == 4 && parent) *parent = static_cast<pid_t>(std::stol(field));
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a server so far: its own, those of the children it runs now (nginx's workers
// beside their master), and with |reapedChildren| those of the children it has waited for (a
// server that forks a process per request).
inline double CpuSeconds(pid_t pid, bool reapedChildren) {
  double total = OwnCpuSeconds(pid, reapedChildren);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    const double own = OwnCpuSeconds(static_cast<pid_t>(std::stol(name)), false, &parent);
    if (parent == pid) total += own;
  }
  return total;
}

// Waits until |address|:|port| takes a connection (the server starting up), |attempts| tries
// 25 ms apart; 0 once it does, 1 when it never did. Runs in the client namespace.
inline int WaitUntilListening(const char* address, int port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const int fd = ConnectTo(address, port);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 1;
}

// Runs |measure| in the client namespace (within |limit|) and gives the CPU seconds the server
// spent meanwhile, as |cpuSeconds| counts them; -1 when the measurement failed, which is said.
template <class Client, class CpuOf, class Measure>
double ServerCpuDuring(Client& client, pid_t server, CpuOf cpuSeconds, int port, std::chrono::minutes limit,
                       Measure measure) {
  const double cpu0 = cpuSeconds(server);
  const int rc = client.Run(measure, limit);
  const double cpu = cpuSeconds(server) - cpu0;
  if (rc != 0) {
    std::fprintf(stderr, "measurement against port %d failed (%d)\n", port, rc);
    return -1;
  }
  return cpu;
}

// A fresh work folder under /tmp named from |prefix|; empty when it cannot be made. nginx's
// workers run as an unprivileged user: the folder they serve from is opened for reading.
inline std::string MakeWorkFolder(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(name.data())) return std::string();
  std::filesystem::permissions(name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return name;
}

// Writes |dir|/nginx.conf: nginx serves |root| at |address|:|port| with its default workers
// and sendfile, and keeps every file it writes in |dir|.
inline void WriteNginxConf(const std::string& dir, const char* address, int port, const std::string& root) {
  std::ofstream(dir + "/nginx.conf") << "worker_processes auto;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log "
                                     << dir
                                     << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n"
                                        "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  client_body_temp_path "
                                     << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path "
                                     << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path "
                                     << dir << "/scgi;\n  server {\n    listen " << address << ":" << port
                                     << ";\n    root " << root << ";\n  }\n}\n";
}

}  // namespace benchhttp
