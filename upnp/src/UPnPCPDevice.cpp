// The control point: set-up, packet dispatch, and the status handling that links its handlers
// (the control point's state machine).
#include "UPnPCPDevice.h"

#include <atomic>

#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/text/Ascii.h>
#include <vxl/text/Utf.h>
#include "GENAHandlers.h"

#include "CPHandlers.h"
#include "ModelText.h"

using namespace cpdetail;

namespace {

// Process-wide count that keeps the mutex names of several control points apart: the first to
// reach that step gets CPDeviceMutex_1, the next CPDeviceMutex_2. It is atomic so that two set-ups
// running at once cannot draw the same number.
std::atomic<int> g_cpCounter{0};

// Unwraps two layers: the event data holds a Command, and the Command holds the payload. Neither
// cast is checked, so T must be the type the sender of that event code put in. Null comes back
// when a layer is missing, and also when the Command has no payload.
template <class T>
T* CommandData(ProfileEventData* data) {
  if (data == nullptr || data->GetData() == nullptr) return nullptr;
  return static_cast<T*>(static_cast<Command*>(data->GetData())->GetData());
}

// Frees a multicast event list by position: the last node holds the nested variable list, the
// nodes before it hold single pairs. With four header pairs and the variables, nodes one to four
// are deleted as ArgumentList and the fifth as a list. A list with one node is taken to hold just
// the variables.
void FreeMulticastList(VXLLinkedList* list) {
  if (list == nullptr) return;
  for (VXLListNode* n = list->GetHeadNode(); n != nullptr; n = n->next) {
    if (n->next == nullptr)
      FreeArgumentListList(static_cast<VXLLinkedList*>(n->data));
    else
      delete static_cast<ArgumentList*>(n->data);
  }
  list->Clear();
  delete list;
}

}  // namespace

UPnPCPDevice::UPnPCPDevice(const VXLString* descriptionPath)
    : UPnPDevice(descriptionPath),
      m_ids(std::make_unique<cprules::HandlerIds>()),
      m_multicastSeq(std::make_unique<cprules::MulticastSeqTable>()) {}

// Unregisters the packet handlers first, so that new packets stop being routed to an object whose
// parts are going. Each stored id packs two 32-bit halves, low and high, which the unregister call
// takes separately; 0 marks a slot that was never registered. The tests on m_lock cover an object
// whose set-up ended before the mutex was made.
UPnPCPDevice::~UPnPCPDevice() {
  for (std::uint64_t& id : m_packetHandlers) {
    if (id != 0) CnC::VXLUnregisterPacketHandler(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id >> 32));
    id = 0;
  }
  // Handlers reach the managers and the device list while they go: they go first.
  if (m_lock != VXL_INVALID_HANDLE) Lock();
  m_aggregator.reset();
  if (m_lock != VXL_INVALID_HANDLE) Unlock();
  m_subscriptions.reset();
  m_managers.reset();
  m_devices.clear();
  SetUnknownSSDPHeaders(nullptr);
  // The mutex goes last, after the teardown above that may still need it.
  if (m_lock != VXL_INVALID_HANDLE) VXLDestroyMutex(m_lock);
}

// Wraps the member function in a server callback and the callback in a packet handler, then
// registers it for the given transport; a transport other than TCP or HTTPU counts as multicast.
// Returns 0 on failure, and then path is left untouched, so the caller must set it to null
// beforehand. On success the caller owns the string put in path.
std::uint64_t UPnPCPDevice::Register(int transport, const VXLChar* filter, void (UPnPCPDevice::*op)(HTTPInfo*),
                                     VXLString** path) {
  auto* callback = CreateServerCallback(op);
  VXLString filterText(filter != nullptr ? filter : u"");
  VXLString name(u"UPnPCPDevice");
  auto* handler = new HTTPServerPacketHandler(filter != nullptr ? &filterText : nullptr, callback, &name);
  std::uint64_t id = 0;
  if (transport == VXL_TRANSPORT_TCP)
    id = CnC::VXLRegisterTcpPacketHandler(handler);
  else if (transport == VXL_TRANSPORT_HTTPU)
    id = CnC::VXLRegisterUdpPacketHandler(handler);
  else
    id = CnC::VXLRegisterMulticastPacketHandler(handler);
  // An id of 0 means the handler was not taken, so it is still owned here.
  if (id == 0) {
    delete handler;
    return 0;
  }
  if (path != nullptr) *path = handler->GetURL() != nullptr ? new VXLString(handler->GetURL()) : nullptr;
  return id;
}

