// The control device: set-up, handler registry, announcements and the request paths of
// descriptions, searches, icons and connection ends.
#include "UPnPControlDevice.h"

#include <atomic>
#include <new>
#include <string>

#include <presenter/Veltroy.h>
#include <presenter/UserEvents.h>
#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLSocket.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/upnp/DescriptionServer.h>
#include <vxl/upnp/Profile.h>

#include "Identity.h"
#include "ModelText.h"
#include "SSDPHandlers.h"
#include "UPnPSubscription.h"

using upnp_detail::DeleteItem;
using upnp_detail::HasText;
using upnp_detail::Own;

namespace {

// Pre-incremented for each initialised device, so the first lock is named ControlDeviceMutex_1 and
// the next ControlDeviceMutex_2. Being atomic, it gives two devices set up at the same time
// different names.
std::atomic<int> g_deviceCounter{0};

// Holds the device lock for a scope.
class DeviceLock {
 public:
  // Takes the lock at once and gives it back when the scope ends, early returns included. The
  // handle comes from InitUPnPControlDevice, so scopes belong after that call.
  explicit DeviceLock(VXLMutexHandle h) : h_(h) { VXLLockMutex(h_); }
  ~DeviceLock() { VXLUnlockMutex(h_); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  VXLMutexHandle h_;
};

// Takes the text between "config" and "xml" in the path. If that is empty it falls back to the
// last 10 characters (a 12-character path yields characters 2 to 11), and for a null or shorter
// path to a fixed name. The caller owns the result.
std::unique_ptr<VXLString> RegistryName(const VXLString* path) {
  if (path == nullptr) return std::make_unique<VXLString>(u"ControlDevice -");
  VXLString begin(u"config");
  VXLString end(u"xml");
  std::unique_ptr<VXLString> name = Own(path->ExtractBetween(&begin, &end));
  if (HasText(name.get())) return name;
  if (path->GetLength() >= 10) return Own(path->Mid(path->GetLength() - 10, 10));
  return std::make_unique<VXLString>(u"ControlDevice -");
}

// {0, Command(300, command)} carrying a copy of the address: the start record of the
// announcement handlers, which take it over.
ProfileEventData* StartRecord(int command, const VXLString* address) {
  auto* c = new Command(300, command);
  c->SetData(new VXLString(address));
  return new ProfileEventData(0, c);
}

// The interface lists filled for SendAlive and SendByeBye hold heap entries, which the caller has
// to delete along with the nodes.
void FreeNetInfoList(VXLLinkedList* list) { list->Clear(DeleteItem<NetInfo>); }

}  // namespace

// Only keeps the arguments; locks, registry and engine registrations come with
// InitUPnPControlDevice. With a null path m_descriptionPath stays null, and icon paths then cannot
// be built.
UPnPControlDevice::UPnPControlDevice(DeviceProfile* profile, const VXLString* descriptionPath)
    : UPnPDevice(descriptionPath), m_profile(profile) {
  m_registryName = RegistryName(descriptionPath);
  if (descriptionPath != nullptr) m_descriptionPath = std::make_unique<VXLString>(descriptionPath);
}

// Takes things down in the order that stops new work first: packet handlers are unregistered
// before the registry goes, because their callbacks point at this object and start handlers in
// that registry. Also copes with a device that was never initialised, where the id list is null
// and the lock invalid.
UPnPControlDevice::~UPnPControlDevice() {
  if (m_handlerIds != nullptr) {
    for (VXLListNode* n = m_handlerIds->GetHeadNode(); n != nullptr; n = n->next) {
      // The engine takes an id as two halves, low 32 bits first, then the high 32 bits.
      const std::uint64_t id = *static_cast<std::uint64_t*>(n->data);
      CnC::VXLUnregisterPacketHandler(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id >> 32));
    }
    m_handlerIds->Clear(DeleteItem<std::uint64_t>);
    m_handlerIds.reset();
  }
  if (m_lock != VXL_INVALID_HANDLE) VXLLockMutex(m_lock);
  m_registry.reset();
  if (m_networkHandlerId != 0) {
    CnC::VXLRemoveTcpNetworkHandler(static_cast<std::uint32_t>(m_networkHandlerId),
                                    static_cast<std::uint32_t>(m_networkHandlerId >> 32));
  }
  ClearMulticastTable();
  ClearAnnouncements();
  m_announcements.reset();
  if (m_lock != VXL_INVALID_HANDLE) {
    // The mutex has to be released before it can be destroyed, so the scoped DeviceLock is not
    // used here.
    VXLUnlockMutex(m_lock);
    VXLDestroyMutex(m_lock);
  }
}

