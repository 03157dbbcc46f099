// The profile C interface inside a namespace pair: a test application registered through
// VXLInitializeProfile, VXLConnect and GPStartProfile answers SOAP actions that curl posts;
// a subscriber in the peer namespace receives GENA events; a multicast event reaches the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <compat/sync.h>
#include <compat/timer.h>
#include <vxl/VXLMonitorScheduler.h>
#include <vxl/VXLSocketClass.h>
#include <vxl/upnp/DescriptionServer.h>
#include "GENARules.h"
#include <vxl/upnp/GPInterface.h>
#include <vxl/upnp/GenericDeviceProfile.h>
#include <vxl/upnp/SOAP.h>

#include "stack_fixture.h"

using namespace upnptest;

namespace {

struct Action {
  int id;
  std::string name;
  std::string service;
  std::vector<std::pair<std::string, std::string>> arguments;
};

// What the application's callback table receives, handed to the test thread.
class Inbox {
 public:
  void Push(Action a) {
    std::lock_guard<std::mutex> g(m_);
    actions_.push_back(std::move(a));
    cv_.notify_all();
  }
  bool Pop(Action* out) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !actions_.empty(); })) return false;
    *out = actions_.front();
    actions_.pop_front();
    return true;
  }
  bool TryPop(Action* out) {
    std::lock_guard<std::mutex> g(m_);
    if (actions_.empty()) return false;
    *out = actions_.front();
    actions_.pop_front();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Action> actions_;
};
Inbox g_inbox;

// Entry 2: multicast events the device received, as "name=value;" texts.
std::mutex g_statusLock;
std::condition_variable g_statusChanged;
std::vector<std::string> g_status;
void OnStatus(int, int code, int, VXLList* list) {
  std::string text = std::to_string(code) + ":";
  for (VXLList* n = list; n != nullptr && n->data != nullptr; n = n->next) {
    auto* pair = static_cast<GPNameValue*>(n->data);
    VXLString name(pair->name);
    VXLString value(pair->value);
    text += N(&name) + "=" + N(&value) + ";";
  }
  GPFreeParamList(list);
  std::lock_guard<std::mutex> g(g_statusLock);
  g_status.push_back(text);
  g_statusChanged.notify_all();
}

std::string Narrow16(const VXLChar* text) {
  VXLString s(text);
  return N(&s);
}

// The profile that AnswerAfterNotice answers through.
std::atomic<int> g_answerProfile{0};

// With g_holdNotices set, entry 4 keeps each notice whole (its arguments unread) for the test
// thread, as an application that reads them on its own worker does.
std::atomic<bool> g_holdNotices{false};
std::mutex g_noticesLock;
std::condition_variable g_noticeCame;
std::deque<VXLList*> g_notices;

VXLList* PopNotice() {
  std::unique_lock<std::mutex> l(g_noticesLock);
  if (!g_noticeCame.wait_for(l, std::chrono::seconds(20), [] { return !g_notices.empty(); })) return nullptr;
  VXLList* notice = g_notices.front();
  g_notices.pop_front();
  return notice;
}

// The notice's arguments as {name, value} texts (parsing its SOAP body on this thread).
std::vector<std::pair<std::string, std::string>> ReadArguments(VXLList* notice) {
  std::vector<std::pair<std::string, std::string>> arguments;
  int count = 0;
  GPGetArgumentCount(notice, &count);
  for (int i = 0; i < count; ++i) {
    VXLChar* name = nullptr;
    VXLChar* value = nullptr;
    GPGetArgument(notice, i, &name, &value);
    arguments.emplace_back(Narrow16(name), Narrow16(value));
  }
  return arguments;
}

// With g_answerAfterNotice set, entry 4 has the socket thread that delivers the action answer it
// once the stack is done with the request; what the job saw goes to g_afterNotice.
std::atomic<bool> g_answerAfterNotice{false};
struct AfterNotice {
  bool taken = false;
  bool sameThread = false;
  bool lockFree = false;
  int answered = -1;
  std::vector<std::pair<std::string, std::string>> arguments;
};
std::mutex g_afterNoticeLock;
std::condition_variable g_afterNoticeDone;
std::optional<AfterNotice> g_afterNotice;

