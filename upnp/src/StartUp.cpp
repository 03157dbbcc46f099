// VXLStartUp: configuration, port probe, servers per interface, interface notices.
#include "StartUp.h"

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <vxl/VXLConversion.h>
#include <vxl/VXLInstance.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLSocket.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPServer.h>
#include <vxl/upnp/XMLReader.h>

#include "DescriptionFiles.h"
#include "ModelText.h"
#include "XMLWalk.h"

using upnp_detail::Has;
using upnp_detail::HasText;

namespace {

// Reads the XML configuration, finds ports that bind on every interface, and runs four servers per
// interface while telling profiles when an address comes or goes. Initialize fills m_config,
// ProbeServerPorts writes the ports it settled on back into it, and Notify later starts servers
// with those values, so the three must happen in that order. m_running holds a record for each
// interface whose four servers came up; stopping and restarting work from it. Profiles sit in two
// separate lists: m_configured comes from the file, m_registered from AddProfile, and only the
// latter receives interface notices.
VXLInstance<VXLStartUp> g_startUp;

constexpr int kProbeRange = 100;  // ports start .. start + 100
constexpr const VXLChar* kProbeKeys[] = {u"HTTPTCPServerPort", u"HTTPUDPServerPort", u"HTTPStreamingPort"};

// The port each key last got from its configured port, kept across the stack's stops and starts
// in this process: a restart keeps it when it is free, so that devices find the server where
// they last saw it. A new configured port starts afresh.
std::map<std::u16string, int>& LastPorts() {
  static std::map<std::u16string, int> ports;
  return ports;
}

// Whether `port` can be bound on `address` for `key`. A TCP port counts as free when only
// connections of an earlier listener linger on it (TIME_WAIT): the servers bind with address
// reuse, so a probe without it would move the port after every restart.
bool PortFree(VXLString* address, int port, const VXLChar* key) {
  // Copied into a string so that the comparisons below go by text; comparing the raw pointers
  // would only compare addresses.
  const std::u16string k(key);
  if (k != u"HTTPTCPServerPort" && k != u"HTTPStreamingPort") {
    const int s = CnC::VXLStartServerForBind(address, port, key);
    if (s == -1) return false;
    CnC::VXLCloseSocket(s);
    return true;
  }
  const int s = VXLCreateSocket(VXL_AF_INET, VXL_SOCK_STREAM, VXL_IPPROTO_TCP, 0);
  if (s == -1) return false;
  const int one = 1;
  // The bind is tried only if address reuse could be set. The socket is closed on either outcome,
  // so a probe reserves nothing: the port is merely known to have been free at that moment.
  const bool free = VXLSocketSetOpt(s, VXL_SOL_SOCKET, VXL_SO_REUSEADDR, &one, sizeof one) &&
                    VXLSocketBind(s, VXL_AF_INET, port, VXLSocketStringToIP(address));
  ::VXLCloseSocket(s);
  return free;
}

void FreeRunning(void* p) { upnp_detail::DeleteItem<RunNetworkInfo>(p); }

// A socket of -1 means that server never started or is already stopped, so a partly filled record
// can be passed here. The multicast server class runs both the SSDP and the event socket, hence
// the two calls to it. The record's fields are left unchanged.
void StopServers(RunNetworkInfo* r) {
  if (r->tcpSocket != -1) HTTPTServer::GetInstance()->StopHTTPTServer(r->tcpSocket);
  if (r->udpSocket != -1) HTTPUServer::GetInstance()->StopHTTPUServer(r->udpSocket);
  if (r->ssdpSocket != -1) HTTPMServer::GetInstance()->StopHTTPMUServer(r->ssdpSocket);
  if (r->eventSocket != -1) HTTPMServer::GetInstance()->StopHTTPMUServer(r->eventSocket);
}

}  // namespace

