// Starting without an address: one listening profile per interface of the system, one port.
// Its own program, so that the id counters start fresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HTTPGenericServer.h"
#include "TestClient.h"
#include "vxl/VXLConversion.h"
#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLString.h"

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

TEST(AllInterfaces, OneListenerPerInterfaceOnOnePort) {
  VXLList* list = nullptr;
  int port = 0, result = 1;
  for (int attempt = 0; attempt < 20 && result != 0; ++attempt) {
    port = 20000 + int((::getpid() * 7 + attempt * 131) % 30000);
    result = VXLHTTPStartHTTPProfile(nullptr, nullptr, nullptr, nullptr, nullptr, OnHeader,
                                     nullptr, nullptr, 0, nullptr, port, &list);
    if (result == 0 && VXLHTTPGetListCount(list) == 0) {
      VXLHTTPFreeList(list);
      VXLHTTPStopHTTPProfile(-1);
      result = 1;
    }
  }
  ASSERT_EQ(result, 0);

  std::vector<std::string> addresses;
  VXLLinkedList system;
  VXLGetNetworkInterfacesMA(&system);
  for (VXLListNode* n = system.GetHeadNode(); n; n = n->next) {
    VXLString* ip = static_cast<NetInfo*>(n->data)->GetIPAddress();
    if (ip && ip->GetLength() > 0) addresses.push_back(U8(ip->GetBuffer()));
  }
  system.Clear([](void* d) { delete static_cast<NetInfo*>(d); });
  ASSERT_FALSE(addresses.empty());

  ASSERT_EQ(VXLHTTPGetListCount(list), int(addresses.size()));
  for (int i = 1; i <= int(addresses.size()); ++i) {
    int connectionId = 0, profileId = 0;
    VXLChar* ip = nullptr;
    ASSERT_EQ(VXLHTTPGetListItem(list, i, &connectionId, &profileId, &ip), 0);
    EXPECT_EQ(connectionId, i);  // a fresh process: both counters start at 1
    EXPECT_EQ(profileId, i);
    EXPECT_EQ(U8(ip), addresses[size_t(i - 1)]);
  }
  // Each listener answers on the shared port (loopback here; the others are reached alike).
  std::string r = testclient::Exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << r;

  for (int i = 1; i <= VXLHTTPGetListCount(list); ++i) {
    int profileId = 0;
    VXLHTTPGetListItem(list, i, nullptr, &profileId, nullptr);
    EXPECT_EQ(VXLHTTPStopHTTPProfile(profileId), 0);
  }
  for (int i = 0; i < 200 && HTTPGenericServer::Instance(); ++i) {
    VXLHTTPStopHTTPProfile(-1);
    if (HTTPGenericServer::Instance()) usleep(10000);
  }
  EXPECT_EQ(HTTPGenericServer::Instance(), nullptr);
  VXLHTTPFreeList(list);
}

}  // namespace
