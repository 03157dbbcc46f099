#include "vxl/testing/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vxl::testing {
namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
std::atomic<int> g_counter{0};

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> ToArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid until the deadline; true with *status when it ended.
bool WaitUntil(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string ShortLabel(const std::string& label) {
  std::string s;
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) s += c;
    if (s.size() == 12) break;
  }
  return s.empty() ? "ns" : s;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, std::string* out, bool mergeStderr) {
  if (args.empty()) return -1;
  int pipefd[2] = {-1, -1};
  if (out && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  auto argv = ToArgv(args);
  // posix_spawn, not fork: the caller may be a large server under measurement, and a fork would
  // copy its page tables and leave every page it writes copy-on-write until the exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (out) {
      close(pipefd[0]);
      close(pipefd[1]);
    }
    return spawned == ENOENT || spawned == EACCES ? 127 : -1;
  }
  if (out) {
    close(pipefd[1]);
    out->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

// ---- NetnsProcess ----

bool NetnsProcess::Running() {
  if (reaped_) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = DecodeStatus(status);
    return false;
  }
  return r == 0;
}

int NetnsProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  int status;
  if (!WaitUntil(pid_, timeout, &status)) return -1;
  reaped_ = true;
  status_ = DecodeStatus(status);
  return status_;
}

void NetnsProcess::Kill(int signal) {
  if (reaped_) return;
  kill(pid_, signal);
  if (signal == SIGKILL) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = DecodeStatus(status);
  }
}

// ---- Netns ----

Netns::~Netns() { TearDown(); }

void Netns::TearDown() {
  for (auto& p : processes_) p->Kill(SIGKILL);
  processes_.clear();
  if (name_.empty()) return;
  // Anything else still inside (a child of a Run that escaped, a daemon a test started) would
  // keep the namespace alive after the delete.
  std::string pids;
  if (RunCommand({"ip", "netns", "pids", name_}, &pids) == 0) {
    for (const char* p = pids.c_str(); *p;) {
      char* end;
      long pid = strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0 && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
      p = end;
    }
  }
  RunCommand({"ip", "netns", "del", name_});
  name_.clear();
}

pid_t Netns::ForkJoined(const std::function<void(int nsfd)>& inChild) const {
  std::string path = std::string(kNetnsDir) + "/" + name_;
  int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) throw NetnsError("cannot open " + path + ": " + strerror(errno));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(nsfd);
    throw NetnsError("fork failed");
  }
  if (pid == 0) inChild(nsfd);  // does not return
  close(nsfd);
  return pid;
}

pid_t Netns::ForkInto(const std::function<int()>& fn) const {
  return ForkJoined([&](int nsfd) {
    int rc = 254;
    if (setns(nsfd, CLONE_NEWNET) != 0) {
      fprintf(stderr, "setns %s: %s\n", name_.c_str(), strerror(errno));
      _exit(253);
    }
    close(nsfd);
    try {
      rc = fn();
    } catch (const std::exception& e) {
      fprintf(stderr, "exception in namespace %s: %s\n", name_.c_str(), e.what());
    } catch (...) {
      fprintf(stderr, "exception in namespace %s\n", name_.c_str());
    }
    fflush(nullptr);
    _exit(rc & 0xff);
  });
}

pid_t Netns::ExecTestInto(const std::string& test, const std::vector<std::string>& env) const {
  // Everything the child needs is made before the fork: between fork and exec it only calls
  // setns and execve.
  std::vector<std::string> vars = env;  // first: getenv takes the first of a name
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  const std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
  auto argv = ToArgv(args);
  auto envp = ToArgv(vars);
  return ForkJoined([&](int nsfd) {
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(253);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  });
}

NetnsProcess& Netns::Keep(pid_t pid) {
  processes_.push_back(std::unique_ptr<NetnsProcess>(new NetnsProcess(pid)));
  return *processes_.back();
}

int Netns::Await(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!WaitUntil(pid, timeout, &status)) {
    KillAndReap(pid);
    return -1;
  }
  return DecodeStatus(status);
}

NetnsProcess& Netns::StartTest(const std::string& test, const std::vector<std::string>& env) {
  return Keep(ExecTestInto(test, env));
}

int Netns::RunTest(const std::string& test, const std::vector<std::string>& env,
                   std::chrono::milliseconds timeout) const {
  return Await(ExecTestInto(test, env), timeout);
}

NetnsProcess& Netns::Start(const std::function<int()>& fn) { return Keep(ForkInto(fn)); }

int Netns::Run(const std::function<int()>& fn, std::chrono::milliseconds timeout) const {
  return Await(ForkInto(fn), timeout);
}

int Netns::RunWithOwnShm(const std::function<int()>& fn, std::chrono::milliseconds timeout) const {
  return Run(
      [&] {
        // Private propagation first, or the new tmpfs would show in the parent's /dev/shm as well.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
          std::perror("private /dev/shm");
          return 99;
        }
        return fn();
      },
      timeout);
}

int Netns::Exec(const std::vector<std::string>& argv, std::string* out) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, out);
}