void AnswerAfterNotice(VXLList* list) {
  int actionId = -1;
  GPGetActionID(list, &actionId);
  const std::thread::id noticeThread = std::this_thread::get_id();
  auto seen = std::make_shared<AfterNotice>();
  seen->taken = GPRunAfterNotice([seen, list, actionId, noticeThread] {
    seen->sameThread = std::this_thread::get_id() == noticeThread;
    compat::MutexHandle global = compat::CreateMutex("VXLGlobalLock");
    seen->lockFree = compat::LockMutex(global, 10000) == compat::kWaitObject0;
    if (seen->lockFree) compat::UnlockMutex(global);
    compat::CloseMutex(global);
    seen->arguments = ReadArguments(list);
    GPFreeActionNotification(list);
    seen->answered = VXLProfileSendActionResponseUtf8(
        g_answerProfile, actionId, 0,
        std::string("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                    "<NumberReturned>0</NumberReturned></u:BrowseResponse>"));
    std::lock_guard<std::mutex> g(g_afterNoticeLock);
    g_afterNotice = *seen;
    g_afterNoticeDone.notify_all();
  });
  if (!seen->taken) {
    GPFreeActionNotification(list);  // the stack closes the connection at the profile's end
    std::lock_guard<std::mutex> g(g_afterNoticeLock);
    g_afterNotice = *seen;
    g_afterNoticeDone.notify_all();
  }
}

// Entry 4: runs on a socket thread; it must not wait for the stack, so it only queues.
void OnAction(int, int code, int, VXLList* list) {
  if (g_answerAfterNotice) {
    AnswerAfterNotice(list);
    return;
  }
  if (g_holdNotices) {
    std::lock_guard<std::mutex> g(g_noticesLock);
    g_notices.push_back(list);
    g_noticeCame.notify_all();
    return;
  }
  Action a{};
  VXLChar* text = nullptr;
  GPGetActionID(list, &a.id);
  GPGetActionName(list, &text);
  a.name = Narrow16(text);
  GPGetServiceType(list, &text);
  a.service = Narrow16(text);
  a.arguments = ReadArguments(list);
  GPFreeActionNotification(list);
  if (code == 51) g_inbox.Push(std::move(a));
}

std::string Envelope(const std::string& action, const std::string& arguments, bool header = false) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
         std::string(header ? "<s:Header><x>1</x></s:Header>" : "") + "<s:Body><u:" + action +
         " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments + "</u:" + action +
         "></s:Body></s:Envelope>";
}

class ControlNetns : public StackNetns {
 protected:
  void StartProfile() {
    StartStack();
    GPUICallbackInit table{};
    table.notifications = OnAction;
    table.deviceStatus = OnStatus;
    int local = 0;
    VXLString path(W(descPath).get());
    ASSERT_EQ(VXLInitializeProfile(&table, path.GetBuffer(), 1, &local), 0);
    ASSERT_EQ(VXLConnect(local, 0, &profileId), 0);
    ASSERT_GE(profileId, 20000);
    ASSERT_EQ(GPStartProfile(profileId, nullptr), 0);
    Locked lock;
    device = GDPFindProfileUI(profileId)->Profile()->Device();
  }
  void TearDown() override {
    if (profileId >= 20000) {
      GPStopProfile(profileId);
      GPTerminateProfile(profileId);
      GPRemoveProfileInfo(profileId);
    }
    device = nullptr;  // the profile owned it
    StackNetns::TearDown();
    compat::SetDefaultTimerClock(nullptr);
  }
  std::string ControlUrl(const char* service) {
    Locked lock;
    VXLString type(W(service).get());
    return "http://" + std::string(kDevAddress) + ":52235" + N(device->FindServiceByType(&type)->ControlURLRef());
  }
  std::string EventUrl(const char* service) {
    Locked lock;
    VXLString type(W(service).get());
    return "http://" + std::string(kDevAddress) + ":52235" + N(device->FindServiceByType(&type)->EventSubURLRef());
  }
  // curl in the background (it waits for the application's answer); returns its output file.
  vxl::testing::NetnsProcess& Post(const std::string& url, const std::string& soapAction, const std::string& body,
                                   const std::string& out) {
    dir.Write("post.xml", body);
    return peer->Spawn(
        {"curl", "-s", "--max-time", "20", "-D", "-", "-o", "-", "-H", "SOAPACTION: " + soapAction, "-H",
         "Content-Type: text/xml; charset=\"utf-8\"", "--data-binary", "@" + dir.path() + "/post.xml", url},
        out);
  }
  int Answer(int actionId, const std::string& body) {
    auto text = W(body);
    VXLList* list = GPCreateParamList();
    GPAppendParamText(list, text->GetBuffer());
    const int result = VXLProfileSendActionResponse(profileId, actionId, 0, list);
    VXLListDestroy(list, nullptr);
    return result;
  }
  // A SUBSCRIBE from the peer whose events go to the peer's listener at port and path; curl's
  // output ending in "|" and the status.
  std::string SubscribePeer(const std::string& url, int port, const std::string& path) {
    const std::string callback =
        "CALLBACK: <http://" + std::string(kPeerAddress) + ":" + std::to_string(port) + path + ">";
    return Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", callback, "-H", "NT: upnp:event"});
  }
  int profileId = 0;
};

}  // namespace

TEST_F(ControlNetns, ActionsReachTheApplicationAndItsAnswersReachCurl) {
  StartProfile();
  const std::string url = ControlUrl("ContentDirectory");
  const std::string out = dir.path() + "/curl1.txt";
  auto& curl =
      Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
           Envelope("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"), out);
  Action a;
  ASSERT_TRUE(g_inbox.Pop(&a));
  EXPECT_EQ(a.name, "Browse");
  EXPECT_EQ(a.service, "urn:schemas-upnp-org:service:ContentDirectory");
  ASSERT_EQ(a.arguments.size(), 3u);
  EXPECT_EQ(a.arguments[2], (std::pair<std::string, std::string>{"Filter", "*"}));
  // Answered from this thread, not the socket thread that delivered the action.
  VXLString type(u"urn:schemas-upnp-org:service:ContentDirectory:1");
  VXLString name(u"Browse");
  VXLLinkedList outputs;
  VXLString n1(u"Result");
  VXLString v1(u"&lt;DIDL-Lite/&gt; mentions UPnPError");
  outputs.Append(new ArgumentList(&n1, &v1));
  const std::unique_ptr<VXLString> body(SOAPActionResponseBody(&type, &name, &outputs));
  ASSERT_EQ(Answer(a.id, N(body)), 0);
  ClearOwned<ArgumentList>(outputs);
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  const std::string reply = ReadFile(out);
  // "UPnPError" in a success body does not turn it into a fault.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"),
            std::string::npos);
  EXPECT_EQ(Answer(a.id, "late"), 1);  // no longer pending

  // A fault: 500 with the UPnP error body.
  auto& curl2 = Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
                     Envelope("Browse", "<ObjectID>nope</ObjectID>", true), dir.path() + "/curl2.txt");
  ASSERT_TRUE(g_inbox.Pop(&a));
  ASSERT_EQ(a.arguments.size(), 1u);  // the Header element was skipped, not fatal
  VXLString cd(u"urn:schemas-upnp-org:service:ContentDirectory");
  const std::unique_ptr<VXLString> fault(UPnPErrorSOAPBody(701, &cd));
  ASSERT_EQ(Answer(a.id, N(fault)), 0);
  EXPECT_EQ(curl2.Wait(std::chrono::seconds(30)), 0);
  const std::string faultReply = ReadFile(dir.path() + "/curl2.txt");
  EXPECT_EQ(faultReply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << faultReply;
  EXPECT_NE(faultReply.find("<errorCode>701\r\n</errorCode>"), std::string::npos);
  EXPECT_NE(faultReply.find("<errorDescription>No such object\r\n</errorDescription>"), std::string::npos);
}

namespace {

// A subscriber's event listener in the peer namespace: each NOTIFY request is appended to a
// file (separated by a marker line), told to the test by one byte "n" on the ready pipe and
// answered with 200.
int RunListener(const std::string& file, int port, int readyFd) {
  const int fd = BoundSocket(SOCK_STREAM, port, kPeerAddress);
  if (fd < 0 || listen(fd, 16) != 0) return 1;
  (void)!write(readyFd, "r", 1);
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 2;
    std::string request;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t at = request.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      if (request.size() >= end + 4 + length) break;
    }
    std::ofstream(file, std::ios::app) << request << "\n@@END@@\n";
    (void)!write(readyFd, "n", 1);
    static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!send(c, kOk, sizeof kOk - 1, 0);
    close(c);
  }
}

std::vector<std::string> Notifies(const std::string& file) {
  std::vector<std::string> out;
  const std::string all = ReadFile(file);
  size_t pos = 0;
  for (size_t end; (end = all.find("\n@@END@@\n", pos)) != std::string::npos; pos = end + 9) {
    out.push_back(all.substr(pos, end - pos));
  }
  return out;
}

