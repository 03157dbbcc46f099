// The stack inside a namespace pair against real peers: gssdp-discover lists the device and
// hears it leave, curl fetches the descriptions, the announcement cycle is counted on the
// wire, and minidlna in the same namespace is discovered beside it.
#include <gtest/gtest.h>

#include <thread>

#include <compat/timer.h>

#include <vxl/upnp/DescriptionServer.h>

#include "stack_fixture.h"

using namespace upnptest;

namespace {

std::set<std::string> OurTargets(const std::string& udn) {
  return {udn, udn + "::upnp:rootdevice", udn + "::urn:schemas-upnp-org:device:MediaServer:1",
          udn + "::urn:schemas-upnp-org:service:ContentDirectory:1",
          udn + "::urn:schemas-upnp-org:service:ConnectionManager:1"};
}

std::set<std::string> UsnsOf(const std::string& out, const std::string& udn, std::set<std::string>* locations) {
  std::set<std::string> usns;
  for (const auto& r : DiscoveredResources(out)) {
    if (r.first.rfind(udn, 0) != 0) continue;
    usns.insert(r.first);
    if (locations != nullptr && !r.second.empty()) locations->insert(r.second);
  }
  return usns;
}

// Polls a file until it holds the text (the peer program has started and seen us), bounded.
bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends an M-SEARCH for upnp:rootdevice (MX 1) from `from` and returns what comes back to that
// socket within `ms`.
std::vector<std::string> Search(const char* from, int ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {"bind failed"};
  in_addr out{};
  inet_pton(AF_INET, kPeerAddress, &out);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  const std::string msg =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: upnp:rootdevice\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::string> replies;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) replies.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  return replies;
}

class RefuseAll : public HTTPTServerObservable {
 public:
  int calls = 0;
  int CheckClientAccess(HTTPClientRecord) override {
    ++calls;
    return 0;
  }
};

std::string Header(const std::string& response, const std::string& name) {
  std::regex line("(^|\\r\\n)" + name + ": ([^\\r]*)\\r\\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(response, m, line) ? std::string(m[2]) : std::string("<absent>");
}

}  // namespace

TEST_F(StackNetns, GssdpDiscoverListsTheDeviceAndHearsItLeave) {
  StartStack();
  StartDevice();
  const std::string udn = Udn();
  ASSERT_EQ(udn.rfind("uuid:", 0), 0u);
  std::string out;
  peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "ssdp:all", "-n", "4"}, &out);
  std::set<std::string> locations;
  EXPECT_EQ(UsnsOf(out, udn, &locations), OurTargets(udn)) << out;
  EXPECT_EQ(locations, (std::set<std::string>{"http://" + std::string(kDevAddress) + ":52235" + DescUrl()})) << out;
  // A search for one target is answered with that target only.
  peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "urn:schemas-upnp-org:service:ConnectionManager:1", "-n", "3"},
             &out);
  EXPECT_EQ(UsnsOf(out, udn, nullptr),
            (std::set<std::string>{udn + "::urn:schemas-upnp-org:service:ConnectionManager:1"}));

  // gssdp-discover reports a resource unavailable only once it knows it: wait until it has seen
  // all five, then stop the device and wait for all five to go.
  const std::string log = dir.path() + "/gssdp.out";
  auto& watcher = peer->Spawn({"gssdp-discover", "-i", link.ifB, "-m", "all", "-r", "1", "-n", "20"}, log);
  for (const std::string& target : OurTargets(udn)) ASSERT_TRUE(WaitForText(log, target + "\n")) << target;
  StopDevice();
  auto goneUsns = [&] {
    const std::string seen = ReadFile(log);
    const std::size_t first = seen.find("resource unavailable");
    return first == std::string::npos ? std::set<std::string>() : UsnsOf(seen.substr(first), udn, nullptr);
  };
  for (int i = 0; i < 200 && goneUsns() != OurTargets(udn); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  watcher.Kill();
  EXPECT_EQ(goneUsns(), OurTargets(udn)) << ReadFile(log);
}