// Reads the own description, makes the shared parts and then registers for packets. Returns 302
// when set-up is complete, 300 when the mutex cannot be made, 8 when the description has no device
// type, and otherwise the parser's own code. A missing port setting is logged but does not stop
// the set-up.
int UPnPCPDevice::InitUPnPCPDevice(CPProfile* profile, const VXLString* configurationPath) {
  Text path = Str(configurationPath);
  VXLString aggregatorName(u"ControlPoint -");
  if (configurationPath != nullptr) {
    VXLString begin(u"config");
    VXLString end(u"xml");
    // The text found between the two markers names the aggregator; when there is none, the default
    // name set above stays.
    std::unique_ptr<VXLString> between(configurationPath->ExtractBetween(&begin, &end));
    if (between && between->GetLength() > 0) aggregatorName.Assign(between.get());
  }
  // The own description tells what to look for: its deviceType and its services. It is read
  // from the path given at construction, with the SCPD of each service beside it, so that the
  // queries on the own description know its actions and state variables.
  const int parsed = ParseDeviceDescFile(nullptr, 1);
  // A description that parses but names no device type is refused too, since the filter for found
  // devices is taken from it.
  if (parsed != 0 || View(DeviceTypeRef()).empty()) {
    VXLDebugPrint(2, u"[UPnPCPDevice::InitUPnPCPDevice] Critical Error, Parsing error!!!");
    return parsed != 0 ? parsed : 8;
  }
  m_targetTypeFull = Str(DeviceTypeRef());
  // Found devices are matched by whether their type contains this text, ignoring case. Leaving the
  // version out lets a device of the same type with another version number pass.
  m_targetType = Take(GetDeviceTypeWithoutVersion());
  if (std::unique_ptr<VXLString> ip{CnC::VXLGetConfigValue(u"upnpcpdeviceip")}) SetIPAddress(ip.get());
  if (std::unique_ptr<VXLString> port{CnC::VXLGetConfigValue(u"HTTPTCPServerPort")})
    SetPort(port->ToInt());
  else
    VXLDebugPrint(2,
                  u"[UPnPCPDevice::InitUPnPCPDevice] Configuration file is invalid, There is no "
                  u"HTTPTCPServerPort setting!!!");
  m_profile = profile;
  m_aggregator = std::make_unique<ServiceAggregator>(&aggregatorName);
  m_configPath = path;
  m_userAgent = u"Corvane User-Agent DLNADOC/1.50";
  VXLString lockName;
  lockName.Format(u"CPDeviceMutex_%d", ++g_cpCounter);
  m_lock = VXLCreateMutex(&lockName);
  if (m_lock == VXL_INVALID_HANDLE) return 300;

  VXLString* callbackPath = nullptr;
  // Takes no filter text, unlike the three below, and is the one registration that asks for its
  // path: that path becomes the address to which devices send their events.
  m_packetHandlers[0] = Register(VXL_TRANSPORT_TCP, nullptr, &UPnPCPDevice::NotifyReceived, &callbackPath);
  m_packetHandlers[1] = Register(VXL_TRANSPORT_HTTPU, u"HTTP/1.1,200,OK,LOCATION,SERVER,USN,ST",
                                 &UPnPCPDevice::SearchResponseReceived, nullptr);
  m_packetHandlers[2] = Register(VXL_TRANSPORT_HTTPMU, u"NOTIFY,HOST,NTS,NT,USN,239.255.255.250:1900",
                                 &UPnPCPDevice::SSDPNotifyReceived, nullptr);
  // Both multicast registrations match NOTIFY requests with the same headers; the group address
  // and port in the filter keep events on 7900 apart from discovery notices on 1900.
  m_packetHandlers[3] = Register(VXL_TRANSPORT_HTTPMU, u"NOTIFY,HOST,NTS,NT,USN,239.255.255.246:7900",
                                 &UPnPCPDevice::MultiCastNotificationReceived, nullptr);
  std::unique_ptr<VXLString> callback(callbackPath);
  m_managers = std::make_unique<DescriptionClientManagerList>();
  m_subscriptions = std::make_unique<SubscriptionManager>(this);
  // The own service list doubles as the list of service types to subscribe to, so each type is
  // given to the subscription manager together with the callback path.
  for (VXLListNode* n = GetServiceList() ? GetServiceList()->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    auto* service = static_cast<UPnPService*>(n->data);
    if (callback) service->SetEventSubURL(callback.get());
    m_subscriptions->AddSubscriptionType(Str(service->ServiceTypeRef()), Str(callback.get()));
  }
  return 302;
}

ProfileServerCallback* UPnPCPDevice::CreateServerCallback(void (UPnPCPDevice::*op)(HTTPInfo*)) {
  auto* callback = new ProfileServerCallback();
  callback->Init(this, op);
  return callback;
}

// Makes a new callback for one request. The transport takes it over unless the call returns -1, in
// which case the caller deletes it.
ProfileClientCallback* UPnPCPDevice::CreateClientCallback() {
  auto* callback = new ProfileClientCallback();
  callback->Init(this, &UPnPCPDevice::HTTPClientNotifyRecv);
  return callback;
}

// The id source is given a test for ids still in use, so an id held by a living handler is not
// handed out again. Before the aggregator exists, no id counts as taken.
int UPnPCPDevice::NextServiceId() {
  return m_ids->Next(
      [this](int id) { return m_aggregator != nullptr && m_aggregator->FindServiceById(id) != nullptr; });
}

// Must follow InitUPnPCPDevice: without the aggregator made there, SendMSearch returns 1 and no
// search starts, though this method still returns 0. The id sequence is reset before discovery
// starts its first handlers.
int UPnPCPDevice::Initialize() {
  m_ids->Reset(m_profile != nullptr ? m_profile->GetId() : 0);
  DiscoverDevices();
  return 0;
}

std::unique_ptr<VXLString> UPnPCPDevice::GetUserAgent() const {
  return m_userAgent.empty() ? nullptr : std::make_unique<VXLString>(m_userAgent.c_str());
}