// Walks the interfaces with one candidate port and moves to the next port on a failure. Example
// with start 5000 and two interfaces: 5000 binds on interface 0 but fails on 1, so the candidate
// becomes 5001 and the walk returns to interface 0, because 5001 has not been tried there yet.
// With no interfaces, start is returned without a single bind.
int VXLProbePort(int start, int interfaces, const std::function<bool(int, int)>& bind) {
  unsigned port = static_cast<unsigned>(start);
  int tried = 1;  // distinct ports tried so far
  bool restart = false;
  for (int i = 0; i < interfaces;) {
    if (bind(i, static_cast<int>(port))) {
      // Remembers that an earlier interface accepted the current port; if a later one refuses it,
      // the pass has to begin again.
      restart = true;
      ++i;
      continue;
    }
    ++port;
    if (port > static_cast<unsigned>(start) + kProbeRange) port = static_cast<unsigned>(start);
    // Every port of the range failed somewhere: report it instead of cycling for ever.
    if (++tried > kProbeRange + 1) return -1;
    if (restart) {
      i = 0;
      restart = false;
    }
  }
  return static_cast<int>(port);
}

bool VXLAwaitPort(int port, int interfaces, const std::function<bool(int, int)>& bind,
                  const std::function<void()>& pause, int retries) {
  // With retries at 2 the port is tried on attempts 0, 1 and 2 with two pauses between them; the
  // limit is tested before pausing, so no time is lost after the last try. The default of 30 gives
  // up after about three seconds of pauses.
  for (int attempt = 0;; ++attempt) {
    bool all = true;
    // Stops at the first interface that refuses the port. With no interfaces, all stays true and
    // the wait succeeds at once.
    for (int i = 0; i < interfaces && all; ++i) all = bind(i, port);
    if (all) return true;
    if (attempt == retries) return false;
    pause();
  }
}

namespace {
std::atomic<void (*)()> g_portPause{nullptr};
void PortPause() {
  // The pointer is loaded once and both tested and called through the local copy, so a concurrent
  // reset to null cannot slip in between the test and the call.
  if (void (*pause)() = g_portPause.load()) return pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
}  // namespace

void VXLSetPortRetryPause(void (*pause)()) { g_portPause = pause; }

VXLStartUp* VXLStartUp::GetInstance() {
  return g_startUp.Get([] { return new VXLStartUp(); });
}
VXLStartUp* VXLStartUp::PeekInstance() { return g_startUp.Peek(); }
void VXLStartUp::DestroyInstance() { g_startUp.Destroy(); }

// The lists hold untyped pointers, so each one is cleared with the deleter of its own item type.
// This frees records only: sockets must already have been stopped through Terminate, and the
// Profile instances belong to others.
VXLStartUp::~VXLStartUp() {
  m_config.Clear(upnp_detail::DeleteItem<Argument>);
  m_registered.Clear(upnp_detail::DeleteItem<ProfileInfo>);
  m_configured.Clear(upnp_detail::DeleteItem<ProfileInfo>);
  m_running.Clear(FreeRunning);
}

int VXLStartUp::Initialize(const VXLString* path) {
  if (path == nullptr) return 1;
  if (ReadConfigFile(path) != 0) return 1;
  // The level comes from the configuration, which is why the file is read before the platform is
  // initialized. A missing key gives level 0.
  const std::unique_ptr<VXLString> level = GetConfigValue(u"VXLDEBUG_LEVEL");
  const int debugLevel = level != nullptr ? level->ToInt() : 0;
  VXLPlatformInitialize(0, debugLevel);
  VXLDebugPrint(1, u"Debug Level Selected %d ->  1:Info 2:Error 4:Debug ", debugLevel);
  VXLGlobalLock::GetInstance()->Lock();
  // The listener is registered before the refresh below, and no server is started directly here:
  // that is left to Notify. The id is kept because Terminate needs it to unregister.
  m_listenerId = VXLRegisterNetworkListener(this);
  auto* interfaces = new VXLLinkedList();
  VXLReadNetworkInterfaces(interfaces);
  // Takes over the interface list and frees it, so it must not be used after this call. The
  // refresh follows only when all three ports were settled.
  const int probed = ProbeServerPorts(interfaces);
  if (probed == 1) VXLRefreshNetworkInterfaces();
  VXLGlobalLock::GetInstance()->Unlock();
  return probed == 1 ? 0 : 1;
}

void VXLStartUp::Terminate() {
  VXLStopAsyncSelectThreads();
  VXLGlobalLock::GetInstance()->Lock();
  // Closes the sockets but leaves the records in m_running; the destructor frees them.
  StopAllServers();
  VXLUnregisterNetworkListener(m_listenerId);
  m_listenerId = -1;
  VXLGlobalLock::GetInstance()->Unlock();
}

int VXLStartUp::ReadConfigFile(const VXLString* path) {
  m_path = path != nullptr ? std::make_unique<VXLString>(path) : nullptr;
  // A second start reads the file afresh instead of adding to what an earlier attempt read.
  m_config.Clear(upnp_detail::DeleteItem<Argument>);
  m_configured.Clear(upnp_detail::DeleteItem<ProfileInfo>);
  return GetDescFilePathFromConfigFile();
}

// Returns 2 without a path, -1 when the file's size cannot be had, and 13 when the text cannot be
// read or is not a UPnPConfig document with children. Otherwise the result is that of the walk
// over the children. Keys appended before a malformed child stay in m_config even though the call
// fails.
int VXLStartUp::GetDescFilePathFromConfigFile() {
  if (m_path == nullptr) return 2;
  if (VXLGetFileSizeByName(m_path->GetBuffer()) < 0) return -1;
  std::unique_ptr<VXLString> text = upnp_detail::ReadUtf8File(m_path.get());
  if (text == nullptr) return 13;
  XMLReader* reader = VXLXmlParserGetDomMA(text.get());
  text.reset();
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  // The name is checked before the node is freed, since it belongs to the node. The flag then lets
  // the failure path destroy the reader in one place.
  const bool rootOk = root != nullptr && root->name != nullptr && root->name->Compare(u"UPnPConfig") == 0;
  XMLReaderFreeNodeInfo(root);
  if (!rootOk || XMLReaderGetChildCount(reader) <= 0) {
    XMLReaderDestroy(reader);
    return 13;
  }
  const int result = upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    if (!HasText(child->name)) return 13;
    if (Has(child->name, u"ProfileList")) {
      // Walks the children of the current element with the same reader. Its outcome is
      // deliberately not passed on, so a bad profile list does not fail the whole configuration.
      ReadProfileList(reader);
      return 0;
    }
    if (child->text == nullptr) return 13;
    m_config.Append(new Argument(child->name, child->text));
    return 0;
  });
  XMLReaderDestroy(reader);
  return result;
}

