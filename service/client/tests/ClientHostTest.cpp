// The client library against the real host program with the real media server, inside a test
// network namespace; each scenario runs in a child process of its own (the library keeps
// process-wide state, as applications expect).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "quenwick/Brannock.h"
#include "vxl/testing/loopback_listener.h"
#include "vxl/testing/netns.h"
#include "vxlipc/Catalogue.h"
#include "vxlipc/Frame.h"
#include "vxlipc/Payload.h"
#include "vxlipc/Settings.h"

namespace {

#define CHECK(cond)                                                           \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return __LINE__ % 200 + 1;                                              \
    }                                                                         \
  } while (0)

std::string a8(const char16_t* t) {
  std::string s;
  for (; t && *t; ++t) s += static_cast<char>(*t < 128 ? *t : '?');
  return s;
}
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Ev {
  int id;
  std::string text;
};

// Every listener; records each event with a short text of its values.
class Recorder : public DMSEventListener,
                 public ACLEventListener,
                 public ShareEventListener,
                 public UploadEventListener,
                 public MediaDBEventListener {
 public:
  void onStarted() override { add(4001, ""); }
  void onStopped() override { add(4002, ""); }
  void onFriendlyNameChanged(const char16_t* n) override {
    if (a8(n) == "block") {
      std::unique_lock<std::mutex> lock(mu_);
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    add(4003, a8(n));
  }
  void onNewClientAccessed(ClientInfo* c) override { add(4004, a8(c->getMacAddress())); }
  void onClientInfoChanged(ClientInfo* c) override { add(4005, a8(c->getMacAddress())); }
  void onClientAllowed(ClientInfo* c) override { add(4006, a8(c->getMacAddress())); }
  void onClientDenied(ClientInfo* c) override { add(4007, a8(c->getMacAddress())); }
  void onScanStarted(ScanningInfo* s) override { add(4008, scan(s)); }
  void onScanProgressChanged(ScanningInfo* s) override { add(4009, scan(s)); }
  void onScanCompleted(ScanningInfo* s) override { add(4010, scan(s)); }
  void onShareFolderAdded(const char16_t* f) override { add(4011, a8(f)); }
  void onShareFolderRemoved(const char16_t* f) override { add(4012, a8(f)); }
  void onUploadStarted(UploadInfo* u) override { add(4013, a8(u->getFilepath())); }
  void onUploadProgressChanged(UploadInfo* u) override { add(4014, a8(u->getFilepath())); }
  void onUploadCompleted(UploadInfo* u) override { add(4015, a8(u->getFilepath())); }
  void onUploadInterrupted(UploadInfo* u) override { add(4016, a8(u->getFilepath())); }
  void onUploadFolderChanged(UploadInfo* u) override { add(4017, a8(u->getFilepath())); }
  void onMediaAdded(MediaInfo* m) override { add(4018, a8(m->getFilepath())); }
  void onMediaRemoved(MediaInfo* m) override { add(4019, a8(m->getFilepath())); }
  void onMediaUpdated(MediaInfo* m) override { add(4020, a8(m->getFilepath())); }

  // Waits for an event of `id` (with `text`, when given) not yet taken. The bound only turns a
  // missing event into a failure at its line.
  bool waitFor(int id, const std::string& text = "\x01") {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].id == id && (text == "\x01" || events_[i].text == text)) {
          events_.erase(events_.begin() + static_cast<long>(i));
          return true;
        }
      }
      if (cv_.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout) {
        std::fprintf(stderr, "no event %d \"%s\"; have:", id, text.c_str());
        for (const Ev& e : events_) std::fprintf(stderr, " %d \"%s\"", e.id, e.text.c_str());
        std::fprintf(stderr, "\n");
        return false;
      }
    }
  }
  void waitBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static std::string scan(ScanningInfo* s) {
    return std::to_string(s->getScanningState()) + "/" + std::to_string(s->getTotalFileNumber()) + "/" +
           a8(s->getFolderPath());
  }
  void add(int id, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({id, std::move(text)});
    threads_.insert(::gettid());  // thread ids are not reused soon: a new thread is a new id
    cv_.notify_all();
  }

 public:
  // The threads that have called this listener so far.
  std::size_t threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  std::set<pid_t> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
  bool blocked_ = false, released_ = false;
};

// The host's ports are published in its data folder.
void useHostOf(const std::string& dir) { ::setenv("VXL_DATA_DIR", (dir + "/data").c_str(), 1); }

