// Version-1 UUIDs from the local time and a MAC address of the machine.
#include <cstdlib>
#include <new>

#include <vxl/VXLConversion.h>
#include <vxl/VXLList.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLPlatform.h>

#include "Identity.h"
#include "ModelText.h"

namespace {

// Process-wide clock state; callers hold "VXLGlobalLock".
struct ClockState {
  bool initialised = false;
  // The last accepted reading; both words are compared together to tell whether the clock has
  // moved.
  std::uint32_t lastLow = 0;
  std::uint32_t lastHigh = 0;
  // How many further values the current reading has given out; it is added to the low word.
  std::uint16_t count = 0;
} g_clock;

// Upper limit of the count: one reading serves its own value and 1024 numbered ones after it.
constexpr std::uint16_t kReadingsPerTick = 1024;
// Used when the machine offers no MAC at all: a locally administered address.
constexpr const char16_t* kFallbackMac = u"02:56:45:53:4B:01";

void Reading(std::uint32_t* low, std::uint32_t* high) {
  int now[2] = {0, 0};
  VXLGetCurrentSecondMillis(now);
  *low = static_cast<std::uint32_t>(now[0]) * 10000000u;
  *high = static_cast<std::uint32_t>(now[1]) * 10u;
}

}  // namespace

// Tells equal readings apart by a counter. If the low word stays at L, successive calls return L,
// L + 1 and so on up to L + 1024; after that the loop spins until the reading changes, with the
// caller's lock still held.
void UPNPUUIDGenerator::CurrentUuidTime(std::uint32_t* low, std::uint32_t* high) {
  if (!g_clock.initialised) {
    std::uint32_t l = 0;
    std::uint32_t h = 0;
    Reading(&l, &h);
    // Starting with a full count makes a first reading equal to the zeroed last values wait for
    // the next one.
    g_clock.count = kReadingsPerTick;
    g_clock.initialised = true;
  }
  std::uint32_t l = 0;
  std::uint32_t h = 0;
  for (;;) {
    Reading(&l, &h);
    if (l != g_clock.lastLow || h != g_clock.lastHigh) {
      g_clock.count = 0;
      g_clock.lastLow = l;
      g_clock.lastHigh = h;
      break;
    }
    if (g_clock.count < kReadingsPerTick) {
      ++g_clock.count;
      break;
    }
  }
  *low = l + g_clock.count;
  *high = h;
}

// Accepts exactly six groups of one or two hex digits with colons between them: "0:1A:2:3:4:5"
// gives 00 1A 02 03 04 05. On failure node may already be partly filled.
bool UPNPUUIDGenerator::ParseMac(const VXLString* text, std::uint8_t node[6]) {
  if (text == nullptr || text->GetBuffer() == nullptr) return false;
  const VXLChar* p = text->GetBuffer();
  const int n = text->GetLength();
  int pos = 0;
  for (int g = 0; g < 6; ++g) {
    int end = pos;
    while (end < n && p[end] != u':') ++end;
    if (g < 5 && end >= n) return false;
    const int len = end - pos;
    if (len < 1 || len > 2) return false;
    for (int i = pos; i < end; ++i) {
      if (VXLHexDigitValue(p[i]) < 0) return false;
    }
    node[g] = static_cast<std::uint8_t>(VXLParseHex(p + pos, len));
    pos = end + 1;
  }
  // The sixth group must end at the end of the text. With 17 characters its end is 17 and pos is
  // 18, which passes; a seventh group leaves pos - 1 short of the length.
  return pos - 1 == n;
}

