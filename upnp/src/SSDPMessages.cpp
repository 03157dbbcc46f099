// SSDP message texts (UPnP Device Architecture 1.0, clause 1) and matching rules.
#include <arpa/inet.h>

#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include "SSDPMessages.h"
#include <vxl/upnp/UPnPModel.h>

namespace ssdp {

namespace {
// Composes the SSDP notify and reply texts and decides which search targets match, how long a
// reply waits and whether two addresses share a subnet. Nothing is kept between calls.
// AnnouncementSet supplies the targets, Usn joins each with the UDN, and both go into
// AliveMessage, ByeByeMessage or SearchReply. For a search, MatchSearchTarget first narrows the
// same set to what was asked for.
std::u16string Num(long long v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}
bool EqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    // Only ASCII letters are folded, by adding 32 ('A' is 65, 'a' is 97); other characters must be
    // equal.
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::vector<std::u16string> AnnouncementSet(const UPnPDevice* device) {
  std::vector<std::u16string> set{u"upnp:rootdevice"};
  const std::u16string udn = Text(device->UDNRef());
  if (!udn.empty()) set.push_back(udn);
  set.push_back(Text(device->DeviceTypeRef()));
  VXLLinkedList* services = device->GetServiceList();
  for (VXLListNode* n = services != nullptr ? services->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    auto* service = static_cast<UPnPService*>(n->data);
    // Type and version are stored apart and joined here: a type ending in SwitchPower with version
    // 1 gives a target ending in SwitchPower:1.
    set.push_back(Text(service->ServiceTypeRef()) + u":" + Text(service->ServiceVersionRef()));
  }
  return set;
}

std::u16string Usn(const std::u16string& udn, const std::u16string& target) {
  // For the UDN uuid:1 the target upnp:rootdevice gives uuid:1::upnp:rootdevice, while the target
  // uuid:1 stays as it is.
  return target == udn ? udn : udn + u"::" + target;
}

std::u16string Location(const std::u16string& address, int port, const std::u16string& path) {
  return u"http://" + address + u":" + Num(port) + path;
}

std::u16string AliveMessage(const std::u16string& nt, const std::u16string& usn, int maxAge,
                            const std::u16string& location, const std::u16string* deniedMac) {
  std::u16string m = u"NOTIFY * HTTP/1.1\r\n";
  m += u"HOST: 239.255.255.250:1900\r\n";
  m += u"CACHE-CONTROL: max-age=" + Num(maxAge) + u"\r\n";
  m += u"LOCATION: " + location + u"\r\n";
  m += u"NT: " + nt + u"\r\n";
  m += u"NTS: ssdp:alive\r\n";
  m += u"SERVER: " + std::u16string(kServer) + u"\r\n";
  m += u"USN: " + usn + u"\r\n";
  // The pointer decides, not the text: an empty text still writes the header, with no value.
  if (deniedMac != nullptr) m += u"X-DENIED_MAC: " + *deniedMac + u"\r\n";
  // The blank line ends the header block; without it a receiver would see an unfinished message.
  m += u"\r\n";
  return m;
}

std::u16string ByeByeMessage(const std::u16string& nt, const std::u16string& usn) {
  return u"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + nt + u"\r\nNTS: ssdp:byebye\r\nUSN: " + usn +
         u"\r\n\r\n";
}

std::u16string SearchReply(int maxAge, const std::u16string& date, const std::u16string& location,
                           const std::u16string& st, const std::u16string& usn) {
  std::u16string m = u"HTTP/1.1 200 OK\r\n";
  m += u"CACHE-CONTROL: max-age=" + Num(maxAge) + u"\r\n";
  m += u"Date: " + date + u"\r\n";
  m += u"EXT: \r\n";
  m += u"LOCATION: " + location + u"\r\n";
  m += u"SERVER: " + std::u16string(kServer) + u"\r\n";
  m += u"ST: " + st + u"\r\n";
  m += u"USN: " + usn + u"\r\n";
  m += u"Content-Length: 0\r\n";
  m += u"\r\n";
  return m;
}

bool IsValidSearchHeader(const VXLString* header) {
  if (header == nullptr || header->GetBuffer() == nullptr) return false;
  return header->FindNoCase(u"M-SEARCH") >= 0 && header->Find(u"*") >= 0 && header->Find(u"HTTP/1.1") >= 0 &&
         header->FindNoCase(u"HOST:") >= 0 && header->FindNoCase(u"MX:") >= 0 && header->FindNoCase(u"ST:") >= 0 &&
         header->FindNoCase(u"MAN:") >= 0;
}

std::vector<std::u16string> MatchSearchTarget(const std::u16string& st, const std::vector<std::u16string>& set) {
  if (st == u"ssdp:all") return set;
  for (const std::u16string& nt : set) {
    // The empty check keeps an empty ST from matching a device that has no type. The requester's
    // own spelling is returned, so the reply repeats its ST unchanged.
    if (!nt.empty() && EqualsNoCase(st, nt)) return {st};
  }
  return {};
}

int ReplyDelayMs(int mx, int r) {
  const int bounded = mx > kMaxMx ? kMaxMx : mx;
  int delay = r % (bounded * 1000);
  // With MX 3, r = 10000 leaves 1000 and stays, while r = 300 is raised to 800. Exactly 500
  // becomes 1000.
  if (delay <= kMinDelayMs) delay += kMinDelayMs;
  return delay;
}

bool SameSubnet(const VXLString* a, const VXLString* b, const VXLString* mask) {
  auto parse = [](const VXLString* s, in_addr_t* out) {
    char* narrow = VXLStringToUtf8(s);
    if (narrow == nullptr) return false;
    in_addr addr{};
    const bool ok = inet_pton(AF_INET, narrow, &addr) == 1;
    VXLMemFree(narrow);
    *out = addr.s_addr;
    return ok;
  };
  in_addr_t x = 0;
  in_addr_t y = 0;
  in_addr_t m = 0;
  return parse(a, &x) && parse(b, &y) && parse(mask, &m) && (x & m) == (y & m);
}

}  // namespace ssdp