// The client library's lines, from its log in the data folder, so that a step can ask what the
// library reported about the request it just made.
class ClientLines {
 public:
  explicit ClientLines(const std::string& dir) : path_(dir + "/data/Quenwick.log") {}
  // Every line so far.
  std::string all() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The lines written since the last call.
  std::string fresh() {
    std::string text = all();
    const std::size_t from = std::min(seen_, text.size());
    seen_ = text.size();
    return text.substr(from);
  }

 private:
  std::string path_;
  std::size_t seen_ = 0;
};

// Starting and stopping the media server are the host's long requests: under a sanitizer on a
// loaded machine they can outlast the client's reply wait (5000 ms). The client then reports the
// missing reply and gives the failure result while the host still carries the request out.
enum class Outcome { Done, Outwaited, Failed };
Outcome longRequest(ClientLines& lines, const std::function<DMSRet()>& request) {
  lines.fresh();
  const DMSRet got = request();
  const bool outwaited = lines.fresh().find("Send: Send action failed with error") != std::string::npos;
  if (got == DMS_RET_SUCCESS) return Outcome::Done;
  return got == DMS_RET_FAILED && outwaited ? Outcome::Outwaited : Outcome::Failed;
}

// Either answer passes; the event and the state the caller checks next tell whether the request
// was carried out. Any other result, or a failure without that report, still fails.
bool doneOrOutwaited(ClientLines& lines, const char* what, const std::function<DMSRet()>& request) {
  const Outcome o = longRequest(lines, request);
  if (o == Outcome::Outwaited) std::fprintf(stderr, "%s outlasted the client's reply wait\n", what);
  return o != Outcome::Failed;
}

// Takes a text result of the proxy (malloc'ed) as a narrow string; "(null)" for null.
std::string take(char16_t* t) {
  if (!t) return "(null)";
  std::string s = a8(t);
  std::free(t);
  return s;
}

int operationsSteps(wystemar_test::Host& host, ClientLines& lines, const std::string& dir, vxl::testing::Netns& lan);
std::string lanIf;
int operations(const std::string& dir, vxl::testing::Netns& lan) {
  ClientLines lines(dir);
  wystemar_test::Host host(dir);
  const int r = operationsSteps(host, lines, dir, lan);
  if (r != 0) {
    std::fprintf(stderr, "host output:\n%s\nclient output:\n%s\n", host.output().c_str(), lines.all().c_str());
  }
  return r;
}

