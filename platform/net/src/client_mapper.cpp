#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "net_log.h"
#include "neighbour_table.h"
#include "text_util.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLString.h"

using vxl::net::Narrow;
using vxl::net::ParseIPv4;
using vxl::net::SameText;

// ---- HTTPSocketInterface ----

HTTPSocketInterface::HTTPSocketInterface(VXLString* clientAddress, VXLString* interfaceAddress)
    : interface_(interfaceAddress), client_(clientAddress), socket_(-1) {}

HTTPSocketInterface::HTTPSocketInterface(int serverSocket, VXLString* interfaceAddress)
    : interface_(interfaceAddress), client_(nullptr), socket_(serverSocket) {}

HTTPSocketInterface::~HTTPSocketInterface() {
  socket_ = -1;
  delete interface_;
  delete client_;
}

// ---- the mapper ----

namespace {

std::mutex g_mapperMutex;
HTTPInterfaceClientMapper* g_mapperInstance = nullptr;

void DeleteMapping(void* p) { delete static_cast<HTTPSocketInterface*>(p); }

// Whether client lies in the subnet of the selected, active interface with address iface.
bool InSubnetOf(const VXLString* client, VXLString* iface) {
  NetInfo* info = VXLReadSelectedNetIfInfo(iface);
  if (!info || !info->GetSubnetMask()) return false;
  uint32_t c, i, m;
  if (!ParseIPv4(Narrow(client), &c) || !ParseIPv4(Narrow(iface), &i) || !ParseIPv4(Narrow(info->GetSubnetMask()), &m))
    return false;
  return m != 0 && (c & m) == (i & m);
}

}  // namespace

HTTPInterfaceClientMapper::HTTPInterfaceClientMapper() : mappings_(new VXLLinkedList()) {}

HTTPInterfaceClientMapper::~HTTPInterfaceClientMapper() {
  mappings_->Clear(DeleteMapping);
  delete mappings_;
}

HTTPInterfaceClientMapper* HTTPInterfaceClientMapper::GetInstance() {
  std::lock_guard<std::mutex> g(g_mapperMutex);
  if (!g_mapperInstance) g_mapperInstance = new HTTPInterfaceClientMapper();
  return g_mapperInstance;
}

void HTTPInterfaceClientMapper::DestroyInstance() {
  std::lock_guard<std::mutex> g(g_mapperMutex);
  delete g_mapperInstance;
  g_mapperInstance = nullptr;
}

void HTTPInterfaceClientMapper::AddSocketInterface(VXLString* clientAddress, VXLString* interfaceAddress) {
  if (!clientAddress || !interfaceAddress) {
    vxl::net::NetDebugPrint(2,
                            "[HTTPInterfaceClientMapper::AddSocketInterface] Invalid Client and Interface address \n");
    return;
  }
  const std::string client = Narrow(clientAddress), iface = Narrow(interfaceAddress);
  if (client != "127.0.0.1" && iface == "127.0.0.1") return;
  // Whole addresses: 10.0.0.1 already mapped says nothing about 10.0.0.12.
  for (VXLListNode* n = mappings_->GetHeadNode(); n; n = n->next) {
    auto* m = static_cast<HTTPSocketInterface*>(n->data);
    if (SameText(m->GetClientAddress(), clientAddress) && SameText(m->GetInterfaceAddress(), interfaceAddress)) return;
  }
  if (!VXLReadSelectedNetIfInfo(interfaceAddress)) {
    vxl::net::NetDebugPrint(2, "[HTTPInterfaceClientMapper::AddSocketInterface] Netinfo is NULL \n");
    return;
  }
  mappings_->Append(new HTTPSocketInterface(new VXLString(clientAddress), new VXLString(interfaceAddress)));
}

VXLString* HTTPInterfaceClientMapper::GetInterfaceForClient(VXLString* clientAddress) {
  if (!clientAddress) return nullptr;
  for (VXLListNode* n = mappings_->GetHeadNode(); n; n = n->next) {
    auto* m = static_cast<HTTPSocketInterface*>(n->data);
    if (SameText(m->GetClientAddress(), clientAddress)) return m->GetInterfaceAddress();
  }
  for (VXLListNode* n = mappings_->GetHeadNode(); n; n = n->next) {
    auto* m = static_cast<HTTPSocketInterface*>(n->data);
    if (InSubnetOf(clientAddress, m->GetInterfaceAddress())) return m->GetInterfaceAddress();
  }
  return nullptr;
}