// A missing, non-positive or non-numeric setting is reported as 0, so callers have a single value
// to test for "no port".
int UPnPControlDevice::HttpServerPort() {
  const std::unique_ptr<VXLString> value = Own(CnC::VXLGetConfigValue(u"HTTPTCPServerPort"));
  const int port = value != nullptr ? value->ToInt() : 0;
  return port > 0 ? port : 0;
}

// Builds a handler that calls `op` on this device and registers it for TCP, or for multicast with
// any other transport value. Returns the engine's id, or 0 on failure. With `path` the caller gets
// a copy of the handler's URL, which Init and the icon code write into the description.
std::uint64_t UPnPControlDevice::RegisterPacketHandler(int transport, const VXLChar* match,
                                                       void (UPnPControlDevice::*op)(HTTPInfo*), const VXLChar* name,
                                                       std::unique_ptr<VXLString>* path) {
  auto* callback = new ProfileServerCallback();
  callback->Init(this, op);
  VXLString matchText(match != nullptr ? match : u"");
  VXLString nameText(name);
  auto handler =
      std::make_unique<HTTPServerPacketHandler>(match != nullptr ? &matchText : nullptr, callback, &nameText);
  // The engine takes a registered handler over.
  const std::uint64_t id = transport == VXL_TRANSPORT_TCP ? CnC::VXLRegisterTcpPacketHandler(handler.get())
                                                          : CnC::VXLRegisterMulticastPacketHandler(handler.get());
  // Until this point the unique_ptr still owns the handler, so a refused registration frees it
  // here. Once accepted it belongs to the engine and has to be released, or it would be deleted
  // twice.
  if (id == 0) return 0;
  HTTPServerPacketHandler* registered = handler.release();
  if (path != nullptr) *path = upnp_detail::CopyOrNull(registered->GetURL());
  // The id is remembered so that the destructor can unregister it; m_handlerIds must therefore
  // exist before the first registration.
  m_handlerIds->Append(new std::uint64_t(id));
  return id;
}

