// GENA subscriptions of the control point: the manager of subscribed services and one
// SUBSCRIPTION_Client per subscription (SUBSCRIBE, renewal at three quarters of the granted
// time, UNSUBSCRIBE).
#include <vxl/VXLNetworkInterface.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/upnp/SOAP.h>

#include "CPHandlers.h"
#include "UPnPSubscription.h"

using namespace cpdetail;

namespace {
// Seconds asked for in SUBSCRIBE and in renewals. The device may grant another time, and the
// renewal timer follows the granted one.
constexpr int kRequestedTimeout = 300;
// How long each request may wait for its reply before ProcessTimerEvent reports the subscription
// as ended.
constexpr int kResponseWaitMs = 30000;
}  // namespace

// ---- manager ----

void SubscriptionManager::AddSubscriptionType(const Text& serviceType, const Text& eventURL) {
  // Entries are not checked for duplicates. ReadEventURL returns the first match, so a second URL
  // for the same type has no effect there.
  if (serviceType.empty() || eventURL.empty()) return;
  m_types.emplace_back(serviceType, eventURL);
}

Text SubscriptionManager::ReadEventURL(const Text& serviceType) const {
  for (const auto& [type, url] : m_types)
    if (type == serviceType) return url;
  // An empty result means the type was not registered, and Subscribe skips such services.
  return Text();
}

void SubscriptionManager::UpdateSubscribedService(const Text& udn, const Text& serviceId, int handlerId) {
  // The newest record without a client is the one just requested.
  for (auto it = m_subscribed.rbegin(); it != m_subscribed.rend(); ++it) {
    // A handlerId of 0 marks a record that Subscribe has added but that has no client yet. Records
    // with an id are passed over, so repeated subscriptions to one service each keep their own
    // client.
    if (it->udn == udn && it->serviceId == serviceId && it->handlerId == 0) {
      it->handlerId = handlerId;
      return;
    }
  }
}

void SubscriptionManager::Request(int code, int commandId, std::unique_ptr<SubscribeCommandData> data) {
  // The command, the event and the data live only until this function returns, so the receiver
  // must copy what it needs later.
  Command command(CP_CMD_SUBSCRIPTION, commandId);
  command.SetData(data.get());
  ProfileEventData event(0, &command);
  m_cp->NotifyServiceStatus(code, 0, &event);
}

void SubscriptionManager::Subscribe(UPnPDevice* device, const VXLString* serviceId) {
  if (device == nullptr || View(device->UDNRef()).empty() || device->GetServiceList() == nullptr) return;
  const Text udn = Str(device->UDNRef());
  for (VXLListNode* n = device->GetServiceList()->GetHeadNode(); n != nullptr; n = n->next) {
    auto* service = static_cast<UPnPService*>(n->data);
    const Text type = Str(service->ServiceTypeRef());
    const Text id = Str(service->ServiceIdRef());
    const Text callback = ReadEventURL(type);
    if (callback.empty()) continue;
    // A null serviceId selects every service of the device whose type has a registered event URL.
    if (serviceId != nullptr && id != View(serviceId)) continue;
    // The record goes in before the request, because UpdateSubscribedService can only store the
    // client's id in a record that already exists.
    m_subscribed.push_back(Record{udn, type, id, 0});
    auto data = std::make_unique<SubscribeCommandData>();
    data->device = device;
    data->service = service;
    data->callbackPath = callback;
    Request(EVENT_SUBSCRIBE, CP_CMD_SUBSCRIBE, std::move(data));
  }
}

int SubscriptionManager::Unsubscribe(UPnPDevice* device, const VXLString* serviceId) {
  // Results: 6 for no device or no UDN, 1 when all services are meant but the device has none, 0
  // when at least one record was removed, 16 when none matched.
  if (device == nullptr || View(device->UDNRef()).empty()) return 6;
  if (serviceId == nullptr && (device->GetServiceList() == nullptr || device->GetServiceList()->GetCount() == 0))
    return 1;
  const Text udn = Str(device->UDNRef());
  int done = 0;
  // The index moves on only past a record that stays. After an erase the next record has slid into
  // position i and must be tested too.
  for (std::size_t i = 0; i < m_subscribed.size();) {
    Record& r = m_subscribed[i];
    if (r.udn != udn || (serviceId != nullptr && r.serviceId != View(serviceId))) {
      ++i;
      continue;
    }
    // Copied out before the erase, which leaves the reference r invalid.
    const int handler = r.handlerId;
    m_subscribed.erase(m_subscribed.begin() + static_cast<std::ptrdiff_t>(i));
    ++done;
    // A record without a client has nobody to notify, but its removal still counts as done.
    if (handler != 0) {
      auto data = std::make_unique<SubscribeCommandData>();
      data->handlerId = handler;
      Request(EVENT_UNSUBSCRIBE, CP_CMD_UNSUBSCRIBE, std::move(data));
    }
  }
  return done > 0 ? 0 : 16;
}

