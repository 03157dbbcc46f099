// SUBSCRIBE, UNSUBSCRIBE, NOTIFYClient, NOTIFYClientSender and the multicast-event receiver.
#include "GENAHandlers.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLSocket.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include "GENARules.h"
#include "SSDPMessages.h"
#include "UPnPControlDevice.h"
#include <vxl/upnp/XMLReader.h>

#include "CPHandlers.h"
#include "ModelText.h"
#include "UPnPSubscription.h"
#include "XMLWalk.h"

using ssdp::Text;
using upnp_detail::HasText;
using upnp_detail::Own;

namespace {

// Carries UPnP eventing: it grants, renews and cancels subscriptions, builds and sends event
// messages, and takes in events from others. The handlers do not call each other but report to
// their owner: a granted subscription raises the initial event that NOTIFYClient builds, and each
// finished message is reported as a NotifySendingInfo, the form NOTIFYClientSender puts on the
// network. They share the service's subscriber list, its state variables and its event key. Data
// passed with a report often lives on the reporter's stack, so it must be used or copied before
// the call returns. A handler reports its own end as its last step and touches no member
// afterwards.
std::atomic<int> g_senderCounter{0};

// Sends a reply on a request's connection; the device hears of its end and closes it.
void SendReply(UPnPControlDevice* device, int socket, const std::string& bytes) {
  if (socket == -1) {
    VXLDebugPrint(2, u"[GENA] reply on an invalid socket\n");
    return;
  }
  ProfileClientCallback* done = device->CreateClientCallback();
  // A negative result means the send did not take the callback over, so it is deleted here. After
  // a successful start it must not be touched.
  if (CnC::VXLSendHttpResponsePacket(socket, static_cast<int>(bytes.size()), bytes.data(), done) < 0) delete done;
}

std::string ErrorReply(int code) {
  // Starts as null so that the owner below holds nothing if no response text is produced; the
  // reply is then built from whatever the conversion yields, or is empty.
  VXLString* raw = nullptr;
  HTTPInfo::GetErrorResponse(code, &raw);
  const std::unique_ptr<VXLString> reply(raw);
  char* utf8 = VXLStringToUtf8(reply.get());
  std::string out = utf8 != nullptr ? utf8 : "";
  VXLMemFree(utf8);
  return out;
}

std::string Utf8(const std::u16string& text) {
  VXLString s(text.c_str());
  char* bytes = VXLStringToUtf8(&s);
  std::string out = bytes != nullptr ? bytes : "";
  VXLMemFree(bytes);
  return out;
}

// Only the subscriber that holds a SID may renew or cancel it: the SID alone travels in every
// NOTIFY and could be replayed by another host.
bool HeldByRequester(const UPnPSubscription& subscription, HTTPInfo* request) {
  const std::unique_ptr<VXLString> peer = subscription.GetPeerAddress();
  const VXLString* from = request->GetClientIPAddress();
  // An address missing on either side counts as not being the holder, so renewal and cancellation
  // are refused.
  return peer != nullptr && from != nullptr && peer->Compare(from) == 0;
}

int SubscriptionsOf(VXLLinkedList* subscribers, const VXLString* address) {
  int count = 0;
  // A null address stops the loop before its first step and gives 0.
  for (VXLListNode* n = subscribers->GetHeadNode(); n != nullptr && address != nullptr; n = n->next) {
    const std::unique_ptr<VXLString> peer = static_cast<UPnPSubscription*>(n->data)->GetPeerAddress();
    if (peer != nullptr && peer->Compare(address) == 0) ++count;
  }
  return count;
}

UPnPService* ServiceOfPath(UPnPControlDevice* device, HTTPInfo* request) {
  // Null covers both a request without a path and a path that belongs to no service; callers
  // answer both with 400.
  return request->GetPath() != nullptr ? device->FindServiceByEventSubURL(request->GetPath()) : nullptr;
}

}  // namespace

int HTTPSubscription::CheckHostHeader(const VXLString* header) {
  // Returns 0 or the HTTP status to send. Only the presence of the header name is tested, in any
  // letter case.
  return header != nullptr && header->FindNoCase(u"HOST:") >= 0 ? 0 : 400;
}

// ---- SUBSCRIBE ----

SUBSCRIBE::SUBSCRIBE(StatusNotifier* owner, UPnPControlDevice* device) : m_owner(owner), m_device(device) {}

SUBSCRIBE::~SUBSCRIBE() {
  // The timer was started with this object as its argument, so it has to be cancelled before the
  // object goes away.
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
}

std::unique_ptr<VXLString> SUBSCRIBE::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] SUBSCRIBE : Service ID = %d, Socket ID = %d", m_serviceId, m_socket);
  return s;
}

void SUBSCRIBE::SendError(int code) { SendReply(m_device, m_socket, ErrorReply(code)); }

