// The machine's IPv4 network interfaces: a registry with the system list (every usable adapter)
// and the selected list (the interfaces the UPnP stack runs on), a one-second watch that tells
// listeners about added, removed and re-addressed interfaces, the client-to-interface mapper,
// and the peer MAC lookup.
#pragma once

#include <string>
#include <vector>

#include "vxl/VXLMonitorScheduler.h"
#include "vxl/VXLTypes.h"

class VXLString;
class VXLLinkedList;

// Notice types of NetworkEventListener::Notify.
enum {
  VXL_NIC_ADDED = 0,
  VXL_NIC_REMOVED = 1,
  VXL_NIC_IPCHANGED = 2,
};

// Notice kinds: about the system list, or about a selected interface.
enum {
  VXL_NIC_KIND_SYSTEM = 0,
  VXL_NIC_KIND_SELECTED = 1,
};

// Interface status: 0 not set, 1 active, 2 down.
enum {
  VXL_NIC_STATUS_NONE = 0,
  VXL_NIC_STATUS_ACTIVE = 1,
  VXL_NIC_STATUS_DOWN = 2,
};

// One interface. Texts are owned by the entry; getters give the entry's own text (null when
// absent); setters store a copy and delete the old text.
class NetInfo : public VXLUncopyable {
 public:
  NetInfo() = default;
  ~NetInfo() override;
  // Copies the present texts and the three words of other.
  void CopyFrom(const NetInfo* other);

  VXLString* GetInterfaceName() const { return name_; }
  VXLString* GetIPAddress() const { return ip_; }
  VXLString* GetSubnetMask() const { return mask_; }
  VXLString* GetMacAddress() const { return mac_; }  // "%02X:%02X:%02X:%02X:%02X:%02X"
  int GetStatus() const { return status_; }
  int GetType() const { return type_; }
  int GetActiveProtocol() const { return bearer_; }

  void SetInterfaceName(const VXLString* text);
  void SetIPAddress(const VXLString* text);
  void SetSubnetMask(const VXLString* text);
  void SetMacAddress(const VXLString* text);
  void SetStatus(int status) { status_ = status; }
  void SetType(int type) { type_ = type; }
  void SetActiveProtocol(int bearer) { bearer_ = bearer; }

 private:
  VXLString* name_ = nullptr;
  VXLString* ip_ = nullptr;
  VXLString* mask_ = nullptr;
  VXLString* mac_ = nullptr;
  int status_ = 0;
  int type_ = 0;
  int bearer_ = 0;
};

class NetworkEventListener {
 public:
  virtual ~NetworkEventListener() = default;
  // kind VXL_NIC_KIND_*, type VXL_NIC_*; 1 means handled, anything else a failure.
  virtual int Notify(int kind, int type, VXLString* interfaceName) = 0;
};

// One adapter as the operating system lists it.
struct VXLAdapterInfo {
  std::string name;        // the interface's name, which identifies it
  std::string ipAddress;   // first IPv4 address, dotted; empty or "0.0.0.0" when it has none
  std::string subnetMask;  // mask of that address, dotted
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  int type = 1;  // adapter type: 6 Ethernet, 23 PPP, 24 loopback, 71 802.11, 1 other
};

// Where the registry reads the adapters from; tests put in their own.
class VXLAdapterSource {
 public:
  virtual ~VXLAdapterSource() = default;
  // The adapters in the system's order (loopback left out); false when they cannot be listed.
  virtual bool Read(std::vector<VXLAdapterInfo>* adapters) = 0;
};
// The adapters of the calling thread's network namespace (getifaddrs).
VXLAdapterSource* VXLSystemAdapterSource();

class NetworkInterface : public VXLUncopyable {
 public:
  static constexpr int kMonitorIntervalMs = 1000;

  static NetworkInterface* GetInstance();  // created on first use
  static void DestroyInstance();           // cancels the watch, deletes every entry
  // Used by instances created from now on; null restores the system's own.
  static void SetAdapterSource(VXLAdapterSource* source);
  static void SetMulticastCheck(bool (*check)(VXLString* interfaceAddress));
  static void SetMonitorScheduler(VXLMonitorScheduler* scheduler);

  ~NetworkInterface() override;