void VXLStartUp::ReadProfileList(XMLReader* reader) {
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* entry) -> int {
    if (!Has(entry->name, u"Profile")) return 0;
    std::unique_ptr<VXLString> name;
    std::unique_ptr<VXLString> path;
    // A field without a name or text makes the entry malformed, while a field with an unfamiliar
    // name is ignored. An entry that merely lacks its name or path is dropped, and the list goes
    // on with the next one.
    const int bad = upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* field) -> int {
      if (!HasText(field->name) || field->text == nullptr) return 1;
      if (Has(field->name, u"ProfileName")) {
        name = std::make_unique<VXLString>(field->text);
      } else if (Has(field->name, u"ProfileDescPath")) {
        path = std::make_unique<VXLString>(field->text);
      }
      return 0;
    });
    if (bad == 0 && name != nullptr && path != nullptr) {
      auto* info = new ProfileInfo();
      // The type is derived before the name is moved into the record on the next line, because the
      // local pointer is null after the move.
      info->type = Has(name.get(), u"GenericDeviceProfile") ? 1 : Has(name.get(), u"GenericCPProfile") ? 0 : 2;
      info->name = std::move(name);
      info->descriptionPath = std::move(path);
      m_configured.Append(info);
    }
    // A malformed entry abandons the rest of the profile list; the keys after it still count.
    return bad;
  });
}

// Returns a copy that the caller owns, so later changes through SetConfigValue do not reach it. If
// a key occurs twice the first entry wins, and null means the key is absent.
std::unique_ptr<VXLString> VXLStartUp::GetConfigValue(const VXLChar* key) {
  if (key == nullptr) return nullptr;
  for (VXLListNode* n = m_config.GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<Argument*>(n->data);
    if (a->name->Compare(key) == 0) return std::make_unique<VXLString>(a->value.get());
  }
  return nullptr;
}

// Changes an existing key in memory and never adds one: 2 stands for a null argument or an empty
// configuration, 1 for an unknown key. The file is not written, so the next ReadConfigFile brings
// back the configured value.
int VXLStartUp::SetConfigValue(const VXLChar* key, const VXLString* value) {
  if (key == nullptr || value == nullptr || m_config.GetCount() == 0) return 2;
  for (VXLListNode* n = m_config.GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<Argument*>(n->data);
    if (a->name->Compare(key) == 0) {
      a->value->Assign(value);
      return 0;
    }
  }
  return 1;
}