void SubscriptionManager::RemoveSubscribedService(const Text& udn, const Text& serviceId) {
  for (std::size_t i = 0; i < m_subscribed.size();) {
    if (m_subscribed[i].udn != udn || m_subscribed[i].serviceId != serviceId) {
      ++i;
      continue;
    }
    const int handler = m_subscribed[i].handlerId;
    m_subscribed.erase(m_subscribed.begin() + static_cast<std::ptrdiff_t>(i));
    // Unlike Unsubscribe, this announces a dropped subscription, though the command inside is the
    // same unsubscribe.
    if (handler != 0) {
      auto data = std::make_unique<SubscribeCommandData>();
      data->handlerId = handler;
      Request(EVENT_SUBSCRIPTION_DROP, CP_CMD_UNSUBSCRIBE, std::move(data));
    }
  }
}

void SubscriptionManager::RemoveSubscribedDevice(const Text& udn) {
  // The ids are collected first because RemoveSubscribedService erases from m_subscribed, which
  // would break a loop over it. An id listed twice does no harm: the first call removes all its
  // records and the second finds none.
  std::vector<Text> ids;
  for (const Record& r : m_subscribed)
    if (r.udn == udn) ids.push_back(r.serviceId);
  for (const Text& id : ids) RemoveSubscribedService(udn, id);
}

// ---- one subscription ----

SUBSCRIPTION_Client::~SUBSCRIPTION_Client() {
  // Takes back this client's pending grant, which the control point would otherwise go on
  // counting.
  SetAwaiting(false);
  CloseSocket();
}

void SUBSCRIPTION_Client::SetAwaiting(bool awaiting) {
  // Only a change is passed on, so each +1 is matched by one -1 however often the same value is
  // set.
  if (awaiting != m_awaiting) m_cp->AwaitGrant(awaiting ? 1 : -1);
  m_awaiting = awaiting;
}

void SUBSCRIPTION_Client::CloseSocket() {
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
  // With -1 a second call does nothing, and a late event for the old socket no longer matches
  // m_socket.
  m_socket = -1;
}

std::unique_ptr<VXLString> SUBSCRIPTION_Client::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ CONTROLPOINT ] SUBSCRIPTION_Client : Service ID = %d,  Socket ID = %d, UniqueID = NULL", m_serviceId,
            m_socket);
  return s;
}

// ProcessTimerEvent compares against this name to tell the response timer from the renewal timer.
// An m_serviceId of 7 gives "SubscriptionRequestTimer_7".
Text SUBSCRIPTION_Client::ResponseTimerName() const {
  VXLString name;
  name.Format(u"SubscriptionRequestTimer_%d", m_serviceId);
  return Str(&name);
}

void SUBSCRIPTION_Client::ProcessApplicationEvent(void* commandData) {
  auto* command = static_cast<Command*>(commandData);
  // A new command replaces whatever is under way. Closing the socket and stopping both timers
  // keeps an old reply or time-out from being taken for the new request's.
  CloseSocket();
  m_renewal.Cancel();
  m_response.Cancel();
  if (command->GetCommandId() == CP_CMD_UNSUBSCRIBE) {
    // A nonzero result means no request went out and no reply will come, so the end is reported at
    // once. On 0 it waits for the reply or the response timer.
    if (Unsubscribe() != 0) m_owner->NotifyServiceStatus(EVENT_UNSUBSCRIBE_DONE, m_serviceId, nullptr);
    return;
  }
  auto* data = static_cast<SubscribeCommandData*>(command->GetData());
  if (data == nullptr || data->device == nullptr || command->GetCommandId() != CP_CMD_SUBSCRIBE ||
      data->service == nullptr)
    return;
  // The values are copied because the command data does not outlast the call. Device and service
  // are looked up again by these ids whenever they are needed.
  m_udn = Str(data->device->UDNRef());
  m_remoteServiceId = Str(data->service->ServiceIdRef());
  m_callbackPath = data->callbackPath;
  // Set by the first subscription and then kept. Renew, Unsubscribe and the handling of a grant
  // use this copy to reach the service.
  if (m_eventURL.empty()) m_eventURL = Str(data->service->EventSubURLRef());
  if (Subscribe() != 0) ReportDone();
}

UPnPService* SUBSCRIPTION_Client::FindService(UPnPDevice** device) {
  auto udn = Make(m_udn);
  *device = m_cp->FindDevice(udn.get());
  // The device is handed back even when the service is not found, which lets Renew tell a vanished
  // device from a missing service.
  if (*device == nullptr) return nullptr;
  auto id = Make(m_remoteServiceId);
  return (*device)->FindServiceById(id.get());
}

