// Network namespaces for tests: namespaces joined by veth pairs, with addresses, multicast and a
// route for 239.0.0.0/8, and ways to run a function or a program inside one of them.
//
// Everything a NetTopology made is removed when it is destroyed (also when the test failed).
// Namespaces left behind by a test process that died are swept by the next NetTopology, so a
// crash does not leak them either. Names carry the process id, so tests run in parallel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxl::testing {

class NetnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs argv (no shell) and waits; returns the exit status, 128+signal for a signal, or -1
// when it could not be started. stdout (and stderr with mergeStderr) goes to *out when given.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr, bool mergeStderr = false);

// A program started in the background inside a namespace. Killed (SIGKILL) and reaped by its
// namespace's teardown if it is still running then.
class NetnsProcess {
 public:
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the end; the exit status as RunCommand gives it, -1 on time-out (still running).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Kill(int signal = 9);

 private:
  friend class Netns;
  explicit NetnsProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int status_ = -1;
  bool reaped_ = false;
};

class Netns {
 public:
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Forks; the child joins the namespace and returns fn()'s value as its exit status (0-255;
  // an escaping exception gives 254). The parent gets that status, 128+signal when the child
  // died of a signal, or -1 when the time-out passed (the child is killed).
  int Run(const std::function<int()>& fn, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Run, with a /dev/shm of the child's own (a mount namespace with a fresh tmpfs there) for it
  // and every program it starts. Named semaphores live there, and some programs name a fixed one:
  // without this, tests of such programs running side by side would signal each other's
  // processes. 99 when the child could not get its own /dev/shm.
  int RunWithOwnShm(const std::function<int()>& fn, std::chrono::milliseconds timeout) const;

  // As Run, in the background: the child is a process of this namespace (Wait gives fn's
  // result); teardown kills it if it still runs.
  NetnsProcess& Start(const std::function<int()>& fn);

  // As Start and Run, but the child is this test program started afresh inside the namespace,
  // running only the GoogleTest test `test` ("Suite.Name") with `env` ("NAME=value" entries)
  // added to its environment; descriptors without close-on-exec pass on. A forked copy of a
  // program with many threads can stall on a lock that another of its threads held at the fork
  // (ThreadSanitizer's runtime does), so a test that runs threads starts its peers this way.
  NetnsProcess& StartTest(const std::string& test, const std::vector<std::string>& env = {});
  int RunTest(const std::string& test, const std::vector<std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // `ip netns exec <name> argv...`; the exit status; stdout into *out when given.
  int Exec(const std::vector<std::string>& argv, std::string* out = nullptr) const;

  // `ip netns exec <name> argv...` in the background; stdout and stderr go to outputPath
  // (truncated) when given, else to /dev/null.
  NetnsProcess& Spawn(const std::vector<std::string>& argv, const std::string& outputPath = "");

  // `ip -n <name> <args...>`; throws NetnsError on failure.
  void Ip(const std::vector<std::string>& args) const;

  // MAC address of an interface inside the namespace, lower-case colon form as ip shows it.
  std::string MacOf(const std::string& ifname) const;

 private:
  friend class NetTopology;
  explicit Netns(std::string name) : name_(std::move(name)) {}
  void TearDown();
  // Forks a child that runs inChild(descriptor of this namespace), which must not return.
  pid_t ForkJoined(const std::function<void(int nsfd)>& inChild) const;
  // A child that has joined the namespace runs fn and exits with its result.
  pid_t ForkInto(const std::function<int()>& fn) const;
  pid_t ExecTestInto(const std::string& test, const std::vector<std::string>& env) const;
  NetnsProcess& Keep(pid_t pid);  // a background child, reaped at teardown
  // The child's status as Run gives it; killed and -1 after `timeout`.
  static int Await(pid_t pid, std::chrono::milliseconds timeout);

  std::string name_;
  bool hasMulticastRoute_ = false;
  std::vector<std::unique_ptr<NetnsProcess>> processes_;
};

class NetTopology {
 public:
  // Sweeps namespaces of earlier test processes that no longer run.
  NetTopology();
  // Kills what runs inside the namespaces and deletes them (with their veth pairs).
  ~NetTopology();
  NetTopology(const NetTopology&) = delete;
  NetTopology& operator=(const NetTopology&) = delete;

  // A new namespace with loopback up. label is a short readable tag for the name.
  Netns& AddNamespace(const std::string& label);

  struct Link {
    std::string ifA;  // interface name inside a
    std::string ifB;  // interface name inside b
  };
  // A veth pair between a and b, addresses in CIDR form ("10.1.0.1/24"), both ends up with
  // multicast on. The first link of a namespace also gets the 239.0.0.0/8 route. Interface
  // names default to "veth<n>" (n counts the links of that namespace).
  Link Connect(Netns& a, const std::string& cidrA, Netns& b, const std::string& cidrB, const std::string& ifA = "",
               const std::string& ifB = "");

  // Prefix of every namespace name this fixture makes; exposed for tests of the sweep.
  static std::string NamePrefix();
  // Deletes namespaces with our prefix whose process is gone; returns how many.
  static int SweepStale();

 private:
  std::vector<std::unique_ptr<Netns>> namespaces_;
  std::vector<int> linkCounts_;
};

// Moves the calling thread into a namespace, so that every thread and socket it makes from then
// on lives there (a stack that must run inside a namespace is started after Join). Leave, or the
// destructor, brings the thread back; leave before the namespace is deleted.
class JoinedNamespace {
 public:
  JoinedNamespace() = default;
  ~JoinedNamespace() { Leave(); }
  JoinedNamespace(const JoinedNamespace&) = delete;
  JoinedNamespace& operator=(const JoinedNamespace&) = delete;

  bool Join(const Netns& ns);  // false when the namespace could not be entered
  void Leave();

 private:
  int original_ = -1;
  bool joined_ = false;
};

}  // namespace vxl::testing