// Handles the three keys independently and goes on after a failure, so each key without a free
// port gets its own log line. One failure is enough to make the result 0.
int VXLStartUp::ProbeServerPorts(VXLLinkedList* interfaces) {
  int result = 1;
  for (const VXLChar* key : kProbeKeys) {
    const std::unique_ptr<VXLString> value = GetConfigValue(key);
    if (value == nullptr) {
      result = 0;  // the probe needs all three ports
      continue;
    }
    const int start = value->ToInt();
    auto freeOn = [&](int index, int candidate) {
      // The list has no access by index, so the interface is found by stepping from the head. Both
      // probe functions pass an index below the list's count.
      VXLListNode* n = interfaces->GetHeadNode();
      for (int i = 0; i < index && n != nullptr; ++i) n = n->next;
      return PortFree(static_cast<NetInfo*>(n->data)->GetIPAddress(), candidate, key);
    };
    int port = -1;
    const std::string number = std::to_string(start);
    // The memory is filed under key and configured port together. If 5000 was configured and 5001
    // was found, "HTTPTCPServerPort:5000" maps to 5001; a restart rereads 5000 from the file and
    // so finds 5001 again. Changing the file to 6000 gives a name with no entry.
    const std::u16string memory = std::u16string(key) + u":" + std::u16string(number.begin(), number.end());
    // A restart awaits the port of its last run, where devices know it, which the run that is
    // ending may still hold. A first start takes the configured port or the next free one at
    // once: there the holder is another server, which keeps it.
    const auto last = LastPorts().find(memory);
    if (last != LastPorts().end() && VXLAwaitPort(last->second, interfaces->GetCount(), freeOn, PortPause))
      port = last->second;
    // Reached with -1 both on a first start and when the remembered port stayed busy through all
    // retries. The search then begins at the configured port, not at the remembered one.
    if (port < 0) port = VXLProbePort(start, interfaces->GetCount(), freeOn);
    if (port >= 0) LastPorts()[memory] = port;
    if (port < 0) {
      VXLDebugPrint(2, u"[VXLStartUp::ProbeServerPorts] no free port for %s\n", key);
      result = 0;
    } else if (port != start) {
      // Writes the found port back, because StartHttpServersOnInterface takes its ports from the
      // configuration and would otherwise bind the busy one.
      VXLString text;
      text.AppendInt(port);
      SetConfigValue(key, &text);
    }
  }
  upnp_detail::DeleteList<NetInfo>(interfaces);
  return result;
}

// Returns 0 with a new record in m_running, 13 for a missing port key, 3 when the record cannot be
// allocated and 17 when a server did not start. All four ports are read before anything is opened,
// so the early returns have nothing to undo.
int VXLStartUp::StartHttpServersOnInterface(const VXLString* name, const VXLString* address) {
  const VXLChar* keys[] = {u"HTTPTCPServerPort", u"HTTPUDPServerPort", u"HTTPMulticastServerPort",
                           u"HTTPMulticastEventServerPort"};
  int ports[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::unique_ptr<VXLString> value = GetConfigValue(keys[i]);
    if (value == nullptr) return 13;
    ports[i] = value->ToInt();
  }
  auto* record = new (std::nothrow)
      RunNetworkInfo{std::make_unique<VXLString>(name), std::make_unique<VXLString>(address), -1, -1, -1, -1};
  if (record == nullptr) return 3;
  VXLString addr(address);
  record->tcpSocket = HTTPTServer::GetInstance()->StartHTTPTServer(&addr, ports[0]);
  // Each server starts only if the one before it did, so testing the last socket covers all four.
  // If the UDP server fails, the event server is never tried and eventSocket stays -1; StopServers
  // then closes just the TCP and SSDP sockets. The order of starting differs from the order of the
  // keys, hence the indices 0, 2, 1, 3.
  if (record->tcpSocket != -1) record->ssdpSocket = HTTPMServer::GetInstance()->StartHTTPMUServer(&addr, ports[2]);
  if (record->ssdpSocket != -1) record->udpSocket = HTTPUServer::GetInstance()->StartHTTPUServer(&addr, ports[1]);
  if (record->udpSocket != -1) record->eventSocket = HTTPMServer::GetInstance()->StartHTTPMUServer(&addr, ports[3]);
  if (record->eventSocket == -1) {
    StopServers(record);
    FreeRunning(record);
    return 17;
  }
  m_running.Append(record);
  return 0;
}