// Null means the control point is not set up; an empty vector means no device is listed. The
// pointer leads to the live list and not to a copy, so it changes as devices come and go.
const std::vector<std::unique_ptr<ExternalUPnPDevice>>* UPnPCPDevice::GetDeviceList() const {
  if (m_aggregator == nullptr) {
    VXLDebugPrint(2, u"[UPnPCPDevice::GetDeviceList] Device list is NULL\n");
    return nullptr;
  }
  return &m_devices;
}

// Takes ownership of the list and frees the one held before. Passing null just frees; passing the
// list already held would leave a freed one in place.
void UPnPCPDevice::SetUnknownSSDPHeaders(VXLLinkedList* headers) {
  FreeArgumentListList(m_unknownHeaders);
  m_unknownHeaders = headers;
}

// ---- packets ----

void UPnPCPDevice::SSDPNotifyReceived(HTTPInfo* message) { DispatchSsdp(message); }
void UPnPCPDevice::SearchResponseReceived(HTTPInfo* message) { DispatchSsdp(message); }
void UPnPCPDevice::MultiCastNotificationReceived(HTTPInfo* message) { DispatchGena(message); }
void UPnPCPDevice::NotifyReceived(HTTPInfo* message) { DispatchGena(message); }

// Keeps one receiver per UDN: notices and search responses of one device, whose USNs may differ
// after the UDN, meet in the same handler. A packet whose USN gives no UDN is dropped. The lock
// covers the lookup and is released before the receiver runs.
void UPnPCPDevice::DispatchSsdp(HTTPInfo* message) {
  if (message == nullptr || m_aggregator == nullptr) return;
  const Text udn = cprules::UdnFromUsn(View(message->GetHeader()));
  if (udn.empty()) return;
  auto id = Make(udn);
  Lock();
  Service* receiver = m_aggregator->FindServiceByUniqueId(id.get());
  Unlock();
  if (receiver != nullptr) {
    receiver->ProcessSocketReadEvent(0, message);
    return;
  }
  auto* fresh = new SSDPCPReceiver(this, this);
  // Set before the start, because the unique id is how later packets, OnReceiverDone and
  // ForgetDevice find this receiver.
  fresh->SetUniqueId(id.get());
  Start(fresh, [&](SSDPCPReceiver* r) { r->ProcessSocketReadEvent(0, message); });
}

// Each event gets a handler of its own, which NotifyServiceStatus removes on EVENT_NOTIFY_DONE.
// Unicast events, multicast events and replayed ones all come through here.
void UPnPCPDevice::DispatchGena(HTTPInfo* message) {
  if (message == nullptr) return;
  Start(new NOTIFY(this, this), [&](NOTIFY* n) { n->ProcessSocketReadEvent(0, message); });
}

// A response belongs to the handler that owns its socket; when no handler does, for instance
// because it has been removed since, the message is dropped.
void UPnPCPDevice::GenericCPHTTPReceived(HTTPInfo* message) {
  if (message == nullptr || m_aggregator == nullptr) return;
  Lock();
  Service* owner = m_aggregator->FindServiceBySocket(message->GetSocket());
  Unlock();
  if (owner != nullptr) owner->ProcessSocketReadEvent(message->GetSocket(), message);
}

// Reacts to kinds 0 and 1 and ignores the rest. The owning handler, if there is one, hears of the
// close before the profile does; the profile is told even when no handler owns the socket.
void UPnPCPDevice::HTTPClientNotifyRecv(int kind, int socket, int, int) {
  if (kind != 0 && kind != 1) return;
  if (m_aggregator != nullptr) {
    Lock();
    Service* owner = m_aggregator->FindServiceBySocket(socket);
    Unlock();
    if (owner != nullptr) owner->ProcessSocketCloseEvent(socket);
  }
  if (m_profile != nullptr) m_profile->SocketClosed(0, socket);
}

void UPnPCPDevice::GetIconRequestReceived(HTTPInfo*) {
  VXLDebugPrint(1, u"[UPnPCPDevice::GetIconRequestReceived] Entered Nothing to DO \n ");
}

// ---- transport forwarders ----

int UPnPCPDevice::SendChunkedRequest(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                     std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh,
                                     VXLString* header, VXLString* peer, int port) {
  // Refused before a callback exists, so this -1 leaves nothing to free.
  if (View(peer).empty() || View(header).empty()) return -1;
  ProfileClientCallback* done = CreateClientCallback();
  const int socket =
      CnC::VXLStartChunkedHTTPClient(mode, file, text, startLow, startHigh, endLow, endHigh, header, peer, port, done);
  if (socket == -1) delete done;
  return socket;
}

// Unlike SendChunkedRequest, this sends on a connection that is already open, hence the test for a
// negative socket in place of a peer.
int UPnPCPDevice::SendFileRequest(int mode, VXLString* file, VXLString* text, std::uint32_t startLow,
                                  std::uint32_t startHigh, std::uint32_t endLow, std::uint32_t endHigh, int socket,
                                  VXLString* header) {
  if (socket < 0 || View(header).empty()) return -1;
  ProfileClientCallback* done = CreateClientCallback();
  const int sent =
      CnC::VXLSendHttpFilePacket(mode, file, text, startLow, startHigh, endLow, endHigh, socket, header, done);
  if (sent == -1) delete done;  // nothing was taken over
  return sent;
}

int UPnPCPDevice::CloseClientConnection(int socket) { return CnC::VXLCloseClientConnection(socket); }