// Brings the device up without announcing it; Initialize does that. Returns 0, the parser's or
// description editor's error, 3 when a packet handler is refused, 301 without a service list, or
// the icon step's code. A failure returns at once and leaves what was already registered to the
// destructor.
int UPnPControlDevice::InitUPnPControlDevice() {
  m_handlerIds = std::make_unique<VXLLinkedList>();
  VXLString lockName;
  lockName.Format(u"ControlDeviceMutex_%d", ++g_deviceCounter);
  m_lock = VXLCreateMutex(&lockName);
  m_registry = std::make_unique<ServiceAggregator>(m_registryName.get());

  // Has to come before the icon and service steps, since both work on lists read from the
  // description.
  const int parsed = ParseDeviceDescFile(nullptr, 1);
  if (parsed != 0) {
    VXLDebugPrint(2,
                  u"[UPnPControlDevice::InitUPnPControlDevice] Critical Error, Parsing error!!!, UPnPControlDevice()");
    return parsed;
  }
  // Icons are optional, but once the description lists any, each one must register and have a
  // non-empty file, or the whole set-up fails.
  if (GetIconListRef() != nullptr && GetIconListRef()->GetCount() > 0) {
    const int icons = RegisterDeviceIconsURIToHTTPTServer();
    if (icons != 0) {
      VXLDebugPrint(2, u"[UPnPControlDevice::InitUPnPControlDevice] DeviceIcon Setting to HTTP failed.");
      return icons;
    }
  }
  // Reports ended server connections, which lets handlers drop their sockets and unclaimed
  // connections be closed.
  auto* ended = new ProfileNetworkNotificationCallback();
  ended->Init(this, &UPnPControlDevice::NetworkNotificationReceived);
  m_networkHandlerId = CnC::VXLAddTcpNetworkHandler(new HTTPServerNetworkHandler(0, ended));

  // Two multicast filters: searches from control points, and multicast event notifications. The ||
  // stops at the first refusal.
  if (RegisterPacketHandler(VXL_TRANSPORT_HTTPMU, u"M-SEARCH,HTTP/1.1,HOST,MX,ST",
                            &UPnPControlDevice::SearchRequestReceived, u"Discovery, M-Search request", nullptr) == 0 ||
      RegisterPacketHandler(VXL_TRANSPORT_HTTPMU, u"NOTIFY,HOST,NTS,NT,USN,239.255.255.246:7900",
                            &UPnPControlDevice::MultiCastNotificationReceived, u"Notify, M-Notification",
                            nullptr) == 0) {
    return 3;
  }
  std::unique_ptr<VXLString> descPath;
  // Registered without a filter text; the URL the handler ends up with comes back in descPath and
  // becomes the device's description URL.
  if (RegisterPacketHandler(VXL_TRANSPORT_TCP, nullptr, &UPnPControlDevice::DescriptionRequestReceived,
                            u"Description, Device Description request", &descPath) == 0) {
    return 3;
  }
  SetDescURL(descPath.get());

  VXLLinkedList* services = GetServiceList();
  if (services == nullptr) {
    VXLDebugPrint(2,
                  u"[UPnPControlDevice::InitUPnPControlDevice] Invalid Arguments!!!, VXLGetDeviceServiceInfoListMA()");
    return 301;
  }
  for (VXLListNode* n = services->GetHeadNode(); n != nullptr; n = n->next) {
    auto* service = static_cast<UPnPService*>(n->data);
    std::unique_ptr<VXLString> scpd;
    std::unique_ptr<VXLString> control;
    std::unique_ptr<VXLString> event;
    // Each service gets three URLs of its own: description, control and eventing. Service
    // descriptions share the callback of the device description. The && chain skips the remaining
    // registrations after the first failure.
    const bool ok = RegisterPacketHandler(VXL_TRANSPORT_TCP, nullptr, &UPnPControlDevice::DescriptionRequestReceived,
                                          u"Description, Service Description request", &scpd) != 0 &&
                    RegisterPacketHandler(VXL_TRANSPORT_TCP, nullptr, &UPnPControlDevice::ControlRequestReceived,
                                          u"Control, SOAP request", &control) != 0 &&
                    RegisterPacketHandler(VXL_TRANSPORT_TCP, nullptr, &UPnPControlDevice::SubscribeRequestReceived,
                                          u"Eventing, Subscribe/Unsubscribe request", &event) != 0;
    if (!ok) return 3;
    service->SetSCPDURL(scpd.get());
    service->SetControlURL(control.get());
    service->SetEventSubURL(event.get());
    // The key is type and version joined by a colon, so type "urn:x:service:Foo" with version "1"
    // gives "urn:x:service:Foo:1". It tells the description editor which service's elements to
    // change.
    VXLString key(service->ServiceTypeRef());
    key.Append(u":");
    key.Append(service->ServiceVersionRef());
    const VXLString scpdTag(u"SCPDURL");
    const VXLString controlTag(u"controlURL");
    const VXLString eventTag(u"eventSubURL");
    // The URLs set on the service object above must also reach the description text, because that
    // is where control points read them. The first error skips the remaining edits and is
    // returned.
    int modified = ModifyPropertyofDeviceDescFile(&scpdTag, scpd.get(), &key);
    if (modified == 0) modified = ModifyPropertyofDeviceDescFile(&controlTag, control.get(), &key);
    if (modified == 0) modified = ModifyPropertyofDeviceDescFile(&eventTag, event.get(), &key);
    if (modified != 0) {
      VXLDebugPrint(2, u"[UPnPControlDevice::InitUPnPControlDevice] ModifyPropertyofDeviceDescFile.. Failed.. \n");
      return modified;
    }
  }
  // Created last, yet SendAliveOn appends to it without a test, so announcing requires an Init
  // that returned 0.
  m_announcements = std::make_unique<VXLLinkedList>();
  return 0;
}

// Builds the file name from the icon's size and type, in the description's folder. For
// "/data/dev/desc.xml" and a 48 by 48 PNG icon the result is "/data/dev/icon_48x48.png". Returns
// null when the icon lacks a size or MIME type, when the type is neither JPEG nor PNG, or without
// a description path.
std::unique_ptr<VXLString> UPnPControlDevice::GenerateDeviceIconCompletePath(UPnPIcon* icon) const {
  if (icon == nullptr || icon->WidthRef() == nullptr || icon->HeightRef() == nullptr ||
      icon->MimeTypeRef() == nullptr || m_descriptionPath == nullptr) {
    VXLDebugPrint(
        2,
        u"[UPnPControlDevice::GenerateDeviceIconCompletePath] Invalid Icon Object - Check Device Description file!!!");
    return nullptr;
  }
  const VXLString* mime = icon->MimeTypeRef();
  // The comparison ignores case, and both JPEG spellings lead to ".jpg", so a file named .jpeg is
  // not found.
  const VXLChar* extension = mime->CompareNoCase(u"image/jpeg") == 0 || mime->CompareNoCase(u"image/jpg") == 0 ? u".jpg"
                             : mime->CompareNoCase(u"image/png") == 0                                          ? u".png"
                                                                      : nullptr;
  if (extension == nullptr) {
    VXLDebugPrint(
        2, u"[UPnPControlDevice::GenerateDeviceIconCompletePath] Invalid Device Icon Mimetype in DeviceDecription!!!");
    return nullptr;
  }
  auto path = std::make_unique<VXLString>();
  // The description path may name the file or just its folder. For a file, everything before the
  // last slash is kept: in "/data/dev/desc.xml" that slash is at index 9, leaving "/data/dev".
  if (IsDescriptionFilePath(m_descriptionPath.get())) {
    path->AssignN(m_descriptionPath.get(), 0, m_descriptionPath->FindCharReverse(u'/'));
  } else {
    path->Assign(m_descriptionPath.get());
  }
  // Adds the separator only where it is missing; the file branch has cut it off, while a folder
  // path may already end in one.
  if (path->GetLength() == 0 || path->GetBuffer()[path->GetLength() - 1] != u'/') path->Append(u"/");
  path->Append(u"icon_");
  path->Append(icon->WidthRef());
  path->Append(u"x");
  path->Append(icon->HeightRef());
  path->Append(extension);
  return path;
}

