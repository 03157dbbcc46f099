// SSDP texts and rules: exact message texts, the search-target table, reply delays, the
// announcement set; and the handler registry.
#include <gtest/gtest.h>

#include "SSDPMessages.h"
#include <vxl/upnp/Service.h>
#include <vxl/upnp/UPnPModel.h>

#include "upnp_test_util.h"

using upnptest::N16;
using upnptest::W;

namespace {

std::unique_ptr<UPnPDevice> TwoServiceDevice() {
  auto d = std::make_unique<UPnPDevice>(nullptr);
  const char* text =
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:u-1</UDN>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service>"
      "</serviceList></device></root>";
  // A fatal assertion needs a function returning void, so a parse failure is recorded here and the
  // device is returned all the same.
  EXPECT_EQ(d->ParseDeviceDescFile(W(text).get(), 0), 0);
  return d;
}

}  // namespace

TEST(Ssdp, AnnouncementSetAndUsns) {
  auto d = TwoServiceDevice();
  const auto set = ssdp::AnnouncementSet(d.get());
  // Two services give 3 + 2 = 5. The check is fatal because the lines below index into the set,
  // whose order is root device, UDN, device type, then the services as described.
  ASSERT_EQ(set.size(), 5u);  // 3 + N
  EXPECT_EQ(N16(set[0]), "upnp:rootdevice");
  EXPECT_EQ(N16(set[1]), "uuid:u-1");
  EXPECT_EQ(N16(set[2]), "urn:schemas-upnp-org:device:MediaServer:1");
  EXPECT_EQ(N16(set[3]), "urn:schemas-upnp-org:service:ContentDirectory:1");
  // A target equal to the UDN is not repeated: the USN is the bare UDN, not "uuid:u-1::uuid:u-1".
  EXPECT_EQ(N16(ssdp::Usn(u"uuid:u-1", u"uuid:u-1")), "uuid:u-1");
  EXPECT_EQ(N16(ssdp::Usn(u"uuid:u-1", u"upnp:rootdevice")), "uuid:u-1::upnp:rootdevice");
}

TEST(Ssdp, ExactMessageTexts) {
  const std::u16string mac = u"00-11-22-33-44-55";
  // The optional MAC adds X-DENIED_MAC as the last header, just before the empty line that ends
  // the message.
  EXPECT_EQ(N16(ssdp::AliveMessage(u"upnp:rootdevice", u"uuid:u-1::upnp:rootdevice", 1800,
                                   u"http://10.0.0.1:52235/vxl_3_", &mac)),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            "LOCATION: http://10.0.0.1:52235/vxl_3_\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
            "SERVER: QRB, UPnP/1.0, Corvane UPnP SDK/1.0\r\nUSN: uuid:u-1::upnp:rootdevice\r\n"
            "X-DENIED_MAC: 00-11-22-33-44-55\r\n\r\n");
  EXPECT_EQ(N16(ssdp::ByeByeMessage(u"uuid:u-1", u"uuid:u-1")),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: uuid:u-1\r\nNTS: ssdp:byebye\r\n"
            "USN: uuid:u-1\r\n\r\n");
  // The upper-case target must come back unchanged in both ST and USN.
  EXPECT_EQ(N16(ssdp::SearchReply(1800, u"Mon, 14 Dec 2026 18:00:00 GMT", u"http://10.0.0.1:52235/vxl_3_",
                                  u"UPNP:ROOTDEVICE", u"uuid:u-1::UPNP:ROOTDEVICE")),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nDate: Mon, 14 Dec 2026 18:00:00 GMT\r\nEXT: \r\n"
            "LOCATION: http://10.0.0.1:52235/vxl_3_\r\nSERVER: QRB, UPnP/1.0, Corvane UPnP SDK/1.0\r\n"
            "ST: UPNP:ROOTDEVICE\r\nUSN: uuid:u-1::UPNP:ROOTDEVICE\r\nContent-Length: 0\r\n\r\n");
}

TEST(Ssdp, SearchTargetTable) {
  auto d = TwoServiceDevice();
  const auto set = ssdp::AnnouncementSet(d.get());
  struct Row {
    const char16_t* st;
    size_t replies;
  };
  // "ssdp:all" is matched by exact case, while "upnp:rootdevice" is accepted in either case. A
  // type must match down to its version, so MediaServer:2 finds nothing on a MediaServer:1 device.
  const Row rows[] = {
      {u"ssdp:all", 5},
      {u"SSDP:ALL", 0},
      {u"upnp:rootdevice", 1},
      {u"UPNP:ROOTDEVICE", 1},
      {u"uuid:u-1", 1},
      {u"urn:schemas-upnp-org:device:MediaServer:1", 1},
      {u"urn:schemas-upnp-org:device:MediaServer:2", 0},
      {u"urn:schemas-upnp-org:service:ConnectionManager:1", 1},
      {u"urn:schemas-upnp-org:device:MediaRenderer:1", 0},
      {u"", 0},
  };
  for (const Row& row : rows) {
    const auto replies = ssdp::MatchSearchTarget(row.st, set);
    EXPECT_EQ(replies.size(), row.replies) << N16(row.st);
    // The set holds "upnp:rootdevice" in lower case, so the "UPNP:ROOTDEVICE" row fails if the
    // stored text is returned.
    if (row.replies == 1) {
      EXPECT_EQ(replies[0], row.st);  // the request's own spelling
    }
  }
}

