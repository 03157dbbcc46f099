// The host program started as a process inside a test network namespace (the media server
// never runs on the machine's own interfaces), driven by scripted frame-speaking clients.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "ScriptedClient.h"
#include "vxl/testing/netns.h"
#include "vxlipc/Settings.h"

using namespace vxlipc;
using wystemar_test::App;

namespace {

// Inside the forked child gtest cannot report: each failed check prints and ends the scenario.
#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return __LINE__ % 200 + 1;                                              \
    }                                                                         \
  } while (0)

const std::string H = "22 serialization::archive 18";

using wystemar_test::Host;

std::string prepareFolder() { return wystemar_test::prepareFolder(WYSTEMAR_PATH); }

struct Ports {
  uint16_t data = 0, event = 0;
};

bool readPorts(const std::string& dir, Ports& p) {
  auto d = getConfigValue(dir + "/data", kDataPortElement);
  auto e = getConfigValue(dir + "/data", kEventPortElement);
  if (!d || !e) return false;
  p.data = static_cast<uint16_t>(std::atoi(d->c_str()));
  p.event = static_cast<uint16_t>(std::atoi(e->c_str()));
  return p.data != 0 && p.event != 0;
}

bool settingsGone(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/data/" + kSettingsFileName).c_str(), &st) != 0;
}

// Reads events until one with `id`; the ids seen go to `seen`.
bool eventUntil(App& app, int32_t id, std::vector<int32_t>& seen, std::u16string* name = nullptr) {
  for (;;) {
    auto m = app.nextEvent();
    if (!m) return false;
    seen.push_back(m->header.actionId);
    if (m->header.actionId != id) continue;
    if (name) {
      stDMS_FriendlyName_Req_Res r;
      if (!readRecord(m->payload, r)) return false;
      if (r.friendlyName != *name) continue;
    }
    return true;
  }
}

// The content store was closed before the host ended: its last connection folded the write-ahead
// log back into the database and removed it (a store left open keeps the log, and loses what was
// written since the last commit).
bool storeClosed(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/data/presenter.db").c_str(), &st) == 0 &&
         ::stat((dir + "/data/presenter.db-wal").c_str(), &st) != 0;
}

int requestsAndEventsSteps(Host& host, const std::string& dir);
int requestsAndEvents(const std::string& dir) {
  Host host(dir);
  const int r = requestsAndEventsSteps(host, dir);
  if (r != 0) {
    std::fprintf(stderr, "host output:\n%s\n", host.output().c_str());
    if (std::getenv("WYSTEMAR_TEST_STACKS")) {
      std::system(
          ("gdb -p " + std::to_string(host.pid()) + " -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' >&2")
              .c_str());
    }
  }
  return r;
}

