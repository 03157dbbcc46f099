// A subscription's whole life against a scripted device in a peer namespace, on a clock the test
// moves: the device lets one renewal go unanswered, the control point subscribes again, and the
// events, renewals and UNSUBSCRIBE that follow must all go by the new SID. Events are sent with
// curl from the peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <compat/timer.h>

#include "cp_fixture.h"
#include "CPHandlers.h"
#include "GenericCPProfile.h"
#include "UPnPSubscription.h"

using namespace upnptest;

namespace {

constexpr const char* kUdn = "uuid:5c7e0000-0000-4000-8000-00000000fa4e";
constexpr const char* kServiceId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr int kDevicePort = 49300;

// ---- the scripted device (a child in the peer namespace; one thread, one request at a time) ----

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a header line of `request`, without surrounding blanks; empty when absent.
std::string HeaderValue(const std::string& request, const std::string& name) {
  const std::string lower = Lower(request);
  const std::size_t at = lower.find("\r\n" + Lower(name) + ":");
  if (at == std::string::npos) return std::string();
  std::size_t begin = at + 3 + name.size();
  const std::size_t end = request.find("\r\n", begin);
  while (begin < end && request[begin] == ' ') ++begin;
  return request.substr(begin, end - begin);
}

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Description() {
  return std::string(
             "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
             "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1"
             "</deviceType><friendlyName>Scripted</friendlyName><manufacturer>test</manufacturer><modelName>m"
             "</modelName><UDN>") +
         kUdn +
         "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
         "<serviceId>" +
         kServiceId +
         "</serviceId><SCPDURL>/cds.xml</SCPDURL><controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL>"
         "</service></serviceList></device></root>";
}

const char* const kScpd =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0"
    "</minor></specVersion><actionList><action><name>GetSystemUpdateID</name><argumentList><argument><name>Id"
    "</name><direction>out</direction><relatedStateVariable>SystemUpdateID</relatedStateVariable></argument>"
    "</argumentList></action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\"><name>SystemUpdateID"
    "</name><dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>";

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
}