int SUBSCRIPTION_Client::Subscribe() {
  if (m_udn.empty() || m_remoteServiceId.empty() || m_callbackPath.empty()) return 2;
  UPnPDevice* device = nullptr;
  UPnPService* service = FindService(&device);
  if (service == nullptr || View(service->EventSubURLRef()).empty()) return 2;
  Text host, path;
  if (!HostAndPath(device, service->EventSubURLRef(), &host, &path)) return 2;
  const Text ip = Take(device->GetIPAddress());
  auto peer = Make(ip);
  // The mapper keeps its text.
  std::unique_ptr<VXLString> callbackAddress = CopyOrNull(VXLGetInterfaceForClient(peer.get()));
  // Without a local address that this device can reach, the request could not say where events
  // should be sent.
  if (!callbackAddress) return 2;
  VXLString request;
  // The strings from Make are temporaries that last until the end of this statement, so their
  // buffers are valid only during the Format call.
  request.Format(UPnPHelper::GetInstance()->SubscribeTemplate.GetBuffer(), Make(path)->GetBuffer(),
                 callbackAddress->GetBuffer(), m_cp->OwnPort(), Make(m_callbackPath)->GetBuffer(), kRequestedTimeout,
                 Make(host)->GetBuffer());
  m_socket = SendRequest(m_cp, ip, device->GetPort(), Str(&request), &UPnPCPDevice::GenericCPHTTPReceived);
  VXLDebugPrint(8, u"[SUBSCRIPTION_Client::__UpnpCpSubscribe] socket %d: %s\n", m_socket, request.GetBuffer());
  if (m_socket == -1) return 2;
  // State 1 makes ApplySubscribeReply treat a successful reply with a SID as the first grant.
  m_state = 1;
  // An event can arrive before the reply that brings its SID. The control point is told that a
  // grant is pending, and ProcessSocketReadEvent has the held events replayed once the SID is
  // known.
  SetAwaiting(true);
  m_response.Start(ResponseTimerName(), kResponseWaitMs, this);
  return 0;
}

int SUBSCRIPTION_Client::Renew() {
  UPnPDevice* device = nullptr;
  UPnPService* service = FindService(&device);
  // 1 is returned only when the device is gone, and it is the result on which ProcessTimerEvent
  // ends the subscription.
  if (device == nullptr) return 1;
  Text host, path;
  auto url = Make(m_eventURL);
  if (service == nullptr || !HostAndPath(device, url.get(), &host, &path)) return 2;
  VXLString request;
  // A renewal names the held SID and carries no callback address.
  request.Format(UPnPHelper::GetInstance()->RenewTemplate.GetBuffer(), Make(path)->GetBuffer(), Make(host)->GetBuffer(),
                 Make(m_sid)->GetBuffer(), kRequestedTimeout);
  // The old socket must be closed before m_socket is overwritten, or its number would be lost and
  // it would stay open.
  CloseSocket();
  m_socket = SendRequest(m_cp, Take(device->GetIPAddress()), device->GetPort(), Str(&request),
                         &UPnPCPDevice::GenericCPHTTPReceived);
  m_state = 2;
  m_response.Start(ResponseTimerName(), kResponseWaitMs, this);  // also catches a failed send
  return 0;
}

int SUBSCRIPTION_Client::Unsubscribe() {
  if (m_udn.empty() || m_remoteServiceId.empty()) return 2;
  UPnPDevice* device = nullptr;
  UPnPService* service = FindService(&device);
  if (service == nullptr || service->GetSubscriberList() == nullptr) return 13;
  // This client's own subscription: the service may hold others beside it.
  UPnPSubscription* subscription = SubscriptionBySid(service, m_sid);
  // Without a granted SID there is nothing to cancel at the device, and the caller reports the end
  // itself.
  if (subscription == nullptr) return 13;
  Text host, path;
  auto url = Make(m_eventURL);
  if (!HostAndPath(device, url.get(), &host, &path)) return 13;
  VXLString request;
  request.Format(UPnPHelper::GetInstance()->UnsubscribeTemplate.GetBuffer(), Make(path)->GetBuffer(),
                 Make(host)->GetBuffer(), subscription->SIDRef()->GetBuffer());
  CloseSocket();
  m_socket = SendRequest(m_cp, Take(device->GetIPAddress()), device->GetPort(), Str(&request),
                         &UPnPCPDevice::GenericCPHTTPReceived);
  if (m_socket == -1) return 13;
  // Removed only after a successful send, and after Format has read the SID from this object.
  service->RemoveSubscription(subscription);
  m_state = 3;
  m_response.Start(ResponseTimerName(), kResponseWaitMs, this);
  return 0;
}