TEST_F(StackNetns, CurlFetchesTheDescriptionAndEveryScpd) {
  StartStack();
  StartDevice();
  const std::string base = "http://" + std::string(kDevAddress) + ":52235";
  const std::string full = Curl(*peer, base + DescUrl(), {"-D", "-"});
  ASSERT_NE(full.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << full;
  const std::string head = full.substr(0, full.find("\r\n\r\n") + 4);
  const std::string body = full.substr(head.size(), full.rfind('|') - head.size());
  EXPECT_EQ(Header(head, "CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(Header(head, "SERVER"), "QRB, UPnP/1.0, Corvane UPnP SDK/1.0");
  EXPECT_EQ(Header(head, "connection"), "close");
  EXPECT_EQ(Header(head, "CONTENT-LANGUAGE"), "<absent>");
  EXPECT_EQ(Header(head, "CONTENT-LENGTH"), std::to_string(body.size()));
  EXPECT_NE(Header(head, "Date"), "<absent>");
  EXPECT_NE(body.find("<UDN>" + Udn() + "</UDN>"), std::string::npos);
  EXPECT_NE(body.find("<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"), std::string::npos);
  dir.Write("fetched.xml", body);
  EXPECT_EQ(RunCommandQuiet({"xmllint", "--noout", dir.path() + "/fetched.xml"}), 0);

  // HEAD: the header alone, with the length of the whole document.
  const std::string headOnly = Curl(*peer, base + DescUrl(), {"-I"});
  EXPECT_EQ(Header(headOnly, "CONTENT-LENGTH"), std::to_string(body.size()));
  EXPECT_EQ(headOnly.substr(headOnly.find("\r\n\r\n") + 4), "|200");
  EXPECT_EQ(Header(Curl(*peer, base + DescUrl(), {"-D", "-", "-H", "Accept-Language: fr"}), "CONTENT-LANGUAGE"),
            "UTF-8");

  std::regex scpd("<SCPDURL>([^<]+)</SCPDURL>");
  int fetched = 0;
  for (std::sregex_iterator it(body.begin(), body.end(), scpd), end; it != end; ++it, ++fetched) {
    const std::string reply = Curl(*peer, base + (*it)[1].str());
    ASSERT_EQ(reply.substr(reply.size() - 4), "|200") << (*it)[1].str();
    dir.Write("scpd.xml", reply.substr(0, reply.size() - 4));
    EXPECT_EQ(RunCommandQuiet({"xmllint", "--noout", dir.path() + "/scpd.xml"}), 0);
    EXPECT_NE(reply.find("<scpd"), std::string::npos);
  }
  EXPECT_EQ(fetched, 2);
  EXPECT_EQ(Curl(*peer, base + "/"), "|404");  // no handler has that path

  // A refusing observer: the peer gets 401, the PC itself is never asked.
  RefuseAll refuse;
  const int handlersBefore = Handlers();
  HTTPTServerObservableHolder::GetInstance()->SetObservable(&refuse);
  EXPECT_EQ(Curl(*peer, base + DescUrl()).substr(Curl(*peer, base + DescUrl()).rfind('|')), "|401");
  const int callsFromPeer = refuse.calls;
  EXPECT_GE(callsFromPeer, 1);
  const std::string local = Curl(*dev, "http://127.0.0.1:52235" + DescUrl());
  EXPECT_EQ(local.substr(local.rfind('|')), "|200");
  EXPECT_EQ(refuse.calls, callsFromPeer);
  HTTPTServerObservableHolder::GetInstance()->ClearObservable();
  // A refused request leaves no handler behind once its reply is out.
  EXPECT_EQ(Handlers(), handlersBefore);
}

TEST_F(StackNetns, EachAnnouncementCycleSendsTheSetTwice) {
  StartStack();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // In the peer: join the SSDP group, tell the test, count alive messages for a while.
  auto& listener = peer->Start([&]() -> int {
    const int fd = JoinPeerToGroup(1900, "239.255.255.250");
    if (fd < 0) return -fd;
    (void)!write(ready[1], "r", 1);
    int alive = 0;
    int byebye = 0;
    // The first cycle's datagrams, then quiet until the next cycle 10 s later.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, alive >= 10 ? 3000 : 15000) != 1) break;
      char buf[2048];
      const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n <= 0) break;
      const std::string msg(buf, static_cast<size_t>(n));
      if (msg.find("NTS: ssdp:alive") != std::string::npos) ++alive;
      if (msg.find("NTS: ssdp:byebye") != std::string::npos) ++byebye;
    }
    return alive * 10 + (byebye == 10 ? 1 : 0);
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  StartDevice();
  // 3 + 2 notification types, each sent twice; the byebye set before it likewise.
  EXPECT_EQ(listener.Wait(std::chrono::seconds(30)), 101);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(StackNetns, MinidlnaInTheSameNamespaceIsDiscoveredBesideUs) {
  const std::string root = dir.path() + "/minidlna";
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/media' '" + root + "/db' '" + root + "/log'").c_str()), 0);
  dir.Write("minidlna/minidlna.conf", "port=8200\nnetwork_interface=" + link.ifA + "\nmedia_dir=" + root +
                                          "/media\ndb_dir=" + root + "/db\nlog_dir=" + root +
                                          "/log\nfriendly_name=NeighbourDLNA\nnotify_interval=60\n"
                                          "uuid=4d696e69-444c-164e-9d41-00aabbccddee\n");
  auto& minidlna =
      dev->Spawn({"minidlnad", "-S", "-f", root + "/minidlna.conf", "-P", root + "/minidlna.pid"}, root + "/out.txt");
  StartStack();
  StartDevice();
  const std::string udn = Udn();
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "upnp:rootdevice", "-n", "4"}, &out);
    if (out.find("uuid:4d696e69-444c-164e-9d41-00aabbccddee") != std::string::npos) break;
  }
  EXPECT_NE(out.find("uuid:4d696e69-444c-164e-9d41-00aabbccddee::upnp:rootdevice"), std::string::npos) << out;
  EXPECT_NE(out.find(udn + "::upnp:rootdevice"), std::string::npos) << out;
  // Ours still answers everything with its own description.
  peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "ssdp:all", "-n", "4"}, &out);
  EXPECT_EQ(UsnsOf(out, udn, nullptr), OurTargets(udn));
  const std::string reply = Curl(*peer, "http://" + std::string(kDevAddress) + ":52235" + DescUrl());
  EXPECT_NE(reply.find("<UDN>" + udn + "</UDN>"), std::string::npos);
  minidlna.Kill();
}