// ---- events ahead of their grant ----

void UPnPCPDevice::HoldEvent(const Text& sid, HTTPInfo* message) {
  // Bounds the store for events whose SID is not known yet: when a seventeenth arrives, the oldest
  // of the sixteen is dropped to make room.
  constexpr std::size_t kMaxHeld = 16;
  if (m_heldEvents.size() >= kMaxHeld) m_heldEvents.erase(m_heldEvents.begin());
  HeldEvent held{sid, std::make_unique<VXLString>(message->GetHeader()),
                 message->GetBody() ? std::make_unique<VXLString>(message->GetBody()) : nullptr,
                 message->GetIPAddressValue()};
  m_heldEvents.push_back(std::move(held));
}

// Moves the matching events out of the store first and dispatches them afterwards, in their order
// of arrival. Dispatching while walking m_heldEvents would break the iteration if a handler held
// an event again.
void UPnPCPDevice::ReplayHeldEvents(const Text& sid) {
  std::vector<HeldEvent> mine;
  for (auto it = m_heldEvents.begin(); it != m_heldEvents.end();) {
    if (it->sid == sid) {
      mine.push_back(std::move(*it));
      it = m_heldEvents.erase(it);
    } else {
      ++it;
    }
  }
  // With no grant outstanding, no later SID can claim what is left, so the rest is discarded; the
  // events in mine are already out of the store.
  if (m_awaitingGrants <= 0) m_heldEvents.clear();
  for (HeldEvent& held : mine) {
    // Already answered with 200: the replay sends no second reply (no peer port).
    HTTPInfo message;
    message.SetHeader(held.header.get());
    message.SetBody(held.body.get());
    message.SetPeerAddress(held.peer);
    message.SetPort(-1);
    DispatchGena(&message);
  }
}

// ---- discovery ----

int UPnPCPDevice::SendMSearch(const VXLString* address, int port, int mode) {
  // Returns 1 when the control point is not set up. Callers use mode 0 with a local interface
  // address and port 1900, and mode 1 with the address and port of one known device.
  if (m_aggregator == nullptr) return 1;
  const Text where = Str(address);
  Start(new SSDPCPSender(this, this), [&](SSDPCPSender* s) { s->Search(mode, where, port); });
  return 0;
}

// Starts one search per interface that has status 1 and an address. The addresses are copied out
// first, because the interface records are freed before the searches begin. Returns 0 even when no
// interface qualifies.
int UPnPCPDevice::DiscoverDevices() {
  VXLLinkedList interfaces;
  VXLGetSelectedNetworkInterfacesMA(&interfaces);
  std::vector<Text> addresses;
  for (VXLListNode* n = interfaces.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    if (info->GetStatus() == 1 && !View(info->GetIPAddress()).empty()) addresses.push_back(Str(info->GetIPAddress()));
  }
  interfaces.Clear(upnp_detail::DeleteItem<NetInfo>);
  for (const Text& a : addresses) SendMSearch(Make(a).get(), 1900, 0);
  return 0;
}

// First half of a mark and sweep: each device is marked unavailable, and those still marked when a
// search sender reports done are dropped by RemoveUnRespondedDevices. Marking has to come before
// the search, or it could wipe out an answer already counted.
void UPnPCPDevice::VXLReDiscoverDevices() {
  Lock();
  for (UPnPDevice* d : Devices()) d->SetAvailable(0);
  Unlock();
  DiscoverDevices();
}

// The same mark and sweep for a single device, with the search sent to its own address and port.
// An unknown UDN is ignored.
void UPnPCPDevice::VXLCheckDevice(const VXLString* udn) {
  UPnPDevice* device = FindDevice(udn);
  if (device == nullptr) return;
  device->SetAvailable(0);
  std::unique_ptr<VXLString> ip(device->GetIPAddress());
  SendMSearch(ip.get(), device->GetPort(), 1);
}

void UPnPCPDevice::VXLHandleAddedInterface(const VXLString* address) { SendMSearch(address, 1900, 0); }

void UPnPCPDevice::VXLHandleRemovedInterface(const VXLString* address) {
  // The UDNs are collected first, since ForgetDevice erases from m_devices and would upset this
  // loop.
  std::vector<Text> gone;
  for (auto& d : m_devices) {
    std::unique_ptr<VXLString> ip(d->GetIPAddress());
    std::unique_ptr<VXLString> iface(CopyOrNull(VXLGetInterfaceForClient(ip.get())));  // the mapper keeps its text
    // A device goes when no interface leads to it any more, or when its interface is the removed
    // one. With a null address just the first test counts.
    if (!iface || (address != nullptr && iface->Compare(address) == 0)) gone.push_back(Str(d->UDNRef()));
  }
  for (const Text& udn : gone) ForgetDevice(udn, true, nullptr);
  VXLReDiscoverDevices();
}

// ---- the device list ----

std::vector<UPnPDevice*> UPnPCPDevice::Devices() const {
  // Builds a flat snapshot, each root followed by its embedded devices: roots A, with A1 and A2,
  // and B give A, A1, A2, B. The pointers are not owned and last only as long as their root stays
  // listed.
  std::vector<UPnPDevice*> all;
  for (const auto& d : m_devices) {
    all.push_back(d.get());
    for (VXLListNode* n = d->GetEmbeddedDeviceList() ? d->GetEmbeddedDeviceList()->GetHeadNode() : nullptr; n;
         n = n->next)
      all.push_back(static_cast<UPnPDevice*>(n->data));
  }
  return all;
}

