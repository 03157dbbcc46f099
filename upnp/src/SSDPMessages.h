// The SSDP texts the device sends and the rules that choose them, without sockets or timers, so
// that every message and every matching rule can be tested on its own.
#pragma once

#include <string>
#include <vector>

#include <vxl/VXLString.h>

class UPnPDevice;

namespace ssdp {

constexpr const char16_t* kGroup = u"239.255.255.250";
constexpr int kPort = 1900;
constexpr const char16_t* kServer = u"QRB, UPnP/1.0, Corvane UPnP SDK/1.0";
constexpr int kMaxMx = 120;
constexpr int kMinDelayMs = 500;

// The notification types of the device, in announcement order: "upnp:rootdevice", the UDN
// (when there is one), the deviceType, then each service's full serviceType.
std::vector<std::u16string> AnnouncementSet(const UPnPDevice* device);
// The UDN alone when the target is the UDN, else UDN "::" target.
std::u16string Usn(const std::u16string& udn, const std::u16string& target);
// "http://" address ":" port path.
std::u16string Location(const std::u16string& address, int port, const std::u16string& path);

std::u16string AliveMessage(const std::u16string& nt, const std::u16string& usn, int maxAge,
                            const std::u16string& location, const std::u16string* deniedMac);
std::u16string ByeByeMessage(const std::u16string& nt, const std::u16string& usn);
std::u16string SearchReply(int maxAge, const std::u16string& date, const std::u16string& location,
                           const std::u16string& st, const std::u16string& usn);

// Whether the header text is an M-SEARCH request this device answers (MX is checked apart).
bool IsValidSearchHeader(const VXLString* header);
// The STs to answer for a request's ST: every NT for "ssdp:all" (exact), else the request's
// own ST once when it names one of the NTs ignoring case, else nothing.
std::vector<std::u16string> MatchSearchTarget(const std::u16string& st, const std::vector<std::u16string>& set);
// The reply delay for a random value r (0..32767) and the request's MX (at least 1).
int ReplyDelayMs(int mx, int r);

// Whether two dotted IPv4 texts lie in the same subnet of the mask text.
bool SameSubnet(const VXLString* a, const VXLString* b, const VXLString* mask);

inline std::u16string Text(const VXLString* s) {
  return s != nullptr && s->GetBuffer() != nullptr ? std::u16string(s->GetBuffer(), s->GetLength()) : std::u16string();
}

}  // namespace ssdp