// Returns 0 for success, the reverse of ParseMac. Only the first interface is asked, then the
// direct query, then the fallback. A MAC that is present but malformed is a failure and does not
// lead to the fallback.
int UPNPUUIDGenerator::GetIeeeNodeIdentifier(std::uint8_t node[6]) {
  VXLLinkedList list;
  VXLGetNetworkInterfacesMA(&list);
  std::unique_ptr<VXLString> mac;
  if (auto* first = static_cast<NetInfo*>(list.GetFirst()); first != nullptr && first->GetMacAddress() != nullptr) {
    // Copied because the Clear below deletes the interface record that holds the original.
    mac = std::make_unique<VXLString>(first->GetMacAddress());
  }
  list.Clear(upnp_detail::DeleteItem<NetInfo>);
  if (mac == nullptr) {
    mac.reset(VXLGetMacAddressDirectly());
    if (mac != nullptr) {
      VXLDebugPrint(2, u"[UPNPUUIDGenerator::__UuidCreate] ReadMacAddress is NULL So Getting  MacDirectly %s",
                    mac->GetBuffer());
    }
  }
  if (mac == nullptr) mac = std::make_unique<VXLString>(kFallbackMac);
  const bool ok = ParseMac(mac.get(), node);
  if (!ok) {
    VXLDebugPrint(2, u"[UPNPUUIDGenerator::__UuidCreate] Not a proper mac addres  for the IP Len Mac:%s %d\n",
                  mac->GetBuffer(), mac->GetLength());
  }
  return ok ? 0 : 1;
}

std::uint16_t UPNPUUIDGenerator::ClockSequence() {
  VXLSeedRandom(static_cast<unsigned>(VXLGetSystemTimeAsFileTime() & 0xFFFFFFFFu));
  // The cast keeps 16 bits, of which FormatUuidV1 uses the lower 14.
  return static_cast<std::uint16_t>(VXLRand());
}

// Puts version 1 in the top four bits of timeHiAndVersion and the variant bits 10 on top of the
// clock sequence. A high word of 0xABCD5678 gives timeMid 0x5678 and timeHiAndVersion 0x1BCD; a
// clock of 0xFFEE gives 0xBF and 0xEE.
void UPNPUUIDGenerator::FormatUuidV1(Fields* f, std::uint32_t low, std::uint32_t high, std::uint16_t clock,
                                     const std::uint8_t node[6]) {
  f->timeLow = low;
  f->timeMid = static_cast<std::uint16_t>(high & 0xFFFF);
  f->timeHiAndVersion = static_cast<std::uint16_t>(((high >> 16) & 0x0FFF) | 0x1000);
  f->clockSeqLow = static_cast<std::uint8_t>(clock & 0xFF);
  f->clockSeqHiAndReserved = static_cast<std::uint8_t>(((clock & 0x3F00) >> 8) | 0x80);
  for (int i = 0; i < 6; ++i) f->node[i] = node[i];
}

// Writes the fields only when a node was found; a failure leaves them untouched, though the time
// value is used up.
int UPNPUUIDGenerator::UuidCreate(Fields* fields) {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  CurrentUuidTime(&low, &high);
  std::uint8_t node[6] = {};
  if (GetIeeeNodeIdentifier(node) != 0) {
    VXLDebugPrint(2, u"[UPNPUUIDGenerator::__UuidCreate] __GetieeeNodeIdentifier failed \n");
    return 1;
  }
  FormatUuidV1(fields, low, high, ClockSequence(), node);
  return 0;
}

// The high clock byte is printed before the low one, as the text form of a UUID demands; the
// result has 36 characters.
std::unique_ptr<VXLString> UPNPUUIDGenerator::Format(const Fields& f) {
  auto text = std::make_unique<VXLString>();
  text->Format(u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", f.timeLow, f.timeMid, f.timeHiAndVersion,
               f.clockSeqHiAndReserved, f.clockSeqLow, f.node[0], f.node[1], f.node[2], f.node[3], f.node[4],
               f.node[5]);
  return text;
}

// Takes no lock, so the caller must hold the one guarding the clock state. Null means that no
// usable node was found.
std::unique_ptr<VXLString> UPNPUUIDGenerator::GetUuid() {
  Fields fields{};
  if (UuidCreate(&fields) != 0) {
    VXLDebugPrint(2, u"[UPNPUUIDGenerator::GetUuid] __UuidCreate failed \n");
    return nullptr;
  }
  return Format(fields);
}