// The granted time is sent back in the header: 1800 gives "TIMEOUT: Second-1800" and -1 gives
// "Second-infinite". The zero content length tells the subscriber that no body follows, and the
// last empty line ends the header block.
void SUBSCRIBE::SendOk(HTTPInfo* request, const VXLString* sid, int timeout) {
  std::string reply = "HTTP/1.1 200 OK\r\nDate: ";
  if (const std::unique_ptr<VXLString> date = Own(HTTPUtility::GetHttpDate())) reply += Utf8(Text(date.get()));
  reply += "\r\nSERVER: Tolm 1.0, UPnP/1.0, Corvane UPnP SDK/1.0\r\nSID: " + Utf8(Text(sid)) + "\r\nTIMEOUT: Second-" +
           (timeout == -1 ? std::string("infinite") : std::to_string(timeout)) + "\r\nContent-Length: 0\r\n";
  if (request->IsConnectionClose()) reply += "connection: close\r\n";
  reply += "\r\n";
  SendReply(m_device, m_socket, reply);
}

void SUBSCRIBE::StartExpiry(int timeout) {
  // An infinite subscription has timeout -1 and gets no timer, so it stays until it is cancelled
  // or its handler removes it.
  if (timeout <= 0) return;
  VXLString name;
  name.Format(u"SubscriberTimer_%s_%d", m_sid != nullptr ? m_sid->GetBuffer() : u"", m_serviceId);
  m_timerId = VXLCreateTimer(&name);
  // Seconds become milliseconds, so 1800 starts a timer of 1800000. The product is an int, which
  // holds up to 2147483 seconds. A result of 0 from VXLStartTimer means failure; the created timer
  // is then given back so that -1 again stands for "no timer".
  if (m_timerId != -1 && VXLStartTimer(m_timerId, timeout * 1000, ServiceTimerCallback, this) == 0) {
    VXLCancelTimer(m_timerId);
    m_timerId = -1;
  }
}

void SUBSCRIBE::RemoveSubscription() {
  if (m_service == nullptr || m_sid == nullptr) return;
  // The subscription is looked up by SID each time instead of being kept as a pointer, because
  // UNSUBSCRIBE may have removed it meanwhile. In that case nothing is found and nothing happens.
  if (UPnPSubscription* s = m_service->FindSubscription(m_sid.get())) m_service->RemoveSubscription(s);
}

// Chooses between a new subscription and a renewal. The outcome stays in m_replyState for the
// close event: 0 is a new subscription, 1 a renewal, 2 a refused renewal that keeps the
// subscription, and 3 a refusal after which this handler ends.
void SUBSCRIBE::ProcessSocketReadEvent(int event, HTTPInfo* request) {
  // The expiry timer rests while the request is handled, so it cannot remove the subscription in
  // the middle of a renewal. Paths that keep the subscription start it again through StartExpiry.
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_timerId = -1;
  if (request == nullptr) {
    m_owner->NotifyServiceStatus(EVENT_SERVICE_ABORTED, m_serviceId, nullptr);
    return;
  }
  m_socket = request->GetSocket();
  m_service = ServiceOfPath(m_device, request);
  if (m_service == nullptr) {
    m_replyState = 3;
    SendError(400);
    return;
  }
  const VXLString* header = request->GetHeader();
  const bool hasSid = Own(HTTPUtility::GetSIDHeader(header)) != nullptr;
  const bool hasCallbackOrNt =
      Own(request->GetHeaderValue(u"CALLBACK:")) != nullptr || Own(HTTPUtility::GetNTHeader(header)) != nullptr;
  // A SID alone renews if this handler already holds one. No SID means a new subscription. A SID
  // together with CALLBACK or NT contradicts itself and gets 400, and a SID sent to a handler that
  // holds none gets 412.
  if (hasSid && !hasCallbackOrNt && m_sid != nullptr) {
    Renewal(request);
  } else if (!hasSid) {
    NewSubscription(request);
  } else {
    m_replyState = 3;
    SendError(hasCallbackOrNt ? 400 : 412);
  }
}

// All checks come before the subscription is created, so a refusal leaves nothing to undo. A
// missing HOST gives 400, a missing CALLBACK or a wrong NT gives 412, and a reached limit gives
// 500.
void SUBSCRIBE::NewSubscription(HTTPInfo* request) {
  m_replyState = 0;
  const VXLString* header = request->GetHeader();
  auto refuse = [&](int code) {
    m_replyState = 3;
    SendError(code);
  };
  if (CheckHostHeader(header) != 0) return refuse(400);
  const std::unique_ptr<VXLString> callback = Own(request->GetHeaderValue(u"CALLBACK:"));
  if (callback == nullptr) return refuse(412);
  std::vector<std::u16string> urls;
  // A nonzero result is itself the status code to send. Zero has to mean at least one accepted
  // URL, because urls.front() is read below without a further check.
  const int parsed = gena::ParseCallback(Text(callback.get()), Text(request->GetClientIPAddress()), &urls);
  if (parsed != 0) return refuse(parsed);
  const std::unique_ptr<VXLString> nt = Own(HTTPUtility::GetNTHeader(header));
  const bool ntOk = nt != nullptr && nt->Compare(u"upnp:event") == 0;
  if (!ntOk) return refuse(412);
  // No list yet means no subscribers, so the limits cannot be reached. The comparison is >=
  // because the new subscription is not counted yet: with a limit of N, the request that finds N
  // entries is refused.
  if (m_service->GetSubscriberList() != nullptr &&
      (m_service->GetSubscriberList()->GetCount() >= gena::kMaxSubscriptionsPerService ||
       SubscriptionsOf(m_service->GetSubscriberList(), request->GetClientIPAddress()) >=
           gena::kMaxSubscriptionsPerClient)) {
    return refuse(500);
  }
  const int timeout = gena::TimeoutSeconds(header);
  // UNSUBSCRIBE searches for this same "uuid:" prefix when it reads the SID back, so the two must
  // agree.
  const std::u16string sid = u"uuid:" + gena::RandomUuid();
  m_sid = std::make_unique<VXLString>(sid.c_str());
  auto* subscription = new UPnPSubscription();
  subscription->SetSID(m_sid.get());
  // Events go to the first accepted URL only.
  VXLString first(urls.front().c_str());
  subscription->AddCallbackURL(&first);
  subscription->SetPeerAddress(request->GetClientIPAddress());
  subscription->SetTimeout(timeout);
  // The reply goes out before the initial event is raised, since the subscriber learns from it the
  // SID that the event will carry.
  SendOk(request, m_sid.get(), timeout);
  ProfileEventInfo info;
  info.subscription = subscription;
  info.service = m_service;
  ProfileEventData data(0, &info);
  m_owner->NotifyServiceStatus(EVENT_NOTIFY_ALL_SV, m_serviceId, &data);
  // Joining the list comes after the initial event is reported. NotifyStateChange walks this list,
  // so until now it could not send the new subscriber a change ahead of its full set of values.
  m_service->AddSubscription(subscription);
  StartExpiry(timeout);
}