// Gives each icon a URL, writes it into the description and checks the file behind it. Returns 0
// when all icons pass, 3 for a refused registration, the editor's error, or 1 for a missing list,
// an unusable icon entry, or an absent or empty file.
int UPnPControlDevice::RegisterDeviceIconsURIToHTTPTServer() {
  VXLLinkedList* icons = GetIconListRef();
  if (icons == nullptr) return 1;
  // The first url edit is keyed by "iconList", each later one by the path just written for the
  // icon before it. The icons must therefore be handled in list order, one after the other.
  VXLString key(u"iconList");
  for (VXLListNode* n = icons->GetHeadNode(); n != nullptr; n = n->next) {
    auto* icon = static_cast<UPnPIcon*>(n->data);
    std::unique_ptr<VXLString> path;
    if (RegisterPacketHandler(VXL_TRANSPORT_TCP, nullptr, &UPnPControlDevice::GetIconRequestReceived,
                              u"Description, Device Icon Request", &path) == 0) {
      return 3;
    }
    // GetIconRequestReceived later compares the request path with this value to find the icon.
    icon->SetLocalPath(path.get());
    const VXLString urlTag(u"url");
    const int modified = ModifyPropertyofDeviceDescFile(&urlTag, path.get(), &key);
    key.Assign(path.get());
    if (modified != 0) {
      VXLDebugPrint(2, u"[UPnPControlDevice::RegisterDeviceIconsURIToHTTPTServer] Cannot Update Description memory!!!");
      return modified;
    }
    const std::unique_ptr<VXLString> file = GenerateDeviceIconCompletePath(icon);
    if (file == nullptr) return 1;
    const int64_t size = VXLGetFileSizeByName(file->GetBuffer());
    if (size < 0) {
      VXLDebugPrint(2,
                    u"[UPnPControlDevice::RegisterDeviceIconsURIToHTTPTServer] Icon file [%s] does not exist. Please "
                    u"add device Icon!!! Or remove entry from DeviceDescription file.",
                    file->GetBuffer());
    } else if (size == 0) {
      VXLDebugPrint(2,
                    u"[UPnPControlDevice::RegisterDeviceIconsURIToHTTPTServer] Icon file size is ZERO [%s]. Please add "
                    u"device Icon!!! Or remove entry from DeviceDescription file.",
                    file->GetBuffer());
    }
    // Both logged cases end here: a negative size means no such file, zero an empty one.
    if (size <= 0) return 1;
  }
  return 0;
}

// ---- handlers ----

bool UPnPControlDevice::RegisterHandler(Service* handler) {
  // Owns the handler from the call on: it either enters the registry or is deleted. After a false
  // return the caller must not touch the pointer.
  if (handler == nullptr) return false;
  // The id has to be set before the handler is added, because removal and status reports refer to
  // handlers by id.
  handler->SetServiceId(static_cast<int>(m_serviceIds.Take()));
  // Starts as a failure, so a device without a registry takes the same path as a refused
  // AddService.
  int added = 1;
  {
    DeviceLock lock(m_lock);
    if (m_registry != nullptr) added = m_registry->AddService(handler);
  }
  if (added != 0) {
    delete handler;
    return false;
  }
  return true;
}

void UPnPControlDevice::RemoveHandler(int serviceId) {
  DeviceLock lock(m_lock);
  if (m_registry != nullptr) m_registry->RemoveServiceByServiceID(serviceId);
}

// Handlers report here. The three end codes take the handler out of the registry; anything else
// goes on to NotifyEventStatus.
void UPnPControlDevice::NotifyServiceStatus(int code, int serviceId, ProfileEventData* data) {
  // Codes from 900 up are dropped once the registry is gone; lower codes still get through.
  if (code >= 900 && m_registry == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::NotifyServiceStatus] mpServiceAggregator is NULL ");
    return;
  }
  switch (code) {
    case EVENT_SERVICE_FINISHED:
    case EVENT_SERVICE_RELEASE:
    case EVENT_SERVICE_ABORTED:
      RemoveHandler(serviceId);
      return;
    default:
      NotifyEventStatus(code, serviceId, data);
      return;
  }
}

