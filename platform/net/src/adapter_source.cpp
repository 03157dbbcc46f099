// Adapters from getifaddrs: the AF_PACKET entry of an interface gives its MAC and hardware
// type, the first AF_INET entry its address and mask.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <algorithm>

#include "vxl/VXLNetworkInterface.h"

namespace {

// Adapter types as the system's adapter list numbers them.
int AdapterType(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_ETHER:
      return 6;
    case ARPHRD_PPP:
      return 23;
    case ARPHRD_LOOPBACK:
      return 24;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return 71;
    default:
      return 1;
  }
}

// A null address gives empty text. Otherwise the caller must have checked that the family is
// AF_INET, since the cast does not.
std::string Dotted(const sockaddr* sa) {
  if (!sa) return std::string();
  // Zero-filled, so a failed inet_ntop still returns an empty string.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  return text;
}

class SystemAdapterSource : public VXLAdapterSource {
 public:
  // On failure *adapters keeps its old contents; on success they are replaced, not appended to.
  bool Read(std::vector<VXLAdapterInfo>* adapters) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::vector<VXLAdapterInfo> found;
    // getifaddrs lists an interface once per address, so entries are merged by name. The returned
    // reference holds only until the next call, which may grow the vector.
    auto entryFor = [&found](const char* name) -> VXLAdapterInfo& {
      auto it = std::find_if(found.begin(), found.end(), [name](const VXLAdapterInfo& a) { return a.name == name; });
      if (it != found.end()) return *it;
      found.emplace_back();
      found.back().name = name;
      return found.back();
    };
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      // ifa_addr can be null, so it is tested before its family is read.
      if (!ifa->ifa_name || !ifa->ifa_addr || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
      if (ifa->ifa_addr->sa_family == AF_PACKET) {
        VXLAdapterInfo& a = entryFor(ifa->ifa_name);
        auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen >= 6) std::copy(ll->sll_addr, ll->sll_addr + 6, a.mac);
        a.type = AdapterType(ll->sll_hatype);
      } else if (ifa->ifa_addr->sa_family == AF_INET) {
        VXLAdapterInfo& a = entryFor(ifa->ifa_name);
        // An interface without carrier has no usable address, as a disconnected adapter
        // shows 0.0.0.0.
        const bool usable = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        if (a.ipAddress.empty() && usable) {
          a.ipAddress = Dotted(ifa->ifa_addr);
          a.subnetMask = Dotted(ifa->ifa_netmask);
        }
      }
    }
    freeifaddrs(list);
    *adapters = std::move(found);
    return true;
  }
};

}  // namespace

// One shared object, built on the first call; callers must not delete it.
VXLAdapterSource* VXLSystemAdapterSource() {
  static SystemAdapterSource source;
  return &source;
}