int requestsAndEventsSteps(Host& host, const std::string& dir) {
  CHECK(host.waitFor("IPC Initialized"));
  Ports p;
  CHECK(readPorts(dir, p));
  CHECK(p.data == 8643 && p.event == 8743);

  App a(1111, p.data, p.event);
  CHECK(a.ok());
  CHECK(a.call(ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER) == 0);
  CHECK(a.call(ORBELUNE_IPC_DMS_ADD_ACL_EVENT_LISTENER) == 0);  // still registered once
  CHECK(a.call(ORBELUNE_IPC_DMS_START) == 0);
  std::vector<int32_t> seen;
  CHECK(eventUntil(a, 4001, seen));
  CHECK(a.call(ORBELUNE_IPC_DMS_GET_DMS_STATE) == 0);  // running

  stDMS_Response ret;
  const std::u16string share(dir.begin(), dir.end());
  CHECK(a.request(ORBELUNE_IPC_DMS_ADD_SHARE_FOLDER, stDMS_SharedFolderPathArg{share + u"/share"}, ret));
  CHECK(ret.value == 0);
  CHECK(eventUntil(a, 4011, seen));
  stDMS_GetSharedFolderList folders;
  CHECK(a.request(ORBELUNE_IPC_DMS_GET_SHARE_FOLDER_LIST, stDMS_GetSharedFolderList{}, folders));
  bool found = false;
  for (const auto& f : folders.folderList) found = found || f == share + u"/share";
  CHECK(found);

  // Client list paging: count, pages until the count is reached, done.
  const auto count = a.call(ORBELUNE_IPC_DMS_GET_CLIENT_COUNT);
  CHECK(count && *count >= 0);
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(*count)) {
    ClientInfoList page;
    CHECK(a.request(ORBELUNE_IPC_DMS_GET_CLIENT_LIST, ClientInfoList{}, page));
    CHECK(!page.empty() && page.size() <= 30);
    got += page.size();
  }
  CHECK(a.call(ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE) == 0);

  // A second application gets the same events; once it leaves, the first keeps getting them.
  App b(2222, p.data, p.event);
  CHECK(b.ok());
  CHECK(b.call(ORBELUNE_IPC_DMS_ADD_MEDIADB_EVENT_LISTENER) == 0);
  std::u16string name = u"Den #1\n";
  CHECK(a.request(ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{name}, ret));
  CHECK(ret.value == 0);
  std::vector<int32_t> seenB;
  CHECK(eventUntil(a, 4003, seen, &name));
  CHECK(eventUntil(b, 4003, seenB, &name));
  stDMS_FriendlyName_Req_Res current;
  CHECK(a.request(ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{}, current));
  CHECK(current.friendlyName == name);
  b.close();
  name = u"Attic";
  CHECK(a.request(ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{name}, ret));
  CHECK(eventUntil(a, 4003, seen, &name));

  // Hostile input leaves the host serving the first application.
  {
    const int c = wystemar_test::connectLoopback(p.data);
    wystemar_test::sendAll(c, composeFrame(3333, 501, 1, ""));
    wystemar_test::sendAll(c, std::string(183, ' ') + "40000000#d05#db9#0");  // 1 GB payload announced
    CHECK(wystemar_test::closedByPeer(c));
    ::close(c);
  }
  {
    const int c = wystemar_test::connectLoopback(p.data);
    wystemar_test::sendAll(c, std::string(100, ' '));  // truncated header, then gone
    ::close(c);
  }
  {
    const int c = wystemar_test::connectLoopback(p.data);
    wystemar_test::sendAll(c, std::string(200, '\xff') + "junk junk");  // junk where the hello belongs
    CHECK(wystemar_test::closedByPeer(c));
    ::close(c);
  }
  {
    App h(4444, p.data, p.event);
    CHECK(h.ok());
    // A string length beyond the payload: no facade call, no reply; the next request is answered.
    const std::string hostile = H + " 0 0 4000000000 ab";
    CHECK(wystemar_test::sendAll(h.dataFd(), composeFrame(4444, ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, 0, hostile)));
    CHECK(h.call(ORBELUNE_IPC_DMS_GET_DMS_STATE) == 0);
  }
  CHECK(a.call(ORBELUNE_IPC_DMS_GET_DMS_STATE) == 0);

  // Another user is refused; this user, with the same program, is answered.
  const std::string port = std::to_string(p.data);
  CHECK(vxl::testing::RunCommand({TEST_CLIENT_PATH, port}) == 0);
  CHECK(vxl::testing::RunCommand(
            {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", TEST_CLIENT_PATH, port}) == 10);

  CHECK(a.call(ORBELUNE_IPC_DMS_STOP) == 0);
  CHECK(eventUntil(a, 4002, seen));
  // Started before stopped, in the order the facade raised them.
  std::size_t started = 0, stopped = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == 4001 && !started) started = i + 1;
    if (seen[i] == 4002) stopped = i + 1;
  }
  CHECK(started && stopped > started);
  CHECK(a.call(ORBELUNE_IPC_DMS_GET_DMS_STATE) == 1);

  // SIGTERM: the running server is stopped, the host ends, the application sees the close.
  CHECK(a.call(ORBELUNE_IPC_DMS_START) == 0);
  CHECK(eventUntil(a, 4001, seen));
  ::kill(host.pid(), SIGTERM);
  CHECK(host.wait() == 0);
  CHECK(host.output().find("Wystemar: media server stopped") != std::string::npos);
  CHECK(wystemar_test::closedByPeer(a.dataFd()));
  CHECK(host.output().find("Wystemar: ended") != std::string::npos);
  CHECK(settingsGone(dir));
  CHECK(storeClosed(dir));
  return 0;
}

// An application that stops reading its events is dropped once a write to it stalls; the other
// application keeps getting every event.
int stuckApplicationIsDropped(const std::string& dir) {
  Host host(dir);
  CHECK(host.waitFor("IPC Initialized"));
  Ports p;
  CHECK(readPorts(dir, p));
  App a(1111, p.data, p.event);
  App stuck(5555, p.data, p.event);
  CHECK(a.ok() && stuck.ok());
  int small = 4096;
  ::setsockopt(stuck.eventFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  CHECK(a.call(ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER) == 0);
  CHECK(stuck.call(ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER) == 0);
  std::vector<int32_t> seen;
  stDMS_Response ret;
  // Large names fill the stuck application's socket after a few events.
  for (int i = 0; host.output().find("stopped reading") == std::string::npos; ++i) {
    CHECK(i < 200);
    std::u16string name(30000, u'a' + static_cast<char16_t>(i % 26));
    CHECK(a.request(ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{name}, ret));
    CHECK(eventUntil(a, 4003, seen, &name));
  }
  CHECK(host.waitFor("application 5555 stopped reading"));
  std::u16string last = u"after";
  CHECK(a.request(ORBELUNE_IPC_DMS_SET_FRIENDLY_NAME, stDMS_FriendlyName_Req_Res{last}, ret));
  CHECK(eventUntil(a, 4003, seen, &last));
  ::kill(host.pid(), SIGTERM);
  CHECK(host.wait() == 0);
  return 0;
}

int semaphoreEndsHost(const std::string& dir) {
  Host host(dir);
  CHECK(host.waitFor("IPC Initialized"));
  Ports p;
  CHECK(readPorts(dir, p));
  sem_t* sem = ::sem_open(endSemaphoreName(dir + "/data").c_str(), 0);
  CHECK(sem != SEM_FAILED);
  ::sem_post(sem);
  ::sem_close(sem);
  CHECK(host.wait() == 0);
  CHECK(host.output().find("signalled: Event BrannockConsoleApp is") != std::string::npos);
  CHECK(settingsGone(dir));
  return 0;
}

int takenPortMovesUp(const std::string& dir) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8643);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(blocker, 1) == 0);
  Host host(dir);
  CHECK(host.waitFor("IPC Initialized"));
  Ports p;
  CHECK(readPorts(dir, p));
  CHECK(p.data == 8644 && p.event == 8743);
  ::kill(host.pid(), SIGINT);
  CHECK(host.wait() == 0);
  ::close(blocker);
  return 0;
}