// For connections this device opens as a client; their ends and errors arrive in
// HTTPClientNotifyRecv.
ProfileClientCallback* UPnPControlDevice::CreateClientCallback() {
  auto* callback = new ProfileClientCallback();
  callback->Init(this, &UPnPControlDevice::HTTPClientNotifyRecv);
  return callback;
}

// For handlers that expect more data on their socket; it arrives in GenericDeviceHTTPReceived,
// which finds the handler by that socket.
ProfileServerCallback* UPnPControlDevice::CreateServerCallback() {
  auto* callback = new ProfileServerCallback();
  callback->Init(this, &UPnPControlDevice::GenericDeviceHTTPReceived);
  return callback;
}

// ---- announcements ----

int UPnPControlDevice::Initialize() {
  const int profileId = m_profile != nullptr ? m_profile->GetId() : 0;
  // Spaces the id ranges 10000 apart per profile: profile 0 starts at 10000000, profile 3 at
  // 10030000. Handler and action ids start from the same base but count separately.
  const unsigned base = 10000000u + 10000u * static_cast<unsigned>(profileId);
  m_serviceIds.Reset(base);
  m_actionIds.Reset(base);
  Veltroy* presenter = Veltroy::GetInstance();
  // The identity must be settled before anything is published or announced, since the values read
  // below and the announcements rely on it. On failure nothing has been sent.
  if (DeviceIdentity::Settle(this, presenter) != 0) return 1;
  if (const std::unique_ptr<VXLString> maxAge = Own(CnC::VXLGetConfigValue(u"MaxAge"))) {
    SetMaxAge(maxAge->ToInt());
  } else {
    VXLDebugPrint(2, u"[UPnPControlDevice::Initialize] Configuration file is invalid, There is no MaxAge setting!!!");
  }
  // Nodes prepended in the order friendly name, UDN, device ID: the list reads 2, 1, 0.
  QLMLinkedList* head = nullptr;
  const std::pair<int, const VXLChar*> nodes[] = {{0, u"friendlyName"}, {1, u"UDN"}, {2, u"xal:deviceID"}};
  for (const auto& node : nodes) {
    const std::unique_ptr<VXLString> value = GetDescFieldValue(node.second);
    // A field missing from the description may give no text; the node then carries an empty string
    // instead of a null pointer.
    char* utf8 = VXLStringToUtf8(value.get());
    auto* entry = new QLMLinkedList(node.first, utf8 != nullptr ? utf8 : "");
    entry->next = head;
    head = entry;
    VXLMemFree(utf8);
  }
  vxl_events::Publish<vxl_events::UserEvent::kDeviceIdentity>(presenter, head);
  head->freeThis();
  // The byebye goes first, so control points drop what they remember of an earlier run before the
  // alive messages introduce the device again.
  SendByeBye();
  SendAlive(nullptr);
  return 0;
}

// Announces on each selected interface that is active and has an address. With none selected it
// logs and sends nothing. deniedMac is only handed through to the alive handler and may be null.
void UPnPControlDevice::SendAlive(const VXLString* deniedMac) {
  VXLLinkedList list;
  VXLGetSelectedNetworkInterfacesMA(&list);
  if (list.GetCount() == 0) VXLDebugPrint(2, u"[UPnPControlDevice::SendAlive] SelectedNetworkInterface is  NULL ");
  for (VXLListNode* n = list.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    if (info->GetStatus() == VXL_NIC_STATUS_ACTIVE && HasText(info->GetIPAddress())) {
      SendAliveOn(info->GetIPAddress(), deniedMac);
    }
  }
  FreeNetInfoList(&list);
}

// More than a message: SendByeByeOn also drops the subscribers reached through each interface, so
// control points have to subscribe again afterwards.
void UPnPControlDevice::SendByeBye() {
  VXLLinkedList list;
  VXLGetSelectedNetworkInterfacesMA(&list);
  for (VXLListNode* n = list.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    if (info->GetStatus() == VXL_NIC_STATUS_ACTIVE && HasText(info->GetIPAddress())) {
      SendByeByeOn(info->GetIPAddress());
    }
  }
  FreeNetInfoList(&list);
}

// Finds the announcement record whose address matches exactly. With `unlink` the record leaves the
// list and the caller must delete it; without, it stays the list's. Returns null for a null
// address or before the list exists.
UPnPControlDevice::Announcement* UPnPControlDevice::FindAnnouncement(const VXLString* address, bool unlink) {
  if (m_announcements == nullptr || address == nullptr) return nullptr;
  for (VXLListNode* n = m_announcements->GetHeadNode(); n != nullptr; n = n->next) {
    auto* entry = static_cast<Announcement*>(n->data);
    if (entry->address->Compare(address) != 0) continue;
    // Removing the current node is fine here because the loop returns right after and never
    // follows n again.
    if (unlink) m_announcements->RemoveNode(n);
    return entry;
  }
  return nullptr;
}