void SUBSCRIBE::Renewal(HTTPInfo* request) {
  m_replyState = 1;
  const VXLString* header = request->GetHeader();
  // This is the subscription held by this handler, found by its own SID; the one named in the
  // request is looked up separately below. The caller has made sure that m_sid is set.
  UPnPSubscription* subscription = m_service->FindSubscription(m_sid.get());
  std::unique_ptr<VXLString> sid;
  if (CheckHostHeader(header) != 0) {
    m_replyState = 2;
    SendError(400);
  } else if (sid = Own(HTTPUtility::GetSIDHeader(header)); sid == nullptr || sid->GetLength() == 0) {
    m_replyState = 2;
    SendError(412);
  } else {
    UPnPSubscription* found = m_service->FindSubscription(sid.get());
    // The lookup result counts only if its SID equals the requested one exactly.
    const bool same = found != nullptr && found->SIDRef() != nullptr && found->SIDRef()->Compare(sid.get()) == 0;
    if (same && !HeldByRequester(*found, request)) {
      // Another host's renewal is refused and leaves the subscriber's subscription as it was.
      m_replyState = 2;
      SendError(412);
      // The read event stopped the timer, so it must run again even though the request is refused;
      // otherwise the subscription would no longer expire.
      StartExpiry(found->GetTimeout());
      return;
    }
    if (!same) {
      // An unknown SID leaves nothing to keep. State 3 lets the close event remove this handler's
      // subscription and report its release.
      m_replyState = 3;
      SendError(412);
      return;
    }
    const int timeout = gena::TimeoutSeconds(header);
    // The new time is stored as well as started, because a later refused renewal falls back on it.
    found->SetTimeout(timeout);
    SendOk(request, found->SIDRef(), timeout);
    StartExpiry(timeout);
    return;
  }
  // A refused renewal keeps the subscription for the time it was last granted.
  if (subscription != nullptr) StartExpiry(subscription->GetTimeout());
}

// The subscription ran out without a renewal. It is removed first, so no more events are addressed
// to it, and m_socket is reset so that the destructor does not close the same socket again.
void SUBSCRIBE::ProcessTimerEvent(VXLString*) {
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_timerId = -1;
  RemoveSubscription();
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
  m_socket = -1;
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

void SUBSCRIBE::ProcessSocketCloseEvent(int socket) {
  // The test for -1 is needed because m_socket is also -1 when no connection is open, and the two
  // would compare equal.
  if (socket == -1 || socket != m_socket) {
    VXLDebugPrint(2, u"[SUBSCRIBE] close of a socket not ours %d\n", socket);
    return;
  }
  VXLCloseSocket(socket);
  m_socket = -1;
  // The connection ends after each reply, but a granted subscription outlives it: the handler
  // stays to run the expiry timer and to take renewals. Only a refusal with state 3 ends it here.
  if (m_replyState != 3) return;
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_timerId = -1;
  RemoveSubscription();
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

// ---- UNSUBSCRIBE ----

UNSUBSCRIBE::UNSUBSCRIBE(StatusNotifier* owner, UPnPControlDevice* device) : m_owner(owner), m_device(device) {}
UNSUBSCRIBE::~UNSUBSCRIBE() {
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
}

std::unique_ptr<VXLString> UNSUBSCRIBE::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] UNSUBSCRIBE : Service ID = %d, Socket ID = %d", m_serviceId, m_socket);
  return s;
}

