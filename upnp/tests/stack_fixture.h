// A whole stack inside a network namespace ("dev") joined by a veth pair to a peer namespace:
// configuration and the sample description in a temporary folder, the stack started through
// VXLInitializeVXL, one device opened on the sample description, peers run in "peer".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <presenter/Veltroy.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/testing/netns.h>
#include <vxl/testing/upnp_config.h>
#include <vxl/upnp/Profile.h>
#include "StartUp.h"
#include "UPnPControlDevice.h"

#include "upnp_test_util.h"

namespace upnptest {

constexpr const char* kDevAddress = "10.77.1.1";
constexpr const char* kPeerAddress = "10.77.1.2";
constexpr int kHttpPort = 52235;

class Locked {
 public:
  Locked() { VXLGlobalLock::GetInstance()->Lock(); }
  ~Locked() { VXLGlobalLock::GetInstance()->Unlock(); }
};

// The device profile a test application would write: interface notices re-announce.
class TestProfile : public DeviceProfile {
 public:
  UPnPControlDevice* device = nullptr;
  int id = 0;
  int Start() override { return device->Initialize(); }
  int Stop() override {
    device->SendByeBye();
    return 0;
  }
  std::unique_ptr<VXLString> GetName() override { return std::make_unique<VXLString>(u"Test Device Profile"); }
  int GetType() override { return 1; }
  void SetId(int v) override { id = v; }
  int GetId() override { return id; }
  void SocketClosed(int, int) override {}
  void HandleNICNotification(int type, VXLString* address) override {
    device->VXLHandleRemovedInterface(address);
    if (type == 2) device->VXLHandleAddedInterface(address);
  }
  void HandleAction(int, VXLString*, VXLString*, VXLString*, std::unique_ptr<VXLString>, int) override {}
  int HandleMultiCastEventNotification(VXLLinkedList*, int, int) override { return 0; }
  int HandleEventing(VXLString*, VXLLinkedList*) override { return 0; }
};

inline std::string SourceDir() { return VXL_UPNP_SOURCE_DIR; }

// A socket of `type` (reusing its address) bound to `port` on `address` (null: any); -1 when
// it could not be bound.
inline int BoundSocket(int type, int port, const char* address) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (address != nullptr) inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In the peer: a datagram socket bound to `port` and joined to the multicast `group` on the
// peer's address. The descriptor, or -101 when it could not be bound, -102 when it could not join
// (the negated exit codes of the peer sides that use it).
inline int JoinPeerToGroup(int port, const char* group) {
  const int fd = BoundSocket(SOCK_DGRAM, port, nullptr);
  if (fd < 0) return -101;
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  inet_pton(AF_INET, kPeerAddress, &m.imr_interface);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    close(fd);
    return -102;
  }
  return fd;
}

class StackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    topology = std::make_unique<vxl::testing::NetTopology>();
    dev = &topology->AddNamespace("upnpdev");
    peer = &topology->AddNamespace("upnppeer");
    link = topology->Connect(*dev, std::string(kDevAddress) + "/24", *peer, std::string(kPeerAddress) + "/24");
    setenv("VXL_REGISTRY_DIR", dir.path().c_str(), 1);
    setenv("VXL_PRIVATE_DIR", dir.path().c_str(), 1);
    Veltroy::SetDatabasePath((dir.path() + "/presenter.db").c_str());
    const std::string copy = "cp -r '" + SourceDir() + "/data/MediaServer' '" + dir.path() + "/MediaServer'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    descPath = dir.path() + "/MediaServer";
    configPath = dir.Write("UPnPConfig.xml", vxl::testing::UpnpConfigXml());
    // Every thread and socket of the stack must live in dev: join it before any exists.
    ASSERT_TRUE(joined.Join(*dev));
  }

  void TearDown() override {
    StopDevice();
    if (started) VXLTerminateVXL();
    Veltroy::DestroyInstance();
    joined.Leave();
    topology.reset();
  }

  void StartStack() {
    VXLString path(W(configPath).get());
    ASSERT_EQ(VXLInitializeVXL(path.GetBuffer()), 0);
    started = true;
  }

  // Opens the device on the sample description and starts it (identity, byebye, alive).
  void StartDevice() {
    Locked lock;
    profile = std::make_unique<TestProfile>();
    VXLString desc(W(descPath).get());
    device = new UPnPControlDevice(profile.get(), &desc);
    profile->device = device;
    ASSERT_EQ(device->InitUPnPControlDevice(), 0);
    VXLStartUp* startUp = VXLStartUp::GetInstance();
    UICallbackInit table{};
    const int id = startUp->AddProfile(&table, 1, &desc);
    VXLString name(u"Test Device Profile");
    startUp->SetProfileInstance(id, profile.get(), &name);
    profile->SetId(id);
    ASSERT_EQ(profile->Start(), 0);
  }

  void StopDevice() {
    if (device == nullptr) return;
    Locked lock;
    profile->Stop();
    VXLStartUp::GetInstance()->ClearProfileInstance(profile->GetId());
    delete device;
    device = nullptr;
  }

  std::string Udn() {
    Locked lock;
    return Take(device->GetUDN());
  }
  int Handlers() {
    Locked lock;
    return device->GetAggregator()->GetCount();
  }
  int Announcements() {
    Locked lock;
    return device->CountAnnouncements();
  }
  std::string DescUrl() {
    Locked lock;
    return N(device->DescURLRef());
  }

  TempDir dir;
  std::unique_ptr<vxl::testing::NetTopology> topology;
  vxl::testing::Netns* dev = nullptr;
  vxl::testing::Netns* peer = nullptr;
  vxl::testing::NetTopology::Link link;
  std::string descPath;
  std::string configPath;
  std::unique_ptr<TestProfile> profile;
  UPnPControlDevice* device = nullptr;
  vxl::testing::JoinedNamespace joined;
  bool started = false;
};

// curl with the body, then "|" and the status code; headers first when `headers` is set.
inline std::string Curl(vxl::testing::Netns& ns, const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-o", "-", "-w", "|%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string out;
  ns.Exec(argv, &out);
  return out;
}

// Lines of gssdp-discover output "USN: x" paired with the "Location: y" that follows.
inline std::vector<std::pair<std::string, std::string>> DiscoveredResources(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> found;
  std::regex usn("USN:\\s+(\\S+)");
  std::regex location("Location:\\s+(\\S+)");
  std::smatch m;
  std::string pendingUsn;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (std::regex_search(line, m, usn)) {
      pendingUsn = m[1];
      found.emplace_back(pendingUsn, "");
    } else if (std::regex_search(line, m, location) && !found.empty()) {
      found.back().second = m[1];
    }
  }
  return found;
}

}  // namespace upnptest
