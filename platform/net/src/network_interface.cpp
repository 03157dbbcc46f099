/*
 * Keeps one registry of network interfaces and tells listeners when an interface appears, changes
 * address or goes away. Refresh and the timer-driven MonitorTick take the same path under the
 * global lock: ReadAdapters builds a fresh list, ApplyAdapterList compares it with the system list
 * and reports through NotifyAll, and ArmMonitor schedules the next tick. The system list holds
 * interfaces that passed the multicast check; the selected list holds separate copies of those a
 * caller chose. The C functions at the end work on the same instance. Replacements for the adapter
 * source, check and scheduler must be set before that instance is created.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "net_log.h"
#include "platform_glue.h"
#include "text_util.h"
#include "vxl/VXLList.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLSocket.h"
#include "vxl/VXLString.h"

using vxl::net::Narrow;
using vxl::net::SameText;
using vxl::net::Wide;

// ---- NetInfo ----

namespace {

VXLString* CopyText(const VXLString* text) { return text && text->GetBuffer() ? new VXLString(text) : nullptr; }

// Copies before it deletes, so a field may be set from its own current text. Null text, or text
// without a buffer, clears the field.
void Replace(VXLString** field, const VXLString* text) {
  VXLString* copy = CopyText(text);
  delete *field;
  *field = copy;
}

}  // namespace

NetInfo::~NetInfo() {
  delete name_;
  delete ip_;
  delete mask_;
  delete mac_;
}

// Merges rather than mirrors: a text that other lacks leaves the present one standing, while
// status, type and bearer are overwritten.
void NetInfo::CopyFrom(const NetInfo* other) {
  if (!other) return;
  if (other->name_) Replace(&name_, other->name_);
  if (other->ip_) Replace(&ip_, other->ip_);
  if (other->mask_) Replace(&mask_, other->mask_);
  if (other->mac_) Replace(&mac_, other->mac_);
  status_ = other->status_;
  type_ = other->type_;
  bearer_ = other->bearer_;
}

void NetInfo::SetInterfaceName(const VXLString* text) { Replace(&name_, text); }
void NetInfo::SetIPAddress(const VXLString* text) { Replace(&ip_, text); }
void NetInfo::SetSubnetMask(const VXLString* text) { Replace(&mask_, text); }
void NetInfo::SetMacAddress(const VXLString* text) { Replace(&mac_, text); }

// ---- the registry ----

namespace {

struct NetworkListenerEntry {
  int id;
  NetworkEventListener* listener;
};

// Guards the instance pointer and the three replacements below, not the contents of the lists.
std::mutex g_interfaceMutex;
NetworkInterface* g_interfaceInstance = nullptr;
VXLAdapterSource* g_source = nullptr;
bool (*g_multicastCheck)(VXLString*) = nullptr;
VXLMonitorScheduler* g_interfaceScheduler = nullptr;

void DeleteNetInfo(void* p) { delete static_cast<NetInfo*>(p); }
void DeleteListenerEntry(void* p) { delete static_cast<NetworkListenerEntry*>(p); }

// Returns the first match or null. The entry still belongs to the list, so the pointer is dead
// once RemoveByName has run for that name.
NetInfo* FindByName(VXLLinkedList* list, const VXLString* name) {
  for (VXLListNode* n = list->GetHeadNode(); n; n = n->next) {
    auto* e = static_cast<NetInfo*>(n->data);
    if (SameText(e->GetInterfaceName(), name)) return e;
  }
  return nullptr;
}

// Frees the entry along with its node. The return straight after matters, because n has left the
// list and its next can no longer be followed.
void RemoveByName(VXLLinkedList* list, const VXLString* name) {
  for (VXLListNode* n = list->GetHeadNode(); n; n = n->next) {
    auto* e = static_cast<NetInfo*>(n->data);
    if (SameText(e->GetInterfaceName(), name)) {
      list->RemoveNode(n);
      delete e;
      return;
    }
  }
}

NetInfo* Copy(const NetInfo* e) {
  auto* c = new NetInfo();
  c->CopyFrom(e);
  return c;
}

// A text from the adapter list; absent when blank.
void SetNarrow(NetInfo* e, void (NetInfo::*setter)(const VXLString*), const std::string& text) {
  // A blank text leaves the field null, which is what ApplyAdapterList tests before it uses a name
  // or address.
  if (text.empty()) return;
  VXLString* w = Wide(text);
  (e->*setter)(w);
  delete w;
}

class GlobalLockGuard {
 public:
  GlobalLockGuard() { vxl::net::GlobalLock(); }
  ~GlobalLockGuard() { vxl::net::GlobalUnlock(); }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
};

}  // namespace

// The replacements are read once, here, while GetInstance holds the mutex their setters take. A
// setter called later affects only an instance created after DestroyInstance.
NetworkInterface::NetworkInterface()
    : system_(new VXLLinkedList()),
      selected_(new VXLLinkedList()),
      listeners_(new VXLLinkedList()),
      source_(g_source ? g_source : VXLSystemAdapterSource()),
      multicastCheck_(g_multicastCheck ? g_multicastCheck : checkMulticastResourceAvailability),
      scheduler_(g_interfaceScheduler ? g_interfaceScheduler : VXLPlatformMonitorScheduler()) {}

NetworkInterface::~NetworkInterface() {
  // Waits out a running watch tick; a later one finds its timer cancelled.
  GlobalLockGuard lock;
  // -1 means no timer is pending. The cancel comes before the lists are freed because the timer
  // carries a raw pointer to this object.
  if (pendingTimerId_ != -1) scheduler_->Cancel(pendingTimerId_);
  pendingTimerId_ = -1;
  system_->Clear(DeleteNetInfo);
  selected_->Clear(DeleteNetInfo);
  listeners_->Clear(DeleteListenerEntry);
  delete system_;
  delete selected_;
  delete listeners_;
}

NetworkInterface* NetworkInterface::GetInstance() {
  std::lock_guard<std::mutex> g(g_interfaceMutex);
  if (!g_interfaceInstance) g_interfaceInstance = new NetworkInterface();
  return g_interfaceInstance;
}

void NetworkInterface::DestroyInstance() {
  // The global lock first: a watch tick holds it and may reach GetInstance, which takes the
  // instance mutex; the destructor needs the global lock too.
  GlobalLockGuard lock;
  std::lock_guard<std::mutex> g(g_interfaceMutex);
  // The destructor takes the global lock again on this thread, so that lock has to be re-entrant.
  delete g_interfaceInstance;
  g_interfaceInstance = nullptr;
}

void NetworkInterface::SetAdapterSource(VXLAdapterSource* source) {
  std::lock_guard<std::mutex> g(g_interfaceMutex);
  g_source = source;
}

void NetworkInterface::SetMulticastCheck(bool (*check)(VXLString*)) {
  std::lock_guard<std::mutex> g(g_interfaceMutex);
  g_multicastCheck = check;
}

void NetworkInterface::SetMonitorScheduler(VXLMonitorScheduler* scheduler) {
  std::lock_guard<std::mutex> g(g_interfaceMutex);
  g_interfaceScheduler = scheduler;
}

// Appends to whatever list already holds, and the new entries belong to the list's owner. A failed
// read returns 0 and adds nothing, while a successful one adds at least the localhost entry;
// ApplyAdapterList relies on this to tell the two apart.
int NetworkInterface::ReadAdapters(VXLLinkedList* list) {
  if (!list) return 0;
  std::vector<VXLAdapterInfo> adapters;
  if (!source_->Read(&adapters)) return 0;
  for (const VXLAdapterInfo& a : adapters) {
    // An adapter without an address is left out, so to ApplyAdapterList losing the address looks
    // the same as the adapter disappearing.
    if (a.ipAddress.empty() || a.ipAddress == "0.0.0.0") continue;
    auto* e = new NetInfo();
    SetNarrow(e, &NetInfo::SetIPAddress, a.ipAddress);
    SetNarrow(e, &NetInfo::SetSubnetMask, a.subnetMask);
    // Six two-digit groups and five colons make 17 characters, plus the terminator.
    char mac[18];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4],
             a.mac[5]);
    SetNarrow(e, &NetInfo::SetMacAddress, mac);
    SetNarrow(e, &NetInfo::SetInterfaceName, a.name);
    e->SetType(a.type);
    e->SetStatus(VXL_NIC_STATUS_ACTIVE);
    list->Append(e);
  }
  // Added here whatever the source reported, with no mask or MAC.
  auto* lo = new NetInfo();
  SetNarrow(lo, &NetInfo::SetInterfaceName, "localhost");
  SetNarrow(lo, &NetInfo::SetIPAddress, "127.0.0.1");
  lo->SetStatus(VXL_NIC_STATUS_ACTIVE);
  list->Append(lo);
  return 1;
}

// Returns how many listeners answered something other than 1, so 0 means that nobody objected,
// which includes having no listeners.
int NetworkInterface::NotifyAll(int kind, int type, VXLString* name) {
  // A listener may register or unregister others from inside Notify: walk the ids as they were.
  std::vector<int> ids;
  for (VXLListNode* n = listeners_->GetHeadNode(); n; n = n->next)
    ids.push_back(static_cast<NetworkListenerEntry*>(n->data)->id);
  int failures = 0;
  for (int id : ids) {
    // Looked up again for each id, since an earlier Notify may have freed the entry. With ids 1, 2
    // and 3, if 1 unregisters 2, the lookup for 2 stays null and counts as no failure, and 3 is
    // still told.
    NetworkEventListener* listener = nullptr;
    for (VXLListNode* n = listeners_->GetHeadNode(); n; n = n->next) {
      auto* e = static_cast<NetworkListenerEntry*>(n->data);
      if (e->id == id) listener = e->listener;
    }
    if (listener && listener->Notify(kind, type, name) != 1) ++failures;
  }
  return failures;
}

// Takes ownership of fresh and deletes it on both the early and the normal return; callers must
// not touch it afterwards.
int NetworkInterface::ApplyAdapterList(VXLLinkedList* fresh) {
  if (!fresh) return 0;
  // An empty list is what a failed read leaves. Going on would report every known interface as
  // removed.
  if (fresh->GetCount() == 0) {
    delete fresh;
    return 0;
  }
  for (VXLListNode* n = fresh->GetHeadNode(); n; n = n->next) {
    auto* entry = static_cast<NetInfo*>(n->data);
    VXLString* name = entry->GetInterfaceName();
    VXLString* ip = entry->GetIPAddress();
    if (!name || !ip) continue;
    const std::string nameText = Narrow(name), ipText = Narrow(ip);
    NetInfo* known = FindByName(system_, name);
    if (!known) {
      vxl::net::NetDebugPrint(1, "[NetworkInterface] %s is added. The IP is %s\n", nameText.c_str(), ipText.c_str());
      // An interface that fails the check stays out of the system list and no listener hears of
      // it. The next pass finds it unknown again and repeats the check.
      if (!multicastCheck_(ip)) {
        vxl::net::NetDebugPrint(2, "[NetworkInterface] Multicast binding was failed!!!!\n");
        continue;
      }
      system_->Append(Copy(entry));
      NotifyAll(VXL_NIC_KIND_SYSTEM, VXL_NIC_ADDED, name);
      // A name can be selected yet unknown here, because the removal step below leaves the
      // selected entry in place; an interface that returns is then announced as selected too. One
      // refusal drops it from both lists, and the next pass can add it back as a system interface
      // only.
      if (FindByName(selected_, name) && NotifyAll(VXL_NIC_KIND_SELECTED, VXL_NIC_ADDED, name) != 0) {
        vxl::net::NetDebugPrint(1, "[NetworkInterface] Binding failed on New IP");
        RemoveByName(system_, name);
        RemoveByName(selected_, name);
      }
    } else if (!SameText(known->GetIPAddress(), ip)) {
      NetInfo* selected = FindByName(selected_, name);
      // The mask belongs to the address: a new address brings its own.
      if (!selected) {
        vxl::net::NetDebugPrint(1, "[NetworkInterface] Somethign strange happened on NW %s . The IP is currently %s \n",
                                nameText.c_str(), ipText.c_str());
        // An interface nobody selected has its new address recorded without any notification.
        known->SetIPAddress(ip);
        known->SetSubnetMask(entry->GetSubnetMask());
        known->SetStatus(VXL_NIC_STATUS_ACTIVE);
      } else {
        vxl::net::NetDebugPrint(1, "[NetworkInterface] NW %s is changed. The IP is currently %s \n", nameText.c_str(),
                                ipText.c_str());
        // The two lists hold separate copies. Both are brought up to date before anyone is told,
        // so a listener reading either list from Notify sees the new address.
        for (NetInfo* e : {selected, known}) {
          e->SetIPAddress(ip);
          e->SetSubnetMask(entry->GetSubnetMask());
          e->SetStatus(VXL_NIC_STATUS_ACTIVE);
        }
        NotifyAll(VXL_NIC_KIND_SELECTED, VXL_NIC_IPCHANGED, name);
        // Only the answer to ADDED counts; the one to IPCHANGED is ignored. If one of two
        // listeners returns 0 here, NotifyAll yields 1 and the interface leaves both lists.
        if (NotifyAll(VXL_NIC_KIND_SELECTED, VXL_NIC_ADDED, name) != 0) {
          vxl::net::NetDebugPrint(1, "[NetworkInterface] Binding failed on changed IP");
          // name points into fresh, not into the entries being deleted, so it stays valid across
          // both removals.
          RemoveByName(system_, name);
          RemoveByName(selected_, name);
        }
      }
    }
  }

  // Names first: a listener may change the lists while it is told.
  std::vector<std::unique_ptr<VXLString>> gone;
  // An interface dropped above after a refusal has already left system_, so it is not reported a
  // second time as removed.
  for (VXLListNode* n = system_->GetHeadNode(); n; n = n->next) {
    auto* e = static_cast<NetInfo*>(n->data);
    if (!FindByName(fresh, e->GetInterfaceName())) gone.push_back(std::make_unique<VXLString>(e->GetInterfaceName()));
  }
  for (auto& name : gone) {
    vxl::net::NetDebugPrint(1, "[NetworkInterface] %s is removed. \n", Narrow(name.get()).c_str());
    // Listeners are told first and the system entry goes last, so it can still be looked up during
    // Notify.
    if (FindByName(selected_, name.get())) NotifyAll(VXL_NIC_KIND_SELECTED, VXL_NIC_REMOVED, name.get());
    NotifyAll(VXL_NIC_KIND_SYSTEM, VXL_NIC_REMOVED, name.get());
    RemoveByName(system_, name.get());
  }

  // The registry took copies, so everything in fresh can be freed.
  fresh->Clear(DeleteNetInfo);
  delete fresh;
  return 1;
}

void NetworkInterface::ArmMonitor() {
  // The lambda captures nothing and gets the object back through the user pointer. The id is kept
  // so that MonitorTick or the destructor can cancel the timer.
  pendingTimerId_ = scheduler_->Arm(
      "NetIfMonitorTimer", kMonitorIntervalMs,
      [](int, void* user, int) { static_cast<NetworkInterface*>(user)->MonitorTick(); }, this);
}

int NetworkInterface::Refresh() {
  GlobalLockGuard lock;
  auto* fresh = new VXLLinkedList();
  ReadAdapters(fresh);
  // The result of ReadAdapters needs no check: after a failure fresh is empty, and the lists stay
  // as they were.
  ApplyAdapterList(fresh);
  ArmMonitor();
  return 1;
}

void NetworkInterface::MonitorTick() {
  GlobalLockGuard lock;
  if (pendingTimerId_ != -1) scheduler_->Cancel(pendingTimerId_);
  pendingTimerId_ = -1;
  auto* fresh = new VXLLinkedList();
  ReadAdapters(fresh);
  ApplyAdapterList(fresh);
  // Armed only after the pass is over, so the interval starts once the listeners have returned.
  ArmMonitor();
}

// Ids count upwards and are not handed out again, which lets NotifyAll identify a listener by id
// alone. The entry does not own the listener, so it must stay alive until it is unregistered.
int NetworkInterface::RegisterListener(NetworkEventListener* listener) {
  int id = nextListenerId_++;
  listeners_->Append(new NetworkListenerEntry{id, listener});
  return id;
}

void NetworkInterface::UnregisterListener(int id) {
  for (VXLListNode* n = listeners_->GetHeadNode(); n; n = n->next) {
    auto* e = static_cast<NetworkListenerEntry*>(n->data);
    if (e->id == id) {
      listeners_->RemoveNode(n);
      delete e;
      return;
    }
  }
}

// ---- C interface ----

int VXLReadNetworkInterfaces(VXLLinkedList* list) { return NetworkInterface::GetInstance()->ReadAdapters(list); }

int VXLRefreshNetworkInterfaces() { return NetworkInterface::GetInstance()->Refresh(); }

namespace {
// Appends copies that the receiver must free. Returns 0, with to unchanged, when the source list
// is empty.
int CopyAll(VXLLinkedList* from, VXLLinkedList* to) {
  if (!to || from->GetCount() == 0) return 0;
  for (VXLListNode* n = from->GetHeadNode(); n; n = n->next) to->Append(Copy(static_cast<NetInfo*>(n->data)));
  return 1;
}
}  // namespace

int VXLGetNetworkInterfacesMA(VXLLinkedList* list) {
  GlobalLockGuard lock;
  return CopyAll(NetworkInterface::GetInstance()->SystemList(), list);
}

int VXLGetSelectedNetworkInterfacesMA(VXLLinkedList* list) {
  GlobalLockGuard lock;
  return CopyAll(NetworkInterface::GetInstance()->SelectedList(), list);
}

// The copy is made under the lock and belongs to the caller, so later changes to the registry do
// not reach it.
NetInfo* VXLGetNetworkInterfaceInfoMA(VXLString* interfaceName) {
  if (!interfaceName) return nullptr;
  GlobalLockGuard lock;
  NetInfo* e = FindByName(NetworkInterface::GetInstance()->SystemList(), interfaceName);
  return e ? Copy(e) : nullptr;
}

// Hands out the entry of the selected list itself, not a copy, so the caller must not delete it.
// Entries whose status is not active are passed over.
NetInfo* VXLReadSelectedNetIfInfo(VXLString* ipAddress) {
  if (!ipAddress) return nullptr;
  VXLLinkedList* selected = NetworkInterface::GetInstance()->SelectedList();
  for (VXLListNode* n = selected->GetHeadNode(); n; n = n->next) {
    auto* e = static_cast<NetInfo*>(n->data);
    if (e->GetStatus() == VXL_NIC_STATUS_ACTIVE && SameText(e->GetIPAddress(), ipAddress)) return e;
  }
  return nullptr;
}

// Returns 0 only while the system list is empty. A null or unknown name selects nothing and still
// gives 1, and a name already selected is not added twice.
int VXLSelectNetworkInterface(VXLString* interfaceName) {
  NetworkInterface* ni = NetworkInterface::GetInstance();
  if (ni->SystemList()->GetCount() == 0) return 0;
  if (!interfaceName) return 1;
  if (!FindByName(ni->SelectedList(), interfaceName)) {
    if (NetInfo* e = FindByName(ni->SystemList(), interfaceName)) ni->SelectedList()->Append(Copy(e));
  }
  return 1;
}

// Changes the selected copy only; the system entry keeps its status. A later address change sets
// both back to active.
int VXLSetNetworkInterfaceStatus(VXLString* interfaceName, int status) {
  if (!interfaceName) return 0;
  NetInfo* e = FindByName(NetworkInterface::GetInstance()->SelectedList(), interfaceName);
  if (!e) return 0;
  e->SetStatus(status);
  return 1;
}

int VXLRegisterNetworkListener(NetworkEventListener* listener) {
  return NetworkInterface::GetInstance()->RegisterListener(listener);
}

void VXLUnregisterNetworkListener(int id) { NetworkInterface::GetInstance()->UnregisterListener(id); }

int VXLGetProtocolBearer() { return 0; }

VXLString* VXLGetMacAddressDirectly() { return nullptr; }

// Tries out on a throwaway socket whether the multicast group can be joined on the given interface
// address.
bool checkMulticastResourceAvailability(VXLString* interfaceAddress) {
  int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_DGRAM, VXL_IPPROTO_UDP, 0);
  if (s == -1) {
    vxl::net::NetDebugPrint(2, "[checkMulticastResourceAvailability] creation of socket failed \n");
    return false;
  }
  const char* failure = nullptr;
  int one = 1;
  // Laid out as the membership option expects: group address first, then the address of the
  // interface to join on.
  uint32_t group[2];
  group[0] = inet_addr("239.255.255.250");
  group[1] = VXLSocketStringToIP(interfaceAddress);
  // The chain stops at the first step that fails. Address reuse has to be set before the bind, or
  // the bind could fail merely because another socket holds the port.
  if (!VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one))
    failure = "[checkMulticastResourceAvailability] VXLSocketSetOpt failed \n";
  else if (!VXLSocketBind(s, VXL_AF_INET, 1900, htonl(INADDR_ANY)))
    failure = "[checkMulticastResourceAvailability] VXLSocketBind failed";
  else if (!VXLSocketSetOpt(s, VXL_IPPROTO_IP, VXL_SO_IP_ADD_MEMBERSHIP, group, sizeof group))
    failure = "[checkMulticastResourceAvailability] SetSock option VXL_SO_IP_ADD_MEMBERSHIP failed";
  // Reached on success and failure alike; closing the socket also gives up the membership.
  VXLCloseSocket(s);
  if (failure) {
    vxl::net::NetDebugPrint(2, "%s", failure);
    return false;
  }
  vxl::net::NetDebugPrint(1, "[checkMulticastResourceAvailability] Test passed!!!!!!!!!!!!!!!!\n");
  return true;
}