// The request is read only for code 200, where its wish to close the connection is echoed.
void UNSUBSCRIBE::Reply(int code, HTTPInfo* request) {
  if (code != 200) {
    SendReply(m_device, m_socket, ErrorReply(code));
    return;
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length:0\r\n";
  if (request->IsConnectionClose()) reply += "Connection: close\r\n";
  reply += "\r\n";
  SendReply(m_device, m_socket, reply);
}

// Checks run from the service to the subscription, and the first failure decides the status.
// Neither success nor refusal ends the handler here; it waits for the close event that follows the
// reply.
void UNSUBSCRIBE::ProcessSocketReadEvent(int event, HTTPInfo* request) {
  if (request == nullptr) {
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  m_socket = request->GetSocket();
  UPnPService* service = ServiceOfPath(m_device, request);
  if (service == nullptr) return Reply(400, request);
  if (service->GetSubscriberList() == nullptr || service->GetSubscriberList()->GetCount() == 0) {
    return Reply(412, request);
  }
  if (CheckHostHeader(request->GetHeader()) != 0) return Reply(400, request);
  const std::unique_ptr<VXLString> value = Own(HTTPUtility::GetSIDHeader(request->GetHeader()));
  const int at = value != nullptr ? value->FindNoCase(u"uuid:") : -1;
  // Drops what stands before "uuid:" and demands at least one character after these five. For "
  // uuid:ab" the prefix is at 1 and the length is 8, so 1 < 3 holds and Mid(1, 7) gives "uuid:ab".
  // For a bare "uuid:" the test is 0 < 0, and the SID counts as missing.
  const std::unique_ptr<VXLString> sid =
      Own(at >= 0 && at < value->GetLength() - 5 ? value->Mid(at, value->GetLength() - at) : nullptr);
  UPnPSubscription* subscription = sid != nullptr ? service->FindSubscription(sid.get()) : nullptr;
  // A request from another host gets the same 412 as an unknown SID, and the subscription stays in
  // place.
  if (subscription == nullptr || !HeldByRequester(*subscription, request)) return Reply(412, request);
  service->RemoveSubscription(subscription);
  Reply(200, request);
}

void UNSUBSCRIBE::ProcessSocketCloseEvent(int socket) {
  if (socket == -1 || socket != m_socket) return;
  VXLCloseSocket(socket);
  m_socket = -1;
  // Unlike SUBSCRIBE, this handler has nothing to watch over after its reply, so the end of the
  // connection is its own end too.
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

// ---- NotifySendingInfo ----

NotifySendingInfo::NotifySendingInfo(const VXLString* h, int p, const char* bytes, int n)
    : host(std::make_unique<VXLString>(h)), port(p), message(new char[static_cast<size_t>(n) + 1]), length(n) {
  // The bytes are copied, so the caller's buffer may go away afterwards. The extra zero is not
  // counted in length; it lets the multicast sender read the message as a C string.
  std::memcpy(message, bytes, static_cast<size_t>(n));
  message[n] = 0;
}
NotifySendingInfo::~NotifySendingInfo() { delete[] message; }

// ---- NOTIFYClient ----

NOTIFYClient::NOTIFYClient(StatusNotifier* owner, UPnPControlDevice* device) : m_owner(owner), m_device(device) {}
NOTIFYClient::~NOTIFYClient() {
  // A moderation timer may still be running with this object as its argument.
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
}

std::unique_ptr<VXLString> NOTIFYClient::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] NOTIFYClient : Service ID = %d", m_serviceId);
  return s;
}

// Returns false only when no host can be taken from the URL. True means the message was handed to
// the owner, not that the subscriber received it.
bool NOTIFYClient::SendUnicast(const VXLString* url, const VXLString* sid, std::uint32_t seq,
                               const std::u16string& body) {
  const gena::Url target = gena::SplitUrl(Text(url));
  if (target.host.empty()) return false;
  // Converted before the header is built because the header needs the body's size in bytes, which
  // can exceed the number of UTF-16 units: "é" is one unit but two bytes.
  const std::string bodyBytes = Utf8(body);
  const std::string message =
      Utf8(gena::NotifyHeader(target, static_cast<int>(bodyBytes.size()), Text(sid), seq)) + bodyBytes;
  VXLString host(target.host.c_str());
  NotifySendingInfo info(&host, target.port, message.data(), static_cast<int>(message.size()));
  // The mode travels as the data's code; the sender compares it with EVENT_NOTIFY_MULTICAST to
  // choose how to send.
  ProfileEventData data(m_mode, &info);
  m_owner->NotifyServiceStatus(EVENT_NOTIFY_SENDING, m_serviceId, &data);
  return true;
}

// Gives one new subscriber the current value of each evented variable, with sequence number 0. The
// subscription's event key is left untouched. A URL that cannot be used is logged and the next one
// is tried.
void NOTIFYClient::InitialEvent(UPnPSubscription* subscription) {
  std::vector<std::pair<std::u16string, std::u16string>> variables;
  VXLLinkedList* list = m_service->GetStateVariableList();
  // A missing list yields no variables, and the message is still sent, with an empty property set.
  for (VXLListNode* n = list != nullptr ? list->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    auto* v = static_cast<StateVariable*>(n->data);
    if (v->GetSendEvents() == 1) variables.emplace_back(Text(v->NameRef()), Text(v->ValueRef()));
  }
  const std::u16string body = gena::PropertySet(variables);
  VXLLinkedList* urls = subscription != nullptr ? subscription->GetCallbackURLs() : nullptr;
  for (VXLListNode* n = urls != nullptr ? urls->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    if (!SendUnicast(static_cast<VXLString*>(n->data), subscription->SIDRef(), 0, body)) {
      VXLDebugPrint(2, u"[NOTIFYClient] Notify fail to %s", static_cast<VXLString*>(n->data)->GetBuffer());
    }
  }
}

// Collects the changed variables first and then sends one shared body to each subscriber. The
// result is false when no evented variable is among the changes or when a URL cannot be used.
bool NOTIFYClient::NotifyStateChange() {
  std::vector<std::pair<std::u16string, std::u16string>> variables;
  if (m_mode == EVENT_NOTIFY_SINGLE_SV) {
    if (m_variable->GetSendEvents() == 1)
      variables.emplace_back(Text(m_variable->NameRef()), Text(m_variable->ValueRef()));
  } else {
    for (VXLListNode* n = m_pairs != nullptr ? m_pairs->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
      auto* pair = static_cast<ArgumentList*>(n->data);
      // The pair supplies only the name. The value is read from the service's own variable, so it
      // must have been stored before the event is raised.
      StateVariable* v = m_service->FindStateVariable(pair->name.get());
      if (v != nullptr && v->GetSendEvents() == 1) variables.emplace_back(Text(v->NameRef()), Text(v->ValueRef()));
    }
  }
  if (variables.empty()) return false;
  const std::u16string body = gena::PropertySet(variables);
  VXLLinkedList* subscribers = m_service->GetSubscriberList();
  for (VXLListNode* n = subscribers != nullptr ? subscribers->GetHeadNode() : nullptr; n != nullptr; n = n->next) {
    auto* subscription = static_cast<UPnPSubscription*>(n->data);
    VXLLinkedList* urls = subscription->GetCallbackURLs();
    for (VXLListNode* u = urls->GetHeadNode(); u != nullptr; u = u->next) {
      // The sequence number belongs to the subscription, so each subscriber sees its own count.
      // The updated key is stored before sending, so a number is used up even if the send does not
      // start.
      std::uint32_t key = subscription->GetEventKey();
      const std::uint32_t seq = gena::SeqForEvent(&key);
      subscription->SetEventKey(key);
      if (!SendUnicast(static_cast<VXLString*>(u->data), subscription->SIDRef(), seq, body)) return false;
    }
  }
  return true;
}

// Two names in the pairs steer the message and are not variables: "eventLevel" supplies a level
// for the header and "eventMultiCast" is left out. With eventLevel=L and A=1, the levels are {L}
// and the body holds only A.
void NOTIFYClient::NotifyMultiCastEvent(VXLLinkedList* pairs) {
  std::vector<std::pair<std::u16string, std::u16string>> variables;
  std::vector<std::u16string> levels;
  for (VXLListNode* n = pairs->GetHeadNode(); n != nullptr; n = n->next) {
    auto* pair = static_cast<ArgumentList*>(n->data);
    const std::u16string name = Text(pair->name.get());
    if (name == u"eventLevel") levels.push_back(Text(pair->value.get()));
    if (name == u"eventLevel" || name == u"eventMultiCast") continue;
    variables.emplace_back(name, Text(pair->value.get()));
  }
  const std::u16string body = gena::PropertySet(variables);
  const std::string bodyBytes = Utf8(body);
  std::u16string usn;
  const std::u16string udn = Text(m_device->UDNRef());
  const std::u16string type = Text(m_service->ServiceTypeRef());
  const std::u16string version = Text(m_service->ServiceVersionRef());
  // With UDN "uuid:d", type "urn:t" and version "1" this gives "uuid:d::urn:t:1". If one part is
  // missing the USN stays empty rather than half built.
  if (!udn.empty() && !type.empty() && !version.empty()) usn = udn + u"::" + type + u":" + version;
  const std::uint32_t seq = static_cast<std::uint32_t>(m_service->GetEventKey());
  const std::string message = Utf8(gena::MulticastNotifyHeader(usn, Text(m_service->ServiceIdRef()), seq, levels,
                                                               static_cast<int>(bodyBytes.size()))) +
                              bodyBytes;
  // One number covers the message on all interfaces: if the key is 4, each copy carries 4 and the
  // next event carries 5. The addition is done unsigned, where going past the largest value is
  // well defined, unlike in int.
  m_service->SetEventKey(static_cast<int>(seq + 1));
  VXLLinkedList interfaces;
  VXLGetSelectedNetworkInterfacesMA(&interfaces);
  for (VXLListNode* n = interfaces.GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    if (info->GetStatus() != VXL_NIC_STATUS_ACTIVE || !HasText(info->GetIPAddress())) continue;
    // Here the host field carries the address of the local interface, not the destination. The
    // sender supplies the group address and port itself, so the port is 0.
    NotifySendingInfo sending(info->GetIPAddress(), 0, message.data(), static_cast<int>(message.size()));
    ProfileEventData data(EVENT_NOTIFY_MULTICAST, &sending);
    m_owner->NotifyServiceStatus(EVENT_NOTIFY_SENDING, m_serviceId, &data);
  }
  // The NetInfo objects were made for this list and are deleted with it.
  interfaces.Clear(upnp_detail::DeleteItem<NetInfo>);
}

// Opens a period in which further changes of the variable are held back. Its length is the
// variable's interval counted in steps of kModerationStepMs, so an interval of 3 lasts three
// steps. m_variable must be set.
void NOTIFYClient::StartModeration() {
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  VXLString name;
  // ProcessTimerEvent builds the same name to recognise its timer; change both formats together.
  name.Format(u"NOTIFYClient_%d", m_serviceId);
  m_timerId = VXLCreateTimer(&name);
  const int period = m_variable->GetModerationInterval() * gena::kModerationStepMs;
  if (m_timerId != -1 && VXLStartTimer(m_timerId, period, ServiceTimerCallback, this) == 0) {
    VXLCancelTimer(m_timerId);
    m_timerId = -1;
  }
}

void NOTIFYClient::ProcessServiceEvent(int event, ProfileEventData* data) {
  // Kept because NotifyStateChange and SendUnicast read it, also later when the moderation timer
  // fires.
  m_mode = event;
  if (data == nullptr || data->GetData() == nullptr) {
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  auto* info = static_cast<ProfileEventInfo*>(data->GetData());
  m_service = static_cast<UPnPService*>(info->service);
  if (m_service != nullptr) {
    switch (event) {
      case EVENT_NOTIFY_ALL_SV:
        InitialEvent(static_cast<UPnPSubscription*>(info->subscription));
        break;
      case EVENT_NOTIFY_SINGLE_SV:
        m_variable = static_cast<StateVariable*>(info->variableOrList);
        if (m_variable == nullptr) break;
        // A variable without moderation is sent at once, and the handler is finished.
        if (m_variable->IsModerated() != 1) {
          NotifyStateChange();
          break;
        }
        if (m_variable->CanNotifyNow() != 1) break;  // the running period picks the change up
        NotifyStateChange();
        // Closes the gate for the coming period. The change flag then tells the timer whether
        // another change came during it.
        m_variable->SetCanNotifyNow(0);
        m_variable->SetValueChanged(0);
        StartModeration();
        // Leaving the switch normally would report this handler as finished, and the owner could
        // remove it while its timer still runs.
        return;  // stays for the period
      case EVENT_NOTIFY_MULTIPLE_SV:
        m_pairs = static_cast<VXLLinkedList*>(info->variableOrList);
        NotifyStateChange();
        // The list belongs to the reporter of the event, so the pointer is not kept after use.
        m_pairs = nullptr;
        break;
      case EVENT_NOTIFY_MULTICAST:
        if (info->variableOrList != nullptr) NotifyMultiCastEvent(static_cast<VXLLinkedList*>(info->variableOrList));
        break;
      default:
        break;
    }
  }
  m_owner->NotifyServiceStatus(EVENT_SERVICE_FINISHED, m_serviceId, nullptr);
}

// Ends one moderation period. If nothing changed during it, the gate opens again and the handler
// finishes. Otherwise the latest value is sent and a new period starts, so several changes within
// one period lead to a single message.
void NOTIFYClient::ProcessTimerEvent(VXLString* name) {
  VXLString expected;
  expected.Format(u"NOTIFYClient_%d", m_serviceId);
  if (name == nullptr || expected.CompareNoCase(name) != 0) {
    VXLDebugPrint(2, u"[NOTIFYClient] wrong timer name\n");
    return;
  }
  VXLCancelTimer(m_timerId);
  m_timerId = -1;
  if (m_variable->IsValueChanged() != 1) {
    m_variable->SetCanNotifyNow(1);
    m_owner->NotifyServiceStatus(EVENT_SERVICE_FINISHED, m_serviceId, nullptr);
    return;
  }
  // Cleared before the value is read: a change arriving during the send sets the flag again and
  // goes out after the next period instead of being lost.
  m_variable->SetValueChanged(0);
  NotifyStateChange();
  StartModeration();
}

// ---- NOTIFYClientSender ----

NOTIFYClientSender::NOTIFYClientSender(StatusNotifier* owner, UPnPControlDevice* device)
    : m_owner(owner), m_device(device) {
  VXLString name;
  // The counter gives each sender a mutex name of its own, starting at 0; being atomic, it cannot
  // hand the same number to two senders created at once.
  name.Format(u"NOTIFYClientSender_MUTEX_%d", g_senderCounter++);
  m_mutex = VXLCreateMutex(&name);
}

NOTIFYClientSender::~NOTIFYClientSender() {
  // Taking the mutex waits for a step still running in another thread. It has to be released
  // before it is destroyed.
  VXLLockMutex(m_mutex);
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_info.reset();
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
  VXLUnlockMutex(m_mutex);
  VXLDestroyMutex(m_mutex);
}

std::unique_ptr<VXLString> NOTIFYClientSender::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] NOTIFYClientSender : Service ID = %d, Socket ID = %d", m_serviceId, m_socket);
  return s;
}

