#include "zrx/PortMapping.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrx/Log.h"

namespace {

// A discovered gateway with its URLs; released once, on every way out.
class Gateway {
 public:
  Gateway() { std::memset(&urls_, 0, sizeof urls_); }
  ~Gateway() {
    if (haveUrls_) FreeUPNPUrls(&urls_);
    if (list_) freeUPNPDevlist(list_);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Discovery, then a valid Internet Gateway Device; false when there is none.
  bool Open() {
    int error = 0;
    list_ = upnpDiscover(ZRX_UPNP_DISCOVER_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!list_) {
      ZRX_Log::instance().error("UPnP : no gateway answered the discovery (error %d)", error);
      return false;
    }
    char lan[64] = {};
    const int igd = UPNP_GetValidIGD(list_, &urls_, &data_, lan, sizeof lan);
    haveUrls_ = igd != 0;
    // 1: a connected IGD; 2 (not connected) and 3 (not an IGD) cannot forward anything.
    if (igd != 1) {
      ZRX_Log::instance().error("UPnP : no valid gateway among the devices found (%d)", igd);
      return false;
    }
    return true;
  }

  const UPNPUrls& urls() const { return urls_; }
  const IGDdatas& data() const { return data_; }
  const char* control() const { return urls_.controlURL; }
  const char* service() const { return data_.first.servicetype; }

  // "GetExternalIPAddress", asked a second time when the first answer is empty.
  std::string ExternalAddress() const {
    char ip[40] = {};
    for (int i = 0; i < 2 && ip[0] == '\0'; ++i) UPNP_GetExternalIPAddress(control(), service(), ip);
    return ip;
  }

  // The entry of ext_port for TCP; true with its description and the lease left (0: none).
  bool Entry(uint16_t ext_port, std::string* description, uint32_t* lease_left = nullptr) const {
    char port[8], client[40] = {}, inPort[8] = {}, desc[80] = {}, enabled[8] = {}, lease[16] = {};
    std::snprintf(port, sizeof port, "%u", ext_port);
    const int rc = UPNP_GetSpecificPortMappingEntry(control(), service(), port, "TCP", nullptr, client, inPort, desc,
                                                    enabled, lease);
    if (rc != UPNPCOMMAND_SUCCESS) return false;
    if (description) *description = desc;
    if (lease_left) *lease_left = static_cast<uint32_t>(std::strtoul(lease, nullptr, 10));
    return true;
  }

 private:
  UPNPDev* list_ = nullptr;
  UPNPUrls urls_;
  IGDdatas data_{};
  bool haveUrls_ = false;
};

uint16_t next_port(uint16_t p) { return p == 65535 ? 1024 : static_cast<uint16_t>(p + 1); }

}  // namespace

std::string zrx_upnp_description(const std::string& local_ip, uint16_t service_port) {
  return "XAL_NATT_" + local_ip + ":" + std::to_string(service_port);
}

int findUpnpExternalPort(uint16_t* port, uint16_t first, const UPNPUrls& urls, const IGDdatas& data,
                         const std::string& description) {
  uint16_t candidate = first;
  for (int i = 0; i < ZRX_UPNP_PORT_TRIES; ++i, candidate = next_port(candidate)) {
    char text[8], client[40] = {}, inPort[8] = {}, desc[80] = {}, enabled[8] = {}, lease[16] = {};
    std::snprintf(text, sizeof text, "%u", candidate);
    const int rc = UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, text, "TCP", nullptr,
                                                    client, inPort, desc, enabled, lease);
    if (rc != UPNPCOMMAND_SUCCESS) {
      *port = candidate;
      return 0;
    }
    if (description == desc) {
      *port = candidate;
      return 1;
    }
  }
  ZRX_Log::instance().error("UPnP : no free external port in %d from %u", ZRX_UPNP_PORT_TRIES, first);
  return -1;
}

int addUpnpPortMapping(std::string* ext_addr, const std::string& local_ip, uint16_t internal_port,
                       const std::string& description, uint16_t* ext_port, uint32_t* granted, uint32_t lease) {
  Gateway gw;
  if (!gw.Open()) return -1;
  uint16_t port = 0;
  const int found = findUpnpExternalPort(&port, internal_port, gw.urls(), gw.data(), description);
  if (found < 0) return -1;
  *ext_addr = gw.ExternalAddress();
  *ext_port = port;

  char ext[8], in[8], asked[16];
  std::snprintf(ext, sizeof ext, "%u", port);
  std::snprintf(in, sizeof in, "%u", internal_port);
  std::snprintf(asked, sizeof asked, "%u", lease);
  // A free port may still hold a stale mapping; our own is added again, which renews its lease.
  if (found == 0) UPNP_DeletePortMapping(gw.control(), gw.service(), ext, "TCP", nullptr);
  int rc = UPNP_AddPortMapping(gw.control(), gw.service(), ext, in, local_ip.c_str(), description.c_str(), "TCP",
                               nullptr, asked);
  if (rc != UPNPCOMMAND_SUCCESS && found == 1) {
    // A router that will not overwrite a mapping takes it anew.
    UPNP_DeletePortMapping(gw.control(), gw.service(), ext, "TCP", nullptr);
    rc = UPNP_AddPortMapping(gw.control(), gw.service(), ext, in, local_ip.c_str(), description.c_str(), "TCP", nullptr,
                             asked);
  }
  if (rc != UPNPCOMMAND_SUCCESS) {
    ZRX_Log::instance().error("UPnP : AddPortMapping(%s -> %s:%s) failed: %d %s", ext, local_ip.c_str(), in, rc,
                              strupnperror(rc));
    return -1;
  }
  // The read-back decides: a router may accept the add and keep nothing.
  std::string held;
  uint32_t left = 0;
  if (!gw.Entry(port, &held, &left) || held != description || ext_addr->empty()) return -1;
  if (granted) *granted = left;
  return 0;
}

int deleteUpnpPortMapping(uint16_t ext_port, const std::string& description) {
  Gateway gw;
  if (!gw.Open()) return -1;
  std::string held;
  // Only our own mapping: the port may since have gone to another device.
  if (!gw.Entry(ext_port, &held) || held != description) return -1;
  char ext[8];
  std::snprintf(ext, sizeof ext, "%u", ext_port);
  return UPNP_DeletePortMapping(gw.control(), gw.service(), ext, "TCP", nullptr) == UPNPCOMMAND_SUCCESS ? 0 : -1;
}
