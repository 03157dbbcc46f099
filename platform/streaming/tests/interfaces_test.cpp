// Starting without an address: one listening profile per interface of the system, one port.
// Runs in a network namespace of its own (a veth address and loopback), in a forked process,
// so that the id counters start fresh and nothing listens on the machine's own interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HTTPGenericServer.h"
#include "test_client.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLString.h"
#include "vxl/testing/netns.h"

namespace {

std::string U8(const VXLChar* t) {
  char* s = VXLWideToUtf8(t);
  std::string r = s ? s : "";
  VXLMemFree(s);
  return r;
}

void OnHeader(int, int connectionId, VXLHTTPNotificationInfo* info, int) {
  VXLHTTPFreeNotificationInfo(info);
  VXLHTTPResponseHeaderInfo r{};
  r.statusCode = 404;
  r.protocol = 1;
  VXLHTTPSendResponse(0, connectionId, &r, 1);
}

// Inside the namespace: start on every interface, check the list and the listeners. 0 when
// everything holds, else the number of the failed check.
int StartEverywhere() {
  const int port = 8080;
  VXLList* list = nullptr;
  if (VXLHTTPStartHTTPProfile(nullptr, nullptr, nullptr, nullptr, nullptr, OnHeader, nullptr, nullptr, 0, nullptr, port,
                              &list) != 0)
    return 1;
  std::vector<std::string> addresses;
  VXLLinkedList system;
  VXLGetNetworkInterfacesMA(&system);
  for (VXLListNode* n = system.GetHeadNode(); n; n = n->next) {
    VXLString* ip = static_cast<NetInfo*>(n->data)->GetIPAddress();
    if (ip && ip->GetLength() > 0) addresses.push_back(U8(ip->GetBuffer()));
  }
  system.Clear([](void* d) { delete static_cast<NetInfo*>(d); });
  if (addresses.size() != 2) return 2;  // the veth address and the loopback entry
  if (VXLHTTPGetListCount(list) != 2) return 3;
  for (int i = 1; i <= 2; ++i) {
    int connectionId = 0, profileId = 0;
    VXLChar* ip = nullptr;
    if (VXLHTTPGetListItem(list, i, &connectionId, &profileId, &ip) != 0) return 4;
    // A fresh process: both counters start at 1, in the order the interfaces were started.
    if (connectionId != i || profileId != i) return 5;
    if (U8(ip) != addresses[size_t(i - 1)]) return 6;
    // Each listener answers on the shared port.
    std::string r = testclient::Exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", U8(ip));
    if (r.compare(0, 22, "HTTP/1.1 404 Not Found") != 0) return 7;
  }
  for (int i = 1; i <= 2; ++i) {
    int profileId = 0;
    VXLHTTPGetListItem(list, i, nullptr, &profileId, nullptr);
    VXLHTTPStopHTTPProfile(profileId);
  }
  for (int i = 0; i < 200 && HTTPGenericServer::Instance(); ++i) {
    VXLHTTPStopHTTPProfile(-1);
    if (HTTPGenericServer::Instance()) usleep(10000);
  }
  VXLHTTPFreeList(list);
  return HTTPGenericServer::Instance() == nullptr ? 0 : 8;
}

TEST(AllInterfaces, OneListenerPerInterfaceOnOnePort) {
  vxl::testing::NetTopology topo;
  vxl::testing::Netns& server = topo.AddNamespace("strm");
  vxl::testing::Netns& peer = topo.AddNamespace("peer");
  topo.Connect(server, "10.77.0.1/24", peer, "10.77.0.2/24");
  EXPECT_EQ(server.Run(StartEverywhere), 0);
}

}  // namespace