// A host ended by a signal leaves the end semaphore alone: a second host of the same user keeps
// running until its own end.
int signalEndsOnlyItsHost(const std::string& dir) {
  Host first(dir);
  CHECK(first.waitFor("IPC Initialized"));
  const std::string other = prepareFolder();
  {
    Host second(other);
    CHECK(second.waitFor("IPC Initialized"));
    ::kill(second.pid(), SIGTERM);
    const int status = second.wait();
    if (status != 0)
      std::fprintf(stderr, "second host ended with %d; its output:\n%s\n", status, second.output().c_str());
    CHECK(status == 0);
  }
  std::system(("rm -rf '" + other + "'").c_str());
  Ports p;
  CHECK(readPorts(dir, p));
  App a(1111, p.data, p.event);
  CHECK(a.ok());
  CHECK(a.call(ORBELUNE_IPC_DMS_GET_DMS_STATE) == 1);
  ::kill(first.pid(), SIGTERM);
  CHECK(first.wait() == 0);
  CHECK(first.output().find("ending on signal 15") != std::string::npos);
  CHECK(first.output().find("signalled: Event") == std::string::npos);
  CHECK(storeClosed(dir));
  return 0;
}

int unwritableSettingsFails(const std::string& dir) {
  // The data folder exists but is open to others: refused with a message and status 2.
  ::chmod((dir + "/data").c_str(), 0755);
  Host host(dir);
  CHECK(host.wait() == 2);
  CHECK(host.output().find("Wystemar: the data folder is not a private folder") != std::string::npos);
  return 0;
}

// A second host on the same data folder says which host serves it and ends, leaving the first
// one's published ports as they were.
int secondHostOnOneFolderEnds(const std::string& dir) {
  Host first(dir);
  CHECK(first.waitFor("IPC Initialized"));
  Ports before;
  CHECK(readPorts(dir, before));
  Host second(dir);
  CHECK(second.wait() == 5);
  CHECK(second.output().find("Wystemar: another host program (pid " + std::to_string(first.pid()) +
                             ") serves the data folder " + dir + "/data") != std::string::npos);
  Ports after;
  CHECK(readPorts(dir, after));
  CHECK(after.data == before.data && after.event == before.event);
  App a(1111, after.data, after.event);
  CHECK(a.ok());
  ::kill(first.pid(), SIGTERM);
  CHECK(first.wait() == 0);
  return 0;
}

class HostProcess : public ::testing::Test {
 protected:
  void run(int (*scenario)(const std::string&)) {
    vxl::testing::NetTopology topo;
    auto& ns = topo.AddNamespace("ipc");
    auto& other = topo.AddNamespace("lan");
    topo.Connect(ns, "10.77.0.1/24", other, "10.77.0.2/24");
    const std::string dir = prepareFolder();
    EXPECT_EQ(ns.RunWithOwnShm([&] { return scenario(dir); }, std::chrono::seconds(120)), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST_F(HostProcess, ServesRequestsAndEventsAndEndsOnSigterm) { run(requestsAndEvents); }
TEST_F(HostProcess, StuckApplicationIsDropped) { run(stuckApplicationIsDropped); }
TEST_F(HostProcess, NamedSemaphoreEndsHost) { run(semaphoreEndsHost); }
TEST_F(HostProcess, TakenDataPortMovesUp) { run(takenPortMovesUp); }
TEST_F(HostProcess, SignalEndsOnlyItsOwnHost) { run(signalEndsOnlyItsHost); }
TEST_F(HostProcess, PublicSettingsFolderFailsStartUp) { run(unwritableSettingsFails); }
TEST_F(HostProcess, SecondHostOnOneDataFolderEnds) { run(secondHostOnOneFolderEnds); }
