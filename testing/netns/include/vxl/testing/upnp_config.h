// The UPnP stack's configuration file (UPnPConfig.xml) as tests write it: quiet logging and the
// ports a test picks, so that tests running side by side in their own namespaces do not meet.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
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

// Writes the file whole under its name: tests of one program run side by side and share the
// program's folder, and a server starting in one must never read the file half written by another.
inline bool WriteUpnpConfig(const std::string& path, const UpnpPorts& p = {}) {
  const std::string part = path + "." + std::to_string(::getpid()) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << UpnpConfigXml(p);
    if (!out.flush()) return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace vxl::testing
