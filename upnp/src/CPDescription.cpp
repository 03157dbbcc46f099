// Description fetching: one Description_Client per GET, one DescriptionClientManager per device
// (its description, then every SCPD in turn).
#include <vxl/VXLNetworkInterface.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>

#include "CPHandlers.h"

using namespace cpdetail;

namespace {

// The command, the event and data live only for this call, so the receiver must move out what it
// wants before NotifyServiceStatus returns; a device left in data is deleted with it.
void ReportCommand(StatusNotifier* owner, int code, int serviceId, int dataCode, int commandId,
                   std::unique_ptr<DescriptionCommandData> data) {
  Command command(CP_CMD_DESCRIPTION, commandId);
  command.SetData(data.get());
  ProfileEventData event(dataCode, &command);
  owner->NotifyServiceStatus(code, serviceId, &event);
  // The receiver took the device over if it wanted it.
}

// The first service that matches: the root's services first, then each embedded device's in order.
template <class Match>
UPnPService* FirstService(UPnPDevice* root, Match match) {
  // A device without a service list counts as one with no services, so null lists need no check by
  // the callers.
  auto search = [&](UPnPDevice* d) -> UPnPService* {
    for (VXLListNode* n = d->GetServiceList() ? d->GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
      auto* s = static_cast<UPnPService*>(n->data);
      if (match(s)) return s;
    }
    return nullptr;
  };
  if (UPnPService* s = search(root)) return s;
  for (VXLListNode* n = root->GetEmbeddedDeviceList() ? root->GetEmbeddedDeviceList()->GetHeadNode() : nullptr; n;
       n = n->next) {
    if (UPnPService* s = search(static_cast<UPnPDevice*>(n->data))) return s;
  }
  return nullptr;
}

// The service with this SCPDURL.
UPnPService* FindByScpd(UPnPDevice* root, const Text& url) {
  return FirstService(root, [&](UPnPService* s) { return View(s->SCPDURLRef()) == url; });
}

// The first service not yet fetched.
UPnPService* FirstUnfetched(UPnPDevice* root) {
  // The flag on each service is the only record of progress, so the manager keeps no index into
  // the list.
  return FirstService(root, [](UPnPService* s) { return !s->IsDescriptionFetched(); });
}

// A root of another type still counts when it embeds a device of the target type.
bool OfTarget(const UPnPDevice* device, const Text& target) {
  auto t = Make(target);
  return cprules::ContainsNoCase(View(device->DeviceTypeRef()), target) || device->HasEmbeddedDeviceOfType(t.get());
}

}  // namespace

// ---- one GET ----

Description_Client::~Description_Client() { CloseSocket(); }

// Resetting the id to -1 makes a second call harmless; the reply, the timer and the destructor
// each end up here.
void Description_Client::CloseSocket() {
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
  m_socket = -1;
}

std::unique_ptr<VXLString> Description_Client::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ CONTROLPOINT ] Description_Client : Service ID = %d,  Socket ID = %d", m_serviceId, m_socket);
  return s;
}

// Takes the device out of the command, because the sender's data is gone once the event has been
// handled. The command id is kept as m_kind, which later picks both the parser for the body and
// the event that reports the result.
void Description_Client::ProcessApplicationEvent(void* commandData) {
  auto* command = static_cast<Command*>(commandData);
  m_kind = command->GetCommandId();
  auto* data = static_cast<DescriptionCommandData*>(command->GetData());
  m_device = std::move(data->device);
  m_url = data->url;
  m_location = data->location;
  // SendGet dereferences m_device, so the null test has to stand first.
  if (!m_device || SendGet() != 0) {
    Fail();
    return;
  }
  VXLString name;
  name.Format(u"DescriptionClient_Timer_%d", m_serviceId);
  // The reply has 5000 ms to arrive; when they run out, ProcessTimerEvent closes the socket and
  // reports -1.
  m_timer.Start(Str(&name), 5000, this);
}

// Returns 0 once a socket is open, or 2 when the URL or IP address is empty, the URL cannot be
// made absolute or the connection does not start. The connection goes to the address and port
// stored in the device, while the HOST line and the path come from the resolved URL.
int Description_Client::SendGet() {
  if (m_url.empty() || View(std::unique_ptr<VXLString>(m_device->GetIPAddress()).get()).empty()) return 2;
  Text host, path;
  auto url = Make(m_url);
  if (!HostAndPath(m_device.get(), url.get(), &host, &path)) {
    VXLDebugPrint(2, u"[Description_Client] no absolute URL for %s\n", url->GetBuffer());
    return 2;
  }
  Text request =
      u"GET " + path + u" HTTP/1.1\r\nHOST: " + host + u"\r\nACCEPT-ENCODING: deflate\r\nACCEPT-LANGUAGE: en-us\r\n";
  const Text agent = Take(m_cp->GetUserAgent());
  if (!agent.empty()) request += u"User-Agent: " + agent + u"\r\n";
  request += u"\r\n";
  const Text ip = Take(m_device->GetIPAddress());
  m_socket = SendRequest(m_cp, ip, m_device->GetPort(), request, &UPnPCPDevice::GenericCPHTTPReceived);
  return m_socket == -1 ? 2 : 0;
}

