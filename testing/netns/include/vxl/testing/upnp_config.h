// The UPnP stack's configuration file (UPnPConfig.xml) as tests write it: quiet logging and the
// ports a test picks, so that tests running side by side in their own namespaces do not meet.
#pragma once

#include <string>

namespace vxl::testing {

struct UpnpPorts {
  int control = 52235;
  int udp = 52236;
  int streaming = 52237;
  int maxAge = 1800;  // seconds an announcement is valid
};

inline std::string UpnpConfigXml(const UpnpPorts& p = {}) {
  return "<?xml version=\"1.0\"?><UPnPConfig><VXLDEBUG_LEVEL>0</VXLDEBUG_LEVEL><HTTPTCPServerPort>" +
         std::to_string(p.control) + "</HTTPTCPServerPort><HTTPUDPServerPort>" + std::to_string(p.udp) +
         "</HTTPUDPServerPort><HTTPStreamingPort>" + std::to_string(p.streaming) +
         "</HTTPStreamingPort><HTTPMulticastServerPort>1900</HTTPMulticastServerPort>"
         "<HTTPMulticastEventServerPort>7900</HTTPMulticastEventServerPort><MaxAge>" +
         std::to_string(p.maxAge) + "</MaxAge></UPnPConfig>";
}

}  // namespace vxl::testing