// Answers every M-SEARCH, serves its description, grants subscriptions as uuid:sub-1,
// uuid:sub-2, ... for 300 s, lets the renewal of uuid:sub-1 go unanswered (the connection is
// closed), grants other renewals 400 s, and answers UNSUBSCRIBE. Each subscription request is
// reported on `report` as "SUBSCRIBE <sid> <callback>", "RENEW <sid>" or "UNSUBSCRIBE <sid>".
int RunScriptedDevice(int report) {
  const int udp = JoinPeerToGroup(1900, "239.255.255.250");
  if (udp < 0) return -udp;
  const int listener = BoundSocket(SOCK_STREAM, kDevicePort, kPeerAddress);
  if (listener < 0 || listen(listener, 8) != 0) return 103;
  WriteLine(report, "READY");
  int granted = 0;
  for (;;) {
    pollfd p[2] = {{udp, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return 104;
    if (p[0].revents & POLLIN) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("M-SEARCH", 0) == 0) {
        const std::string answer =
            std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: http://") + kPeerAddress +
            ":" + std::to_string(kDevicePort) +
            "/desc.xml\r\nSERVER: Linux/1.0 UPnP/1.0 scripted/1.0\r\n"
            "ST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: " +
            kUdn + "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
        sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (!(p[1].revents & POLLIN)) continue;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    const std::string sid = HeaderValue(request, "SID");
    if (request.rfind("POST /chunk ", 0) == 0) {
      // A chunked body (RFC 9112 §7.1): read to the last chunk, report what it carried.
      while (request.find("\r\n0\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string body;
      for (std::size_t at = request.find("\r\n\r\n") + 4; at < request.size();) {
        const std::size_t eol = request.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::size_t size = std::stoul(request.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        body += request.substr(eol + 2, size);
        at = eol + 2 + size + 2;
      }
      WriteLine(report, "CHUNK " + body);
      answer = Reply("200 OK", "", "");
    } else if (request.rfind("GET /desc.xml ", 0) == 0) {
      answer = Reply("200 OK", "Content-Type: text/xml\r\n", Description());
    } else if (request.rfind("GET /cds.xml ", 0) == 0) {
      answer = Reply("200 OK", "Content-Type: text/xml\r\n", kScpd);
    } else if (request.rfind("SUBSCRIBE /evt ", 0) == 0 && sid.empty()) {
      const std::string given = "uuid:sub-" + std::to_string(++granted);
      WriteLine(report, "SUBSCRIBE " + given + " " + HeaderValue(request, "CALLBACK"));
      answer = Reply("200 OK", "SID: " + given + "\r\nTIMEOUT: Second-300\r\n", "");
    } else if (request.rfind("SUBSCRIBE /evt ", 0) == 0) {
      WriteLine(report, "RENEW " + sid);
      if (sid != "uuid:sub-1") answer = Reply("200 OK", "SID: " + sid + "\r\nTIMEOUT: Second-400\r\n", "");
    } else if (request.rfind("UNSUBSCRIBE /evt ", 0) == 0) {
      WriteLine(report, "UNSUBSCRIBE " + sid);
      answer = Reply("200 OK", "", "");
    } else {
      answer = Reply("404 Not Found", "", "");
    }
    (void)!write(fd, answer.data(), answer.size());
    close(fd);
  }
}

// ---- the test side ----

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_events;  // "<udn> <SystemUpdateID>" of each event notice

void OnStatus(int, int, int code, int, VXLList* list) {
  std::string line;
  if (code == 21 && Param(list, 0) != nullptr && Param(list, 2) != nullptr) {
    line = S(Param(list, 0)->textValue);
    for (VXLList* n = static_cast<VXLList*>(Param(list, 2)->pointerValue); n != nullptr && n->data != nullptr;
         n = n->next) {
      auto* pair = static_cast<GPNameValue*>(n->data);
      if (S(pair->name) == "SystemUpdateID") line += " " + S(pair->value);
    }
  }
  GCPFreeNoticeList(list);
  if (line.empty()) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_events.push_back(line);
  g_changed.notify_all();
}

void OnDevice(int, int, int, int, VXLList* list) { GCPFreeNoticeList(list); }

class SubscriptionNetns : public StackNetns {
 protected:
  void TearDown() override {
    if (profileId > 0) {
      VXLStopProfile(profileId);
      VXLTerminateProfile(profileId);
    }
    if (deviceProcess != nullptr) deviceProcess->Kill(SIGKILL);
    StackNetns::TearDown();
    compat::SetDefaultTimerClock(nullptr);
    if (report >= 0) close(report);
  }

  void StartDeviceInPeer() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int writeEnd = fds[1];
    deviceProcess = &peer->Start([writeEnd] { return RunScriptedDevice(writeEnd); });
    close(fds[1]);
    report = fds[0];
    ASSERT_EQ(NextReport(), "READY");
  }

  void StartControlPoint() {
    StartStack();
    UICallbackInit table{};
    table.deviceInfo = OnDevice;
    table.deviceStatus = OnStatus;
    profileId = OpenControlPoint(dir.path() + "/cp", table);
    ASSERT_GT(profileId, 0);
  }

  // The next line the device reported; empty when none came within a generous bound.
  std::string NextReport() {
    std::string line;
    for (;;) {
      pollfd p{report, POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, 20000) != 1 || read(report, &c, 1) != 1) return std::string();
      if (c == '\n') return line;
      line += c;
    }
  }

  // Waits, checking under the global lock, until `done` holds; false after a generous bound.
  static bool Eventually(const std::function<bool(UPnPCPDevice*)>& done, int profile) {
    for (int i = 0; i < 20000; ++i) {
      {
        Locked lock;
        GenericCPProfile* p = GCPFindProfile(profile);
        if (p != nullptr && done(p->ControlPoint())) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The control point's record of that SID on the device's service, or null.
  static UPnPSubscription* Subscription(UPnPCPDevice* cp, const std::string& sid) {
    UPnPDevice* device = cp->FindDevice(W(kUdn).get());
    UPnPService* service = device != nullptr ? device->FindServiceById(W(kServiceId).get()) : nullptr;
    return service != nullptr ? service->FindSubscription(W(sid.substr(5)).get()) : nullptr;
  }

  // NOTIFY from the peer to the control point's callback; the HTTP status.
  std::string Notify(const std::string& callback, const std::string& sid, int seq, int value) {
    std::string out;
    peer->Exec({"curl",
                "-s",
                "--max-time",
                "20",
                "-o",
                "/dev/null",
                "-w",
                "%{http_code}",
                "-X",
                "NOTIFY",
                "-H",
                "NT: upnp:event",
                "-H",
                "NTS: upnp:propchange",
                "-H",
                "SID: " + sid,
                "-H",
                "SEQ: " + std::to_string(seq),
                "-H",
                "Content-Type: text/xml; charset=\"utf-8\"",
                "--data-binary",
                "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
                "<SystemUpdateID>" +
                    std::to_string(value) + "</SystemUpdateID></e:property></e:propertyset>",
                callback},
               &out);
    return out;
  }

  bool EventSeen(const std::string& line) {
    std::unique_lock<std::mutex> l(g_lock);
    return g_changed.wait_for(l, std::chrono::seconds(20),
                              [&] { return std::find(g_events.begin(), g_events.end(), line) != g_events.end(); });
  }

  int Subscribe() {
    Locked lock;
    return GCPFindProfile(profileId)->SubscribeService(W(kUdn).get(), W(kServiceId).get());
  }

  int profileId = 0;
  int report = -1;
  vxl::testing::NetnsProcess* deviceProcess = nullptr;
};

// "SUBSCRIBE uuid:sub-1 <http://a:p/path/>": {sid, callback URL}.
std::pair<std::string, std::string> Granted(const std::string& line) {
  const std::size_t blank = line.find(' ', 10);
  if (line.rfind("SUBSCRIBE ", 0) != 0 || blank == std::string::npos) return {};
  std::string callback = line.substr(blank + 1);
  if (callback.size() >= 2 && callback.front() == '<' && callback.back() == '>')
    callback = callback.substr(1, callback.size() - 2);
  return {line.substr(10, blank - 10), callback};
}

}  // namespace

TEST_F(SubscriptionNetns, AResubscriptionAfterAFailedRenewalOwnsEventsRenewalsAndUnsubscribe) {
  auto clock = std::make_shared<compat::ManualClock>();
  compat::SetDefaultTimerClock(clock);
  StartDeviceInPeer();  // forked before the stack starts a thread
  StartControlPoint();
  ASSERT_TRUE(Eventually([](UPnPCPDevice* cp) { return cp->FindDevice(W(kUdn).get()) != nullptr; }, profileId));

  // The first subscription: granted, its initial event taken.
  ASSERT_EQ(Subscribe(), 0);
  const auto granted = Granted(NextReport());
  const std::string first = granted.first, callback = granted.second;
  ASSERT_EQ(first, "uuid:sub-1");
  ASSERT_TRUE(Eventually([&](UPnPCPDevice* cp) { return Subscription(cp, first) != nullptr; }, profileId));
  EXPECT_EQ(Notify(callback, first, 0, 10), "200");
  EXPECT_TRUE(EventSeen(std::string(kUdn) + " 10"));

  // Its renewal, at three quarters of 300 s, goes unanswered; 30 s later the subscription has
  // ended and leaves the service.
  clock->Advance(225000);
  ASSERT_EQ(NextReport(), "RENEW uuid:sub-1");
  { Locked lock; }  // the timer callback that sent it (and armed the wait for the reply) is done
  clock->Advance(30000);
  ASSERT_TRUE(Eventually([](UPnPCPDevice* cp) { return cp->GetSubscriptionManager()->Count() == 0; }, profileId));
  {
    Locked lock;
    EXPECT_EQ(Subscription(GCPFindProfile(profileId)->ControlPoint(), first), nullptr);
  }

  // A new SUBSCRIBE: the new SID's events are taken, the dead one's refused.
  ASSERT_EQ(Subscribe(), 0);
  const auto regranted = Granted(NextReport());
  const std::string second = regranted.first, callback2 = regranted.second;
  ASSERT_EQ(second, "uuid:sub-2");
  ASSERT_TRUE(Eventually([&](UPnPCPDevice* cp) { return Subscription(cp, second) != nullptr; }, profileId));
  EXPECT_EQ(Notify(callback2, second, 0, 20), "200");
  EXPECT_TRUE(EventSeen(std::string(kUdn) + " 20"));
  EXPECT_EQ(Notify(callback, first, 1, 11), "412");

  // The new subscription renews (granted 400 s) and renews again at three quarters of that.
  clock->Advance(225000);
  ASSERT_EQ(NextReport(), "RENEW uuid:sub-2");
  EXPECT_TRUE(Eventually(
      [&](UPnPCPDevice* cp) {
        UPnPSubscription* s = Subscription(cp, second);
        return s != nullptr && s->GetTimeout() == 400;
      },
      profileId));
  clock->Advance(300000);
  EXPECT_EQ(NextReport(), "RENEW uuid:sub-2");
  EXPECT_EQ(Notify(callback2, second, 1, 21), "200");
  EXPECT_TRUE(EventSeen(std::string(kUdn) + " 21"));

  // UNSUBSCRIBE names the live subscription.
  {
    Locked lock;
    EXPECT_EQ(GCPFindProfile(profileId)->UnSubscribeService(W(kUdn).get(), W(kServiceId).get()), 0);
  }
  EXPECT_EQ(NextReport(), "UNSUBSCRIBE uuid:sub-2");
}

// The control point's chunked-request forwarder reaches a device with a well-framed body.
TEST_F(SubscriptionNetns, AChunkedRequestReachesTheDevice) {
  StartDeviceInPeer();
  StartControlPoint();
  ASSERT_TRUE(Eventually([](UPnPCPDevice* cp) { return cp->FindDevice(W(kUdn).get()) != nullptr; }, profileId));
  int socket = -1;
  {
    Locked lock;
    UPnPCPDevice* cp = GCPFindProfile(profileId)->ControlPoint();
    VXLString header(W("POST /chunk HTTP/1.1\r\nHOST: " + std::string(kPeerAddress) + ":" +
                       std::to_string(kDevicePort) + "\r\nTransfer-Encoding: chunked\r\n\r\n")
                         .get());
    VXLString text(u"hello, device");
    VXLString peerAddress(W(kPeerAddress).get());
    socket = cp->SendChunkedRequest(0, nullptr, &text, 0, 0, static_cast<std::uint32_t>(text.GetLength()), 0, &header,
                                    &peerAddress, kDevicePort);
    ASSERT_GE(socket, 0);
  }
  EXPECT_EQ(NextReport(), "CHUNK hello, device");
  Locked lock;
  GCPFindProfile(profileId)->ControlPoint()->CloseClientConnection(socket);
}