int UPnPControlDevice::CountAnnouncements() const { return m_announcements ? m_announcements->GetCount() : 0; }

// Empties the list but keeps it, so SendAliveOn can go on appending; ClearMulticastTable, in
// contrast, also drops its table.
void UPnPControlDevice::ClearAnnouncements() {
  if (m_announcements == nullptr) return;
  m_announcements->Clear(DeleteItem<Announcement>);
}

void UPnPControlDevice::ClearMulticastTable() {
  if (m_multicastTable == nullptr) return;
  m_multicastTable->Clear(DeleteItem<VXLString>);
  m_multicastTable.reset();
}

// Keeps one alive handler per address. An earlier one is replaced, and the new handler's id is
// recorded so that VXLHandleRemovedInterface can stop it later.
void UPnPControlDevice::SendAliveOn(const VXLString* address, const VXLString* deniedMac) {
  if (m_registry == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__SendAlive] mpServiceAggregator is NULL ");
    return;
  }
  // Unlinks the old record and removes its handler before the new one starts; otherwise two
  // handlers would announce on the same address.
  if (const std::unique_ptr<Announcement> old{FindAnnouncement(address, true)}) RemoveHandler(old->serviceId);
  auto* alive = new ALIVEClient(this, this);
  // On failure the handler is already deleted. No record is made, so the address has no
  // announcement until the next call.
  if (!RegisterHandler(alive)) return;
  auto* entry = new Announcement{std::make_unique<VXLString>(address), alive->GetServiceId()};
  {
    DeviceLock lock(m_lock);
    // Recorded before sending starts, so the handler can already be found by address while it
    // runs. The registry and this list change under the same lock.
    m_announcements->Append(entry);
  }
  // Command 101 starts an alive handler, 102 in SendByeByeOn a byebye handler; each gets its own
  // copy of the address.
  alive->SendAliveMsg(EVENT_SERVICE_START, StartRecord(101, address), deniedMac);
}

void UPnPControlDevice::SendByeByeOn(const VXLString* address) {
  if (m_registry == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__SendByeBye] mpServiceAggregator is NULL ");
    return;
  }
  // Unlike the alive handler this one gets no announcement record, because nothing has to look it
  // up by address later.
  Start(new BYEBYEClient(this, this),
        [&](BYEBYEClient* h) { h->ProcessServiceEvent(EVENT_SERVICE_START, StartRecord(102, address)); });
  RemoveInterfaceSubscribers(address);
}

void UPnPControlDevice::VXLReAnnounceDevice() {
  SendByeBye();
  SendAlive(nullptr);
}

// Same order as at start-up: the byebye clears stale entries on that network, then the alive
// announces the device there.
void UPnPControlDevice::VXLHandleAddedInterface(const VXLString* address) {
  SendByeByeOn(address);
  SendAliveOn(address, nullptr);
}

// Drops, for every service, the subscriptions whose peer is reached through the given interface.
// Subscriptions without a peer address are kept.
void UPnPControlDevice::RemoveInterfaceSubscribers(const VXLString* address) {
  VXLLinkedList* services = GetServiceList();
  if (services == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::VXLHandleRemovedInterface] ServiceList is NULL");
    return;
  }
  for (VXLListNode* s = services->GetHeadNode(); s != nullptr; s = s->next) {
    auto* service = static_cast<UPnPService*>(s->data);
    VXLLinkedList* subscribers = service->GetSubscriberList();
    VXLListNode* n = subscribers != nullptr ? subscribers->GetHeadNode() : nullptr;
    while (n != nullptr) {
      // Fetched before the node can be removed, since n is no longer usable after RemoveNode.
      VXLListNode* next = n->next;
      auto* subscription = static_cast<UPnPSubscription*>(n->data);
      const std::unique_ptr<VXLString> peer = subscription->GetPeerAddress();
      if (HasText(peer.get())) {
        VXLString* mapped = VXLGetInterfaceForClient(peer.get());  // the mapper keeps its text
        // Null means that no interface leads to the peer any more, so such a subscription goes
        // too, whichever address was passed.
        if (mapped == nullptr || mapped->Compare(address) == 0) {
          subscribers->RemoveNode(n);
          delete subscription;
        }
      }
      n = next;
    }
  }
}