// Waits until the listener has recorded `count` NOTIFYs, reading its signal for each from the
// pipe; false when none comes within the bound.
bool WaitForNotifies(int signals, const std::string& file, size_t count) {
  while (Notifies(file).size() < count) {
    pollfd p{signals, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 20000) != 1 || read(signals, &c, 1) != 1) return false;
  }
  return true;
}

// The peer's side of a test runs as this program started afresh in the peer namespace
// (Netns::StartTest): a forked copy of the test, with the stack's threads, could stall on a lock
// one of them held at the fork. Its environment: the gate, the write end of the test's "ready"
// pipe and what else the side needs.
std::vector<std::string> PeerSide(int readyFd, std::vector<std::string> more = {}) {
  more.push_back("VXL_PEER_SIDE=1");
  more.push_back("VXL_PEER_READY=" + std::to_string(readyFd));
  return more;
}

int ListenForMulticastEvent(int readyFd) {
  const int fd = JoinPeerToGroup(7900, "239.255.255.246");
  if (fd < 0) return -fd;
  (void)!write(readyFd, "r", 1);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return 103;
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  const std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const bool ok = msg.rfind("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.246:7900\r\n", 0) == 0 &&
                  msg.find("\r\nLVL: upnp:/info\r\n") != std::string::npos &&
                  msg.find("\r\nSEQ: 0\r\n") != std::string::npos &&
                  msg.find("<SystemUpdateID>5</SystemUpdateID>") != std::string::npos &&
                  msg.find("eventLevel") == std::string::npos;
  return ok ? 0 : 104;
}

int ListenForByeByesAndReannounce(int readyFd) {
  const int fd = JoinPeerToGroup(1900, "239.255.255.250");
  if (fd < 0) return -fd;
  (void)!write(readyFd, "r", 1);
  int byebye = 0;
  int deniedAlive = 0;
  while (deniedAlive < 10) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) break;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    const std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (msg.find("NTS: ssdp:byebye") != std::string::npos) ++byebye;
    if (msg.find("NTS: ssdp:alive") != std::string::npos &&
        msg.find("\r\nX-DENIED_MAC: 02-00-00-00-00-01\r\n") != std::string::npos) {
      ++deniedAlive;
    }
  }
  // 101 says goodbye once (10); 102 says goodbye and hello again with the MAC (10 each).
  return byebye == 20 && deniedAlive == 10 ? 0 : 1;
}

int SendMulticastEvents() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr out{};
  inet_pton(AF_INET, kPeerAddress, &out);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7900);
  inet_pton(AF_INET, "239.255.255.246", &to.sin_addr);
  auto send = [&](int seq, const char* value) {
    const std::string body = std::string(
                                 "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
                                 "<e:property><Volume>") +
                             value + "</Volume></e:property></e:propertyset>";
    const std::string msg =
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.246:7900\r\nCONTENT-TYPE: text/xml\r\n"
        "USN: uuid:peer::urn:x:service:R:1\r\nSVCID: urn:x:serviceId:R\r\nNT: upnp:event\r\n"
        "NTS: upnp:propchange\r\nSEQ: " +
        std::to_string(seq) +
        "\r\nLVL: upnp:/info\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send(4, "1");
  send(4, "1");  // a repeat
  send(1, "9");  // 1 after 4: dropped
  send(5, "2&amp;3");
  close(fd);
  return 0;
}

}  // namespace