// Finds embedded devices as well as roots, by exact text. The device stays owned by the list.
UPnPDevice* UPnPCPDevice::FindDevice(const VXLString* udn) {
  if (udn == nullptr || udn->GetLength() == 0) return nullptr;
  for (UPnPDevice* d : Devices())
    if (View(d->UDNRef()) == View(udn)) return d;
  return nullptr;
}

// Takes ownership only when it returns 0. On 2 (no device), 3 (no UDN) or 7 (a root with this UDN
// is listed already) the pointer stays with the caller, who also holds the lock.
int UPnPCPDevice::AddDevice(ExternalUPnPDevice* device) {
  if (device == nullptr) return 2;
  if (View(device->UDNRef()).empty()) return 3;
  for (auto& d : m_devices)
    if (View(d->UDNRef()) == View(device->UDNRef())) return 7;
  m_devices.emplace_back(device);
  return 0;
}

// The name and type strings are freed on return and the headers stay with the caller, so the
// device must be alive during the call.
void UPnPCPDevice::NotifyDevice(UPnPDevice* device, int type, VXLLinkedList* headers) {
  if (m_profile == nullptr) return;
  std::unique_ptr<VXLString> name(device->GetFriendlyName());
  std::unique_ptr<VXLString> deviceType(device->GetDeviceType());
  m_profile->HandleDeviceNotification(device->UDNRef(), name.get(), type, deviceType.get(), headers);
}

// Removes what is tied to a UDN, in order: its handlers, a description in progress, its
// subscriptions, and then the listed device. The lock is released around the subscription clean-up
// and the notices. The headers are passed on to the notices and not freed here.
void UPnPCPDevice::ForgetDevice(const Text& udn, bool notify, VXLLinkedList* headers) {
  auto id = Make(udn);
  Lock();
  if (m_aggregator) {
    // Several handlers can carry the same UDN, so removal repeats until the call stops returning
    // 0.
    while (m_aggregator->RemoveServiceByUniqueId(id.get()) == 0) {
    }
  }
  if (DescriptionClientManager* m = m_managers ? m_managers->FindByUDN(udn) : nullptr) m_managers->Remove(m);
  Unlock();
  if (m_subscriptions) m_subscriptions->RemoveSubscribedDevice(udn);
  // Holds the root after it has left the list, so that the notices below can still read it without
  // the lock; it is freed on return.
  std::unique_ptr<ExternalUPnPDevice> gone;
  UPnPDevice* root = nullptr;
  UPnPDevice* embedded = nullptr;
  Lock();
  for (auto it = m_devices.begin(); it != m_devices.end() && !gone && embedded == nullptr; ++it) {
    if (View((*it)->UDNRef()) == udn) {
      gone = std::move(*it);
      m_devices.erase(it);
      // The erase has made the iterator invalid, and AddDevice admits a root UDN once, so the walk
      // ends here.
      break;
    }
    for (VXLListNode* n = (*it)->GetEmbeddedDeviceList() ? (*it)->GetEmbeddedDeviceList()->GetHeadNode() : nullptr;
         n != nullptr && embedded == nullptr; n = n->next) {
      if (View(static_cast<UPnPDevice*>(n->data)->UDNRef()) == udn) {
        root = it->get();
        embedded = static_cast<UPnPDevice*>(n->data);
      }
    }
  }
  Unlock();
  if (embedded != nullptr) {
    // An embedded device leaves on its own (its byebye, or no answer to a search) while its
    // root stays listed.
    m_multicastSeq->Forget(udn);
    // The notice comes before the removal, while the embedded device is still held by its root.
    if (notify && cprules::ContainsNoCase(View(embedded->DeviceTypeRef()), m_targetType))
      NotifyDevice(embedded, CP_DEVICE_REMOVED, headers);
    Lock();
    root->RemoveEmbeddedDevice(embedded);
    Unlock();
    return;
  }
  // A UDN that was never listed, such as one whose description was still being fetched, has had
  // its handlers cleared above and needs no notice.
  if (!gone) return;
  m_multicastSeq->Forget(udn);
  if (!notify) return;
  // The embedded devices go with their root: each of the target type is told gone too.
  if (cprules::ContainsNoCase(View(gone->DeviceTypeRef()), m_targetType))
    NotifyDevice(gone.get(), CP_DEVICE_REMOVED, headers);
  for (VXLListNode* n = gone->GetEmbeddedDeviceList() ? gone->GetEmbeddedDeviceList()->GetHeadNode() : nullptr; n;
       n = n->next) {
    auto* e = static_cast<UPnPDevice*>(n->data);
    if (cprules::ContainsNoCase(View(e->DeviceTypeRef()), m_targetType)) NotifyDevice(e, CP_DEVICE_REMOVED, headers);
  }
}

void UPnPCPDevice::RemoveUnRespondedDevices() {
  // Every listed device that did not answer, embedded ones of an answering root included.
  std::vector<Text> gone;
  for (UPnPDevice* d : Devices())
    if (d->GetAvailable() == 0) gone.push_back(Str(d->UDNRef()));
  // Works from copied UDNs because devices are destroyed along the way. If a root and its embedded
  // device both failed to answer, the root's turn announces both where their types match; the
  // embedded device's own turn then finds nothing and sends no second notice.
  for (const Text& udn : gone) ForgetDevice(udn, true, nullptr);
}

