// The kernel's IPv4 neighbour table (/proc/net/arp) in place of the Windows ARP table.
#pragma once

#include <string>

namespace vxl::net {

// Looks ip up in the text of an ARP table; the MAC as "%02X-%02X-%02X-%02X-%02X-%02X" of the
// first complete row whose address equals ip exactly, or empty. Incomplete rows (resolution
// pending or failed, all-zero address) are passed over.
std::string FindMacInArpTable(const std::string& table, const std::string& ip);
// Six address bytes as "%02X-%02X-%02X-%02X-%02X-%02X".
std::string FormatMacDashed(const unsigned (&bytes)[6]);
// Reads the table of the calling thread's network namespace; false when it cannot be read.
bool ReadArpTable(std::string* table);
// Makes the kernel resolve ip without waiting for it: one empty datagram to the discard port.
void ProbeNeighbour(const std::string& ip);

}  // namespace vxl::net