TEST_F(ControlNetns, SubscriberGetsInitialAndLaterEventsUntilItUnsubscribes) {
  StartProfile();
  const std::string events = dir.path() + "/events.txt";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  peer->StartTest("ControlNetnsPeer.NotifyListener",
                  PeerSide(ready[1], {"VXL_PEER_FILE=" + events, "VXL_PEER_PORT=49152"}));
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const std::string url = EventUrl("ConnectionManager");
  const std::string callback = "<http://" + std::string(kPeerAddress) + ":49152/ev>";

  // A CALLBACK naming another host is refused.
  EXPECT_EQ(
      Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", "CALLBACK: <http://10.77.1.99:49152/ev>", "-H", "NT: upnp:event"})
          .substr(Curl(*peer, url,
                       {"-X", "SUBSCRIBE", "-H", "CALLBACK: <http://10.77.1.99:49152/ev>", "-H", "NT: upnp:event"})
                      .rfind('|')),
      "|412");
  const std::string granted = Curl(
      *peer, url,
      {"-D", "-", "-X", "SUBSCRIBE", "-H", "CALLBACK: " + callback, "-H", "nt: upnp:event", "-H", "TIMEOUT: Second-0"});
  ASSERT_EQ(granted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << granted;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      granted, m, std::regex("SID: (uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\r\n")));
  const std::string sid = m[1];
  EXPECT_NE(granted.find("TIMEOUT: Second-1800\r\n"), std::string::npos);  // 0 is clamped
  EXPECT_NE(granted.find("SERVER: Tolm 1.0, UPnP/1.0, Corvane UPnP SDK/1.0\r\n"), std::string::npos);

  ASSERT_TRUE(WaitForNotifies(ready[0], events, 1));
  std::string first = Notifies(events)[0];
  EXPECT_EQ(first.rfind("NOTIFY /ev HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("\r\nSEQ: 0\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nSID: " + sid + "\r\n"), std::string::npos);
  EXPECT_NE(first.find("<e:property><SourceProtocolInfo>http-get:*:*:*</SourceProtocolInfo></e:property>"),
            std::string::npos);

  // A change from the application's thread.
  EXPECT_EQ(VXLProfileSendEventNotification(profileId, u"ConnectionManager", u"CurrentConnectionIDs", u"0,7&8"), 0);
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 2));
  const std::string second = Notifies(events)[1];
  EXPECT_NE(second.find("\r\nSEQ: 1\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("<CurrentConnectionIDs>0,7&amp;8</CurrentConnectionIDs>"), std::string::npos);

  // Renewal keeps the SID; another SID is refused.
  const std::string renewed =
      Curl(*peer, url, {"-D", "-", "-X", "SUBSCRIBE", "-H", "SID: " + sid, "-H", "TIMEOUT: Second-600"});
  EXPECT_NE(renewed.find("SID: " + sid + "\r\n"), std::string::npos) << renewed;
  EXPECT_NE(renewed.find("TIMEOUT: Second-600\r\n"), std::string::npos);
  const std::string other = Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", "SID: " + sid.substr(0, sid.size() - 1)});
  EXPECT_EQ(other.substr(other.rfind('|')), "|412");

  const std::string gone = Curl(*peer, url, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid});
  EXPECT_EQ(gone.substr(gone.rfind('|')), "|200");
  const std::string again = Curl(*peer, url, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid});
  EXPECT_EQ(again.substr(again.rfind('|')), "|412");
  EXPECT_EQ(VXLProfileSendEventNotification(profileId, u"ConnectionManager", u"CurrentConnectionIDs", u"9"), 0);
  // Nothing reaches the old callback. A NOTIFY leaves while the change is made, so a new
  // subscriber's first NOTIFY, asked for after it, is the next the listener records.
  const std::string marker = SubscribePeer(url, 49152, "/marker");
  EXPECT_EQ(marker.substr(marker.rfind('|')), "|200");
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 3));
  const std::vector<std::string> all = Notifies(events);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].rfind("NOTIFY /marker HTTP/1.1\r\n", 0), 0u) << all[2];
  EXPECT_NE(all[2].find("\r\nSEQ: 0\r\n"), std::string::npos) << all[2];
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ControlNetns, MulticastEventReachesThePeer) {
  StartProfile();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto& listener = peer->StartTest("ControlNetnsPeer.MulticastEventListener", PeerSide(ready[1]));
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    Locked lock;
    VXLLinkedList pairs;
    VXLString a(u"SystemUpdateID"), av(u"5"), b(u"eventLevel"), bv(u"upnp:/info");
    pairs.Append(new ArgumentList(&a, &av));
    pairs.Append(new ArgumentList(&b, &bv));
    VXLString service(u"ContentDirectory");
    EXPECT_EQ(device->VXLSendEvent(403, &service, &pairs), 0);
    ClearOwned<ArgumentList>(pairs);
  }
  EXPECT_EQ(listener.Wait(std::chrono::seconds(30)), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ControlNetns, SubscriptionRefusalCodes) {
  StartProfile();
  const std::string url = EventUrl("ConnectionManager");
  const std::string own = "CALLBACK: <http://" + std::string(kPeerAddress) + ":49153/ev>";
  struct Row {
    std::vector<std::string> args;
    std::string path;
    const char* code;
  };
  const Row rows[] = {
      {{"-X", "SUBSCRIBE", "-H", own, "-H", "NT: upnp:event"}, "x", "|400"},  // no service for the path
      {{"-X", "SUBSCRIBE", "-H", "SID: uuid:1", "-H", own}, "", "|400"},      // SID beside CALLBACK
      {{"-X", "SUBSCRIBE", "-H", "SID: uuid:1"}, "", "|412"},                 // a SID nobody holds
      {{"-X", "SUBSCRIBE", "-H", "NT: upnp:event"}, "", "|412"},              // no CALLBACK
      {{"-X", "SUBSCRIBE", "-H", "CALLBACK: http://10.77.1.2/ev", "-H", "NT: upnp:event"}, "", "|400"},
      {{"-X", "SUBSCRIBE", "-H", own, "-H", "NT: upnp:other"}, "", "|412"},
      {{"-X", "SUBSCRIBE", "-H", own}, "", "|412"},              // no NT
      {{"-X", "UNSUBSCRIBE", "-H", "SID: uuid:1"}, "", "|412"},  // no subscribers
      {{"-X", "UNSUBSCRIBE", "-H", "SID: uuid:1"}, "x", "|400"},
  };
  for (const Row& row : rows) {
    const std::string reply = Curl(*peer, url + row.path, row.args);
    EXPECT_EQ(reply.substr(reply.rfind('|')), row.code) << row.args[2] << " " << row.args.back();
  }
  // A subscription exists now; "uuid:1" still matches nothing.
  const std::string granted = Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", own, "-H", "NT: upnp:event"});
  EXPECT_EQ(granted.substr(granted.rfind('|')), "|200");
  const std::string prefix = Curl(*peer, url, {"-X", "UNSUBSCRIBE", "-H", "SID: uuid:1"});
  EXPECT_EQ(prefix.substr(prefix.rfind('|')), "|412");
}

namespace {

// The application's access list as the stack sees it: one address refused, all others served.
class AddressGate : public HTTPTServerObservable {
 public:
  int CheckClientAccess(HTTPClientRecord client) override { return client.address != refused.load() ? 1 : 0; }
  std::atomic<std::uint32_t> refused{0};
};

std::uint32_t AddressValue(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;  // network order: the first byte lowest, as the stack passes it
}

std::string Status(const std::string& curlOutput) { return curlOutput.substr(curlOutput.rfind('|')); }

}  // namespace