// Sends no byebye, unlike the other paths. It ends the subscriptions and, where the address had an
// announcement, removes its alive handler; an unknown address changes nothing more.
void UPnPControlDevice::VXLHandleRemovedInterface(const VXLString* address) {
  RemoveInterfaceSubscribers(address);
  const std::unique_ptr<Announcement> entry(FindAnnouncement(address, true));
  if (entry == nullptr) return;
  VXLDebugPrint(1, u"[UPnPControlDevice::VXLHandleRemovedInterface]Stopping the ALive timers of the devices");
  RemoveHandler(entry->serviceId);
}

// Re-introduces the device under a new name: byebye first, then the name in the object, the
// description in memory and the file, then a clean state and a fresh alive. The result is that of
// the description edit; the later steps run even when it fails.
int UPnPControlDevice::ChangeFriendlyName(const VXLString* name) {
  SendByeBye();
  SetFriendlyName(name);
  const VXLString tag(u"friendlyName");
  const int result = ModifyPropertyofDeviceDescFile(&tag, name, nullptr);
  StoreDeviceDescriptionIntoTheFile();
  {
    DeviceLock lock(m_lock);
    // Old registry out and new one in under a single lock, so lookups never meet a gap. The
    // announcement records go at the same time because their ids belong to handlers that no longer
    // exist.
    if (m_registry != nullptr) m_registry->RemoveAllServices();
    m_registry = std::make_unique<ServiceAggregator>(m_registryName.get());
    ClearAnnouncements();
  }
  ClearMulticastTable();
  // Subscriptions and multicast event numbering start afresh along with the re-announced device.
  m_multicastSeqs = gena::MulticastSeqTable();
  UPnPDevice::ResetSubscriptions();
  SendAlive(nullptr);
  return result;
}

// ---- request paths ----

void UPnPControlDevice::DescriptionRequestReceived(HTTPInfo* request) {
  if (request == nullptr || m_registry == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::DescriptionRequestReceived] invalid request\n");
    return;
  }
  // Device and service descriptions both come through here, each request with a handler of its
  // own.
  Start(new HTTPGETDescription(this, this), [&](HTTPGETDescription* h) { h->ProcessSocketReadEvent(1, request); });
}

void UPnPControlDevice::SearchRequestReceived(HTTPInfo* request) {
  if (request == nullptr || m_registry == nullptr) return;
  // A search is answered from its header fields, so a message without a header is dropped before a
  // handler is created.
  if (request->GetHeader() == nullptr || request->GetHeader()->GetLength() < 1) {
    VXLDebugPrint(2, u"[UPnPControlDevice::SearchRequestReceived] HttpInfo header length is < 1 ");
    return;
  }
  Start(new MSEARCH(this, this), [&](MSEARCH* h) { h->ProcessSocketReadEvent(1, request); });
}

// Passes data to the handler that already holds the socket; without one the message is logged and
// dropped.
void UPnPControlDevice::GenericDeviceHTTPReceived(HTTPInfo* request) {
  if (m_registry == nullptr || request == nullptr) return;
  Service* owner = nullptr;
  {
    DeviceLock lock(m_lock);
    owner = m_registry->FindServiceBySocket(request->GetSocket());
  }
  if (owner == nullptr) {
    VXLDebugPrint(
        2, u"[UPnPControlDevice::GenericDeviceHTTPReceived] Can not find Service that matched with socketID =%d!!!",
        request->GetSocket());
    return;
  }
  // Runs after the lock is released, because the handler may register, remove or report in the
  // course of its work and those paths take the same lock.
  owner->ProcessSocketReadEvent(request->GetSocket(), request);
}

// Tells the handlers holding the socket, one after another, that it is closed. The registry is
// searched anew each round because a close event may remove its handler.
void UPnPControlDevice::SendSocketClosedEvent(int socket) {
  if (m_registry == nullptr) return;
  // Every handler gives the socket up or leaves the registry in its close event; the bound
  // guards against one that does neither.
  for (int guard = 0; guard < 1024; ++guard) {
    Service* owner = nullptr;
    {
      DeviceLock lock(m_lock);
      owner = m_registry != nullptr ? m_registry->FindServiceBySocket(socket) : nullptr;
    }
    if (owner == nullptr) return;
    owner->ProcessSocketCloseEvent(socket);
  }
}

void UPnPControlDevice::NetworkNotificationReceived(int kind, int socket) {
  if (kind != 0) return;
  bool held = false;
  {
    DeviceLock lock(m_lock);
    // Must be read before SendSocketClosedEvent: afterwards the holders have let go of the socket,
    // and every connection would look unclaimed and be closed a second time.
    held = m_registry != nullptr && m_registry->FindServiceBySocket(socket) != nullptr;
  }
  SendSocketClosedEvent(socket);
  if (m_profile != nullptr) m_profile->SocketClosed(0, socket);
  // A service that held the connection closed it above. One that ended before any service took
  // it (half a request, a refused one, an action whose answer nobody waits for) has no other
  // owner: left open it would sit in CLOSE-WAIT for ever and use up the server's sockets.
  if (!held) VXLCloseSocket(socket);
}