// Reports the failure through the timer 100 ms later, so Report(-1) does not run inside the call
// that failed. HandlerTimer::Start cancels a running timer first, so this short wait replaces the
// 5000 ms one.
void Description_Client::Fail() {
  VXLString name;
  name.Format(u"DescriptionClient_Timer_%d", m_serviceId);
  m_timer.Start(Str(&name), 100, this);
}

void Description_Client::ProcessSocketReadEvent(int, HTTPInfo* message) {
  if (message == nullptr) {
    Fail();
    return;
  }
  m_timer.Cancel();
  if (cprules::ContainsNoCase(View(message->GetHeader()), u"Continue") &&
      cprules::StatusCode(View(message->GetHeader())) == 100) {
    return;  // an interim reply; the real one follows
  }
  CloseSocket();
  const VXLString* body = message->GetBody();
  const int status = cprules::StatusCode(View(message->GetHeader()));
  // Any 2xx status will do if a body came with it: a 204 without a body fails here, and so does a
  // 301, since redirects are not followed.
  if (body == nullptr || body->GetLength() == 0 || status < 200 || status > 299 ||
      static_cast<std::size_t>(body->GetLength()) > cprules::kMaxDescriptionBytes) {
    VXLDebugPrint(2, u"[Description_Client] %s: status %d, no usable body\n", Make(m_url)->GetBuffer(), status);
    Fail();
    return;
  }
  const bool ok = m_kind == CP_CMD_DEVICE_DESCRIPTION ? TakeDeviceDescription(body) : TakeServiceDescription(body);
  if (!ok) {
    VXLDebugPrint(2, u"[Description_Client] %s: description not accepted\n", Make(m_url)->GetBuffer());
    Fail();
    return;
  }
  Report(0);
}

// Parses the body into a fresh device and swaps it for m_device only as the last step, so each
// return of false leaves the old record in place. The address, port, location and max-age are
// known from discovery and have to be carried over, or they would be lost with that record.
bool Description_Client::TakeDeviceDescription(const VXLString* body) {
  const Text ip = Take(m_device->GetIPAddress());
  const Text location = Take(m_device->GetLocation());
  const int port = m_device->GetPort();
  if (ip.empty() || location.empty()) return false;
  auto device = std::make_unique<ExternalUPnPDevice>();
  VXLString text(body);
  if (device->ParseDeviceDescFile(&text, 0) != 0 || View(device->DeviceTypeRef()).empty()) {
    VXLDebugPrint(2, u"[Description_Client] the device description does not parse\n");
    return false;
  }
  device->SetLocation(Make(location).get());
  device->SetDescURL(Make(m_url).get());
  std::unique_ptr<VXLString> base(device->GetURLBase());
  VXLString host;
  int basePort = 80;
  // A URL base that names a host replaces the address the description came from, so the later SCPD
  // requests go to that host and port. Port 80 is the starting value handed to GetUrlInfo.
  if (base && base->GetLength() > 0 && HTTPUtility::GetUrlInfo(base.get(), &host, &basePort) == 0 &&
      host.GetLength() > 0) {
    auto old = Make(ip);
    // The interface map is looked up by client address, so the new host needs its own entry; it
    // gets the interface already used for the old address.
    std::unique_ptr<VXLString> iface(CopyOrNull(VXLGetInterfaceForClient(old.get())));  // the mapper keeps its text
    if (iface) VXLMapClientToInterface(&host, iface.get());
    device->SetIPAddress(&host);
    device->SetPort(basePort);
  } else {
    device->SetIPAddress(Make(ip).get());
    device->SetPort(port);
  }
  device->SetMaxAge(m_device->GetMaxAge());
  // The manager repeats this test on the device it receives. Without it, a device with no services
  // would have nothing left to fetch and would count as complete.
  if (!OfTarget(device.get(), m_cp->TargetType()) || device->GetServiceList() == nullptr ||
      device->GetServiceList()->GetCount() == 0) {
    VXLDebugPrint(2, u"[Description_Client] Device Type unKnown\n");
    return false;
  }
  // This deletes the old record, so nothing may point into it from here on; ip and location above
  // are copies.
  m_device = std::move(device);
  return true;
}

// Fills in the service inside the device tree that travelled with the command. The manager copied
// m_url from that same service's SCPDURL, so an exact comparison finds it again. The raw text is
// stored only after it has parsed, and marking the service as fetched is left to the manager.
bool Description_Client::TakeServiceDescription(const VXLString* body) {
  UPnPService* service = FindByScpd(m_device.get(), m_url);
  if (service == nullptr) return false;
  VXLString text(body);
  if (service->ParseServiceDescFile(&text) != 0) return false;
  service->SetDescriptionText(&text);
  return true;
}