void NOTIFYClientSender::ProcessServiceEvent(int event, ProfileEventData* data) {
  if (data == nullptr || data->GetData() == nullptr) {
    VXLDebugPrint(2, u"[NotifyClientSender] no message\n");
    return;
  }
  m_code = data->GetCode();
  auto* given = static_cast<NotifySendingInfo*>(data->GetData());
  // The given message lives on the reporter's stack, so a full copy is made that lasts as long as
  // the connection.
  m_info = std::make_unique<NotifySendingInfo>(given->host.get(), given->port, given->message, given->length);
  VXLLockMutex(m_mutex);
  int socket = -1;
  if (m_code == EVENT_NOTIFY_MULTICAST) {
    // The multicast client takes its message as a VXLString, so the UTF-8 bytes are converted
    // back. A failed conversion leaves the socket at -1 and ends in the failure branch below.
    const std::unique_ptr<VXLString> text = Own(VXLUtf8ToString(m_info->message));
    VXLString group(gena::kMulticastGroup);
    if (text != nullptr)
      socket = CnC::VXLStartHTTPMClient(&group, gena::kMulticastPort, m_info->length, text.get(), m_info->host.get());
  } else {
    ProfileServerCallback* response = m_device->CreateServerCallback();
    ProfileClientCallback* done = m_device->CreateClientCallback();
    socket = CnC::VXLStartHTTPClient(m_info->host.get(), m_info->port, m_info->length, m_info->message, response, done);
    // Without a connection the two callbacks are still ours and would leak. Once the client has
    // started they belong to it.
    if (socket == -1) {
      delete response;
      delete done;
    }
  }
  if (socket == -1) {
    VXLDebugPrint(2, u"[NotifyClientSender] Notify sending fail!!!, ProcessServiceEvent");
    // The mutex is released before the report, because the owner may destroy this sender in
    // response and the destructor takes the same mutex.
    VXLUnlockMutex(m_mutex);
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  // The multicast client closes its own socket once the datagram is out; only a unicast
  // connection is ours to close.
  m_socket = m_code == EVENT_NOTIFY_MULTICAST ? -1 : socket;
  VXLString name;
  name.Format(u"NotifyClientSenderTimer_%d", socket);
  m_timerId = VXLCreateTimer(&name);
  // Bounds the wait for an answer; without it a silent subscriber would keep this sender alive.
  if (m_timerId != -1) VXLStartTimer(m_timerId, gena::kNotifyAnswerWaitMs, ServiceTimerCallback, this);
  VXLUnlockMutex(m_mutex);
}

// The common end for an answer, a closed connection and a timeout. Socket and timer are reset to
// -1 so that neither the destructor nor a second call releases them again. The report comes after
// the unlock, as it may destroy this object.
void NOTIFYClientSender::Finish() {
  VXLLockMutex(m_mutex);
  if (m_socket != -1) CnC::VXLCloseClientSocket(m_socket);
  m_socket = -1;
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_timerId = -1;
  VXLUnlockMutex(m_mutex);
  m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

void NOTIFYClientSender::ProcessSocketReadEvent(int event, HTTPInfo* response) {
  // The answer affects only the log. A missing or different status ends the sender in the same
  // way, and the message is not sent again.
  if (response == nullptr || response->GetHeader() == nullptr || response->GetHeader()->Find(u"200") < 0) {
    VXLDebugPrint(2, u"[NotifyClientSender] subscriber did not answer 200\n");
  }
  Finish();
}

void NOTIFYClientSender::ProcessSocketCloseEvent(int socket) {
  // A multicast sender holds -1 here, so the close of a real socket does not end it; its timer
  // still can.
  if (socket != m_socket) return;
  Finish();
}

void NOTIFYClientSender::ProcessTimerEvent(VXLString* name) {
  VXLDebugPrint(2, u"[NotifyClientSender] No response from subscriber!!!, ProcessTimerEvent-%s",
                name != nullptr ? name->GetBuffer() : u"");
  // The time for an answer is over, so the connection is given up and closed.
  Finish();
}

// ---- NOTIFY (multicast event receiver) ----

NOTIFY::NOTIFY(StatusNotifier* owner, void* controlPointDevice) : m_owner(owner), m_controlPoint(controlPointDevice) {}
NOTIFY::~NOTIFY() = default;

std::unique_ptr<VXLString> NOTIFY::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] NOTIFY : Service ID = %d", m_serviceId);
  return s;
}