// A denied device is refused on control and eventing alike, and no host but the subscriber can
// renew or cancel a subscription by its SID; an allowed device is served as before.
TEST_F(ControlNetns, DeniedDeviceGets401AndOnlyTheSidHolderActsOnItsSubscription) {
  static AddressGate gate;
  gate.refused = AddressValue(kPeerAddress);
  HTTPTServerObservableHolder::GetInstance()->SetObservable(&gate);
  StartProfile();
  const char* kOther = "10.77.1.3";  // a second device in the peer namespace
  peer->Ip({"addr", "add", std::string(kOther) + "/24", "dev", link.ifB});
  const std::vector<std::string> fromOther = {"--interface", kOther};
  auto fromDenied = [](std::vector<std::string> args) { return args; };
  auto fromAllowed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), fromOther.begin(), fromOther.end());
    return args;
  };
  const std::string control = ControlUrl("ContentDirectory");
  const std::string events = EventUrl("ContentDirectory");
  dir.Write("browse.xml", Envelope("Browse", "<ObjectID>0</ObjectID>"));
  auto action = [&](const std::string& name) {
    return std::vector<std::string>{"-H",
                                    "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" + name + "\"",
                                    "-H",
                                    "Content-Type: text/xml",
                                    "--data-binary",
                                    "@" + dir.path() + "/browse.xml"};
  };
  const std::vector<std::string> browse = action("Browse");
  const std::vector<std::string> search = action("Search");
  const std::string otherCallback = "CALLBACK: <http://" + std::string(kOther) + ":49153/ev>";
  const std::string ownCallback = "CALLBACK: <http://" + std::string(kPeerAddress) + ":49153/ev>";

  // The allowed device subscribes; the denied one is refused everything.
  const std::string granted =
      Curl(*peer, events, fromAllowed({"-D", "-", "-X", "SUBSCRIBE", "-H", otherCallback, "-H", "NT: upnp:event"}));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(granted, m, std::regex("SID: (uuid:[-0-9a-f]+)\r\n"))) << granted;
  const std::string sid = m[1];
  EXPECT_EQ(Status(Curl(*peer, control, fromDenied(browse))), "|401");
  EXPECT_EQ(Status(Curl(*peer, control, fromDenied(search))), "|401");
  EXPECT_EQ(Status(Curl(*peer, events, {"-X", "SUBSCRIBE", "-H", ownCallback, "-H", "NT: upnp:event"})), "|401");
  EXPECT_EQ(Status(Curl(*peer, events, {"-X", "SUBSCRIBE", "-H", "SID: " + sid})), "|401");
  EXPECT_EQ(Status(Curl(*peer, events, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid})), "|401");
  Action a;
  EXPECT_FALSE(g_inbox.TryPop(&a));  // no action of the denied device reached the application

  // Allowed now, the first device still cannot renew or cancel the other's subscription.
  gate.refused = 0;
  EXPECT_EQ(Status(Curl(*peer, events, {"-X", "SUBSCRIBE", "-H", "SID: " + sid})), "|412");
  EXPECT_EQ(Status(Curl(*peer, events, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid})), "|412");
  EXPECT_EQ(Status(Curl(*peer, events, fromAllowed({"-X", "SUBSCRIBE", "-H", "SID: " + sid}))), "|200");
  EXPECT_EQ(Status(Curl(*peer, events, fromAllowed({"-X", "UNSUBSCRIBE", "-H", "SID: " + sid}))), "|200");

  // The allowed device's action reaches the application and is answered.
  dir.Write("post.xml", Envelope("Browse", "<ObjectID>0</ObjectID>"));
  auto& curl =
      peer->Spawn({"curl", "-s", "--max-time", "20", "--interface", kOther, "-o", "/dev/null", "-w", "%{http_code}",
                   "-H", "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "--data-binary",
                   "@" + dir.path() + "/post.xml", control},
                  dir.path() + "/allowed.txt");
  ASSERT_TRUE(g_inbox.Pop(&a));
  EXPECT_EQ(a.name, "Browse");
  VXLString cd(u"urn:schemas-upnp-org:service:ContentDirectory");
  const std::unique_ptr<VXLString> fault(UPnPErrorSOAPBody(701, &cd));
  ASSERT_EQ(Answer(a.id, N(fault)), 0);
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/allowed.txt"), "500");
  HTTPTServerObservableHolder::GetInstance()->ClearObservable();
}

// One host cannot take every subscription of a service: past its own share it is refused,
// while another host still subscribes.
TEST_F(ControlNetns, SubscriptionsAreCappedPerClientAddress) {
  StartProfile();
  const char* kOther = "10.77.1.3";
  peer->Ip({"addr", "add", std::string(kOther) + "/24", "dev", link.ifB});
  const std::string url = EventUrl("ConnectionManager");
  const std::string own = "CALLBACK: <http://" + std::string(kPeerAddress) + ":49153/ev>";
  for (int i = 0; i < gena::kMaxSubscriptionsPerClient; ++i) {
    ASSERT_EQ(Status(Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", own, "-H", "NT: upnp:event"})), "|200") << i;
  }
  EXPECT_EQ(Status(Curl(*peer, url, {"-X", "SUBSCRIBE", "-H", own, "-H", "NT: upnp:event"})), "|500");
  const std::string other = "CALLBACK: <http://" + std::string(kOther) + ":49153/ev>";
  EXPECT_EQ(Status(Curl(*peer, url, {"--interface", kOther, "-X", "SUBSCRIBE", "-H", other, "-H", "NT: upnp:event"})),
            "|200");
}

// A restart keeps the control port while the connections of the last run still linger on it
// (TIME_WAIT): devices find the server where they saw it last.
TEST_F(ControlNetns, ControlPortKeptAcrossARestartWhileConnectionsLinger) {
  StartProfile();
  // The client reads to the end of the stream before it closes, so the server's close always
  // comes first and its side of each connection lingers (curl, which stops at the body's
  // length, raced the server's close).
  const std::string host = std::string(kDevAddress) + ":52235";
  const std::string get = "exec 3<>/dev/tcp/" + std::string(kDevAddress) + "/52235 && printf 'GET " + DescUrl() +
                          " HTTP/1.1\\r\\nHost: " + host + "\\r\\nConnection: close\\r\\n\\r\\n' >&3 && cat <&3";
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    ASSERT_EQ(peer->Exec({"timeout", "20", "bash", "-c", get}, &answer), 0) << "the server did not close";
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  std::string lingering;
  dev->Exec({"ss", "-Htan", "state", "time-wait", "sport", "=", ":52235"}, &lingering);
  ASSERT_FALSE(lingering.empty()) << "the server closes first, so its side lingers";
  GPStopProfile(profileId);
  GPTerminateProfile(profileId);
  GPRemoveProfileInfo(profileId);
  profileId = 0;
  device = nullptr;
  VXLTerminateVXL();
  started = false;
  StartStack();
  std::unique_ptr<VXLString> port(CnC::VXLGetConfigValue(u"HTTPTCPServerPort"));
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->ToInt(), kHttpPort);
}

// When the configured port was taken, the port the server moved to is kept at the next start
// even once the configured one is free again; it gives way only when it is taken itself.
TEST_F(ControlNetns, ControlPortLastUsedIsKeptWhileFree) {
  auto probedPort = [&] {
    StartStack();
    std::unique_ptr<VXLString> port(CnC::VXLGetConfigValue(u"HTTPTCPServerPort"));
    VXLTerminateVXL();
    started = false;
    return port != nullptr ? port->ToInt() : -1;
  };
  auto listening = [](int port) {
    const int fd = BoundSocket(SOCK_STREAM, port, kDevAddress);
    if (fd >= 0) listen(fd, 1);
    return fd;
  };
  int blocker = listening(kHttpPort);
  ASSERT_GE(blocker, 0);
  EXPECT_EQ(probedPort(), kHttpPort + 1);
  close(blocker);
  EXPECT_EQ(probedPort(), kHttpPort + 1);  // the last one used, still free
  blocker = listening(kHttpPort + 1);
  ASSERT_GE(blocker, 0);
  EXPECT_EQ(probedPort(), kHttpPort);  // taken: back to the configured one
  close(blocker);
}

TEST_F(ControlNetns, ModeratedVariableSendsTheFirstChangeAndTheLastOfAPeriod) {
  // The moderation periods run on a manual clock: the test moves time itself.
  auto clock = std::make_shared<compat::ManualClock>();
  compat::SetDefaultTimerClock(clock);
  StartProfile();
  const std::string events = dir.path() + "/moderated.txt";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  peer->StartTest("ControlNetnsPeer.NotifyListener",
                  PeerSide(ready[1], {"VXL_PEER_FILE=" + events, "VXL_PEER_PORT=49154"}));
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  {
    Locked lock;
    VXLString service(u"ConnectionManager");
    VXLString variable(u"CurrentConnectionIDs");
    ASSERT_EQ(device->VXLSetStateVariableModerated(&service, &variable, 10), 0);  // 1900 ms periods
    EXPECT_EQ(device->VXLSetStateVariableModerated(&service, &variable, 5), 1);   // already moderated
  }
  const std::string url = EventUrl("ConnectionManager");
  const std::string granted = SubscribePeer(url, 49154, "/m");
  ASSERT_EQ(granted.substr(granted.rfind('|')), "|200");
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 1));
  const int period = 10 * gena::kModerationStepMs;
  // The first change goes out at once (a NOTIFY carries the value it is sent with); B and C fall
  // into the period, whose end sends the last of them.
  for (const char16_t* value : {u"A", u"B", u"C"}) {
    EXPECT_EQ(VXLProfileSendEventNotification(profileId, u"ConnectionManager", u"CurrentConnectionIDs", value), 0);
  }
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 2));
  clock->Advance(period);
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 3));
  { Locked lock; }  // the period's end that sent C has also started the next period
  // The next period passes with no change and sends nothing: the change after it goes out as the
  // very next NOTIFY, whether it comes before or after the period's end is handled.
  clock->Advance(period);
  EXPECT_EQ(VXLProfileSendEventNotification(profileId, u"ConnectionManager", u"CurrentConnectionIDs", u"D"), 0);
  ASSERT_TRUE(WaitForNotifies(ready[0], events, 4));
  const std::vector<std::string> all = Notifies(events);
  ASSERT_EQ(all.size(), 4u);
  const char* values[] = {nullptr, "A", "C", "D"};
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_NE(all[i].find(std::string("<CurrentConnectionIDs>") + values[i] + "</CurrentConnectionIDs>"),
              std::string::npos)
        << all[i];
    EXPECT_NE(all[i].find("\r\nSEQ: " + std::to_string(i) + "\r\n"), std::string::npos) << all[i];
  }
  close(ready[0]);
  close(ready[1]);
}

