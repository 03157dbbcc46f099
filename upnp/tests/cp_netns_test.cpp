// The control point inside a namespace pair: a control-point profile in "dev" discovers, in
// "peer", our own device stack (a child process), minidlna and gerbera; it lists and describes
// them, browses their ContentDirectory, receives their initial events, hears a byebye and lets a
// silent device expire.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <vxl/upnp/GPInterface.h>
#include <vxl/upnp/SOAP.h>

#include "cp_fixture.h"
#include "GenericCPProfile.h"

using namespace upnptest;

namespace {

constexpr const char* kMinidlnaUdn = "uuid:4d696e69-444c-164e-9d41-00aabbccddee";
constexpr const char* kGerberaUdn = "uuid:9e7bea81-1111-4f5e-8131-00aabbccddee";
constexpr const char* kCds = "urn:schemas-upnp-org:service:ContentDirectory";

std::vector<std::pair<std::string, std::string>> Pairs(VXLList* list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (VXLList* n = list; n != nullptr && n->data != nullptr; n = n->next) {
    auto* p = static_cast<GPNameValue*>(n->data);
    out.emplace_back(S(p->name), S(p->value));
  }
  return out;
}

// What the profile's callback table received, as plain records for the test thread.
struct Notice {
  int entry = 0;
  int code = 0;
  int detail = 0;
  std::string udn, name, type;                             // device notices; events: udn and service in udn/name
  std::string command;                                     // action answers
  void* context = nullptr;                                 // action answers
  std::vector<std::pair<std::string, std::string>> pairs;  // variables, outputs, or [code, text]
};

class Inbox {
 public:
  void Push(Notice n) {
    std::lock_guard<std::mutex> g(m_);
    all_.push_back(std::move(n));
    cv_.notify_all();
  }
  // Waits for the first notice (from the start) that `match` accepts.
  // The devices the notices so far leave present: each added (code 0) and not removed since.
  std::set<std::string> Present() {
    std::lock_guard<std::mutex> g(m_);
    std::set<std::string> present;
    for (const Notice& n : all_) {
      if (n.entry == 1 && n.code == 0) present.insert(n.udn);
      if (n.entry == 1 && n.code == 1) present.erase(n.udn);
    }
    return present;
  }
  bool WaitFor(const std::function<bool(const Notice&)>& match, Notice* out,
               std::chrono::seconds limit = std::chrono::seconds(40)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (const Notice& n : all_) {
        if (match(n)) {
          if (out != nullptr) *out = n;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Notice> all_;
};
Inbox g_inbox;

void OnDevice(int, int, int code, int detail, VXLList* list) {
  Notice n;
  n.entry = 1;
  n.code = code;
  n.detail = detail;
  if (GPParam* p = Param(list, 0)) {
    auto* e = static_cast<GPDeviceEntry*>(p->pointerValue);
    n.udn = S(e->udn);
    n.name = S(e->friendlyName);
    n.type = S(e->deviceType);
  }
  GCPFreeNoticeList(list);
  g_inbox.Push(n);
}

void OnStatus(int, int, int code, int detail, VXLList* list) {
  Notice n;
  n.entry = 2;
  n.code = code;
  n.detail = detail;
  n.udn = Param(list, 0) ? S(Param(list, 0)->textValue) : "";
  n.name = Param(list, 1) ? S(Param(list, 1)->textValue) : "";
  if (GPParam* p = Param(list, 2)) n.pairs = Pairs(static_cast<VXLList*>(p->pointerValue));
  GCPFreeNoticeList(list);
  g_inbox.Push(n);
}

void OnCommand(int, int, int code, int detail, VXLList* list) {
  Notice n;
  n.entry = 3;
  n.code = code;
  n.detail = detail;
  if (GPParam* p = Param(list, 0)) n.context = p->pointerValue;
  if (GPParam* p = Param(list, 1)) n.command = S(p->textValue);
  if (GPParam* p = Param(list, 2)) {
    if (detail == 0) {
      n.pairs = Pairs(static_cast<VXLList*>(p->pointerValue));
    } else {
      auto* texts = static_cast<VXLList*>(p->pointerValue);
      n.pairs.emplace_back(S(static_cast<VXLChar*>(texts->data)), S(static_cast<VXLChar*>(texts->next->data)));
    }
  }
  GCPFreeNoticeList(list);
  g_inbox.Push(n);
}

// ---- our own device, run in the peer namespace by a child process ----

std::mutex g_peerLock;
std::condition_variable g_peerActions;
std::vector<int> g_peerQueue;

void OnPeerAction(int, int code, int, VXLList* list) {
  int read = 0;
  GPGetActionID(list, &read);
  GPFreeActionNotification(list);
  if (code != 51) return;
  const int id = read;
  std::lock_guard<std::mutex> g(g_peerLock);
  g_peerQueue.insert(g_peerQueue.end(), 1, id);
  g_peerActions.notify_all();
}

// Runs a device stack on the sample description until a byte arrives on `commandFd` (then it
// says byebye and ends) or until it is killed. Every action gets an empty Browse answer.
int RunOwnDevice(const std::string& root, int commandFd) {
  setenv("VXL_REGISTRY_DIR", root.c_str(), 1);
  setenv("VXL_PRIVATE_DIR", root.c_str(), 1);
  Veltroy::SetDatabasePath((root + "/presenter.db").c_str());
  vxl::testing::UpnpPorts ports;
  ports.maxAge = 6;
  std::ofstream(root + "/UPnPConfig.xml") << vxl::testing::UpnpConfigXml(ports);
  VXLString config(W(root + "/UPnPConfig.xml").get());
  if (VXLInitializeVXL(config.GetBuffer()) != 0) return 10;
  GPUICallbackInit table{};
  table.notifications = OnPeerAction;
  int local = 0;
  int profileId = 0;
  VXLString desc(W(root + "/MediaServer").get());
  if (VXLInitializeProfile(&table, desc.GetBuffer(), 1, &local) != 0 || VXLConnect(local, 0, &profileId) != 0 ||
      GPStartProfile(profileId, nullptr) != 0)
    return 11;
  std::thread answerer([profileId] {
    for (;;) {
      std::unique_lock<std::mutex> l(g_peerLock);
      g_peerActions.wait(l, [] { return !g_peerQueue.empty(); });
      const int id = static_cast<int>(g_peerQueue.front());
      g_peerQueue.erase(g_peerQueue.begin());
      l.unlock();
      if (id < 0) return;
      VXLString type(u"urn:schemas-upnp-org:service:ContentDirectory:1");
      VXLString name(u"Browse");
      VXLLinkedList outputs;
      VXLString n1(u"Result");
      VXLString v1(u"&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"&gt;&lt;/DIDL-Lite&gt;");
      VXLString n2(u"NumberReturned");
      VXLString v2(u"0");
      outputs.Append(new ArgumentList(&n1, &v1));
      outputs.Append(new ArgumentList(&n2, &v2));
      const std::unique_ptr<VXLString> body(SOAPActionResponseBody(&type, &name, &outputs));
      VXLList* list = GPCreateParamList();
      GPAppendParamText(list, body->GetBuffer());
      VXLProfileSendActionResponse(profileId, id, 0, list);
      VXLListDestroy(list, nullptr);
      ClearOwned<ArgumentList>(outputs);
    }
  });
  char byte = 0;
  while (read(commandFd, &byte, 1) < 0 && errno == EINTR) {
  }
  GPStopProfile(profileId);  // byebye
  {
    std::lock_guard<std::mutex> g(g_peerLock);
    g_peerQueue.push_back(-1);
    g_peerActions.notify_all();
  }
  answerer.join();
  GPTerminateProfile(profileId);
  GPRemoveProfileInfo(profileId);
  VXLTerminateVXL();
  return 0;
}

class ControlPointNetns : public StackNetns {
 protected:
  void StartPeers() {
    // Gerbera's UPnP library also binds the interface's IPv6 address, which is unusable while
    // its duplicate-address check runs: the peer namespace is IPv4 only.
    peer->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    peer->Exec({"sysctl", "-q", "-w", "net.ipv6.conf." + link.ifB + ".disable_ipv6=1"});
    const std::string gerb = dir.path() + "/gerbera";
    ASSERT_EQ(std::system(("mkdir -p '" + gerb + "/home'").c_str()), 0);
    dir.Write("gerbera/config.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config version=\"2\" "
              "xmlns=\"http://mediatomb.cc/config/2\"><server><ui enabled=\"no\"/><name>NeighbourGerbera</name>"
              "<udn>" +
                  std::string(kGerberaUdn) + "</udn><home>" + gerb +
                  "/home</home><webroot>/usr/share/gerbera/web</webroot><alive>1800</alive><storage>"
                  "<sqlite3 enabled=\"yes\"><database-file>gerbera.db</database-file></sqlite3></storage>"
                  "</server><import hidden-files=\"no\"><scripting script-charset=\"UTF-8\"><common-script>"
                  "/usr/share/gerbera/js/common.js</common-script><playlist-script>/usr/share/gerbera/js/"
                  "playlists.js</playlist-script><virtual-layout type=\"builtin\"><import-script>/usr/share/"
                  "gerbera/js/import.js</import-script></virtual-layout></scripting><mappings>"
                  "<extension-mimetype ignore-unknown=\"no\"><map from=\"mp3\" to=\"audio/mpeg\"/>"
                  "</extension-mimetype></mappings></import><transcoding enabled=\"no\"/></config>");
    gerbera =
        &peer->Spawn({"gerbera", "-c", gerb + "/config.xml", "-m", gerb + "/home", "-i", kPeerAddress, "-p", "49152"},
                     gerb + "/out.txt");
    // Gerbera binds the SSDP port only if it comes first; the others share it. Its web port
    // answering means it is up (curl does the retrying).
    std::string out;
    peer->Exec({"curl", "-s", "-o", "/dev/null", "--retry", "30", "--retry-delay", "1", "--retry-connrefused",
                "http://" + std::string(kPeerAddress) + ":49152/description.xml"},
               &out);
    // Our own device first: the child is forked before this process starts any thread.
    const std::string own = dir.path() + "/own";
    ASSERT_EQ(
        std::system(("mkdir -p '" + own + "' && cp -r '" + SourceDir() + "/data/MediaServer' '" + own + "/MediaServer'")
                        .c_str()),
        0);
    ASSERT_EQ(pipe(command), 0);
    const int readEnd = command[0];
    ownDevice = &peer->Start([own, readEnd] { return RunOwnDevice(own, readEnd); });
    close(command[0]);

    const std::string mini = dir.path() + "/minidlna";
    ASSERT_EQ(std::system(("mkdir -p '" + mini + "/media' '" + mini + "/db' '" + mini + "/log'").c_str()), 0);
    dir.Write("minidlna/minidlna.conf", "port=8200\nnetwork_interface=" + link.ifB + "\nmedia_dir=" + mini +
                                            "/media\ndb_dir=" + mini + "/db\nlog_dir=" + mini +
                                            "/log\nfriendly_name=NeighbourDLNA\nnotify_interval=5\n"
                                            "uuid=4d696e69-444c-164e-9d41-00aabbccddee\n");
    minidlna = &peer->Spawn({"minidlnad", "-S", "-f", mini + "/minidlna.conf", "-P", mini + "/minidlna.pid"},
                            mini + "/out.txt");
  }

  void StartControlPoint() {
    StartStack();
    UICallbackInit table{};
    table.deviceInfo = OnDevice;
    table.deviceStatus = OnStatus;
    table.commandResponse = OnCommand;
    profileId = OpenControlPoint(dir.path() + "/cp", table);
    ASSERT_GT(profileId, 0);
  }

  void TearDown() override {
    if (profileId > 0) {
      VXLStopProfile(profileId);
      VXLTerminateProfile(profileId);
    }
    if (command[1] >= 0) close(command[1]);
    StackNetns::TearDown();
  }

  // A device added whose UDN `match` accepts; its UDN.
  std::string Added(const std::function<bool(const std::string&)>& match) {
    Notice n;
    EXPECT_TRUE(g_inbox.WaitFor([&](const Notice& x) { return x.entry == 1 && x.code == 0 && match(x.udn); }, &n));
    EXPECT_EQ(n.type, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_FALSE(n.name.empty());
    return n.udn;
  }

  int Invoke(const std::string& udn, const std::string& type, const std::string& action,
             const std::vector<std::pair<std::string, std::string>>& arguments, void* context, VXLList** response) {
    Locked lock;
    GenericCPProfile* profile = GCPFindProfile(profileId);
    if (profile == nullptr) return -100;
    VXLList* list = GPCreateParamList();
    for (const auto& [name, value] : arguments)
      GPAppendParam(list, GPCreateNameValue(W(name)->GetBuffer(), W(value)->GetBuffer()));
    const int result =
        profile->HandleActionInvoke(W(udn).get(), W(type).get(), W(action).get(), list, context, response);
    GPFreeParamList(list);
    return result;
  }

  int profileId = 0;
  int command[2] = {-1, -1};
  vxl::testing::NetnsProcess* ownDevice = nullptr;
  vxl::testing::NetnsProcess* minidlna = nullptr;
  vxl::testing::NetnsProcess* gerbera = nullptr;
};

}  // namespace

TEST_F(ControlPointNetns, DiscoversDescribesBrowsesSubscribesAndLosesDevices) {
  StartPeers();
  StartControlPoint();
  auto is = [](const char* udn) { return [udn](const std::string& x) { return x == udn; }; };
  EXPECT_EQ(Added(is(kMinidlnaUdn)), kMinidlnaUdn);
  EXPECT_EQ(Added(is(kGerberaUdn)), kGerberaUdn);
  // Ours: the one UDN that is neither peer's (the stack made it at start).
  const std::string own = Added([](const std::string& x) { return x != kMinidlnaUdn && x != kGerberaUdn; });
  ASSERT_FALSE(own.empty());

  const std::vector<std::string> udns = {own, kMinidlnaUdn, kGerberaUdn};
  for (const std::string& udn : udns) {
    SCOPED_TRACE(udn);
    // Device details, its services and its description.
    VXLList* response = nullptr;
    ASSERT_EQ(Invoke(udn, "DeviceService", "GetDeviceInfo", {}, nullptr, &response), 0);
    auto* info = static_cast<GPDeviceInfo*>(Param(response, 2)->pointerValue);
    EXPECT_EQ(S(info->udn), udn);
    EXPECT_EQ(S(info->ipAddress), kPeerAddress);
    EXPECT_EQ(S(info->deviceType), "urn:schemas-upnp-org:device:MediaServer");
    EXPECT_GT(info->port, 0);
    if (udn == kMinidlnaUdn) {
      // Icon URLs made absolute against the description's location.
      ASSERT_NE(info->icons, nullptr);
      EXPECT_EQ(S(static_cast<GPIconInfo*>(info->icons->data)->url), "http://10.77.1.2:8200/icons/sm.png");
    }
    GCPFreeNoticeList(response);
    ASSERT_EQ(Invoke(udn, "DeviceService", "GetServiceList", {}, nullptr, &response), 0);
    std::vector<std::string> services;
    for (VXLList* n = static_cast<VXLList*>(Param(response, 2)->pointerValue); n && n->data; n = n->next)
      services.push_back(S(static_cast<GPServiceEntry*>(n->data)->serviceType));
    GCPFreeNoticeList(response);
    EXPECT_NE(std::find(services.begin(), services.end(), kCds), services.end());
    EXPECT_NE(std::find(services.begin(), services.end(), "urn:schemas-upnp-org:service:ConnectionManager"),
              services.end());
    {
      // The short service records of the control point: type without version, id, version.
      Locked lock;
      auto short_ = GCPFindProfile(profileId)->ControlPoint()->VXLGetExternalDeviceServiceInfoListMA(W(udn).get());
      ASSERT_NE(short_, nullptr);
      std::vector<std::string> types;
      for (const CPServiceInfo& info : *short_) {
        types.push_back(N16(info.serviceType));
        EXPECT_NE(N16(info.serviceId).find(":serviceId:"), std::string::npos) << N16(info.serviceId);
        EXPECT_FALSE(info.version.empty());
      }
      EXPECT_EQ(types, services);
    }
    ASSERT_EQ(Invoke(udn, "DeviceService", "GetDeviceDescription", {}, nullptr, &response), 0);
    EXPECT_NE(S(Param(response, 2)->textValue).find("<UDN>" + udn + "</UDN>"), std::string::npos);
    GCPFreeNoticeList(response);
    ASSERT_EQ(Invoke(udn, "DeviceService", "GetServiceDescription", {{"", "ContentDirectory"}}, nullptr, &response), 0);
    EXPECT_NE(S(Param(response, 2)->textValue).find("Browse"), std::string::npos);
    GCPFreeNoticeList(response);
  }
  {
    VXLList* response = nullptr;
    ASSERT_EQ(Invoke("", "DeviceService", "GetDeviceList", {}, nullptr, &response), 0);
    // Each element is a device entry: its fields name the described devices.
    std::vector<std::string> listed;
    for (VXLList* n = static_cast<VXLList*>(Param(response, 2)->pointerValue); n && n->data; n = n->next) {
      auto* e = static_cast<GPDeviceEntry*>(n->data);
      listed.push_back(S(e->udn));
      EXPECT_FALSE(S(e->friendlyName).empty()) << S(e->udn);
      EXPECT_NE(S(e->deviceType).find("urn:schemas-upnp-org:device:MediaServer"), std::string::npos) << S(e->udn);
    }
    GCPFreeNoticeList(response);
    std::vector<std::string> expected = udns;
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The control point's own list holds the same devices.
    Locked lock;
    std::vector<std::string> held;
    for (const auto& d : *GCPFindProfile(profileId)->ControlPoint()->GetDeviceList()) held.push_back(N(d->UDNRef()));
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, expected);
  }

  // Browse "0" on each: a DIDL-Lite result through entry 3.
  const std::string browse =
      "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
      "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>";
  static int contexts[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(udns[i]);
    ASSERT_EQ(Invoke(udns[i], kCds, "Browse", {{"", browse}}, &contexts[i], nullptr), 0);
    Notice n;
    ASSERT_TRUE(g_inbox.WaitFor([&](const Notice& x) { return x.entry == 3 && x.context == &contexts[i]; }, &n));
    EXPECT_EQ(n.code, 51);
    EXPECT_EQ(n.detail, 0);
    EXPECT_EQ(n.command, "Browse");
    bool didl = false;
    for (const auto& [name, value] : n.pairs)
      didl = didl || (name == "Result" && value.find("DIDL-Lite") != std::string::npos);
    EXPECT_TRUE(didl);
  }
  {
    Locked lock;
    EXPECT_EQ(GCPFindProfile(profileId)->PendingActions(), 0);
  }

  // Subscriptions: the initial event of each ContentDirectory.
  for (const std::string& udn : udns) {
    Locked lock;
    EXPECT_EQ(
        GCPFindProfile(profileId)->SubscribeService(W(udn).get(), W("urn:upnp-org:serviceId:ContentDirectory").get()),
        0);
  }
  // minidlna 1.3.0 grants the subscription and connects to the callback, but never writes its
  // NOTIFY on that connection (seen with strace: connect, then no send), so only ours and
  // gerbera's initial events are awaited.
  for (const std::string& udn : {own, std::string(kGerberaUdn)}) {
    SCOPED_TRACE(udn);
    Notice n;
    ASSERT_TRUE(g_inbox.WaitFor([&](const Notice& x) { return x.entry == 2 && x.code == 21 && x.udn == udn; }, &n));
    EXPECT_EQ(n.name, "ContentDirectory");
    bool update = false;
    for (const auto& [name, value] : n.pairs) update = update || name == "SystemUpdateID";
    EXPECT_TRUE(update);
  }
  {
    Locked lock;
    EXPECT_EQ(
        GCPFindProfile(profileId)->UnSubscribeService(W(kGerberaUdn).get(), W("urn:upnp-org:serviceId:nothing").get()),
        16);
  }

  // minidlna says byebye when it stops; our device is killed and expires (max-age 6 s).
  minidlna->Kill(SIGTERM);
  EXPECT_TRUE(
      g_inbox.WaitFor([&](const Notice& x) { return x.entry == 1 && x.code == 1 && x.udn == kMinidlnaUdn; }, nullptr));
  ownDevice->Kill(SIGKILL);
  EXPECT_TRUE(g_inbox.WaitFor([&](const Notice& x) { return x.entry == 1 && x.code == 1 && x.udn == own; }, nullptr));
  {
    // The list matches the notices. minidlna may come back after its byebye when an answer to a
    // search it got just before stopping arrives late; then it is listed, and announced again.
    Locked lock;
    const std::set<std::string> present = g_inbox.Present();
    EXPECT_EQ(present.count(own), 0u);
    EXPECT_EQ(present.count(kGerberaUdn), 1u);
    std::set<std::string> held;
    for (const auto& d : *GCPFindProfile(profileId)->ControlPoint()->GetDeviceList()) held.insert(N(d->UDNRef()));
    EXPECT_EQ(held, present);
  }
  gerbera->Kill(SIGTERM);
  EXPECT_TRUE(
      g_inbox.WaitFor([&](const Notice& x) { return x.entry == 1 && x.code == 1 && x.udn == kGerberaUdn; }, nullptr));
}