RunNetworkInfo* VXLStartUp::FindRunning(const VXLString* name) {
  for (VXLListNode* n = m_running.GetHeadNode(); n != nullptr; n = n->next) {
    auto* r = static_cast<RunNetworkInfo*>(n->data);
    if (r->name->FindNoCase(name) >= 0) return r;
  }
  return nullptr;
}

void VXLStartUp::StopServersOnInterface(const VXLString* name) {
  RunNetworkInfo* r = name != nullptr ? FindRunning(name) : nullptr;
  if (r == nullptr) return;
  // The sockets are read from the record and the list still points at it, so it is stopped first,
  // then unlinked, then freed.
  StopServers(r);
  m_running.Remove(r);
  FreeRunning(r);
}

void VXLStartUp::StopAllServers() {
  for (VXLListNode* n = m_running.GetHeadNode(); n != nullptr; n = n->next) {
    auto* r = static_cast<RunNetworkInfo*>(n->data);
    StopServers(r);
    // The records stay in the list, so their sockets are reset; a later stop would otherwise close
    // numbers the system may have given to something else.
    r->tcpSocket = r->udpSocket = r->ssdpSocket = r->eventSocket = -1;
  }
}

// Returns 1 when the notice was dealt with or needs no action, and 0 on failure. Servers are
// touched only for selected interfaces, where any type other than VXL_NIC_ADDED is handled as the
// interface going down.
int VXLStartUp::Notify(int kind, int type, VXLString* name) {
  if (name == nullptr) {
    VXLDebugPrint(2, u"[VXLStartUp::Notify] Invalid Interface name, Notify");
    return 0;
  }
  if (kind == VXL_NIC_KIND_SYSTEM) {
    if (type == VXL_NIC_ADDED) VXLSelectNetworkInterface(name);
    return 1;
  }
  if (kind != VXL_NIC_KIND_SELECTED) return 1;
  std::unique_ptr<NetInfo> info(VXLGetNetworkInterfaceInfoMA(name));
  if (info == nullptr || !HasText(info->GetIPAddress())) return 0;
  // Copied because the text belongs to info, which is released on the next line.
  VXLString address(info->GetIPAddress());
  info.reset();
  if (type == VXL_NIC_ADDED) {
    VXLSetNetworkInterfaceStatus(name, VXL_NIC_STATUS_ACTIVE);
    if (StartHttpServersOnInterface(name, &address) != 0) {
      VXLDebugPrint(2, u"[VXLStartUp::Notify] __StartHttpServersOnInterface Failed on given IP");
      // Takes back the active status set before the attempt. The profiles are not told, since they
      // hear of an interface only once its four servers run.
      VXLSetNetworkInterfaceStatus(name, VXL_NIC_STATUS_DOWN);
      return 0;
    }
    SendNotificationToProfiles(VXL_NOTICE_INTERFACE_UP, &address);
    return 1;
  }
  VXLSetNetworkInterfaceStatus(name, VXL_NIC_STATUS_DOWN);
  // After an address change the entry already holds the new address; the profiles must let go
  // of the old one, under which the device is still announced.
  RunNetworkInfo* running = FindRunning(name);
  const VXLString* gone = running != nullptr ? running->address.get() : &address;
  // Must come before the servers stop: gone may point into the running record, which
  // StopServersOnInterface frees.
  SendNotificationToProfiles(VXL_NOTICE_INTERFACE_DOWN, gone);
  StopServersOnInterface(name);
  return 1;
}