// Takes ownership of root; unless AddDevice accepts it, it is freed on return.
void UPnPCPDevice::AcceptDescribedDevice(ExternalUPnPDevice* root) {
  // A root of another type that embeds the target type is listed without a notice of its own;
  // each embedded device of the target type is announced, and the other embedded devices are
  // dropped. The root keeps the embedded devices it lists.
  std::unique_ptr<ExternalUPnPDevice> owned(root);
  std::unique_ptr<VXLString> base(root->GetURLBase());
  std::unique_ptr<VXLString> location(root->GetLocation());
  std::unique_ptr<VXLString> ip(root->GetIPAddress());
  std::vector<UPnPDevice*> announce;
  if (cprules::ContainsNoCase(View(root->DeviceTypeRef()), m_targetType)) announce.push_back(root);
  std::vector<UPnPDevice*> others;
  for (VXLListNode* n = root->GetEmbeddedDeviceList() ? root->GetEmbeddedDeviceList()->GetHeadNode() : nullptr; n;
       n = n->next) {
    auto* e = static_cast<UPnPDevice*>(n->data);
    if (!cprules::ContainsNoCase(View(e->DeviceTypeRef()), m_targetType)) {
      // Collected now and removed after the loop, because removing here would change the list
      // being walked.
      others.push_back(e);
      continue;
    }
    // The embedded device was described in its root's document, so it takes over the root's
    // location, addresses and port. VXLCheckDevice relies on them when it searches for the device
    // directly.
    e->SetLocation(location.get());
    if (base) e->SetURLBase(base.get());
    e->SetIPAddress(ip.get());
    e->SetPort(root->GetPort());
    e->SetDescURL(root->DescURLRef());
    e->SetAvailable(1);
    announce.push_back(e);
  }
  if (announce.empty()) return;  // nothing of the target type after all: dropped
  for (UPnPDevice* e : others) root->RemoveEmbeddedDevice(e);
  root->SetAvailable(1);
  Lock();
  const int added = AddDevice(owned.get());
  Unlock();
  // Ownership is given up only once the list has the root. A refused root stays alive until the
  // end of the method, so the notices below can still read it.
  if (added == 0) owned.release();
  // A UDN already listed keeps the listed device; the notices are sent all the same.
  for (UPnPDevice* d : announce) NotifyDevice(d, CP_DEVICE_ADDED, m_unknownHeaders);
}

// ---- status handling ----

void UPnPCPDevice::OnReceiverDone(int serviceId, ProfileEventData* data) {
  Lock();
  Service* receiver = m_aggregator ? m_aggregator->FindServiceById(serviceId) : nullptr;
  // The UDN is copied under the lock, because the receiver itself is removed further down.
  const Text udn = receiver != nullptr ? Str(receiver->GetUniqueId()) : Text();
  Unlock();
  if (receiver == nullptr) return;
  // The code tells whether the device itself left; in that case the payload is the header list
  // that goes out with the notice.
  const bool gone = data != nullptr && data->GetCode() == CP_DEVICE_REMOVED;
  auto id = Make(udn);
  // A receiver that ends without the device's end (a packet it could not use) goes alone: a
  // described device leaves only with its notice.
  if (udn.empty() || (!gone && FindDevice(id.get()) != nullptr)) {
    Lock();
    m_aggregator->RemoveServiceByServiceID(serviceId);
    Unlock();
    return;
  }
  // Reached when the device left or was never listed. In the second case nothing is announced, but
  // leftover handlers, a pending description and subscriptions are cleared.
  ForgetDevice(udn, gone, gone ? static_cast<VXLLinkedList*>(data->GetData()) : nullptr);
}

void UPnPCPDevice::OnDescriptionDone(ProfileEventData* data) {
  auto* d = CommandData<DescriptionCommandData>(data);
  if (d == nullptr || m_managers == nullptr) return;
  DescriptionClientManager* manager = m_managers->FindByLocation(d->location);
  if (manager == nullptr) return;
  // Copied before Remove, since the failure path below still needs the UDN once the manager is
  // gone.
  const Text udn = manager->UDN();
  m_managers->Remove(manager);
  if (data->GetCode() != 0 || !d->device) {
    auto id = Make(udn);
    Lock();
    // With the handler for this UDN gone, a later packet from the device can start a fresh
    // receiver in DispatchSsdp.
    m_aggregator->RemoveServiceByUniqueId(id.get());
    Unlock();
    m_subscriptions->RemoveSubscribedDevice(udn);
    return;
  }
  AcceptDescribedDevice(d->device.release());
}

