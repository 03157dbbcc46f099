// Device identity: UUID format, the device-ID derivation, and the reconciliation of UDN,
// friendly name and device ID between description, presenter and registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include <compat/registry.h>
#include <presenter/Veltroy.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLTimer.h>
#include <vxl/upnp/UPnPModel.h>

#include "Identity.h"
#include "upnp_test_util.h"

using upnptest::N;
using upnptest::Take;
using upnptest::TempDir;
using upnptest::W;

namespace {

// Adapters of a made-up machine: no network is touched.
class FakeAdapters : public VXLAdapterSource {
 public:
  std::vector<VXLAdapterInfo> adapters;
  // Hands out a copy of the current list and reports success even when it is empty, so a test
  // changes the machine by replacing the adapters member.
  bool Read(std::vector<VXLAdapterInfo>* out) override {
    *out = adapters;
    return true;
  }
};

// Callers give six octets, the first going to index 0. Netmask and type are the same for each
// adapter made here, so tests vary just the name, address and MAC.
VXLAdapterInfo Adapter(const char* name, const char* ip, std::initializer_list<unsigned char> mac) {
  VXLAdapterInfo a;
  a.name = name;
  a.ipAddress = ip;
  a.subnetMask = "255.255.255.0";
  int i = 0;
  for (unsigned char b : mac) a.mac[i++] = b;
  a.type = 6;
  return a;
}

// Bitwise CRC-64 (ISO 3309, reflected), the table-free statement of the same polynomial.
std::uint64_t Crc64Bitwise(std::uint64_t v) {
  // The register starts at zero and is returned without a final inversion, so input 0 gives 0. For
  // v = 1 the first bit step yields 0xD800000000000000, the seven shifts after it
  // 0x01B0000000000000, and the seven zero bytes are then still clocked through.
  std::uint64_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    // Bytes enter lowest first; the golden vector test feeds Crc64Update() in the same order,
    // otherwise the two results could not be compared.
    crc ^= (v >> (8 * i)) & 0xFF;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xD800000000000000ULL : crc >> 1;
  }
  return crc;
}

class IdentityTest : public ::testing::Test {
 protected:
  // The directories and the database path are set before the presenter instance is asked for, so
  // it starts out on this test's own files.
  void SetUp() override {
    setenv("VXL_REGISTRY_DIR", dir.path().c_str(), 1);
    setenv("VXL_PRIVATE_DIR", dir.path().c_str(), 1);
    Veltroy::SetDatabasePath((dir.path() + "/presenter.db").c_str());
    presenter = Veltroy::GetInstance();
    NetworkInterface::SetAdapterSource(&adapters);
    // No probe of the made-up addresses on the machine's own network.
    NetworkInterface::SetMulticastCheck([](VXLString*) { return true; });
  }
  // The adapter source is a pointer to a member of this fixture, so it must be taken back before
  // the fixture dies. The network instance goes first, while its source still exists.
  void TearDown() override {
    NetworkInterface::DestroyInstance();
    NetworkInterface::SetAdapterSource(nullptr);
    NetworkInterface::SetMulticastCheck(nullptr);
    Veltroy::DestroyInstance();
  }
  // The old instance is destroyed so that nothing read from an earlier list remains. The new one
  // is then filled by hand, with the global lock held from GetInstance() until the list is
  // applied.
  void UseAdapters(std::vector<VXLAdapterInfo> list) {
    adapters.adapters = std::move(list);
    NetworkInterface::DestroyInstance();
    VXLGlobalLock::GetInstance()->Lock();
    NetworkInterface* registry = NetworkInterface::GetInstance();
    auto* fresh = new VXLLinkedList();
    registry->ReadAdapters(fresh);
    registry->ApplyAdapterList(fresh);
    VXLGlobalLock::GetInstance()->Unlock();
  }
  std::string Presenter(char16_t* text) {
    if (text == nullptr) return "<none>";
    VXLString s(text);
    free(text);
    return N(&s);
  }
  // GoogleTest builds a new fixture for each test, so database, registry value and description
  // file start in a separate directory each time.
  TempDir dir;
  FakeAdapters adapters;
  Veltroy* presenter = nullptr;
};

const char* kDesc =
    "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>Desc Name</friendlyName>%UDN%<xal:deviceID>%ID%</xal:deviceID></device></root>";

// The first argument is a whole element, so a caller decides whether the tag is there, empty or
// filled; the second is just the text inside xal:deviceID. The counts 5 and 4 are the lengths of
// the two placeholders.
std::string Desc(const std::string& udnElement, const std::string& id) {
  std::string s = kDesc;
  s.replace(s.find("%UDN%"), 5, udnElement);
  s.replace(s.find("%ID%"), 4, id);
  return s;
}

}  // namespace