NetnsProcess& Netns::Spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  auto cargv = ToArgv(full);
  int outfd = outputPath.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                 : open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outfd < 0) throw NetnsError("cannot open output for " + argv.at(0));
  pid_t pid = fork();
  if (pid < 0) {
    close(outfd);
    throw NetnsError("fork failed");
  }
  if (pid == 0) {
    dup2(outfd, 1);
    dup2(outfd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(outfd);
  return Keep(pid);
}

void Netns::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  std::string out;
  int rc = RunCommand(full, &out, true);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : full) cmd += a + " ";
    throw NetnsError(cmd + "failed (" + std::to_string(rc) + "): " + out);
  }
}

std::string Netns::MacOf(const std::string& ifname) const {
  std::string out;
  if (RunCommand({"ip", "-n", name_, "-o", "link", "show", "dev", ifname}, &out) != 0)
    throw NetnsError("no interface " + ifname + " in " + name_);
  auto pos = out.find("link/ether ");
  if (pos == std::string::npos) throw NetnsError("no MAC on " + ifname);
  return out.substr(pos + 11, 17);
}

// ---- NetTopology ----

std::string NetTopology::NamePrefix() { return "vxlt-"; }

int NetTopology::SweepStale() {
  int swept = 0;
  DIR* dir = opendir(kNetnsDir);
  if (!dir) return 0;
  std::vector<std::string> stale;
  const std::string prefix = NamePrefix();
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  for (const auto& name : stale) {
    Netns ns(name);
    ns.TearDown();
    ++swept;
  }
  return swept;
}

NetTopology::NetTopology() { SweepStale(); }

NetTopology::~NetTopology() {
  // Namespaces go in reverse order; deleting one also deletes the veth ends inside it.
  while (!namespaces_.empty()) namespaces_.pop_back();
}

Netns& NetTopology::AddNamespace(const std::string& label) {
  std::string name =
      NamePrefix() + std::to_string(getpid()) + "-" + std::to_string(g_counter.fetch_add(1)) + "-" + ShortLabel(label);
  std::string out;
  // Parallel test processes may all be the first to set up /run/netns: give a lost race
  // another go.
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rc = RunCommand({"ip", "netns", "add", name}, &out, true);
  }
  if (rc != 0) throw NetnsError("ip netns add " + name + " failed: " + out);
  namespaces_.push_back(std::unique_ptr<Netns>(new Netns(name)));
  linkCounts_.push_back(0);
  Netns& ns = *namespaces_.back();
  ns.Ip({"link", "set", "dev", "lo", "up"});
  return ns;
}

NetTopology::Link NetTopology::Connect(Netns& a, const std::string& cidrA, Netns& b, const std::string& cidrB,
                                       const std::string& ifA, const std::string& ifB) {
  auto indexOf = [this](Netns& ns) {
    for (size_t i = 0; i < namespaces_.size(); ++i)
      if (namespaces_[i].get() == &ns) return i;
    throw NetnsError("namespace " + ns.name() + " is not part of this topology");
  };
  size_t ia = indexOf(a), ib = indexOf(b);
  Link link;
  link.ifA = ifA.empty() ? "veth" + std::to_string(linkCounts_[ia]) : ifA;
  link.ifB = ifB.empty() ? "veth" + std::to_string(linkCounts_[ib]) : ifB;
  ++linkCounts_[ia];
  ++linkCounts_[ib];
  // Created straight inside the two namespaces, so the names never meet in the root namespace
  // and parallel tests cannot collide on them.
  std::string out;
  if (RunCommand({"ip", "link", "add", link.ifA, "netns", a.name(), "type", "veth", "peer", "name", link.ifB, "netns",
                  b.name()},
                 &out, true) != 0)
    throw NetnsError("veth " + link.ifA + "/" + link.ifB + " failed: " + out);
  struct End {
    Netns& ns;
    const std::string& ifname;
    const std::string& cidr;
  };
  for (End end : {End{a, link.ifA, cidrA}, End{b, link.ifB, cidrB}}) {
    end.ns.Ip({"addr", "add", end.cidr, "dev", end.ifname});
    end.ns.Ip({"link", "set", "dev", end.ifname, "multicast", "on", "up"});
    if (!end.ns.hasMulticastRoute_) {
      end.ns.Ip({"route", "add", "239.0.0.0/8", "dev", end.ifname});
      end.ns.hasMulticastRoute_ = true;
    }
  }
  // The kernel raises a veth pair's carrier (IFF_RUNNING, "LOWER_UP") after both ends are up, in
  // its link-watch work, which it runs at most once a second and later under load. Code that lists
  // the usable interfaces at start would not see the link yet: the link is returned once it is.
  for (End end : {End{a, link.ifA, cidrA}, End{b, link.ifB, cidrB}}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string state;
      if (RunCommand({"ip", "-n", end.ns.name(), "-o", "link", "show", "dev", end.ifname}, &state) == 0 &&
          state.find("LOWER_UP") != std::string::npos)
        break;
      if (std::chrono::steady_clock::now() > deadline) throw NetnsError("no carrier on " + end.ifname);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return link;
}

bool JoinedNamespace::Join(const Netns& ns) {
  if (original_ < 0) original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || fd < 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  joined_ = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return joined_;
}

void JoinedNamespace::Leave() {
  if (joined_) setns(original_, CLONE_NEWNET);
  joined_ = false;
  if (original_ >= 0) close(original_);
  original_ = -1;
}

}  // namespace vxl::testing