int operationsSteps(wystemar_test::Host& host, ClientLines& lines, const std::string& dir, vxl::testing::Netns& lan) {
  CHECK(host.waitFor("IPC Initialized"));
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  CHECK(b->addACLEventListener(&r) == 0);
  CHECK(b->addShareEventListener(&r) == 0);
  CHECK(b->addUploadEventListener(&r) == 0);
  CHECK(b->addMediaDBEventListener(&r) == 0);
  CHECK(b->addDMSEventListener(&r) == 0);
  Recorder other;
  CHECK(b->addDMSEventListener(&other) == 0);  // the first stays
  CHECK(b->dmsListener.load() == &r);

  const std::string share = dir + "/share", media = share + "/a.txt", moved = dir + "/share2";
  ::mkdir(moved.c_str(), 0755);
  // A song (an empty file is no media).
  CHECK(vxl::testing::RunCommand(
            {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.2", dir + "/share/b.mp3"}) == 0);

  // Each operation once, in an order where every result is known from the media server's own
  // rules; the events each one raises come to the right listener method with its values.
  CHECK(doneOrOutwaited(lines, "start", [b] { return b->start(); }));
  CHECK(r.waitFor(4001));
  CHECK(b->getDMSState() == DMS_STATE_RUNNING);
  CHECK(b->setFriendlyName(u"Den #1") == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4003, "Den #1"));
  CHECK(take(b->getFriendlyName()) == "Den #1");
  CHECK(take(b->getDeviceUDN()).rfind("uuid:", 0) == 0);
  const std::string id1 = take(b->getDeviceID()), id2 = take(b->getDeviceID());
  CHECK(id1 == id2);
  CHECK(b->addShareFolder(u16(share).c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4011, share));
  CHECK(r.waitFor(4010));
  CHECK(r.waitFor(4018, share + "/b.mp3"));
  std::list<char16_t*>* folders = b->getShareFolderList();
  CHECK(folders && folders->size() == 1 && a8(folders->front()) == share);
  for (char16_t* f : *folders) std::free(f);
  delete folders;
  CHECK(b->getScanningState() == SCANNING_COMPLETED || b->getScanningState() == SCANNING_IDLE);
  CHECK(take(b->getScanningFolder()) == "(null)");
  CHECK(b->rescan(u16(share).c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4008));
  CHECK(r.waitFor(4010));
  CHECK(b->rescan() == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4010));

  const std::string up = dir + "/up";
  ::mkdir(up.c_str(), 0755);
  CHECK(b->setUploadFolder(MEDIA_TYPE_IMAGE, u16(up).c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4017));
  CHECK(take(b->getUploadFolder(MEDIA_TYPE_IMAGE)) == up);
  CHECK(b->setUploadFolder(MEDIA_TYPE_NONE, u16(up).c_str()) == DMS_RET_BAD_ARGUMENT);
  CHECK(take(b->getUploadFolder(MEDIA_TYPE_NONE)) == "(null)");

  const std::u16string song = u16(share + "/b.mp3");
  CHECK(b->setPlayed(song.c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4020, share + "/b.mp3"));
  CHECK(b->setPreference(song.c_str(), 3) == DMS_RET_SUCCESS);
  CHECK(b->addTag(song.c_str(), u"fav") == DMS_RET_SUCCESS);
  CHECK(b->delTag(song.c_str(), u"fav") == DMS_RET_SUCCESS);
  CHECK(b->setPlayed(u"/no/such/file") == DMS_RET_NOT_FOUND);

  // Access list: a device on the peer namespace finds the server by SSDP, fetches its
  // description and so becomes a (denied) client.
  CHECK(b->setDefaultDenied() == DMS_RET_SUCCESS);
  std::string found;
  lan.Exec({"gssdp-discover", "-i", lanIf, "-n", "4", "-t", "urn:schemas-upnp-org:device:MediaServer:1"}, &found);
  const auto at = found.find("Location: ");
  CHECK(at != std::string::npos);
  const std::string location = found.substr(at + 10, found.find('\n', at) - at - 10);
  CHECK(location.rfind("http://10.77.0.1:", 0) == 0);
  std::string status;
  lan.Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", location}, &status);
  CHECK(status == "401");
  CHECK(r.waitFor(4004));
  std::list<ClientInfo*>* clients = b->getClientList();
  CHECK(clients && clients->size() == 1);
  const std::u16string mac = clients->front()->getMacAddress();
  CHECK(clients->front()->getAccessibility() == ACCESS_DENIED);
  for (ClientInfo* c : *clients) deleteClientInfoInstance(c);
  delete clients;
  ClientInfo* c = getClientInfoInstance();
  c->setMacAddress(mac.c_str());
  CHECK(b->allowClient(c) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4006, a8(mac.c_str())));
  CHECK(b->getAllowedClientCount() == 1);
  CHECK(b->denyClient(c) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4007, a8(mac.c_str())));
  CHECK(b->allowAllClient() == DMS_RET_SUCCESS);
  CHECK(b->denyAllClient() == DMS_RET_SUCCESS);
  CHECK(b->removeClient(c) == DMS_RET_SUCCESS);
  CHECK(b->removeClient(c) == DMS_RET_NOT_FOUND);
  CHECK(b->removeAllClient() == DMS_RET_SUCCESS);
  CHECK(b->setDefaultAllowed() == DMS_RET_SUCCESS);
  deleteClientInfoInstance(c);
  clients = b->getClientList();
  CHECK(clients && clients->empty());
  delete clients;

  CHECK(b->changeShareFolder(u16(share).c_str(), u16(moved).c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4012, share));
  CHECK(r.waitFor(4011, moved));
  CHECK(b->removeShareFolder(u16(moved).c_str()) == DMS_RET_SUCCESS);
  CHECK(r.waitFor(4012, moved));
  CHECK(doneOrOutwaited(lines, "stop", [b] { return b->stop(); }));
  CHECK(r.waitFor(4002));
  CHECK(b->getDMSState() == DMS_STATE_STOPPED);

  CHECK(b->removeACLEventListener(&r) == 0);
  CHECK(b->removeShareEventListener(&r) == 0);
  CHECK(b->removeUploadEventListener(&r) == 0);
  CHECK(b->removeMediaDBEventListener(&r) == 0);
  CHECK(b->removeDMSEventListener(&other) == 0);  // not the stored one: it stays
  CHECK(b->dmsListener.load() == &r);
  CHECK(b->removeDMSEventListener(&r) == 0);
  CHECK(b->dmsListener.load() == nullptr);
  ::kill(host.pid(), SIGTERM);
  CHECK(host.wait() == 0);
  return 0;
}