// Both a real timeout and the delayed failure from Fail arrive here. Report comes last, so no
// member is touched after the owner has heard the result.
void Description_Client::ProcessTimerEvent(VXLString*) {
  VXLDebugPrint(2, u"[Description_Client] %s failed or timed out\n", Make(m_url)->GetBuffer());
  m_timer.Cancel();
  CloseSocket();
  Report(-1);
}

// The device goes back only on success; on failure it is deleted here and the receiver finds a
// null device. URL and location are sent either way, so that the answer can be matched to its
// manager and service.
void Description_Client::Report(int code) {
  auto data = std::make_unique<DescriptionCommandData>();
  data->url = m_url;
  data->location = m_location;
  if (code == 0) data->device = std::move(m_device);
  m_device.reset();
  ReportCommand(
      m_owner,
      m_kind == CP_CMD_DEVICE_DESCRIPTION ? EVENT_GET_DEVICEDESCRIPTION_DONE : EVENT_GET_SERVICEDESCRIPTION_DONE,
      m_serviceId, code, m_kind, std::move(data));
}

// ---- one device ----

DescriptionClientManager::~DescriptionClientManager() = default;

// Takes ownership of device, which must not be null. The UDN, location and URL are copied first,
// because the device leaves with the command and m_device stays empty until the response brings
// one back.
void DescriptionClientManager::Start(const Text& targetType, ExternalUPnPDevice* device) {
  m_udn = Str(device->UDNRef());
  m_location = Take(device->GetLocation());
  m_targetType = targetType;
  auto data = std::make_unique<DescriptionCommandData>();
  data->url = Str(device->DescURLRef());
  data->location = m_location;
  data->device.reset(device);
  ReportCommand(m_cp, EVENT_GET_DEVICEDESCRIPTION, 0, 0, CP_CMD_DEVICE_DESCRIPTION, std::move(data));
}

// Takes ownership of device; null stands for a failed fetch and ends the work with -1.
void DescriptionClientManager::HandleDeviceDescriptionResponse(ExternalUPnPDevice* device) {
  m_device.reset(device);
  if (!m_device || m_targetType.empty() || !OfTarget(m_device.get(), m_targetType) ||
      m_device->GetServiceList() == nullptr || m_device->GetServiceList()->GetCount() == 0) {
    ReportDone(-1);
    return;
  }
  RequestNext();
}

// The url tells which service was just fetched, as the device comes back as a whole tree with no
// other hint.
void DescriptionClientManager::HandleServiceDescriptionResponse(const Text& url, ExternalUPnPDevice* device) {
  m_device.reset(device);
  if (!m_device) {
    ReportDone(-1);
    return;
  }
  if (UPnPService* s = FindByScpd(m_device.get(), url)) s->SetDescriptionFetched();
  RequestNext();
}

// Sends the device along with the request, so one SCPD is fetched at a time and m_device is empty
// meanwhile. With two services of different SCPDURLs, the first call asks for one, its response
// marks it and asks for the other, and the response to that finds none left and reports 0.
void DescriptionClientManager::RequestNext() {
  UPnPService* next = FirstUnfetched(m_device.get());
  if (next == nullptr) {
    ReportDone(0);  // every service is in
    return;
  }
  auto data = std::make_unique<DescriptionCommandData>();
  data->url = Str(next->SCPDURLRef());
  data->location = m_location;
  // One service without an SCPDURL fails the whole device, even if others were already fetched.
  if (data->url.empty()) {
    ReportDone(-1);
    return;
  }
  data->device = std::move(m_device);
  ReportCommand(m_cp, EVENT_GET_SERVICEDESCRIPTION, 0, 0, CP_CMD_SERVICE_DESCRIPTION, std::move(data));
}

// Dropping the device first makes ReportDone send a null one.
void DescriptionClientManager::HandleErrorResponse() {
  m_device.reset();
  ReportDone(-1);
}

// A device still held goes along even with code -1, for example after a failed type test, so the
// receiver has to judge by the code and not by whether a device is present.
void DescriptionClientManager::ReportDone(int code) {
  auto data = std::make_unique<DescriptionCommandData>();
  data->location = m_location;
  data->device = std::move(m_device);
  ReportCommand(m_cp, EVENT_GET_DESCRIPTION_DONE, 0, code, CP_CMD_DEVICE_DESCRIPTION, std::move(data));
}

// The list keeps ownership; the pointer is good until Remove is called for that manager.
DescriptionClientManager* DescriptionClientManagerList::FindByLocation(const Text& location) {
  for (auto& m : m_managers)
    if (m->Location() == location) return m.get();
  return nullptr;
}

DescriptionClientManager* DescriptionClientManagerList::FindByUDN(const Text& udn) {
  for (auto& m : m_managers)
    if (m->UDN() == udn) return m.get();
  return nullptr;
}

// Erasing the entry drops the list's owning pointer, so the caller must not use manager
// afterwards. The loop has to stop there, since the erase invalidates its iterator. An unknown
// manager is ignored.
void DescriptionClientManagerList::Remove(DescriptionClientManager* manager) {
  for (auto it = m_managers.begin(); it != m_managers.end(); ++it) {
    if (it->get() == manager) {
      m_managers.erase(it);
      return;
    }
  }
}