namespace {

// The elements below the reader's current element, in document order, descending into those
// with element children: each with text gives a {name, value} pair.
void CollectVariables(XMLReader* reader, VXLLinkedList* pairs) {
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* variable) -> int {
    if (variable->text != nullptr) {
      // The value lives only to the end of this block, so the pair has to hold a text of its own.
      // Escaped characters are resolved first, so the pair carries the plain value.
      const std::unique_ptr<VXLString> value = Own(VXLConversion::DlnaUnescapeXmlValue(variable->text));
      pairs->Append(new ArgumentList(variable->name, value.get()));
    }
    CollectVariables(reader, pairs);
    return 0;
  });
}

}  // namespace

// Appends to the caller's list and returns 0, or 8 when the text has no root element. The root's
// name is not checked. A root without property elements is accepted and adds nothing.
int ParsePropertySet(const VXLString* body, VXLLinkedList* pairs) {
  XMLReader* reader = VXLXmlParserGetDomMA(body);
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  if (root == nullptr) {
    XMLReaderDestroy(reader);
    return 8;
  }
  // Only the existence of the root matters, so its description is freed at once; the walk below
  // goes on through the reader.
  XMLReaderFreeNodeInfo(root);
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* property) -> int {
    // Other children of the root are passed over without making the message invalid.
    if (!upnp_detail::Has(property->name, u"property")) return 0;
    CollectVariables(reader, pairs);
    return 0;
  });
  XMLReaderDestroy(reader);
  return 0;
}