void HTTPInterfaceClientMapper::RemoveInterfaceMappings(VXLString* interfaceAddress) {
  if (!interfaceAddress) return;
  VXLListNode* n = mappings_->GetHeadNode();
  while (n) {
    VXLListNode* next = n->next;
    auto* m = static_cast<HTTPSocketInterface*>(n->data);
    if (SameText(m->GetInterfaceAddress(), interfaceAddress)) {
      mappings_->RemoveNode(n);
      delete m;
    }
    n = next;
  }
}

void VXLMapClientToInterface(VXLString* clientAddress, VXLString* interfaceAddress) {
  HTTPInterfaceClientMapper::GetInstance()->AddSocketInterface(clientAddress, interfaceAddress);
}

VXLString* VXLGetInterfaceForClient(VXLString* clientAddress) {
  return HTTPInterfaceClientMapper::GetInstance()->GetInterfaceForClient(clientAddress);
}

void VXLRemoveInterfaceMappings(VXLString* interfaceAddress) {
  HTTPInterfaceClientMapper::GetInstance()->RemoveInterfaceMappings(interfaceAddress);
}

// ---- peer MAC lookup ----

namespace {

// A peer that is this host (a local program using one of our addresses) has no neighbour
// entry; an address resolution for it answers with the adapter's own MAC.
// A peer's MAC as the calling thread last read it, for a second. Control points send requests in
// bursts, and the control and streaming paths both ask per request: reading the table (a path
// walk in /proc, open, read, parse) was a quarter of a socket thread's work per request; the
// kernel itself keeps using an entry for far longer without confirming it. Per thread, as a
// thread may sit in a network namespace of its own; only addresses found are kept.
struct KnownMac {
  std::string ip, mac;
  std::chrono::steady_clock::time_point readAt;
};
thread_local std::vector<KnownMac> t_knownMacs;
constexpr auto kMacFresh = std::chrono::seconds(1);
constexpr std::size_t kMaxKnownMacs = 32;

const std::string* KnownMacOf(const std::string& ip, std::chrono::steady_clock::time_point now) {
  auto& known = t_knownMacs;
  known.erase(
      std::remove_if(known.begin(), known.end(), [&](const KnownMac& k) { return now - k.readAt >= kMacFresh; }),
      known.end());
  for (const KnownMac& k : known) {
    if (k.ip == ip) return &k.mac;
  }
  return nullptr;
}

void RememberMac(const std::string& ip, const std::string& mac, std::chrono::steady_clock::time_point now) {
  auto& known = t_knownMacs;
  if (known.size() >= kMaxKnownMacs) known.erase(known.begin());  // the oldest
  known.push_back(KnownMac{ip, mac, now});
}

std::string OwnAdapterMac(const std::string& ip) {
  std::vector<VXLAdapterInfo> adapters;
  if (!VXLSystemAdapterSource()->Read(&adapters)) return std::string();
  for (const VXLAdapterInfo& a : adapters) {
    if (a.ipAddress != ip) continue;
    const unsigned bytes[6] = {a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4], a.mac[5]};
    return vxl::net::FormatMacDashed(bytes);
  }
  return std::string();
}

// The neighbour table's MAC of ip, or the adapter's own; empty when neither has it.
std::string ReadMac(const std::string& ip) {
  std::string table;
  if (!vxl::net::ReadArpTable(&table)) return std::string();
  std::string mac = vxl::net::FindMacInArpTable(table, ip);
  if (mac.empty()) mac = OwnAdapterMac(ip);
  if (mac.empty()) {
    // In place of a blocking ARP request: start the resolution, look once more, never wait.
    vxl::net::ProbeNeighbour(ip);
    if (vxl::net::ReadArpTable(&table)) mac = vxl::net::FindMacInArpTable(table, ip);
  }
  return mac;
}

}  // namespace

int VXLGetMacAddress::GetMacFromIP(VXLString* peerAddress, VXLString* out) {
  if (!peerAddress || !out) return 0;
  const std::string ip = Narrow(peerAddress);
  if (ip.empty()) return 0;
  const auto now = std::chrono::steady_clock::now();
  std::string mac;
  if (const std::string* known = KnownMacOf(ip, now)) {
    mac = *known;
  } else {
    mac = ReadMac(ip);
    if (mac.empty()) return -1;
    RememberMac(ip, mac, now);
  }
  VXLString* wide = vxl::net::Wide(mac);
  if (!wide) return 0;
  out->Append(wide);
  delete wide;
  return 1;
}