void SUBSCRIPTION_Client::ProcessSocketReadEvent(int socket, HTTPInfo* message) {
  // A reply on any other socket belongs to an earlier request and must not change the current
  // state.
  if (message == nullptr || socket != m_socket) return;
  CloseSocket();
  m_response.Cancel();
  // Done before the header is looked at, so a refused or empty reply also ends the wait for a
  // grant.
  SetAwaiting(false);
  const std::u16string_view header = View(message->GetHeader());
  VXLDebugPrint(8, u"[SUBSCRIPTION_Client::ProcessSocketReadEvent] %s\n",
                message->GetHeader() ? message->GetHeader()->GetBuffer() : u"(none)");
  if (header.empty()) return;
  const cprules::SubscribeOutcome outcome = cprules::ApplySubscribeReply(m_state, header, m_sid);
  if (outcome.step == cprules::SubscribeStep::Unsubscribed) {
    m_renewal.Cancel();
    m_owner->NotifyServiceStatus(EVENT_UNSUBSCRIBE_DONE, m_serviceId, nullptr);
    return;
  }
  if (outcome.step == cprules::SubscribeStep::Ignore || outcome.step == cprules::SubscribeStep::SidMismatch) {
    VXLDebugPrint(2, u"[SUBSCRIPTION_Client::ProcessSocketReadEvent] HTTP Reponse is not proper\n");
    return;
  }
  UPnPDevice* device = nullptr;
  FindService(&device);
  auto url = Make(m_eventURL);
  UPnPService* service = device != nullptr ? device->FindServiceByEventSubURL(url.get()) : nullptr;
  if (service == nullptr) return;
  if (outcome.step == cprules::SubscribeStep::Attach) {
    auto* subscription = new UPnPSubscription();
    subscription->SetSID(Make(outcome.sid).get());
    subscription->SetTimeout(outcome.timeout);
    service->AddSubscription(subscription);
    // The held SID is how Renew, Unsubscribe and ReportDone pick out this client's subscription
    // among others on the service.
    m_sid = outcome.sid;
  } else {
    UPnPSubscription* own = SubscriptionBySid(service, outcome.sid);
    // The subscription may have been removed while the renewal was under way; then no further
    // renewal is scheduled.
    if (own == nullptr) return;
    own->SetTimeout(outcome.timeout);
  }
  VXLString name;
  name.Format(u"SubscriptionExpireTimer_%d", m_serviceId);
  // The delay is three quarters of the granted time: 1800 s gives 1800 - 450 = 1350 s, or 1350000
  // ms.
  m_renewal.Start(Str(&name), outcome.renewalMs, this);
  // Last: the replayed events reach the profile, which may act on this client.
  if (outcome.step == cprules::SubscribeStep::Attach) m_cp->ReplayHeldEvents(outcome.sid);
}

void SUBSCRIPTION_Client::ProcessSocketCloseEvent(int socket) {
  if (socket != m_socket || m_socket == -1) return;
  const bool renewing = m_renewal.Running();
  CloseSocket();
  // With no renewal timer running only the socket is closed. The response timer started with the
  // request goes on and reports the end when it fires.
  if (!renewing) return;
  m_renewal.Cancel();
  m_response.Cancel();
  ReportDone();
}

void SUBSCRIPTION_Client::ProcessTimerEvent(VXLString* name) {
  // Both timers arrive here, and any name other than the response timer's is taken as the renewal.
  if (View(name) == ResponseTimerName()) {
    m_response.Cancel();
    SetAwaiting(false);
    ReportDone();  // no reply within 30 s
    return;
  }
  m_renewal.Cancel();
  if (Renew() == 1) ReportDone();
}

void SUBSCRIPTION_Client::ReportDone() {
  // The subscription has ended: its record leaves the service, so its SID is no longer accepted
  // and a new subscription of the service is found by its own SID.
  UPnPDevice* device = nullptr;
  UPnPService* service = FindService(&device);
  if (UPnPSubscription* own = SubscriptionBySid(service, m_sid)) service->RemoveSubscription(own);
  // Cleared so that a later subscription starts without a held SID. The UDN and service id stay,
  // as the report below needs them.
  m_sid.clear();
  SubscribeDoneData data{m_udn, m_remoteServiceId};
  Command command(CP_CMD_SUBSCRIPTION, CP_CMD_UNSUBSCRIBE);
  command.SetData(&data);
  ProfileEventData event(0, &command);
  // Kept last, and each caller returns right after ReportDone, because the owner may act on this
  // client during the call. The event and its data are locals and end with this function.
  m_owner->NotifyServiceStatus(EVENT_SUBSCRIBE_DONE, m_serviceId, &event);
}