// The socket is compared with the TCP sockets only; those of the other three servers do not
// identify an interface here. All four servers are restarted, not just the TCP one. Returns 1 on
// success and 0 otherwise.
int VXLStartUp::RestartDeviceUsingSocket(int socket) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[VXLStartUp::RestartDeviceUsingSocket]Error, VXL_INVALID_SOCKET");
    return 0;
  }
  RunNetworkInfo* found = nullptr;
  for (VXLListNode* n = m_running.GetHeadNode(); n != nullptr && found == nullptr; n = n->next) {
    auto* r = static_cast<RunNetworkInfo*>(n->data);
    if (r->tcpSocket == socket) found = r;
  }
  if (found == nullptr) {
    VXLDebugPrint(2, u"[VXLStartUp::RestartDeviceUsingSocket]Error, Matching socket id not found!");
    return 0;
  }
  // Name and address are copied because the record they come from is deleted by the stop below,
  // and the restart still needs both.
  VXLString address(found->address.get());
  VXLString name(found->name.get());
  SendNotificationToProfiles(VXL_NOTICE_INTERFACE_DOWN, &address);
  StopServersOnInterface(&name);
  // On failure the record is already gone and the profiles keep the down notice as their last
  // word; the up notice is sent only when the servers are listening again.
  if (StartHttpServersOnInterface(&name, &address) != 0) {
    VXLDebugPrint(2, u"[VXLStartUp::RestartDeviceUsingSocket]Server Restart Failed....!");
    return 0;
  }
  SendNotificationToProfiles(VXL_NOTICE_INTERFACE_UP, &address);
  VXLDebugPrint(1, u"[VXLStartUp::RestartDeviceUsingSocket]Server Restart Done.. success");
  return 1;
}

// A record has no instance between AddProfile and SetProfileInstance, or after
// ClearProfileInstance, and is skipped. The next node is read after the handler returns, so a
// handler must not remove its own record.
void VXLStartUp::SendNotificationToProfiles(int type, const VXLString* address) {
  for (VXLListNode* n = m_registered.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<ProfileInfo*>(n->data);
    if (info->profile == nullptr) {
      VXLDebugPrint(1,
                    u"[VXLStartUp::__SendNotificationToProfiles] Profile instance is NULL, CRITICAL!!!, "
                    u"__SendNotificationToProfiles");
      continue;
    }
    // Each profile gets a fresh copy, so a handler that changes the text does not affect the next
    // one.
    VXLString copy(address);
    info->profile->HandleNICNotification(type, &copy);
  }
}

// ---- profile records ----

int VXLStartUp::NewProfileId() {
  if (m_nextProfileId > 40000) m_nextProfileId = 20000;
  return static_cast<int>(m_nextProfileId++);
}

// Returns the new id, or 1 on failure; the two cannot be confused because ids start at 20000. Path
// and callbacks are copied, and the record has no instance until SetProfileInstance supplies one.
int VXLStartUp::AddProfile(const UICallbackInit* callbacks, int type, const VXLString* descriptionPath) {
  if (descriptionPath == nullptr) return 1;
  auto* info = new (std::nothrow) ProfileInfo();
  if (info == nullptr) return 1;
  info->type = type;
  info->id = NewProfileId();
  info->descriptionPath = std::make_unique<VXLString>(descriptionPath);
  if (callbacks != nullptr) info->callbacks = std::make_unique<UICallbackInit>(*callbacks);
  m_registered.Append(info);
  return info->id;
}

ProfileInfo* VXLStartUp::FindProfile(int id) {
  for (VXLListNode* n = m_registered.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<ProfileInfo*>(n->data);
    if (info->id == id) return info;
  }
  return nullptr;
}

// Searches the entries read from the file, not the registered ones. When several share a type, the
// first in file order is returned; it stays owned by the list and is lost when the file is read
// again.
ProfileInfo* VXLStartUp::FindConfiguredProfile(int type) {
  for (VXLListNode* n = m_configured.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<ProfileInfo*>(n->data);
    if (info->type == type) return info;
  }
  return nullptr;
}

int VXLStartUp::SetProfileInstance(int id, Profile* profile, const VXLString* name) {
  ProfileInfo* info = FindProfile(id);
  if (profile == nullptr || name == nullptr || info == nullptr) return 1;
  info->profile = profile;
  info->name = std::make_unique<VXLString>(name);
  return 0;
}

// Detaches the instance but keeps the record with its id, path and callbacks, so
// SetProfileInstance can attach one again under the same id. An unknown id gives 2 here but 1 in
// SetProfileInstance.
int VXLStartUp::ClearProfileInstance(int id) {
  ProfileInfo* info = FindProfile(id);
  if (info == nullptr) return 2;
  info->profile = nullptr;
  info->name.reset();
  return 0;
}

// Returns 2 when nothing is registered and 1 when the id is unknown. The Profile instance itself
// is not deleted, as the record does not own it.
int VXLStartUp::RemoveProfile(int id) {
  if (m_registered.GetCount() == 0) return 2;
  ProfileInfo* info = FindProfile(id);
  if (info == nullptr) return 1;
  m_registered.Remove(info);
  delete info;
  return 0;
}