void UPnPCPDevice::FilterMulticastEvent(VXLLinkedList* list) {
  // Positional entries: USN, SEQ, SVCID, eventLevel (each present only with its header), then
  // the variables. An event without USN or SEQ cannot be ordered and is dropped.
  Text usn, svcid, level;
  // Stays -1 when the event has no SEQ, which the test below treats as missing.
  long long seq = -1;
  VXLLinkedList* variables = nullptr;
  for (VXLListNode* n = list->GetHeadNode(); n != nullptr; n = n->next) {
    if (n->next == nullptr) {
      variables = static_cast<VXLLinkedList*>(n->data);
      break;
    }
    auto* pair = static_cast<ArgumentList*>(n->data);
    const auto name = View(pair->name.get());
    if (name == u"USN") usn = Str(pair->value.get());
    if (name == u"SEQ") seq = pair->value != nullptr ? pair->value->ToInt64() : -1;
    if (name == u"SVCID") svcid = Str(pair->value.get());
    if (name == u"eventLevel") level = Str(pair->value.get());
  }
  if (usn.empty() || seq < 0 || variables == nullptr) {
    VXLDebugPrint(2, u"[UPnPCPDevice::NotifyServiceStatus] multicast event without USN or SEQ\n");
    return;
  }
  // Sequence numbers are tracked per USN, and an event the table does not accept goes no further.
  // The table is updated before the profile is checked, so it stays current even without a
  // profile.
  const bool fresh = m_multicastSeq->Accept(usn, seq);
  if (!fresh || m_profile == nullptr) return;
  // The profile gets new pairs, SVCID and eventLevel first and then the variables, as OnNotifyDone
  // frees the received list by itself. A missing SVCID or level goes on as empty text.
  auto* forwarded = new VXLLinkedList();
  forwarded->Append(new ArgumentList(Make(u"SVCID").get(), Make(svcid).get()));
  forwarded->Append(new ArgumentList(Make(u"eventLevel").get(), Make(level).get()));
  for (VXLListNode* n = variables->GetHeadNode(); n != nullptr; n = n->next) {
    auto* pair = static_cast<ArgumentList*>(n->data);
    forwarded->Append(new ArgumentList(pair->name.get(), pair->value.get()));
  }
  // A USN of uuid:1::urn:x is split into uuid:1 and urn:x. Without the double colon the whole USN
  // is the UDN and the second part is empty.
  const std::size_t pair = usn.find(u"::");
  auto udn = Make(usn.substr(0, pair));
  auto rest = Make(pair == Text::npos ? Text() : usn.substr(pair + 2));
  m_profile->HandleEventNotification(forwarded, udn.get(), rest.get());
  FreeArgumentListList(forwarded);
}

// The meeting point of the handlers and managers: each reports a code, and the next step is
// started from here. serviceId names the reporting handler, which most of the DONE codes remove.
// The type behind data depends on the code, so a new sender must match the cast in its case.
void UPnPCPDevice::NotifyServiceStatus(int code, int serviceId, ProfileEventData* data) {
  if (code < 0 || m_aggregator == nullptr) return;
  auto removeHandler = [&] {
    Lock();
    m_aggregator->RemoveServiceByServiceID(serviceId);
    Unlock();
  };
  switch (code) {
    case EVENT_SSDP_SENDER_DONE:
      removeHandler();
      // The search is over, so devices still marked unavailable are taken as gone.
      RemoveUnRespondedDevices();
      return;
    case EVENT_SSDP_RECEIVER_DONE:
      OnReceiverDone(serviceId, data);
      return;
    case EVENT_SUBSCRIBE_DONE: {
      auto* done = CommandData<SubscribeDoneData>(data);
      if (done != nullptr) {
        const SubscribeDoneData copy = *done;
        m_subscriptions->RemoveSubscribedService(copy.udn, copy.serviceId);
      }
      removeHandler();
      return;
    }
    case EVENT_UNSUBSCRIBE_DONE:
      removeHandler();
      return;
    case EVENT_NOTIFY_DONE:
      removeHandler();
      // The event list is freed by OnNotifyDone and not by the handler, so the handler can go
      // first.
      OnNotifyDone(data);
      return;
    case EVENT_SUBSCRIBE: {
      auto* command = static_cast<Command*>(data->GetData());
      auto* request = static_cast<SubscribeCommandData*>(command->GetData());
      Start(new SUBSCRIPTION_Client(this, this), [&](SUBSCRIPTION_Client* c) {
        // Records the client's handler id before the request is processed; a later unsubscribe or
        // drop finds the client through that id.
        m_subscriptions->UpdateSubscribedService(Str(request->device->UDNRef()), Str(request->service->ServiceIdRef()),
                                                 c->GetServiceId());
        c->ProcessApplicationEvent(command);
      });
      return;
    }
    // A drop removes the client at once, without passing it the command. An unsubscribe hands the
    // command to the client, whose handler goes later on EVENT_UNSUBSCRIBE_DONE. The client is
    // called after the lock is released, and in the drop case its pointer is not used again.
    case EVENT_UNSUBSCRIBE:
    case EVENT_SUBSCRIPTION_DROP: {
      auto* command = static_cast<Command*>(data->GetData());
      const int handlerId = static_cast<SubscribeCommandData*>(command->GetData())->handlerId;
      Lock();
      Service* client = m_aggregator->FindServiceById(handlerId);
      if (code == EVENT_SUBSCRIPTION_DROP && client != nullptr) m_aggregator->RemoveServiceByServiceID(handlerId);
      Unlock();
      if (code == EVENT_UNSUBSCRIBE && client != nullptr) client->ProcessApplicationEvent(command);
      return;
    }
    case EVENT_GET_DESCRIPTION: {
      // The event passes ownership of the device, so a repeated request for a location in progress
      // frees its device on return.
      std::unique_ptr<ExternalUPnPDevice> device(static_cast<ExternalUPnPDevice*>(data->GetData()));
      const Text location = Take(device->GetLocation());
      if (m_managers->FindByLocation(location) != nullptr) return;  // being described already
      auto manager = std::make_unique<DescriptionClientManager>(this);
      DescriptionClientManager* raw = manager.get();
      // Listed before it starts, because the results are matched to their manager by location and
      // could otherwise arrive without finding it.
      m_managers->Add(std::move(manager));
      raw->Start(m_targetType, device.release());
      return;
    }
    case EVENT_GET_DEVICEDESCRIPTION:
    case EVENT_GET_SERVICEDESCRIPTION: {
      auto* command = data->GetData();
      Start(new Description_Client(this, this), [&](Description_Client* c) { c->ProcessApplicationEvent(command); });
      return;
    }
    case EVENT_GET_DEVICEDESCRIPTION_DONE:
    case EVENT_GET_SERVICEDESCRIPTION_DONE:
      removeHandler();
      OnDescriptionFetched(code, data);
      return;
    case EVENT_GET_DESCRIPTION_DONE:
      OnDescriptionDone(data);
      return;
    case EVENT_DEVICE_AVAILABLE_AGAIN:
      if (data != nullptr && data->GetData() != nullptr)
        NotifyDevice(static_cast<UPnPDevice*>(data->GetData()), CP_DEVICE_ADDED, m_unknownHeaders);
      return;
    default:
      return;
  }
}