int NOTIFY::ParseMulticastEvent(const VXLString* header, const VXLString* body, VXLLinkedList** out) {
  *out = nullptr;
  const std::unique_ptr<VXLString> nt = Own(HTTPUtility::GetNTHeader(header));
  const std::unique_ptr<VXLString> nts = Own(HTTPUtility::GetNTSHeader(header));
  const std::unique_ptr<VXLString> seq = Own(HTTPUtility::GetSEQHeader(header));
  int result = 0;
  // Missing headers are ruled out first, since the comparisons below need the texts. A missing one
  // gives 400, a wrong value 412, and an unusable body 8.
  if (nt == nullptr || nts == nullptr || seq == nullptr) {
    result = 400;
  } else if (nt->Compare(u"upnp:event") != 0 || nts->Compare(u"upnp:propchange") != 0) {
    result = 412;
  }
  auto* properties = new VXLLinkedList();
  // The body is parsed only when the headers have passed, so a header error is never replaced by
  // 8.
  if (result == 0 && (body == nullptr || ParsePropertySet(body, properties) != 0)) result = 8;
  if (result != 0) {
    // Also frees pairs gathered before the failure; the caller's pointer stays null.
    FreeArgumentListList(properties);
    return result;
  }
  auto* list = new VXLLinkedList();
  const std::unique_ptr<VXLString> usn = Own(HTTPUtility::GetUSNHeader(header));
  const std::unique_ptr<VXLString> svcid = Own(HTTPUtility::GetSVCIDHeader(header));
  const std::unique_ptr<VXLString> level = Own(HTTPUtility::GetLVLHeader(header));
  const std::pair<const char16_t*, const VXLString*> records[] = {
      {u"USN", usn.get()}, {u"SEQ", seq.get()}, {u"SVCID", svcid.get()}, {u"eventLevel", level.get()}};
  for (const auto& r : records) {
    // USN, SVCID and level are optional and simply left out. SEQ is present at this point.
    if (r.second == nullptr) continue;
    VXLString name(r.first);
    list->Append(new ArgumentList(&name, r.second));
  }
  // The last item is itself a list, not an ArgumentList like those before it, so readers must
  // treat it differently. With all four headers the result has five items; with SEQ alone it has
  // two. From here the outer list owns the properties.
  list->Append(properties);
  *out = list;
  return 0;
}