TEST(Ssdp, ReplyDelayBounds) {
  // The values sit on both sides of the 500 step and of the 1000 ms that an MX of 1 allows: 500
  // becomes 1000, while 501 stays 501.
  for (int r : {0, 1, 499, 500, 501, 999, 1000, 32767}) {
    const int d1 = ssdp::ReplyDelayMs(1, r);
    EXPECT_GE(d1, 500);
    EXPECT_LE(d1, 1000);
  }
  EXPECT_EQ(ssdp::ReplyDelayMs(1, 500), 1000);  // 500 or less gets 500 added
  EXPECT_EQ(ssdp::ReplyDelayMs(1, 501), 501);
  EXPECT_EQ(ssdp::ReplyDelayMs(300, 32767), ssdp::ReplyDelayMs(120, 32767));  // MX counts as at most 120
  // An MX of 3 allows up to 3000 ms, so 2999 passes through unchanged.
  EXPECT_EQ(ssdp::ReplyDelayMs(3, 2999), 2999);
}

TEST(Ssdp, SearchHeaderValidity) {
  EXPECT_TRUE(ssdp::IsValidSearchHeader(
      W("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n")
          .get()));
  // The request line is right, but MAN is absent.
  EXPECT_FALSE(ssdp::IsValidSearchHeader(W("M-SEARCH * HTTP/1.1\r\nHOST: x\r\nMX: 1\r\nST: ssdp:all\r\n").get()));
  EXPECT_FALSE(ssdp::IsValidSearchHeader(W("M-SEARCH * HTTP/1.0\r\nHOST: x\r\nMAN: y\r\nMX: 1\r\nST: a\r\n").get()));
}

TEST(Ssdp, SubnetCheck) {
  EXPECT_TRUE(ssdp::SameSubnet(W("10.0.0.7").get(), W("10.0.0.1").get(), W("255.255.255.0").get()));
  // The mask keeps the first three octets, so 10.0.1 is compared with 10.0.0 and differs.
  EXPECT_FALSE(ssdp::SameSubnet(W("10.0.1.7").get(), W("10.0.0.1").get(), W("255.255.255.0").get()));
  // An address that does not parse counts as outside the subnet.
  EXPECT_FALSE(ssdp::SameSubnet(W("bogus").get(), W("10.0.0.1").get(), W("255.255.255.0").get()));
}

namespace {
// A handler with a fixed socket number and an optional unique id. It owns the id string and lends
// it out through GetUniqueId, so the pointer is good only while the handler lives; a null id
// stands for a handler without one.
class Fake : public Service {
 public:
  Fake(int socket, const char* unique) : socket_(socket), unique_(unique ? new VXLString(W(unique).get()) : nullptr) {}
  ~Fake() override { delete unique_; }
  int GetServiceId() override { return id_; }
  void SetServiceId(int id) override { id_ = id; }
  int GetSocket() override { return socket_; }
  VXLString* GetUniqueId() override { return unique_; }
  std::unique_ptr<VXLString> Describe() override { return std::make_unique<VXLString>(u"Fake"); }

 private:
  int id_ = 0;
  int socket_;
  VXLString* unique_;
};
}  // namespace

TEST(ServiceAggregator, LookupsAndRemovals) {
  ServiceAggregator registry(nullptr);
  // Both handlers share socket 7, which makes the order of adding visible: the lookup gives a
  // until it is removed, then b.
  auto* a = new Fake(7, "uuid:abc");
  auto* b = new Fake(7, nullptr);
  a->SetServiceId(1);
  b->SetServiceId(2);
  ASSERT_EQ(registry.AddService(a), 0);
  ASSERT_EQ(registry.AddService(b), 0);
  EXPECT_EQ(registry.AddService(nullptr), 1);
  EXPECT_EQ(registry.FindServiceBySocket(7), a);
  EXPECT_EQ(registry.FindServiceByUniqueId(W("uuid:abc").get()), a);
  // Ids are compared whole and by case. A search that misses a also has to get past b, whose id is
  // null.
  EXPECT_EQ(registry.FindServiceByUniqueId(W("uuid:ABC").get()), nullptr);
  EXPECT_EQ(registry.FindServiceByUniqueId(W("uuid:ab").get()), nullptr);
  EXPECT_EQ(registry.RemoveServiceByServiceID(1), 0);
  EXPECT_EQ(registry.FindServiceBySocket(7), b);
  // Removing an id that is already gone returns 1 and leaves b in place.
  EXPECT_EQ(registry.RemoveServiceByServiceID(1), 1);
  EXPECT_EQ(registry.RemoveServiceByServiceID(2), 0);
  EXPECT_EQ(registry.FindServiceById(2), nullptr);
  EXPECT_EQ(registry.RemoveServiceByServiceID(2), 1);
}