// A GENA NOTIFY handled: a multicast event is filtered, a unicast one goes to the profile.
void UPnPCPDevice::OnNotifyDone(ProfileEventData* data) {
  // Takes over the event list and frees it on both paths below.
  if (data == nullptr || data->GetData() == nullptr) return;
  auto* list = static_cast<VXLLinkedList*>(data->GetData());
  if (data->GetCode() == EVENT_NOTIFY_MULTICAST) {
    FilterMulticastEvent(list);
    FreeMulticastList(list);
    return;
  }
  const std::unique_ptr<VXLString> sid(static_cast<VXLString*>(list->GetFirst()));
  // The unicast list is positional: SID, SEQ, variables. MoveFirst puts the cursor on the SID, so
  // the first MoveNext gives SEQ and the second the variables.
  list->MoveFirst();
  const std::unique_ptr<VXLString> seq(static_cast<VXLString*>(list->MoveNext()));
  auto* variables = static_cast<VXLLinkedList*>(list->MoveNext());
  if (m_profile != nullptr && variables != nullptr) m_profile->HandleEventNotification(sid.get(), seq.get(), variables);
  // Freed right after the profile call, so the variables are valid only during that call.
  FreeArgumentListList(variables);
  list->Clear();
  delete list;
}

// One device or service description fetched (or failed): to the manager describing its device.
void UPnPCPDevice::OnDescriptionFetched(int code, ProfileEventData* data) {
  auto* d = CommandData<DescriptionCommandData>(data);
  DescriptionClientManager* manager = d != nullptr ? m_managers->FindByLocation(d->location) : nullptr;
  // Without a manager the description has ended already, and this late result is dropped.
  if (manager == nullptr) return;
  if (data->GetCode() != 0)
    manager->HandleErrorResponse();
  else if (code == EVENT_GET_DEVICEDESCRIPTION_DONE)
    manager->HandleDeviceDescriptionResponse(d->device.release());
  else
    manager->HandleServiceDescriptionResponse(d->url, d->device.release());
}

// ---- subscription commands ----

int UPnPCPDevice::VXLSubscribeDevice(const VXLString* udn) {
  // The four commands below share their codes: 2 for a missing argument, 6 for a device that is
  // not listed.
  if (udn == nullptr || udn->GetLength() == 0) return 2;
  UPnPDevice* device = FindDevice(udn);
  if (device == nullptr) return 6;
  // A null service id addresses the device as a whole. The 0 returned below says that the request
  // was handed on, not that a subscription was granted.
  if (m_subscriptions) m_subscriptions->Subscribe(device, nullptr);
  return 0;
}

int UPnPCPDevice::VXLSubscribeService(const VXLString* udn, const VXLString* serviceId) {
  if (udn == nullptr || udn->GetLength() == 0 || serviceId == nullptr || serviceId->GetLength() == 0) return 2;
  UPnPDevice* device = FindDevice(udn);
  if (device == nullptr) return 6;
  if (m_subscriptions) m_subscriptions->Subscribe(device, serviceId);
  return 0;
}

int UPnPCPDevice::VXLUnSubscribeDevice(const VXLString* udn) {
  if (udn == nullptr || udn->GetLength() == 0) return 2;
  UPnPDevice* device = FindDevice(udn);
  if (device == nullptr) return 6;
  // Unlike the subscribe calls, this returns the manager's own result, or 1 when there is no
  // manager.
  return m_subscriptions ? m_subscriptions->Unsubscribe(device, nullptr) : 1;
}

int UPnPCPDevice::VXLUnSubscribeService(const VXLString* udn, const VXLString* serviceId) {
  if (udn == nullptr || udn->GetLength() == 0 || serviceId == nullptr || serviceId->GetLength() == 0) return 2;
  UPnPDevice* device = FindDevice(udn);
  if (device == nullptr) return 6;
  return m_subscriptions ? m_subscriptions->Unsubscribe(device, serviceId) : 1;
}
