// Port mapping on the home router through UPnP IGD control (miniupnpc): the client's service
// port forwarded from an external TCP port, found again by its description on the next run.
//
// Texts are ANSI (UTF-8); results: 0 success, -1 failure.
#pragma once

#include <cstdint>
#include <string>

struct UPNPUrls;
struct IGDdatas;

constexpr int ZRX_UPNP_DISCOVER_MS = 2000;
// The lease asked for: 0, a mapping without expiry. A router that gives a lease all the same
// (IGDv2 routers give their longest) gets the mapping renewed before it runs out.
constexpr uint32_t ZRX_UPNP_LEASE_SECONDS = 0;
// External ports tried from the service port upwards (wrapping from 65535 to 1024).
constexpr int ZRX_UPNP_PORT_TRIES = 64;

// "XAL_NATT_<local ip>:<port>": what marks the client's own mapping on the router.
std::string zrx_upnp_description(const std::string& local_ip, uint16_t service_port);

// 1: the router holds this description's mapping on *port; 0: *port is free; -1: no port free
// or ours within ZRX_UPNP_PORT_TRIES.
int findUpnpExternalPort(uint16_t* port, uint16_t first, const UPNPUrls& urls, const IGDdatas& data,
                         const std::string& description);

// Maps a TCP port to local_ip:internal_port, or refreshes the mapping of this description
// already there (an earlier run may have left it with a lease that is running out); 0 with the
// router's external address and port, -1 when no valid gateway answered or the mapping failed.
// lease: what to ask for; granted (optional): the lease the router holds now, 0 for none.
int addUpnpPortMapping(std::string* ext_addr, const std::string& local_ip, uint16_t internal_port,
                       const std::string& description, uint16_t* ext_port, uint32_t* granted = nullptr,
                       uint32_t lease = ZRX_UPNP_LEASE_SECONDS);

// Removes the mapping on ext_port when it is the one of this description; 0 or -1.
int deleteUpnpPortMapping(uint16_t ext_port, const std::string& description);