void NOTIFY::ProcessSocketReadEvent(int event, HTTPInfo* request) {
  if (request == nullptr || event == -1) {
    VXLDebugPrint(2, u"[ NOTIFY::__NotifyRecv] Invalid Input arguments \n");
    return;
  }
  const VXLString* header = request->GetHeader();
  const std::unique_ptr<VXLString> host = Own(HTTPUtility::GetHOSTHeader(header));
  // The HOST value separates the two kinds of event: multicast messages carry the group's address,
  // and others go to the control point if there is one.
  const bool multicast = host != nullptr && host->Compare(gena::kMulticastHost) == 0;
  if (!multicast && m_controlPoint != nullptr && header != nullptr) {
    // Unicast events of subscriptions are the control point's.
    VXLLinkedList* events = nullptr;
    // On success the events are reported with code 0, where multicast events carry
    // EVENT_NOTIFY_MULTICAST. The owner needs the code to tell the two kinds of list apart.
    if (CPReceiveUnicastEvent(static_cast<UPnPCPDevice*>(m_controlPoint), request, &events) == 0) {
      ProfileEventData data(0, events);
      m_owner->NotifyServiceStatus(EVENT_NOTIFY_DONE, m_serviceId, &data);
    } else {
      m_owner->NotifyServiceStatus(EVENT_NOTIFY_DONE, m_serviceId, nullptr);
    }
    return;
  }
  if (!multicast) VXLDebugPrint(2, u"[ NOTIFY::__NotifyRecv] not a multicast event\n");
  VXLLinkedList* list = nullptr;
  // The order matters: parsing runs only for a multicast message with a header. If an earlier test
  // fails, the list is still null and nothing has to be freed.
  if (header == nullptr || !multicast || ParseMulticastEvent(header, request->GetBody(), &list) != 0) {
    // Dropped; the report without a list makes the owner remove this receiver.
    m_owner->NotifyServiceStatus(EVENT_NOTIFY_DONE, m_serviceId, nullptr);
    return;
  }
  ProfileEventData data(EVENT_NOTIFY_MULTICAST, list);
  // The list is not used here after the report; it goes to the owner with the data.
  m_owner->NotifyServiceStatus(EVENT_NOTIFY_DONE, m_serviceId, &data);
}

void NOTIFY::ProcessSocketCloseEvent(int socket) {
  if (socket != -1 && socket == m_socket) CnC::VXLCloseClientSocket(socket);
}
