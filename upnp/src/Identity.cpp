// Settling the device's UDN, friendly name and device ID at start.
#include <cstdlib>
#include <new>
#include <string>

#include <compat/registry.h>
#include <compat/system.h>
#include <presenter/Veltroy.h>
#include <vxl/VXLConversion.h>
#include <vxl/VXLList.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLPlatform.h>
#include <vxl/upnp/UPnPModel.h>

#include "Identity.h"
#include "ModelText.h"

using upnp_detail::HasText;

namespace {

// The presenter's texts come from the C heap; take a VXLString copy and free the block.
std::unique_ptr<VXLString> TakePresenterText(char16_t* text) {
  // No text from the presenter stays null, so there is no block to free.
  if (text == nullptr) return nullptr;
  // An empty text counts as none, which lets callers test for null alone; its block is still freed
  // below.
  auto copy = text[0] != 0 ? std::make_unique<VXLString>(text) : nullptr;
  std::free(text);
  return copy;
}

// Reflected form of x^64 + x^4 + x^3 + x + 1 (ISO 3309): bits 63, 62, 60 and 59.
constexpr std::uint64_t kCrc64Reflected = 0xD800000000000000ULL;

// Each of the eight steps drops the lowest bit and folds the polynomial in when that bit was 1.
// For k = 1 the first step gives 0xD800000000000000 and seven plain shifts leave
// 0x01B0000000000000.
std::uint64_t Crc64TableEntry(std::uint64_t k) {
  for (int i = 0; i < 8; ++i) k = (k & 1) ? (k >> 1) ^ kCrc64Reflected : k >> 1;
  return k;
}

// The position is the 5-bit value: 0 gives A, 25 gives Z, 26 gives 2 and 31 gives 7.
constexpr const char16_t* kBase32 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

// The table is filled on the first call and reused afterwards; the caller carries the running
// value from byte to byte.
std::uint64_t Crc64Update(std::uint64_t crc, std::uint8_t byte) {
  static std::uint64_t table[256];
  static bool built = false;
  if (!built) {
    for (int k = 0; k < 256; ++k) table[k] = Crc64TableEntry(static_cast<std::uint64_t>(k));
    built = true;
  }
  // The low byte of the running value and the new byte together pick the entry. Entry 0 is 0, so
  // zero bytes at the start leave a running value of 0 unchanged.
  return (crc >> 8) ^ table[(crc ^ byte) & 0xFF];
}

// The result must stay the same for the same MAC, so the constant, the byte order and the alphabet
// are all part of the ID; changing one gives devices new IDs.
std::unique_ptr<VXLString> UPnPDeviceIdFromMac(std::uint64_t mac) {
  const std::uint64_t v = mac ^ kDeviceIdMixingConstant;
  std::uint64_t c = 0;
  // All eight bytes go in, lowest first, including the upper two that a 48-bit MAC leaves to the
  // constant alone.
  for (int i = 0; i < 8; ++i) c = Crc64Update(c, static_cast<std::uint8_t>(v >> (8 * i)));
  // Thirteen digits and the terminating zero.
  VXLChar digits[14] = {};
  // Twelve digits take 60 bits from the top: i = 0 shifts by 59 for bits 63 to 59, i = 11 shifts
  // by 4 for bits 8 to 4.
  for (int i = 0; i < 12; ++i) digits[i] = kBase32[(c >> (59 - 5 * i)) & 31];
  // Only bits 3 to 0 remain; shifted up by one they form a 5-bit value whose last bit is 0, so
  // this digit has an even position in the alphabet.
  digits[12] = kBase32[(c << 1) & 31];
  return std::unique_ptr<VXLString>(new (std::nothrow) VXLString(digits));
}

std::unique_ptr<VXLString> DeviceIdentity::DeviceIdFromInterfaces() {
  VXLLinkedList list;
  VXLGetNetworkInterfacesMA(&list);
  if (list.GetCount() == 0) {
    VXLDebugPrint(2, u"[__SetDeviceID] Critical Invalid Interfaces!!!");
    return nullptr;
  }
  std::uint64_t mac = 0;
  // An address that is missing or parses to 0 does not end the search; the first non-zero one
  // does.
  for (VXLListNode* n = list.GetHeadNode(); n != nullptr && mac == 0; n = n->next) {
    const VXLString* text = static_cast<NetInfo*>(n->data)->GetMacAddress();
    if (text == nullptr) continue;
    VXLString digits;
    for (int i = 0; i < text->GetLength(); ++i) {
      if (text->GetBuffer()[i] != u':') digits.AppendN(text, i, 1);
    }
    // The parser is asked for 16 digits, so zeros go in front: 00:1A:2B:3C:4D:5E becomes
    // 001A2B3C4D5E and then 0000001A2B3C4D5E, which keeps the value.
    while (digits.GetLength() < 16) {
      VXLString padded(u"0");
      padded.Append(&digits);
      digits.Assign(&padded);
    }
    mac = VXLParseHexN(digits.GetBuffer(), 16);
  }
  // The list holds untyped pointers, so the NetInfo items need their typed deleter before the list
  // goes.
  list.Clear(upnp_detail::DeleteItem<NetInfo>);
  if (mac == 0) {
    VXLDebugPrint(2, u"[__SetDeviceID] Error occurred during making device id, there is no mac address!!!");
    return nullptr;
  }
  return UPnPDeviceIdFromMac(mac);
}

std::unique_ptr<VXLString> DeviceIdentity::GetComputerNameString() {
  std::string name = compat::GetComputerName();
  if (name.size() > 15) name.resize(15);  // the system's 16-character name buffer
  // With this fallback SetupFriendlyName ends up with "[PC]UNKNOWN".
  if (name.empty()) return std::make_unique<VXLString>(u"UNKNOWN");
  return std::unique_ptr<VXLString>(VXLUtf8ToString(name.c_str()));
}

std::unique_ptr<VXLString> DeviceIdentity::ReadDeviceIDFromRegistry() {
  std::string bytes;
  if (!compat::RegGetString(compat::RegRoot::CurrentUser, kDeviceIdRegistryKey, kDeviceIdRegistryValue, &bytes) ||
      bytes.empty()) {
    return nullptr;
  }
  if (bytes.size() > 256) bytes.resize(256);
  // UTF-16LE without terminator: the text ends at the stored size.
  std::u16string text;
  // Two bytes make one unit, so an odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts to unsigned keep bytes from 0x80 up from being sign-extended into the other half
    // of the unit.
    const auto unit =
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    // A value that was stored with a terminator reads the same as one without.
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text.empty() ? nullptr : std::make_unique<VXLString>(text.c_str());
}

// Returns 1 when the value is stored and 0 for an empty ID or a failed write.
int DeviceIdentity::WriteDeviceIDToRegistry(const VXLString* id) {
  if (!HasText(id)) return 0;
  std::string bytes;
  // The limit of 26 bytes is 13 UTF-16 units, the length of a derived ID; a longer ID is stored
  // cut to that length.
  for (int i = 0; i < id->GetLength() && bytes.size() < 26; ++i) {
    const char16_t unit = id->GetBuffer()[i];
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return compat::RegSetString(compat::RegRoot::CurrentUser, kDeviceIdRegistryKey, kDeviceIdRegistryValue, bytes) ? 1
                                                                                                                 : 0;
}

// A name from the presenter wins; otherwise one is built from the computer name and handed back,
// so both sides show the same name.
void DeviceIdentity::SetupFriendlyName(UPnPDevice* device, Veltroy* presenter) {
  std::unique_ptr<VXLString> name = TakePresenterText(presenter->GetFriendlyName());
  if (name == nullptr) {
    name = std::make_unique<VXLString>(u"[PC]");
    if (std::unique_ptr<VXLString> computer = GetComputerNameString()) name->Append(computer.get());
    presenter->SetFriendlyName(name->GetBuffer());
  }
  device->SetFriendlyName(name.get());
  // The model holds the plain name, while the description file is XML and takes the escaped form.
  if (std::unique_ptr<VXLString> escaped{VXLConversion::DlnaEscapeXmlValue(name.get())}) {
    VXLString element(u"FriendlyName");
    device->ModifyPropertyofDeviceDescFile(&element, escaped.get(), nullptr);
    device->StoreDeviceDescriptionIntoTheFile();
  }
}

// The sources are tried in order: presenter, registry, network interfaces. An ID that was settled
// earlier therefore outlives a change of network card.
int DeviceIdentity::SetupDeviceID(UPnPDevice* device, Veltroy* presenter) {
  bool fromPresenter = false;
  bool fromRegistry = false;
  std::unique_ptr<VXLString> id = TakePresenterText(presenter->GetXalDeviceID());
  fromPresenter = id != nullptr;
  if (id == nullptr) {
    id = ReadDeviceIDFromRegistry();
    fromRegistry = id != nullptr;
  }
  if (id == nullptr) id = DeviceIdFromInterfaces();
  if (id == nullptr) return 0;
  if (!fromPresenter) presenter->SetXalDeviceID(id->GetBuffer());
  // An ID just read from the registry is already in place and counts as written.
  const int written = fromRegistry ? 1 : WriteDeviceIDToRegistry(id.get());
  device->SetDeviceID(id.get());
  VXLString tag(u"xal:deviceID");
  device->ModifyPropertyofDeviceDescFile(&tag, id.get(), nullptr);
  const int stored = device->StoreDeviceDescriptionIntoTheFile();
  // Here 1 means failure. Both results are judged only now, so a failed registry write does not
  // keep the ID out of the description.
  if (stored == 1) {
    VXLDebugPrint(2, u"[__SetDeviceID] Problem with updating device description!!!");
    return 0;
  }
  if (written == 0) {
    VXLDebugPrint(2, u"[__SetDeviceID] Writing device ID Registry Error!!!");
    return 0;
  }
  return 1;
}

int DeviceIdentity::Settle(UPnPDevice* device, Veltroy* presenter) {
  // A description that already has a UDN keeps its identity: nothing is generated, and the
  // presenter is brought into line with the device.
  if (std::unique_ptr<VXLString> udn = device->GetUDN(); HasText(udn.get())) {
    // This only asks whether the presenter has a name; the copy is dropped at once and
    // SetupFriendlyName fetches the text again.
    if (TakePresenterText(presenter->GetFriendlyName()) != nullptr) {
      SetupFriendlyName(device, presenter);
    } else if (std::unique_ptr<VXLString> own = device->GetFriendlyName()) {
      presenter->SetFriendlyName(own->GetBuffer());
    }
    if (std::unique_ptr<VXLString> id = device->GetDeviceID(); HasText(id.get())) {
      presenter->SetXalDeviceID(id->GetBuffer());
    }
    presenter->SetUDN(udn->GetBuffer());
    return 0;
  }
  SetupFriendlyName(device, presenter);
  std::unique_ptr<VXLString> newUdn = TakePresenterText(presenter->GetUDN());
  if (newUdn == nullptr) {
    if (std::unique_ptr<VXLString> uuid = UPNPUUIDGenerator::GetUuid()) {
      newUdn = std::make_unique<VXLString>();
      newUdn->Format(u"uuid:%s", uuid->GetBuffer());
      presenter->SetUDN(newUdn->GetBuffer());
    }
  }
  if (newUdn == nullptr) {
    // An empty UDN element lets the start go on; a description without one cannot be published.
    VXLChar* text = device->GetDescriptionXMLDataMA();
    VXLString doc(text);
    VXLMemFree(text);
    // Both results of this branch leave before SetupDeviceID, so no device ID is settled without a
    // UDN.
    const bool hasElement = doc.FindNoCase(u"<UDN>") >= 0;
    VXLDebugPrint(hasElement ? 1 : 2, u"[UPnPControlDevice::Initialize] Critical Error on Generate UDN!!!");
    return hasElement ? 0 : 1;
  }
  device->SetUDN(newUdn.get());
  VXLString tag(u"UDN");
  device->ModifyPropertyofDeviceDescFile(&tag, newUdn.get(), nullptr);
  device->StoreDeviceDescriptionIntoTheFile();
  VXLDebugPrint(1, u"[DMSSM] UDN is generated (%s)!!!", newUdn->GetBuffer());
  // A missing device ID is logged but does not stop the start; the result stays 0.
  if (SetupDeviceID(device, presenter) == 0) {
    VXLDebugPrint(2, u"[DMSSM] Critical Error during making device ID!!!");
  }
  return 0;
}