namespace {

// Records the presenter's user-defined events the stack publishes.
class PresenterEvents : public QLMUserDefinedObservable {
 public:
  int OnUserDefinedEvent(int code, void* data, void**) override {
    std::lock_guard<std::mutex> g(m);
    if (code == 5001) {
      std::string text;
      for (auto* n = static_cast<QLMLinkedList*>(data); n != nullptr; n = n->getNext()) {
        text += std::to_string(n->getIntValue()) + "=" + (n->getStrValue() ? n->getStrValue() : "") + ";";
      }
      identity = text;
    } else if (code == 4002) {
      const auto* client = static_cast<HTTPClientRecord*>(data);
      clientAddress = client->address;
      ++controlRequests;
    }
    return 0;
  }
  std::mutex m;
  std::string identity;
  std::uint32_t clientAddress = 0;
  int controlRequests = 0;
};

}  // namespace

TEST_F(ControlNetns, PresenterEventsIconsAndFriendlyName) {
  // An icon in the description, its file made by ffmpeg beside it.
  std::string desc = ReadFile(descPath + "/DeviceDescription.xml");
  desc.replace(desc.find("<serviceList>"), 0,
               "<iconList><icon><mimetype>image/PNG</mimetype><width>48</width><height>48</height><depth>24</depth>"
               "<url>/icon.png</url></icon></iconList>");
  dir.Write("MediaServer/DeviceDescription.xml", desc);
  ASSERT_EQ(RunCommandQuiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "color=red:s=48x48", "-frames:v", "1",
                             descPath + "/icon_48x48.png"}),
            0);
  PresenterEvents events;
  Veltroy::GetInstance()->RegisterUserDefinedObserver(&events);
  StartProfile();
  const std::string udn = Udn();
  {
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_EQ(events.identity.find("2="), 0u) << events.identity;  // device ID, UDN, friendly name
    EXPECT_NE(events.identity.find(";1=" + udn + ";0="), std::string::npos) << events.identity;
  }
  const std::string base = "http://" + std::string(kDevAddress) + ":52235";
  const std::string description = Curl(*peer, base + DescUrl());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(description, m, std::regex("<url>(/vxl_[0-9]+_)</url>"))) << description;
  const std::string iconPath = m[1];
  peer->Exec({"curl", "-s", "-D", dir.path() + "/icon.head", "-o", dir.path() + "/icon.got", base + iconPath});
  EXPECT_EQ(ReadFile(dir.path() + "/icon.got"), ReadFile(descPath + "/icon_48x48.png"));
  EXPECT_NE(ReadFile(dir.path() + "/icon.head").find("CONTENT-TYPE: image/PNG\r\n"), std::string::npos);
  peer->Exec({"curl", "-s", "-D", "-", "-o", "/dev/null", base + iconPath + "other"}, nullptr);
  std::string notFound;
  peer->Exec({"curl", "-s", "-i", base + iconPath + "other"}, &notFound);
  EXPECT_EQ(notFound, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");

  // A control request is reported to the presenter with the peer's address.
  auto& curl =
      Post(ControlUrl("ConnectionManager"), "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\"",
           Envelope("GetProtocolInfo", ""), dir.path() + "/cm.txt");
  Action a;
  ASSERT_TRUE(g_inbox.Pop(&a));
  EXPECT_EQ(a.arguments.size(), 0u);
  ASSERT_EQ(Answer(a.id,
                   "<u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
                   "<Source>http-get:*:*:*</Source><Sink></Sink></u:GetProtocolInfoResponse>"),
            0);
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  {
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_EQ(events.controlRequests, 1);
    EXPECT_EQ(events.clientAddress, 0x02014D0Au);  // 10.77.1.2, first byte lowest
  }

  // A new friendly name reaches the served description (escaped once).
  EXPECT_EQ(VXLProfileChangeFriendlyName(profileId, u"Den &amp; Study"), 0);
  EXPECT_NE(Curl(*peer, base + DescUrl()).find("<friendlyName>Den &amp; Study</friendlyName>"), std::string::npos);
  Veltroy::GetInstance()->UnregisterUserDefinedObserver(&events);
}