TEST_F(StackNetns, SearchAnswersOnlySendersOnTheInterfacesSubnet) {
  // The peer also holds an address of another subnet, and the device has a route to it.
  peer->Ip({"addr", "add", "10.88.0.2/24", "dev", link.ifB});
  dev->Ip({"route", "add", "10.88.0.0/24", "via", kPeerAddress});
  StartStack();
  StartDevice();
  const std::string udn = Udn();
  const int status = peer->Run([&]() -> int {
    // The reply delay is at most 1000 ms for MX 1; 2500 ms leave room for the scheduler.
    const auto far = Search("10.88.0.2", 2500);
    const auto near = Search(kPeerAddress, 2500);
    if (!far.empty()) return 10;
    if (near.size() != 1) return 20 + static_cast<int>(near.size());
    const std::string& r = near[0];
    const bool ok = r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                    r.find("\r\nST: upnp:rootdevice\r\n") != std::string::npos &&
                    r.find("\r\nUSN: " + udn + "::upnp:rootdevice\r\n") != std::string::npos &&
                    r.find("\r\nLOCATION: http://10.77.1.1:52235/") != std::string::npos &&
                    r.find("\r\nEXT: \r\n") != std::string::npos;
    return ok ? 0 : 30;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(StackNetns, AnAddressChangeWithdrawsTheOldAnnouncement) {
  StartStack();
  StartDevice();
  const std::string udn = Udn();
  ASSERT_EQ(Announcements(), 2);  // veth and loopback
  dev->Ip({"addr", "flush", "dev", link.ifA});
  dev->Ip({"addr", "add", "10.77.1.9/24", "dev", link.ifA});
  // The interface watch notices the change within a tick or two; poll the outcome. A datagram the
  // old address sent just before the change may still be heard in the first round, so the poll
  // ends only when the new address is heard without the old one.
  std::string out;
  for (int i = 0; i < 10; ++i) {
    peer->Exec({"gssdp-discover", "-i", link.ifB, "-t", "upnp:rootdevice", "-n", "2"}, &out);
    if (out.find("10.77.1.9") != std::string::npos && out.find("10.77.1.1:") == std::string::npos) break;
  }
  std::set<std::string> locations;
  UsnsOf(out, udn, &locations);
  EXPECT_EQ(locations, (std::set<std::string>{"http://10.77.1.9:52235" + DescUrl()})) << out;
  EXPECT_EQ(Announcements(), 2);  // the old address's announcer is gone, not left beside the new one
  EXPECT_EQ(Curl(*peer, "http://10.77.1.9:52235" + DescUrl()).substr(0, 5), "<?xml");
}

TEST_F(StackNetns, AnnouncementsRepeatAfterTenSecondsThenEveryHalfMaxAge) {
  // Timers on a clock the test moves; nothing else here depends on them.
  auto clock = std::make_shared<compat::ManualClock>();
  compat::SetDefaultTimerClock(clock);
  StartStack();
  int ready[2];
  int counted[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(counted), 0);
  // In the peer: one byte to the test for every alive message of the device.
  peer->Start([&]() -> int {
    const int fd = JoinPeerToGroup(1900, "239.255.255.250");
    if (fd < 0) return -fd;
    (void)!write(ready[1], "r", 1);
    for (;;) {
      char buf[2048];
      const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n <= 0) return 103;
      if (std::string(buf, static_cast<size_t>(n)).find("NTS: ssdp:alive") != std::string::npos) {
        (void)!write(counted[1], "a", 1);
      }
    }
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Reads `count` notices; false when one is missing after a generous bound.
  auto receive = [&](int count) {
    for (int i = 0; i < count; ++i) {
      pollfd p{counted[0], POLLIN, 0};
      if (poll(&p, 1, 10000) != 1 || read(counted[0], &c, 1) != 1) return false;
    }
    return true;
  };
  // Nothing more than was asked for has arrived within a short look.
  auto quiet = [&] {
    pollfd p{counted[0], POLLIN, 0};
    return poll(&p, 1, 300) == 0;
  };
  StartDevice();
  EXPECT_TRUE(receive(10));
  EXPECT_TRUE(quiet());
  clock->Advance(9999);
  EXPECT_TRUE(quiet());
  clock->Advance(1);
  EXPECT_TRUE(receive(10));  // 10 s after the first cycle
  clock->Advance(899999);
  EXPECT_TRUE(quiet());
  clock->Advance(1);
  EXPECT_TRUE(receive(10));  // then every MaxAge / 2 = 900 s
  clock->Advance(900000);
  EXPECT_TRUE(receive(10));
  StopDevice();
  VXLTerminateVXL();
  started = false;
  compat::SetDefaultTimerClock(nullptr);
  for (int fd : {ready[0], ready[1], counted[0], counted[1]}) close(fd);
}