  // Appends entries for the usable adapters and the loopback entry; 1, or 0 when the adapters
  // cannot be read (nothing appended) or the list is null.
  int ReadAdapters(VXLLinkedList* list);
  // Compares a fresh list (taken over and deleted) with the system list and notifies the
  // listeners; 0 for an empty fresh list, else 1.
  int ApplyAdapterList(VXLLinkedList* fresh);
  // Reads, applies and arms the watch.
  int Refresh();
  // One tick of the interface watch (runs under VXLGlobalLock); arms the next one.
  void MonitorTick();

  VXLLinkedList* SystemList() { return system_; }
  VXLLinkedList* SelectedList() { return selected_; }
  int RegisterListener(NetworkEventListener* listener);
  void UnregisterListener(int id);

 private:
  NetworkInterface();
  int NotifyAll(int kind, int type, VXLString* name);
  void ArmMonitor();

  VXLLinkedList* system_;
  VXLLinkedList* selected_;
  VXLLinkedList* listeners_;
  int nextListenerId_ = 0;
  int pendingTimerId_ = -1;
  VXLAdapterSource* source_;
  bool (*multicastCheck_)(VXLString*);
  VXLMonitorScheduler* scheduler_;
};

// The interface of a server socket, or the interface through which a client was reached.
class HTTPSocketInterface : public VXLUncopyable {
 public:
  // A client mapping (socket -1); takes over both texts.
  HTTPSocketInterface(VXLString* clientAddress, VXLString* interfaceAddress);
  // A server record without client; takes over the text.
  HTTPSocketInterface(int serverSocket, VXLString* interfaceAddress);
  ~HTTPSocketInterface() override;

  VXLString* GetInterfaceAddress() const { return interface_; }
  VXLString* GetClientAddress() const { return client_; }
  int GetSocket() const { return socket_; }

 private:
  VXLString* interface_;
  VXLString* client_;
  int socket_;
};

// Remembers through which local address each client reached the server.
class HTTPInterfaceClientMapper : public VXLUncopyable {
 public:
  static HTTPInterfaceClientMapper* GetInstance();
  static void DestroyInstance();
  ~HTTPInterfaceClientMapper() override;

  void AddSocketInterface(VXLString* clientAddress, VXLString* interfaceAddress);
  // The mapped interface text (the mapper's own) for a client, or null: a mapping of that very
  // client, else a mapped interface whose subnet holds the client.
  VXLString* GetInterfaceForClient(VXLString* clientAddress);
  void RemoveInterfaceMappings(VXLString* interfaceAddress);

 private:
  HTTPInterfaceClientMapper();
  VXLLinkedList* mappings_;
};

// Peer MAC lookup from the neighbour table.
class VXLGetMacAddress : public VXLUncopyable {
 public:
  // Appends the peer's MAC as "%02X-%02X-%02X-%02X-%02X-%02X" to out: 1 found, -1 not found,
  // 0 no memory (or no text). An address missing from the table gets a non-blocking probe and
  // one more look; nothing waits for an answer.
  int GetMacFromIP(VXLString* peerAddress, VXLString* out);
};

// ---- C interface ----

int VXLReadNetworkInterfaces(VXLLinkedList* list);
int VXLRefreshNetworkInterfaces();
int VXLGetNetworkInterfacesMA(VXLLinkedList* list);
int VXLGetSelectedNetworkInterfacesMA(VXLLinkedList* list);
NetInfo* VXLGetNetworkInterfaceInfoMA(VXLString* interfaceName);
// The selected entry itself (not a copy) with status 1 and that IP, or null.
NetInfo* VXLReadSelectedNetIfInfo(VXLString* ipAddress);
int VXLSelectNetworkInterface(VXLString* interfaceName);
int VXLSetNetworkInterfaceStatus(VXLString* interfaceName, int status);
int VXLRegisterNetworkListener(NetworkEventListener* listener);
void VXLUnregisterNetworkListener(int id);
int VXLGetProtocolBearer();
VXLString* VXLGetMacAddressDirectly();
void VXLMapClientToInterface(VXLString* clientAddress, VXLString* interfaceAddress);
VXLString* VXLGetInterfaceForClient(VXLString* clientAddress);
void VXLRemoveInterfaceMappings(VXLString* interfaceAddress);
// Binds UDP 1900 and joins 239.255.255.250 on the interface: whether the interface can serve
// SSDP. Sends an IGMP report on that interface.
bool checkMulticastResourceAvailability(VXLString* interfaceAddress);