// A second application process gets every event too; a listener that blocks holds up neither the
// other events nor the requests.
int twoApplicationsSteps(const std::string& dir) {
  wystemar_test::Host host(dir);
  CHECK(host.waitFor("IPC Initialized"));
  useHostOf(dir);
  // The second application is a program of its own (its stderr on a pipe): a forked copy of this
  // threaded process could not start threads of its own under ThreadSanitizer.
  int out[2];
  CHECK(::pipe(out) == 0);
  const pid_t second = ::fork();
  if (second == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::execl(TEST_APP_PATH, TEST_APP_PATH, "two", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  auto hear = [&](const std::string& word) {
    char buf[512];
    while (said.find(word) == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  CHECK(hear("ready\n"));

  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  CHECK(b->addDMSEventListener(&r) == 0);
  CHECK(b->setFriendlyName(u"block") == 0);
  r.waitBlocked();
  CHECK(b->setFriendlyName(u"two") == 0);
  CHECK(r.waitFor(4003, "two"));  // while the listener of "block" still blocks
  CHECK(b->getDMSState() == DMS_STATE_STOPPED);
  CHECK(hear("got\n"));
  int st = 0;
  CHECK(::waitpid(second, &st, 0) == second && WIFEXITED(st) && WEXITSTATUS(st) == 0);
  r.release();
  CHECK(r.waitFor(4003, "block"));
  ::kill(host.pid(), SIGTERM);
  CHECK(host.wait() == 0);
  return 0;
}

std::mutex g_goneMu;
std::condition_variable g_goneCv;
int g_gone = 0;
void onGone() {
  std::lock_guard<std::mutex> lock(g_goneMu);
  ++g_gone;
  g_goneCv.notify_all();
}

// The host's end runs the disconnect callback and forgets the listeners; a new host is reached
// by the next InitBrannock.
int disconnectSteps(const std::string& dir) {
  useHostOf(dir);
  CHECK(!InitBrannock());  // no host yet
  Recorder r;
  {
    wystemar_test::Host host(dir);
    CHECK(host.waitFor("IPC Initialized"));
    CHECK(InitBrannock());
    RegisterConnectDMSCallback(onGone);
    CHECK(getBrannockInstance()->addDMSEventListener(&r) == 0);
    ::kill(host.pid(), SIGTERM);
    CHECK(host.wait() == 0);
    std::unique_lock<std::mutex> lock(g_goneMu);
    g_goneCv.wait(lock, [] { return g_gone > 0; });
  }
  CHECK(g_gone == 1);
  CHECK(getBrannockInstance()->dmsListener.load() == nullptr);
  CHECK(getBrannockInstance()->getAllowedClientCount() == -1);
  wystemar_test::Host again(dir);
  CHECK(again.waitFor("IPC Initialized"));
  CHECK(InitBrannock());
  CHECK(getBrannockInstance()->getDMSState() == DMS_STATE_STOPPED);
  CHECK(getBrannockInstance()->addDMSEventListener(&r) == 0);
  CHECK(getBrannockInstance()->setFriendlyName(u"back") == 0);
  CHECK(r.waitFor(4003, "back"));
  ::kill(again.pid(), SIGTERM);
  CHECK(again.wait() == 0);
  return 0;
}

// A test host speaking the frame: publishes its ports, takes the two connections and hands each
// request to `answer` on its own thread; `event` writes to the event connection.
class FakeHost {
 public:
  using Answer = std::function<void(FakeHost&, const vxlipc::Message&)>;
  FakeHost(const std::string& dir, Answer answer) : answer_(std::move(answer)) {
    uint16_t dataPort = 0, eventPort = 0;
    dataL_ = listenOn(dataPort);
    eventL_ = listenOn(eventPort);
    ::mkdir((dir + "/data").c_str(), 0700);
    std::ofstream(dir + "/data/PCVeskConfig.xml")
        << "<DMS_DATAPORT>" << dataPort << "</DMS_DATAPORT><DMS_EVENTPORT>" << eventPort << "</DMS_EVENTPORT>";
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    ::shutdown(dataL_, SHUT_RDWR);
    ::shutdown(eventL_, SHUT_RDWR);
    if (data_ >= 0) ::shutdown(data_, SHUT_RDWR);
    thread_.join();
    for (int fd : {dataL_, eventL_, data_.load(), event_.load()})
      if (fd >= 0) ::close(fd);
  }
  void reply(const vxlipc::Message& m, const std::string& payload) { send(data_, m.header.actionId, m, payload); }
  // A reply as a host that does not echo the request id writes it: id 0.
  void replyWithoutId(vxlipc::Message m, const std::string& payload) {
    m.header.reqId = 0;
    reply(m, payload);
  }
  template <class Record>
  void event(int32_t id, const Record& r) {
    send(event_, id, vxlipc::Message{{0, appId_, 0, 0}, {}}, *vxlipc::writeRecord(r));
  }
  int32_t appId() const { return appId_; }

 private:
  static int listenOn(uint16_t& port) { return vxl::testing::LoopbackListener(&port, 4); }
  void send(int fd, int32_t action, const vxlipc::Message& m, const std::string& payload) {
    const std::string frame =
        vxlipc::composeFrame(m.header.appId ? m.header.appId : appId_.load(), action, m.header.reqId, payload);
    std::lock_guard<std::mutex> lock(writeMu_);
    (void)!::write(fd, frame.data(), frame.size());
  }
  void serve() {
    event_ = ::accept(eventL_, nullptr, nullptr);
    data_ = ::accept(dataL_, nullptr, nullptr);
    vxlipc::FrameReader reader;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(data_, buf, sizeof buf);
      if (n <= 0) return;
      std::size_t pos = 0;
      while (pos < static_cast<std::size_t>(n)) {
        vxlipc::FrameReader::Status st;
        pos += reader.feed(buf + pos, static_cast<std::size_t>(n) - pos, st);
        if (st != vxlipc::FrameReader::Status::Message) continue;
        appId_ = reader.message().header.appId;
        if (reader.message().header.actionId != vxlipc::ORBELUNE_IPC_HELLO) answer_(*this, reader.message());
        reader.reset();
      }
    }
  }
  Answer answer_;
  int dataL_ = -1, eventL_ = -1;
  // Accepted on the serving thread, read by the destructor and by events sent from the test.
  std::atomic<int> data_{-1}, event_{-1};
  std::atomic<int32_t> appId_{0};
  std::mutex writeMu_;
  std::thread thread_;
};

std::string valuePayload(int32_t v) {
  vxlipc::stDMS_Response r;
  r.value = v;
  return *vxlipc::writeRecord(r);
}

// A test host that answers the first request only after the client gave up, just before it
// answers the second: the late answer must not be taken for the second one.
int staleReplySteps(const std::string& dir) {
  std::vector<vxlipc::Message> got;
  FakeHost host(dir, [&got](FakeHost& h, const vxlipc::Message& m) {
    got.push_back(m);
    if (got.size() == 2) {
      h.reply(got[0], valuePayload(111));  // late: its request has given up
      h.reply(got[1], valuePayload(222));
    }
  });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  CHECK(b->getAllowedClientCount() == -1);  // no answer within 5000 ms
  CHECK(b->getAllowedClientCount() == 222);
  return 0;
}

// A host that replies with request id 0 is answered like one that echoes the id: every call
// gets its own answer, in order.
int zeroIdReplySteps(const std::string& dir) {
  std::atomic<int> served{0};
  FakeHost host(dir, [&served](FakeHost& h, const vxlipc::Message& m) {
    if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_GET_ALLOWED_CLIENT_COUNT) {
      h.replyWithoutId(m, valuePayload(100 + ++served));
    } else if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME) {
      h.replyWithoutId(m, *vxlipc::writeRecord(vxlipc::stDMS_FriendlyName_Req_Res{u"Den"}));
    } else {
      h.replyWithoutId(m, valuePayload(0));
    }
  });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  CHECK(b->addDMSEventListener(&r) == 0);
  CHECK(b->getAllowedClientCount() == 101);
  CHECK(b->getAllowedClientCount() == 102);
  char16_t* name = b->getFriendlyName();
  CHECK(name && a8(name) == "Den");
  std::free(name);
  CHECK(b->getAllowedClientCount() == 103);
  return 0;
}

// What the scenario against the real host relies on for its long requests: a start answered only
// after the client's wait is told apart, by the client's report, from a stop the host answers at
// once with a failure; the started event the host sends once done still reaches the listener, and
// the next request gets its own answer.
int outwaitedStartSteps(const std::string& dir) {
  ClientLines lines(dir);
  std::vector<vxlipc::Message> held;
  FakeHost host(dir, [&held](FakeHost& h, const vxlipc::Message& m) {
    const int32_t action = m.header.actionId;
    if (action == vxlipc::ORBELUNE_IPC_DMS_START) {
      held.push_back(m);  // answered together with the next request
      return;
    }
    if (!held.empty()) {
      h.event(4001, vxlipc::stDMS_Response{});
      h.reply(held.front(), valuePayload(DMS_RET_SUCCESS));
      held.clear();
    }
    h.reply(m, valuePayload(action == vxlipc::ORBELUNE_IPC_DMS_STOP ? DMS_RET_FAILED : 0));
  });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  CHECK(b->addDMSEventListener(&r) == 0);
  CHECK(longRequest(lines, [b] { return b->start(); }) == Outcome::Outwaited);
  CHECK(b->getDMSState() == DMS_STATE_RUNNING);
  CHECK(r.waitFor(4001));
  CHECK(longRequest(lines, [b] { return b->stop(); }) == Outcome::Failed);
  CHECK(lines.all().find("COREMGR :: ERROR start IPC_Send is Failed") != std::string::npos);
  return 0;
}

// The console against a host whose start outlasts the library's wait for its answer: the start
// is reported failed while it goes on, and the console, asking the state next, serves instead of
// giving up on a server that runs.
int consoleOutwaitedStartSteps(const std::string& dir) {
  // The console uses a host holding its data folder's lock: this process, the fake host.
  const int lock = vxlipc::lockHostFolder(dir + "/data");
  CHECK(lock >= 0);
  std::mutex mu;
  std::vector<vxlipc::Message> held;
  bool running = false;
  FakeHost host(dir, [&](FakeHost& h, const vxlipc::Message& m) {
    std::lock_guard<std::mutex> guard(mu);
    const int32_t action = m.header.actionId;
    if (action == vxlipc::ORBELUNE_IPC_DMS_START) {
      held.push_back(m);  // answered, too late, together with the next request
      return;
    }
    if (!held.empty()) {
      running = true;
      h.reply(held.front(), valuePayload(DMS_RET_SUCCESS));
      held.clear();
    }
    if (action == vxlipc::ORBELUNE_IPC_DMS_GET_DMS_STATE) {
      h.reply(m, valuePayload(running ? DMS_STATE_RUNNING : DMS_STATE_STOPPED));
    } else if (action == vxlipc::ORBELUNE_IPC_DMS_GET_FRIENDLY_NAME) {
      h.reply(m, *vxlipc::writeRecord(vxlipc::stDMS_FriendlyName_Req_Res{u"Den"}));
    } else {
      h.reply(m, valuePayload(0));
    }
  });
  int in[2], out[2];
  CHECK(::pipe(in) == 0 && ::pipe(out) == 0);
  const pid_t console = ::fork();
  if (console == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setenv("VXL_DATA_DIR", (dir + "/data").c_str(), 1);
    ::execl(DMS_CONSOLE_PATH, DMS_CONSOLE_PATH, "--allow-all", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n;
       text.find("[server] sharing as \"[PC]Den\"") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  (void)!::write(in[1], "quit\n", 5);
  ::close(in[1]);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(console, &status, 0);
  std::fprintf(stderr, "%s", text.c_str());
  CHECK(text.find("[server] sharing as \"[PC]Den\"") != std::string::npos);
  CHECK(text.find("did not start") == std::string::npos);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(lock);
  return 0;
}

// An application may end without tearing the client down, its host still connected: no thread
// the library ended is left unjoined by then (the sanitizer build reports one when the process
// ends, and the scenario's exit status tells).
int endWithoutTeardownSteps(const std::string& dir) {
  // Still serving when the process ends: its end would start the client's teardown.
  new FakeHost(dir, [](FakeHost& h, const vxlipc::Message& m) { h.reply(m, valuePayload(7)); });
  useHostOf(dir);
  CHECK(InitBrannock());
  CHECK(getBrannockInstance()->getAllowedClientCount() == 7);
  return 0;
}

// A failed registration keeps the DMS listener: the events that come reach it.
int failedRegistrationKeepsListenerSteps(const std::string& dir) {
  FakeHost host(dir, [](FakeHost& h, const vxlipc::Message& m) {
    if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_ADD_DMS_EVENT_LISTENER) {
      h.reply(m, "not an archive");
    } else {
      h.reply(m, valuePayload(0));
    }
  });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  CHECK(b->addDMSEventListener(&r) == DMS_RET_FAILED);
  CHECK(b->dmsListener.load() == &r);
  host.event(4003, vxlipc::stDMS_FriendlyName_Req_Res{u"kept"});
  CHECK(r.waitFor(4003, "kept"));
  return 0;
}

// Every event id with values in its record reaches the listener method of its slot with those
// values; an id outside the catalogue is ignored.
int everyEventSteps(const std::string& dir) {
  FakeHost host(dir, [](FakeHost& h, const vxlipc::Message& m) { h.reply(m, valuePayload(0)); });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  b->addACLEventListener(&r);
  b->addShareEventListener(&r);
  b->addUploadEventListener(&r);
  b->addMediaDBEventListener(&r);
  CHECK(b->addDMSEventListener(&r) == 0);
  using namespace vxlipc;
  host.event(4001, stDMS_Response{});
  host.event(4002, stDMS_Response{});
  host.event(4003, stDMS_FriendlyName_Req_Res{u"Den"});
  stDMS_ClientInfo c;
  c.macAddress = u"AA-BB";
  for (int id = 4004; id <= 4007; ++id) {
    c.macAddress[0] = static_cast<char16_t>(u'A' + (id - 4004));
    host.event(id, c);
  }
  for (int id = 4008; id <= 4010; ++id) host.event(id, stDMS_ScanningInfo{id - 4008, 7, 3, u""});
  host.event(4011, stDMS_SharedFolderPathArg{u"/add"});
  host.event(4012, stDMS_SharedFolderPathArg{u"/rm"});
  for (int id = 4013; id <= 4017; ++id) {
    stDMS_UploadInfo u;
    u.filepath = u"/u" + std::u16string(1, static_cast<char16_t>(u'0' + (id - 4013)));
    host.event(id, u);
  }
  host.event(4099, stDMS_MediaInfo{u"/ignored", 0});
  for (int id = 4018; id <= 4020; ++id)
    host.event(id, stDMS_MediaInfo{u"/m" + std::u16string(1, static_cast<char16_t>(u'0' + (id - 4018))), 1});
  CHECK(r.waitFor(4001));
  CHECK(r.waitFor(4002));
  CHECK(r.waitFor(4003, "Den"));
  CHECK(r.waitFor(4004, "AA-BB"));
  CHECK(r.waitFor(4005, "BA-BB"));
  CHECK(r.waitFor(4006, "CA-BB"));
  CHECK(r.waitFor(4007, "DA-BB"));
  CHECK(r.waitFor(4008, "0/7/"));  // an empty folder is a null folder path
  CHECK(r.waitFor(4009, "1/7/"));
  CHECK(r.waitFor(4010, "2/7/"));
  CHECK(r.waitFor(4011, "/add"));
  CHECK(r.waitFor(4012, "/rm"));
  for (int id = 4013; id <= 4017; ++id) CHECK(r.waitFor(id, "/u" + std::to_string(id - 4013)));
  for (int id = 4018; id <= 4020; ++id) CHECK(r.waitFor(id, "/m" + std::to_string(id - 4018)));
  return 0;
}

// A scan's events (one per file) reach the listener without a thread started for each: a few
// delivery threads serve them all.
int manyEventsFewThreadsSteps(const std::string& dir) {
  FakeHost host(dir, [](FakeHost& h, const vxlipc::Message& m) { h.reply(m, valuePayload(0)); });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  Recorder r;
  b->addMediaDBEventListener(&r);
  // The registration is a request: once it is answered, the host's end of the event connection
  // is open and its events reach this client.
  CHECK(b->addDMSEventListener(&r) == 0);
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) host.event(4018, vxlipc::stDMS_MediaInfo{u16("/m" + std::to_string(i)), 1});
  for (int i = 0; i < kEvents; ++i) CHECK(r.waitFor(4018, "/m" + std::to_string(i)));
  const std::size_t threads = r.threads();
  std::fprintf(stderr, "%d events were delivered on %zu threads\n", kEvents, threads);
  CHECK(threads <= 8);
  return 0;
}

// getClientList pages by 30 up to the announced count, and stops at an empty page when the
// host's list shrank after the count; "done" goes out either way.
int clientPagingSteps(const std::string& dir) {
  std::mutex mu;
  int count = 61, served = 0, pages = 0, done = 0;
  FakeHost host(dir, [&](FakeHost& h, const vxlipc::Message& m) {
    std::lock_guard<std::mutex> lock(mu);
    if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_GET_CLIENT_COUNT) {
      served = 0;
      h.reply(m, valuePayload(count));
    } else if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_GET_CLIENT_LIST) {
      ++pages;
      vxlipc::ClientInfoList page;
      const int shown = count == 61 ? 61 : 0;  // the shrunk list has nothing left
      for (int i = 0; i < 30 && served < shown; ++i, ++served) {
        vxlipc::stDMS_ClientInfo c;
        c.macAddress = u16("M" + std::to_string(served));
        c.accessibility = served % 2;
        page.push_back(c);
      }
      h.reply(m, *vxlipc::writeRecord(page));
    } else {
      if (m.header.actionId == vxlipc::ORBELUNE_IPC_DMS_GET_CLIENT_LIST_DONE) ++done;
      h.reply(m, valuePayload(0));
    }
  });
  useHostOf(dir);
  CHECK(InitBrannock());
  Brannock* b = getBrannockInstance();
  std::list<ClientInfo*>* list = b->getClientList();
  CHECK(list && list->size() == 61);
  CHECK(a8(list->back()->getMacAddress()) == "M60" && list->back()->getAccessibility() == ACCESS_ALLOWED);
  for (ClientInfo* c : *list) deleteClientInfoInstance(c);
  delete list;
  {
    std::lock_guard<std::mutex> lock(mu);
    CHECK(pages == 3 && done == 1);
    count = 5;
    pages = 0;
  }
  list = b->getClientList();
  CHECK(list && list->empty());
  delete list;
  std::lock_guard<std::mutex> lock(mu);
  CHECK(pages == 1 && done == 2);
  return 0;
}

