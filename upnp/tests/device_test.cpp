// The control device without a network: set-up on the sample description (handlers, URLs
// written back), the query records, state variables and event requests refused.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include "GENARules.h"
#include "UPnPControlDevice.h"

#include "DeviceQueries.h"
#include "upnp_test_util.h"

using upnptest::ClearOwned;
using upnptest::N;
using upnptest::Take;
using upnptest::TempDir;
using upnptest::W;

// Runs the control device from set-up to teardown with no peer. The global lock is taken before
// the device is made and released only after the transport instances are destroyed.
TEST(ControlDevice, SetUpQueriesAndStateVariables) {
  TempDir dir;
  // Works on a copy because storing the description rewrites the file, which would otherwise
  // change the source tree.
  const std::string copy = "cp -r '" + std::string(VXL_UPNP_SOURCE_DIR) + "/data/MediaServer' '" + dir.path() + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  VXLGlobalLock::GetInstance()->Lock();
  auto* device = new UPnPControlDevice(nullptr, W(dir.path() + "/MediaServer").get());
  ASSERT_EQ(device->InitUPnPControlDevice(), 0);
  ASSERT_EQ(device->StoreDeviceDescriptionIntoTheFile(), 0);
  // One description handler and three per service, each URL written into the file.
  const std::string file = upnptest::ReadFile(dir.path() + "/MediaServer/DeviceDescription.xml");
  // A set drops repeats, so a size of 6 proves that two services times three URLs are all
  // distinct. A URL shared by two handlers would lower the count.
  std::set<std::string> urls;
  std::regex url("<(SCPDURL|controlURL|eventSubURL)>(/vxl_[0-9]+_)</");
  for (std::sregex_iterator it(file.begin(), file.end(), url), end; it != end; ++it) urls.insert((*it)[2]);
  EXPECT_EQ(urls.size(), 6u) << file;
  // The description has a handler of its own, so its URL must not be among the service URLs.
  EXPECT_EQ(urls.count(N(device->DescURLRef())), 0u);

  VXLDeviceInfoRecord* info = device->VXLGetDeviceInfoMA();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(N(info->friendlyName), "Vesk Media Server");
  EXPECT_EQ(N(info->deviceType), "urn:schemas-upnp-org:device:MediaServer:1");
  // The caller owns the record and each of its strings. They are freed one by one first, since
  // releasing the record's memory does not run destructors for them.
  for (VXLString* s : {info->friendlyName, info->udn, info->ipAddress, info->serialNumber, info->manufacturer,
                       info->modelName, info->modelNumber, info->deviceType}) {
    delete s;
  }
  VXLMemFree(info);

  VXLLinkedList* services = device->VXLGetDeviceServiceInfoListMA();
  ASSERT_EQ(services->GetCount(), 2);
  EXPECT_EQ(N(static_cast<VXLServiceInfoRecord*>(services->GetFirst())->serviceType),
            "urn:schemas-upnp-org:service:ContentDirectory");
  // Each record is freed in two steps, strings with delete and then the record with VXLMemFree.
  // The list object goes last.
  services->Clear([](void* p) {
    auto* r = static_cast<VXLServiceInfoRecord*>(p);
    delete r->serviceType;
    delete r->serviceId;
    delete r->version;
    VXLMemFree(r);
  });
  delete services;

  // The service type and the argument name are matched in part here: "Object" is enough to find
  // "ObjectID".
  VXLArgumentInfoRecord* argument =
      device->VXLGetDeviceArgumentInfoMA(W("contentdirectory").get(), W("Browse").get(), W("Object").get());
  ASSERT_NE(argument, nullptr);
  EXPECT_EQ(N(argument->name), "ObjectID");
  EXPECT_EQ(argument->direction, 1);
  delete argument->name;
  delete argument->relatedStateVariable;
  VXLMemFree(argument);

  const auto cd = W("contentdirectory");
  const auto id = W("SystemUpdateID");
  // The value set here must come back from the getter below, while an unknown variable gives null.
  EXPECT_EQ(device->VXLSetStateVariableValue(cd.get(), id.get(), W("12").get()), 0);
  EXPECT_EQ(Take(device->VXLGetStateVariableValue(cd.get(), id.get())), "12");
  EXPECT_EQ(device->VXLGetStateVariableValue(cd.get(), W("Nope").get()), nullptr);
  VXLLinkedList empty;
  EXPECT_EQ(device->VXLSendEvent(401, cd.get(), &empty), 1);  // empty list: refused
  VXLLinkedList one;
  // With one proper entry in the list, the mode is the only reason left for the next call to be
  // refused.
  one.Append(new ArgumentList(id.get(), W("13").get()));
  EXPECT_EQ(device->VXLSendEvent(404, cd.get(), &one), 1);  // mode out of range
  // Neither refused call may leave an event waiting in the aggregator.
  EXPECT_EQ(device->GetAggregator()->GetCount(), 0);
  // The entries are still the test's to free after the refusal.
  ClearOwned<ArgumentList>(one);
  // Teardown order matters to keep: the device first, then the transport instances, then the lock.
  delete device;
  CnC::VXLDestroyTransportInstances();
  VXLGlobalLock::GetInstance()->Unlock();
}

