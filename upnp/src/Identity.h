// Device identity: the UDN, the friendly name and the 13-character device ID, settled between
// the description (model and file), the presenter and the registry value "DeviceID"; the
// time-and-MAC UUID generator; the device ID derived from a MAC address by CRC-64.
#pragma once

#include <cstdint>
#include <memory>

#include <vxl/VXLString.h>

class UPnPDevice;
class Veltroy;

class UPNPUUIDGenerator {
 public:
  struct Fields {
    std::uint32_t timeLow;
    std::uint16_t timeMid;
    std::uint16_t timeHiAndVersion;
    std::uint8_t clockSeqHiAndReserved;
    std::uint8_t clockSeqLow;
    std::uint8_t node[6];
  };
  // A new UUID text (without "uuid:"), or null when none can be made.
  static std::unique_ptr<VXLString> GetUuid();
  static int UuidCreate(Fields* fields);  // formerly __UuidCreate
  // {low, high} of the current reading with the count of UUIDs already made from it added.
  static void CurrentUuidTime(std::uint32_t* low, std::uint32_t* high);  // formerly __GetCurrentTime
  static int GetIeeeNodeIdentifier(std::uint8_t node[6]);                // formerly __GetieeeNodeIdentifier
  static std::uint16_t ClockSequence();                                  // formerly __GetClockSequence
  // Formerly __FormatUuidV1.
  static void FormatUuidV1(Fields* fields, std::uint32_t low, std::uint32_t high, std::uint16_t clock,
                           const std::uint8_t node[6]);
  // Reads "aa:bb:cc:dd:ee:ff" (groups of 1 or 2 hex digits); false for another shape.
  static bool ParseMac(const VXLString* text, std::uint8_t node[6]);
  static std::unique_ptr<VXLString> Format(const Fields& fields);
};

// Where the identity is kept, named in one place.
constexpr const char* kDeviceIdRegistryKey = "Software\\Corvane\\Vesk\\Setting";
constexpr const char* kDeviceIdRegistryValue = "DeviceID";
// A fixed value of the system: the device ID of a MAC differs from other products' hashes.
constexpr std::uint64_t kDeviceIdMixingConstant = 0x5645534B44455649ULL;  // "VESKDEVI"

// One step of the reflected ISO 3309 CRC-64 (initial 0, no final inversion).
std::uint64_t Crc64Update(std::uint64_t crc, std::uint8_t byte);
// The 13-character base-32 device ID of a MAC value (the six bytes as a 48-bit number).
std::unique_ptr<VXLString> UPnPDeviceIdFromMac(std::uint64_t mac);

class DeviceIdentity {
 public:
  // Settles UDN, friendly name and device ID at start. 0, or 1 when no UDN can be had and the
  // description has no UDN element at all.
  static int Settle(UPnPDevice* device, Veltroy* presenter);
  static void SetupFriendlyName(UPnPDevice* device, Veltroy* presenter);
  static int SetupDeviceID(UPnPDevice* device, Veltroy* presenter);  // 1 in place, 0 failure
  // Formerly __SetDeviceID.
  static std::unique_ptr<VXLString> DeviceIdFromInterfaces();  // from the first interface with a non-zero MAC, or null
  static std::unique_ptr<VXLString> GetComputerNameString();
  static std::unique_ptr<VXLString> ReadDeviceIDFromRegistry();
  static int WriteDeviceIDToRegistry(const VXLString* id);
};