class ClientHost : public ::testing::Test {
 protected:
  void run(const std::function<int(const std::string&, vxl::testing::Netns&)>& scenario) {
    vxl::testing::NetTopology topo;
    auto& ns = topo.AddNamespace("cli");
    auto& lan = topo.AddNamespace("lan");
    lanIf = topo.Connect(ns, "10.77.0.1/24", lan, "10.77.0.2/24").ifB;
    const std::string dir = wystemar_test::prepareFolder(WYSTEMAR_PATH);
    std::ofstream(dir + "/share/a.txt") << "x";
    EXPECT_EQ(ns.RunWithOwnShm([&] { return scenario(dir, lan); }, std::chrono::seconds(120)), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST_F(ClientHost, EveryOperationAndEventAgainstTheRealHost) { run(operations); }
TEST_F(ClientHost, TwoApplicationsAndABlockingListener) {
  run([](const std::string& d, vxl::testing::Netns&) { return twoApplicationsSteps(d); });
}
TEST_F(ClientHost, HostEndRunsDisconnectAndInitReconnects) {
  run([](const std::string& d, vxl::testing::Netns&) { return disconnectSteps(d); });
}
TEST_F(ClientHost, EveryEventReachesItsListenerMethod) {
  run([](const std::string& d, vxl::testing::Netns&) { return everyEventSteps(d); });
}
TEST_F(ClientHost, EventsShareAFewDeliveryThreads) {
  run([](const std::string& d, vxl::testing::Netns&) { return manyEventsFewThreadsSteps(d); });
}
TEST_F(ClientHost, ClientListPagesAndStopsAtAnEmptyPage) {
  run([](const std::string& d, vxl::testing::Netns&) { return clientPagingSteps(d); });
}
TEST_F(ClientHost, HostReplyingWithRequestIdZeroIsAnswered) {
  run([](const std::string& d, vxl::testing::Netns&) { return zeroIdReplySteps(d); });
}
TEST_F(ClientHost, FailedRegistrationKeepsTheListener) {
  run([](const std::string& d, vxl::testing::Netns&) { return failedRegistrationKeepsListenerSteps(d); });
}
TEST_F(ClientHost, StartOutlastingTheReplyWaitIsToldFromAFailedStop) {
  run([](const std::string& d, vxl::testing::Netns&) { return outwaitedStartSteps(d); });
}
TEST_F(ClientHost, ConsoleServesAfterAStartOutlastingTheReplyWait) {
  run([](const std::string& d, vxl::testing::Netns&) { return consoleOutwaitedStartSteps(d); });
}
TEST_F(ClientHost, ApplicationEndingWithoutTeardownLeavesNoThreadUnjoined) {
  run([](const std::string& d, vxl::testing::Netns&) { return endWithoutTeardownSteps(d); });
}
TEST_F(ClientHost, LateReplyIsNotTakenForTheNextRequest) {
  run([](const std::string& d, vxl::testing::Netns&) { return staleReplySteps(d); });
}