TEST_F(IdentityTest, UuidsAreVersionOneWithTheVariantBits) {
  UseAdapters({Adapter("eth0", "10.0.0.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})});
  // The third group must start with version digit 1 and the fourth with 8, 9, a or b, meaning top
  // bits 10. The last group is the MAC of the adapter installed above.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-001122334455");
  std::set<std::string> seen;
  VXLGlobalLock::GetInstance()->Lock();
  // Fifty UUIDs are drawn in a tight loop, much faster than a clock may tick; a repeated timestamp
  // without another distinguishing part would shrink the set.
  for (int i = 0; i < 50; ++i) {
    const std::unique_ptr<VXLString> uuid = UPNPUUIDGenerator::GetUuid();
    ASSERT_NE(uuid, nullptr);
    const std::string text = Take(uuid);
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    seen.insert(text);
  }
  VXLGlobalLock::GetInstance()->Unlock();
  EXPECT_EQ(seen.size(), 50u);
  std::uint8_t node[6];
  // An octet may have one or two hex digits in either case; three digits or a missing sixth octet
  // are refused.
  EXPECT_TRUE(UPNPUUIDGenerator::ParseMac(W("0:1a:2B:3:44:5").get(), node));
  EXPECT_FALSE(UPNPUUIDGenerator::ParseMac(W("001:1a:2B:3:44:5").get(), node));
  EXPECT_FALSE(UPNPUUIDGenerator::ParseMac(W("00:11:22:33:44").get(), node));
}

TEST_F(IdentityTest, DeviceIdGoldenVectorAndShape) {
  // The table-driven CRC agrees with the bitwise statement of the polynomial.
  for (std::uint64_t v : {0ULL, 1ULL, 0x001122334455ULL, ~0ULL}) {
    std::uint64_t c = 0;
    for (int i = 0; i < 8; ++i) c = Crc64Update(c, static_cast<std::uint8_t>(v >> (8 * i)));
    EXPECT_EQ(c, Crc64Bitwise(v));
  }
  // Golden vector: MAC 00:11:22:33:44:55.
  EXPECT_EQ(Take(UPnPDeviceIdFromMac(0x001122334455ULL)), "D3FQLKN74S4HA");
  for (std::uint64_t mac : {1ULL, 0xABCDEF012345ULL, 0xFFFFFFFFFFFFULL}) {
    const std::string id = Take(UPnPDeviceIdFromMac(mac));
    // Thirteen characters of five bits hold 65 bits, one more than the 64-bit CRC. The spare low
    // bit is zero, so the last character must be one of the 16 even positions of the base-32
    // alphabet.
    ASSERT_EQ(id.size(), 13u);
    EXPECT_NE(std::string("ACEGIKMOQSUWY246").find(id[12]), std::string::npos) << id;
  }
  // The first interface with a non-zero MAC gives the ID.
  UseAdapters({Adapter("eth0", "10.0.0.1", {0, 0, 0, 0, 0, 0}),
               Adapter("eth1", "10.0.1.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})});
  EXPECT_EQ(Take(DeviceIdentity::DeviceIdFromInterfaces()), "D3FQLKN74S4HA");
}

TEST_F(IdentityTest, RegistryValueIsTwentySixBytesOfUtf16) {
  ASSERT_EQ(DeviceIdentity::WriteDeviceIDToRegistry(W("ABCDEFGHIJKLM").get()), 1);
  std::string bytes;
  ASSERT_TRUE(
      compat::RegGetString(compat::RegRoot::CurrentUser, "Software\\Corvane\\Vesk\\Setting", "DeviceID", &bytes));
  ASSERT_EQ(bytes.size(), 26u);
  // The length 4 is needed because a plain literal would end at its first zero byte. The expected
  // bytes put the low half of each UTF-16 unit first.
  EXPECT_EQ(bytes.substr(0, 4), std::string("A\0B\0", 4));
  EXPECT_EQ(Take(DeviceIdentity::ReadDeviceIDFromRegistry()), "ABCDEFGHIJKLM");
}

// UDN in the description or not, a presenter device ID or not, a registry value or not.
TEST_F(IdentityTest, SettlingTable) {
  UseAdapters({Adapter("eth0", "10.0.0.1", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})});
  struct Row {
    bool udnInDescription;
    const char* presenterId;
    const char* registryId;
    const char* expectedId;  // in the model afterwards ("" none)
    bool registryRewritten;
  };
  // With a UDN present no device ID is settled at all. Without one the order is presenter, then
  // registry, then the ID derived from the adapter's MAC.
  const Row rows[] = {
      {true, nullptr, nullptr, "", false},
      {true, nullptr, "REGISTRYIDAAA", "", false},
      {false, nullptr, nullptr, "D3FQLKN74S4HA", true},
      {false, nullptr, "REGISTRYIDAAA", "REGISTRYIDAAA", false},
      {false, "PRESENTERIDAA", nullptr, "PRESENTERIDAA", true},
      {false, "PRESENTERIDAA", "REGISTRYIDAAA", "PRESENTERIDAA", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.udnInDescription ? "udn" : "no udn") + " presenter=" +
                 (row.presenterId ? row.presenterId : "-") + " registry=" + (row.registryId ? row.registryId : "-"));
    // The instance is closed before its database file is removed and then made anew, so no name or
    // ID from the previous row leaks into this one.
    Veltroy::DestroyInstance();
    std::remove((dir.path() + "/presenter.db").c_str());
    presenter = Veltroy::GetInstance();
    compat::RegDeleteValue(compat::RegRoot::CurrentUser, "Software\\Corvane\\Vesk\\Setting", "DeviceID");
    if (row.registryId) DeviceIdentity::WriteDeviceIDToRegistry(W(row.registryId).get());
    if (row.presenterId) presenter->SetXalDeviceID(W(row.presenterId)->GetBuffer());
    // The row without a UDN has an empty element, not an absent one; Settle() has to fill it in
    // place.
    const std::string desc = Desc(row.udnInDescription ? "<UDN>uuid:fixed</UDN>" : "<UDN></UDN>", "");
    dir.Write("DeviceDescription.xml", desc);
    UPnPDevice device(W(dir.path()).get());
    ASSERT_EQ(device.ParseDeviceDescFile(nullptr, 1), 0);
    VXLGlobalLock::GetInstance()->Lock();
    ASSERT_EQ(DeviceIdentity::Settle(&device, presenter), 0);
    VXLGlobalLock::GetInstance()->Unlock();
    const std::string udn = Take(device.GetUDN());
    EXPECT_EQ(Presenter(presenter->GetUDN()), udn);
    EXPECT_EQ(Take(device.GetDeviceID()), row.expectedId);
    const std::string file = dir.Read("DeviceDescription.xml");
    if (row.udnInDescription) {
      EXPECT_EQ(udn, "uuid:fixed");
      EXPECT_EQ(file, desc);  // nothing written
      EXPECT_EQ(Presenter(presenter->GetFriendlyName()), "Desc Name");
    } else {
      EXPECT_TRUE(std::regex_match(udn, std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab].*"))) << udn;
      EXPECT_NE(file.find("<UDN>" + udn + "</UDN>"), std::string::npos);
      EXPECT_NE(file.find(std::string("<xal:deviceID>") + row.expectedId + "</xal:deviceID>"), std::string::npos);
      EXPECT_EQ(Presenter(presenter->GetXalDeviceID()), row.expectedId);
      // Without a prior registry value, or when a presenter ID overrides it, the settled ID is
      // expected. The row with just a registry value keeps it: REGISTRYIDAAA is both read and left
      // there.
      EXPECT_EQ(Take(DeviceIdentity::ReadDeviceIDFromRegistry()),
                row.registryRewritten || !row.registryId ? row.expectedId : row.registryId);
      // The presenter had no name: "[PC]" and the computer name, also in the file.
      const std::string name = Take(device.GetFriendlyName());
      EXPECT_EQ(name.rfind("[PC]", 0), 0u) << name;
      EXPECT_NE(file.find("<friendlyName>" + name + "</friendlyName>"), std::string::npos);
    }
  }
}

TEST_F(IdentityTest, PresenterFriendlyNameWinsOverTheDescription) {
  // The name contains characters reserved in XML: the model must hold them raw while the file
  // holds entities. The file is rewritten here although the UDN is present, unlike in the settling
  // table, where the presenter had no name.
  presenter->SetFriendlyName(u"Kitchen <PC>");
  dir.Write("DeviceDescription.xml", Desc("<UDN>uuid:fixed</UDN>", ""));
  UPnPDevice device(W(dir.path()).get());
  ASSERT_EQ(device.ParseDeviceDescFile(nullptr, 1), 0);
  ASSERT_EQ(DeviceIdentity::Settle(&device, presenter), 0);
  EXPECT_EQ(Take(device.GetFriendlyName()), "Kitchen <PC>");
  EXPECT_NE(dir.Read("DeviceDescription.xml").find("<friendlyName>Kitchen &lt;PC&gt;</friendlyName>"),
            std::string::npos);
}
