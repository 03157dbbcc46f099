/*
 * Finds the MAC address behind an IPv4 address in the kernel's neighbour table. ReadArpTable
 * fetches the text, FindMacInArpTable searches that text without touching the system, and
 * FormatMacDashed renders the result. When no complete row is found, ProbeNeighbour can prompt the
 * kernel to resolve the address; the table then has to be read again to see the outcome.
 */
#include "neighbour_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace vxl::net {
namespace {
constexpr unsigned kArpComplete = 0x2;  // ATF_COM
constexpr int kDiscardPort = 9;
}  // namespace

std::string FindMacInArpTable(const std::string& table, const std::string& ip) {
  // Split by hand: a stream (its locale set-up) cost more than the lookup on every request.
  std::string line;
  // at rests on the newline before the next row, so a table holding just its title line never
  // enters the loop.
  for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size();) {  // after the titles
    const size_t end = table.find('\n', at + 1);
    line.assign(table, at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    char addr[64], hw[64];
    unsigned type = 0, flags = 0;
    // The width 63 leaves room for the terminator in the 64-byte buffers.
    if (sscanf(line.c_str(), "%63s %x %x %63s", addr, &type, &flags, hw) != 4) continue;
    if (ip != addr) continue;
    if (!(flags & kArpComplete)) continue;
    unsigned b[6];
    if (sscanf(hw, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
    return FormatMacDashed(b);
  }
  return std::string();
}

std::string FormatMacDashed(const unsigned (&b)[6]) {
  char mac[18];
  snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", b[0] & 0xff, b[1] & 0xff, b[2] & 0xff, b[3] & 0xff,
           b[4] & 0xff, b[5] & 0xff);
  return mac;
}

bool ReadArpTable(std::string* table) {
  // /proc/thread-self follows the calling thread's namespace, /proc/net only the process's.
  int fd = open("/proc/thread-self/net/arp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open("/proc/net/arp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  table->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) table->append(buf, static_cast<size_t>(n));
  close(fd);
  // read gives 0 at the end of the file and a negative value on error, so a table cut short by an
  // error reports false even though text was appended.
  return n == 0;
}

void ProbeNeighbour(const std::string& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kDiscardPort);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sendto(s, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(s);
}

}  // namespace vxl::net