TEST_F(ControlNetns, PresenterEvents101And102ByeByeAndReannounce) {
  StartProfile();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto& listener = peer->StartTest("ControlNetnsPeer.ByeByeListener", PeerSide(ready[1]));
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Veltroy::GetInstance()->PublishUserDefinedEvent(101, nullptr, nullptr);
  VXLString mac(u"02-00-00-00-00-01");
  {
    Locked lock;  // 102 re-announces: byebye first
    device->SendByeBye();
  }
  Veltroy::GetInstance()->PublishUserDefinedEvent(102, &mac, nullptr);
  EXPECT_EQ(listener.Wait(std::chrono::seconds(30)), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ControlNetns, ReceivedMulticastEventsReachTheApplicationOnceEach) {
  StartProfile();
  {
    // Events of earlier tests (the device hears its own multicast events too) do not count.
    std::lock_guard<std::mutex> g(g_statusLock);
    g_status.clear();
  }
  const int status = peer->RunTest("ControlNetnsPeer.MulticastEventSender", PeerSide(-1));
  ASSERT_EQ(status, 0);
  std::unique_lock<std::mutex> l(g_statusLock);
  auto ours = [] {
    std::vector<std::string> out;
    for (const std::string& s : g_status) {
      if (s.find("urn:x:serviceId:R") != std::string::npos) out.push_back(s);
    }
    return out;
  };
  ASSERT_TRUE(g_statusChanged.wait_for(l, std::chrono::seconds(20), [&] { return ours().size() >= 2; }));
  const auto received = ours();
  EXPECT_EQ(received[0], "23:SVCID=urn:x:serviceId:R;eventLevel=upnp:/info;Volume=1;");
  EXPECT_EQ(received[1], "23:SVCID=urn:x:serviceId:R;eventLevel=upnp:/info;Volume=2&3;");
  // The repeat and the stale SEQ 1 came between the two and were not delivered.
  EXPECT_EQ(received.size(), 2u);
}

namespace {
// Socket-monitor ticks the test fires itself.
class HeldMonitor : public VXLMonitorScheduler {
 public:
  int Arm(const char*, int, void (*)(int, void*, int), void*) override { return 1; }
  void Cancel(int) override {}
};
}  // namespace

TEST_F(ControlNetns, AnActionWaitingForItsAnswerOutlivesTheSocketMonitor) {
  static HeldMonitor monitor;  // the socket layer keeps it until the stack stops
  VXLSocketClass::SetMonitorScheduler(&monitor);
  StartProfile();
  auto& curl =
      Post(ControlUrl("ContentDirectory"), "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"",
           Envelope("GetSystemUpdateID", ""), dir.path() + "/slow.txt");
  Action a;
  ASSERT_TRUE(g_inbox.Pop(&a));
  {
    // Two idle ticks would close an ordinary quiet connection.
    Locked lock;
    VXLSocketClass::GetInstance()->MonitorTick();
    VXLSocketClass::GetInstance()->MonitorTick();
  }
  ASSERT_EQ(Answer(a.id,
                   "<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                   "<Id>3</Id></u:GetSystemUpdateIDResponse>"),
            0);
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  const std::string reply = ReadFile(dir.path() + "/slow.txt");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<Id>3</Id>"), std::string::npos);
  VXLSocketClass::SetMonitorScheduler(nullptr);
}

namespace {

// Server sockets of the control port left in CLOSE-WAIT: connections the server never closed.
int CloseWaitCount(const vxl::testing::Netns& ns) {
  std::string out;
  ns.Exec({"ss", "-Htan", "state", "close-wait", "sport", "=", ":52235"}, &out);
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Waits until the dev side has closed every such socket; the bound only guards a failure.
bool NoCloseWaitLeft(const vxl::testing::Netns& ns) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CloseWaitCount(ns) != 0) {
    if (std::chrono::steady_clock::now() > bound) return false;
  }
  return true;
}

}  // namespace

// An action's connection leaves the socket threads when the action is handed on: its UTF-8
// answer is written while another thread holds the global lock (the socket threads' lock), and
// the connection of an action never answered is closed when its profile ends.
TEST_F(ControlNetns, AnswersNeedNoGlobalLockAndTheProfilesEndClosesUnansweredActions) {
  StartProfile();
  const std::string url = ControlUrl("ContentDirectory");
  auto& answered = Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"",
                        Envelope("GetSystemUpdateID", ""), dir.path() + "/answered.txt");
  Action a;
  ASSERT_TRUE(g_inbox.Pop(&a));
  {
    Locked lock;
    int result = -1;
    std::thread worker([&] {
      result = VXLProfileSendActionResponseUtf8(
          profileId, a.id, 0,
          std::string("<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                      "<Id>5</Id></u:GetSystemUpdateIDResponse>"));
    });
    // curl ends once it has the whole answer, while the lock is still held here.
    EXPECT_EQ(answered.Wait(std::chrono::seconds(30)), 0);
    worker.join();
    EXPECT_EQ(result, 0);
  }
  const std::string reply = ReadFile(dir.path() + "/answered.txt");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<Id>5</Id>"), std::string::npos) << reply;

  auto& unanswered = Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"",
                          Envelope("GetSystemUpdateID", ""), dir.path() + "/unanswered.txt");
  ASSERT_TRUE(g_inbox.Pop(&a));
  GPStopProfile(profileId);
  GPTerminateProfile(profileId);
  GPRemoveProfileInfo(profileId);
  profileId = 0;
  device = nullptr;
  EXPECT_EQ(unanswered.Wait(std::chrono::seconds(30)), 52);  // curl: the server closed without a reply
  EXPECT_TRUE(NoCloseWaitLeft(*dev)) << CloseWaitCount(*dev) << " sockets left in CLOSE-WAIT";
}

// The socket thread hands an action on with its SOAP body unread; the thread that asks for the
// arguments parses it, needing no global lock (held here by the test thread throughout).
TEST_F(ControlNetns, ArgumentsAreReadByTheThreadThatAsksWithoutTheGlobalLock) {
  g_holdNotices = true;
  StartProfile();
  const std::string url = ControlUrl("ContentDirectory");
  auto& curl =
      Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
           Envelope("Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"),
           dir.path() + "/answered.txt");
  VXLList* notice = PopNotice();
  g_holdNotices = false;
  ASSERT_NE(notice, nullptr);
  const auto* request = static_cast<GPActionRequest*>(static_cast<GPParam*>(notice->next->next->data)->pointerValue);
  EXPECT_NE(request->soapBody, nullptr) << "the socket thread parsed the body";
  int actionId = -1;
  GPGetActionID(notice, &actionId);
  std::vector<std::pair<std::string, std::string>> arguments;
  {
    Locked lock;
    int result = -1;
    std::thread worker([&] {
      arguments = ReadArguments(notice);
      GPFreeActionNotification(notice);
      result = VXLProfileSendActionResponseUtf8(
          profileId, actionId, 0,
          std::string("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                      "<NumberReturned>0</NumberReturned></u:BrowseResponse>"));
    });
    EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
    worker.join();
    EXPECT_EQ(result, 0);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}, {"Filter", "*"}};
  EXPECT_EQ(arguments, expected);
  const std::string reply = ReadFile(dir.path() + "/answered.txt");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
}

// The application may have the socket thread that delivered an action answer it once the stack
// is done with the request: the job runs on that thread, with the global lock free, reads the
// arguments and answers; curl gets the answer.
TEST_F(ControlNetns, AnActionIsAnsweredOnItsSocketThreadAfterTheNotice) {
  StartProfile();
  g_answerProfile = profileId;
  g_answerAfterNotice = true;
  const std::string url = ControlUrl("ContentDirectory");
  auto& curl = Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
                    Envelope("Browse", "<ObjectID>7</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"),
                    dir.path() + "/answered.txt");
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  g_answerAfterNotice = false;
  AfterNotice seen;
  {
    std::unique_lock<std::mutex> l(g_afterNoticeLock);
    ASSERT_TRUE(g_afterNoticeDone.wait_for(l, std::chrono::seconds(20), [] { return g_afterNotice.has_value(); }));
    seen = *g_afterNotice;
    g_afterNotice.reset();
  }
  EXPECT_TRUE(seen.taken);
  EXPECT_TRUE(seen.sameThread);
  EXPECT_TRUE(seen.lockFree) << "the job ran holding the global lock";
  EXPECT_EQ(seen.answered, 0);
  const std::vector<std::pair<std::string, std::string>> expected = {{"ObjectID", "7"},
                                                                     {"BrowseFlag", "BrowseMetadata"}};
  EXPECT_EQ(seen.arguments, expected);
  const std::string reply = ReadFile(dir.path() + "/answered.txt");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<NumberReturned>0</NumberReturned>"), std::string::npos) << reply;
}