// Both accepted kinds count as the end of the connection, whatever event and error say. In
// contrast to NetworkNotificationReceived, the socket itself is not closed here.
void UPnPControlDevice::HTTPClientNotifyRecv(int kind, int socket, int event, int error) {
  if (kind != 0 && kind != 1) return;
  SendSocketClosedEvent(socket);
  if (m_profile != nullptr) m_profile->SocketClosed(0, socket);
}

void UPnPControlDevice::SendNotFound(int socket) {
  static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
  // One less than sizeof, so the terminating zero of the literal is not sent.
  CnC::VXLSendHttpResponsePacket(socket, static_cast<int>(sizeof kNotFound - 1), kNotFound, nullptr);
}

// Serves the icon whose registered path equals the request path exactly. A missing list, a null
// path, no match or an icon without a usable file name all end in the 404 below.
void UPnPControlDevice::GetIconRequestReceived(HTTPInfo* request) {
  if (request == nullptr) return;
  VXLLinkedList* icons = GetIconListRef();
  const VXLString* path = request->GetPath();
  for (VXLListNode* n = icons != nullptr && path != nullptr ? icons->GetHeadNode() : nullptr; n != nullptr;
       n = n->next) {
    auto* icon = static_cast<UPnPIcon*>(n->data);
    if (icon->GetLocalPath() == nullptr || icon->GetLocalPath()->Compare(path) != 0) continue;
    if (const std::unique_ptr<VXLString> file = GenerateDeviceIconCompletePath(icon)) {
      SendRequestDeviceIconFile(file.get(), icon->MimeTypeRef(), request->GetSocket());
      return;
    }
    // The path has matched, so searching on is pointless when no file name can be built for this
    // icon.
    break;
  }
  VXLDebugPrint(2, u"[UPnPControlDevice::GetIconRequestReceived] Could not find the icon URL!!!.");
  SendNotFound(request->GetSocket());
}

// Loads the whole icon behind its header in one buffer and sends both in one call. Returns 0 once
// handed over, or 1 after answering 404, so the requester gets a reply either way.
int UPnPControlDevice::SendRequestDeviceIconFile(const VXLString* file, const VXLString* mimeType, int socket) {
  VXLFileHandle h = m_descriptionPath != nullptr ? VXLOpenFile(file->GetBuffer(), 0) : VXL_INVALID_HANDLE;
  const int64_t size = h != VXL_INVALID_HANDLE && h != nullptr ? VXLGetFileSize(h) : 0;
  // An unopened file counts as size 0, so absent, empty and oversized files share this branch;
  // only a valid handle is closed.
  if (size <= 0 || size > VXL_MEM_MAX_ALLOC) {
    if (h != VXL_INVALID_HANDLE && h != nullptr) VXLCloseFile(h);
    SendNotFound(socket);
    return 1;
  }
  char* mime = VXLStringToUtf8(mimeType);
  std::string reply = std::string("HTTP/1.1 200 OK\r\nCONTENT-TYPE: ") + (mime != nullptr ? mime : "") +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  VXLMemFree(mime);
  // Taken before the buffer grows, as it marks where the file data begins. With a 100-byte header
  // and a 2000-byte icon the buffer holds 2101 bytes, of which 2100 are sent; the last is spare.
  const size_t headerLength = reply.size();
  reply.resize(headerLength + static_cast<size_t>(size) + 1);
  int64_t done = 0;
  // The icon is read raw: a PNG may begin with any bytes, so no byte-order-mark handling here.
  VXLSeekFile(h, 0, 0);
  while (done < size) {
    int got = 0;
    const int ok =
        VXLReadFile(h, &reply[headerLength + static_cast<size_t>(done)], static_cast<int>(size - done), &got);
    // A single read may return less than asked, so the loop goes on from `done`; an error or a
    // read of nothing ends it, which keeps it from spinning.
    if (!ok || got <= 0) break;
    done += got;
  }
  VXLCloseFile(h);
  // Nothing has been sent yet, so a short read can still be answered with 404 instead of a reply
  // that breaks its Content-Length.
  if (done < size) {
    VXLDebugPrint(2, u"[UPnPControlDevice::SendRequestDeviceIconFil] File Read Failed [%d].", static_cast<int>(done));
    SendNotFound(socket);
    return 1;
  }
  CnC::VXLSendHttpResponsePacket(socket, static_cast<int>(headerLength + static_cast<size_t>(size)), reply.data(),
                                 nullptr);
  return 0;
}