// Checks two limits on one service: a share for each client address and a total of 256 over all
// clients.
TEST(ControlDevice, SubscriptionsPerServiceAreCapped) {
  TempDir dir;
  const std::string copy = "cp -r '" + std::string(VXL_UPNP_SOURCE_DIR) + "/data/MediaServer' '" + dir.path() + "'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  VXLGlobalLock::GetInstance()->Lock();
  auto* device = new UPnPControlDevice(nullptr, W(dir.path() + "/MediaServer").get());
  ASSERT_EQ(device->InitUPnPControlDevice(), 0);
  UPnPService* cm = device->FindServiceByType(W("ConnectionManager").get());
  // Requests with no connection behind them (socket -1): replies are dropped, the handlers
  // and subscriptions are made all the same; the NOTIFY to a made-up address finds no route.
  // 192.0.2.x, documentation addresses no network routes; each holds at most its own share.
  auto subscribe = [&](int host) {
    HTTPInfo request;
    request.SetMethod(VXL_HTTP_METHOD_SUBSCRIBE);
    request.SetPath(cm->EventSubURLRef());
    // The address is in network byte order as a little-endian machine holds it: host 2 gives
    // 0x020200C0, whose bytes in memory are 192, 0, 2, 2. The cast to unsigned keeps the shift
    // into the top byte well defined.
    request.SetPeerAddress(0x000200C0u | (static_cast<std::uint32_t>(host) << 24));
    request.SetHeader(W("SUBSCRIBE " + N(cm->EventSubURLRef()) +
                        " HTTP/1.1\r\nHOST: 10.0.0.1:52235\r\nCALLBACK: <http://192.0.2." + std::to_string(host) +
                        ":5000/e>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n")
                          .get());
    device->SubscribeRequestReceived(&request);
  };
  // One client asks 20 times, so the share must be below 20 for this loop to show that requests
  // were turned away.
  for (int i = 0; i < 20; ++i) subscribe(2);
  EXPECT_EQ(cm->GetSubscriberList()->GetCount(), gena::kMaxSubscriptionsPerClient);
  // The division moves to the next host after each full share, starting at 3, so no client here
  // exceeds its own limit. Together with host 2's subscriptions, more than 260 would fit the
  // shares, and only the total can stop the count at 256.
  for (int i = 0; i < 260; ++i) subscribe(3 + i / gena::kMaxSubscriptionsPerClient);
  EXPECT_EQ(cm->GetSubscriberList()->GetCount(), 256);
  delete device;
  CnC::VXLDestroyTransportInstances();
  VXLGlobalLock::GetInstance()->Unlock();
}