// A port scan, half requests and requests the parser refuses each end with the server's close of
// its socket; an action for a service the device does not host, or a garbage SOAPACTION, gets a
// fault at once instead of a connection that waits and then leaks. A real action still works.
TEST_F(ControlNetns, HostileConnectionsLeaveNoSocketAndUnroutedActionsAreAnswered) {
  static HeldMonitor monitor;  // no idle tick may close what the server itself must close
  VXLSocketClass::SetMonitorScheduler(&monitor);
  StartProfile();
  const std::string target = std::string("/dev/tcp/") + kDevAddress + "/52235";
  // Writes may meet a connection the server already closed: that is no failure of the peer.
  const std::string open = "exec 3<>" + target + " && ";
  const std::string script =
      "trap '' PIPE; for i in $(seq 25); do { " + open + "exec 3>&-; " +   // closes at once
      open + "printf 'POST /x HTTP/1.1\\r\\nHo' >&3; exec 3>&-; " +        // half a head
      open + "printf 'GET / HTTP/1.1\\nHost: a\\n\\n' >&3; exec 3>&-; " +  // bare LF
      open +
      "printf 'POST / HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nzz\\r\\n' >&3; exec 3>&-; " +  // bad chunk
      "} 2>/dev/null; done; exit 0";
  ASSERT_EQ(peer->Exec({"bash", "-c", script}), 0);
  EXPECT_TRUE(NoCloseWaitLeft(*dev)) << CloseWaitCount(*dev) << " sockets left in CLOSE-WAIT";

  const std::string url = ControlUrl("ContentDirectory");
  const struct {
    const char* soapAction;
    const char* name;
  } unrouted[] = {
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", "unhosted service"},
      {"garbage", "garbage SOAPACTION"},
      {"\"urn:schemas-upnp-org:service:ContentDirectory:1\"", "no action name"},
  };
  int n = 0;
  for (const auto& u : unrouted) {
    const std::string out = dir.path() + "/unrouted" + std::to_string(++n) + ".txt";
    auto& curl = Post(url, u.soapAction, Envelope("Play", "<InstanceID>0</InstanceID>"), out);
    EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0) << u.name;
    const std::string reply = ReadFile(out);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << u.name << "\n" << reply;
    EXPECT_NE(reply.find("<errorCode>401\r\n</errorCode>"), std::string::npos) << u.name << "\n" << reply;
  }
  Action a;
  EXPECT_FALSE(g_inbox.TryPop(&a));  // none of them reached the application

  auto& curl = Post(url, "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"",
                    Envelope("GetSystemUpdateID", ""), dir.path() + "/after.txt");
  ASSERT_TRUE(g_inbox.Pop(&a));
  ASSERT_EQ(Answer(a.id,
                   "<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                   "<Id>4</Id></u:GetSystemUpdateIDResponse>"),
            0);
  EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(ReadFile(dir.path() + "/after.txt").find("<Id>4</Id>"), std::string::npos);
  EXPECT_TRUE(NoCloseWaitLeft(*dev)) << CloseWaitCount(*dev) << " sockets left in CLOSE-WAIT";
  VXLSocketClass::SetMonitorScheduler(nullptr);
}

// The peer sides above, each run only by its test (skipped when run on their own).
namespace {
bool PeerSideRun() { return getenv("VXL_PEER_SIDE") != nullptr; }
int PeerReadyFd() { return std::atoi(getenv("VXL_PEER_READY")); }
[[noreturn]] void EndPeerSide(int status) {
  fflush(nullptr);
  _exit(status);
}
}  // namespace

TEST(ControlNetnsPeer, NotifyListener) {
  if (!PeerSideRun()) GTEST_SKIP() << "the peer side of a ControlNetns test";
  EndPeerSide(RunListener(getenv("VXL_PEER_FILE"), std::atoi(getenv("VXL_PEER_PORT")), PeerReadyFd()));
}

TEST(ControlNetnsPeer, MulticastEventListener) {
  if (!PeerSideRun()) GTEST_SKIP() << "the peer side of a ControlNetns test";
  EndPeerSide(ListenForMulticastEvent(PeerReadyFd()));
}

TEST(ControlNetnsPeer, ByeByeListener) {
  if (!PeerSideRun()) GTEST_SKIP() << "the peer side of a ControlNetns test";
  EndPeerSide(ListenForByeByesAndReannounce(PeerReadyFd()));
}

TEST(ControlNetnsPeer, MulticastEventSender) {
  if (!PeerSideRun()) GTEST_SKIP() << "the peer side of a ControlNetns test";
  EndPeerSide(SendMulticastEvents());
}
