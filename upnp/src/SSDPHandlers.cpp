// ALIVEClient, BYEBYEClient and MSEARCH.
#include "SSDPHandlers.h"

#include <cstdlib>

#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include "SSDPMessages.h"
#include "UPnPControlDevice.h"

#include "ModelText.h"

namespace {

// Turns start events, timer ticks and search requests into SSDP datagrams. ALIVEClient keeps the
// address from its start event and sends from RunCycle, which arms a timer that leads back through
// ProcessTimerEvent to the next RunCycle. BYEBYEClient sends everything within one call and then
// reports to its owner. MSEARCH queues a delayed reply for each matched target; timer ticks take
// the replies out, and the owner is told to release the handler once the queue is empty. Timers
// hold a raw pointer to their handler, so the destructors of ALIVEClient and MSEARCH cancel them.
constexpr int kFirstRepeatMs = 10000;
// While the max-age is 0 nothing can be announced; look again at this pace.
constexpr int kIdleRepeatMs = 10000;

// The address a start command carries; the record and the command are deleted here.
std::unique_ptr<VXLString> TakeAddress(ProfileEventData* data) {
  // The caller gives up the record, the command and the text together, so each must have been
  // created with new.
  std::unique_ptr<VXLString> address;
  if (data != nullptr) {
    std::unique_ptr<Command> command(static_cast<Command*>(data->GetData()));
    if (command != nullptr) {
      std::unique_ptr<VXLString> text(static_cast<VXLString*>(command->GetData()));
      // An empty text counts as missing and is freed with the command, so a non-null result has at
      // least one character.
      if (text != nullptr && text->GetLength() > 0) address = std::move(text);
    }
    delete data;
  }
  return address;
}

std::u16string HttpLocation(UPnPControlDevice* device, const VXLString* address) {
  // The port and path are read on each call. While either is missing the result is empty, which
  // callers take as a sign to send nothing.
  const int port = UPnPControlDevice::HttpServerPort();
  const VXLString* path = device->DescURLRef();
  if (address == nullptr || address->GetLength() == 0 || port == 0 || path == nullptr) return std::u16string();
  return ssdp::Location(ssdp::Text(address), port, ssdp::Text(path));
}

}  // namespace

// ---- ALIVEClient ----

// An announcer never reports to its owner: the owner removes it.
ALIVEClient::ALIVEClient(StatusNotifier*, UPnPControlDevice* device) : m_device(device) {}

ALIVEClient::~ALIVEClient() {
  // The timer was started with this as its argument, so it must not outlive the object. The id -1
  // means that no timer is held.
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
}

std::unique_ptr<VXLString> ALIVEClient::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] ALIVEClient : Service ID = %d", m_serviceId);
  return s;
}

int ALIVEClient::SendAliveMsg(int event, ProfileEventData* data, const VXLString* deniedMac) {
  // Taken before the event is checked, so the record and its command are freed on the error
  // returns too.
  std::unique_ptr<VXLString> address = TakeAddress(data);
  if (event != EVENT_SERVICE_START) {
    VXLDebugPrint(2, u"[ALIVEClient:: ProcessServiceEvent] unexpected event %d\n", event);
    return 1;
  }
  if (address == nullptr) {
    VXLDebugPrint(2, u"[ALIVEClient:: ProcessServiceEvent]  Interface Address is Missing \n");
    return 1;
  }
  // Kept as a member because the later cycles, started by the timer, send through the same
  // interface.
  m_address = std::move(address);
  RunCycle(true, deniedMac);
  // 0 means that a cycle ran, not that a datagram went out: SendPass may have found no location or
  // a max-age of 0.
  return 0;
}

int ALIVEClient::SendPass(const VXLString* deniedMac) {
  // Fetched on the first pass and fetched again as long as it is empty. Once there is a value,
  // later passes reuse it.
  if (m_udn == nullptr || m_udn->GetLength() == 0) m_udn = m_device->GetUDN();
  const int maxAge = m_device->GetMaxAge();
  const std::u16string location = HttpLocation(m_device, m_address.get());
  // Both values are read anew in each pass, so a device that is not ready yet starts to announce
  // in a later cycle without a new start event.
  if (maxAge == 0 || location.empty()) return 0;
  const std::u16string udn = ssdp::Text(m_udn.get());
  const std::u16string denied = ssdp::Text(deniedMac);
  int sent = 0;
  for (const std::u16string& nt : ssdp::AnnouncementSet(m_device)) {
    const std::u16string text =
        ssdp::AliveMessage(nt, ssdp::Usn(udn, nt), maxAge, location, deniedMac != nullptr ? &denied : nullptr);
    VXLString payload(text.c_str());
    VXLString group(ssdp::kGroup);
    const bool ok = CnC::VXLStartHTTPMClient(&group, ssdp::kPort, payload.GetLength(), &payload, m_address.get()) != -1;
    // Once the first message is out, sent is at least 1, so a later failure costs only its own
    // message. With five targets and the third failing, the pass returns 4.
    if (ok) ++sent;
    if (!ok && sent == 0) break;  // the rootdevice message failed: skip the rest of the pass
  }
  return sent;
}

void ALIVEClient::RunCycle(bool first, const VXLString* deniedMac) {
  // Multicast UDP does not guarantee delivery, so the whole set goes out twice in each cycle.
  m_sent += SendPass(deniedMac);
  m_sent += SendPass(deniedMac);
  VXLString name;
  name.Format(u"AliveClientTimer_%d", m_serviceId);
  m_timerId = VXLCreateTimer(&name);
  const int maxAge = m_device->GetMaxAge();
  // Half the max-age renews the announcement before receivers let it expire: 1800 s gives 900000
  // ms, or 15 minutes. The period differs between cycles, so each cycle creates a new timer.
  const int period = first ? kFirstRepeatMs : maxAge > 0 ? maxAge * 1000 / 2 : kIdleRepeatMs;
  // A return of 0 is taken as failure. The id goes back to -1 so that the destructor does not
  // cancel the timer a second time, and no further cycle follows.
  if (m_timerId != -1 && VXLStartTimer(m_timerId, period, ServiceTimerCallback, this) == 0) {
    VXLCancelTimer(m_timerId);
    m_timerId = -1;
  }
}

void ALIVEClient::ProcessTimerEvent(VXLString* name) {
  // Cancelled before RunCycle stores the id of the next timer in the same member.
  if (m_timerId != -1) VXLCancelTimer(m_timerId);
  m_timerId = -1;
  VXLString expected;
  // The name is rebuilt from the service id, so the id must not change while a timer is pending;
  // otherwise the tick is rejected and the repeats end.
  expected.Format(u"AliveClientTimer_%d", m_serviceId);
  if (name == nullptr || expected.CompareNoCase(name) != 0) {
    VXLDebugPrint(2, u"ProcessTimerEvent>> Wrong TImer Name ");
    return;
  }
  // The denied MAC goes out only with the cycle of the start call; repeats leave that header out.
  RunCycle(false, nullptr);
}

// ---- BYEBYEClient ----

BYEBYEClient::BYEBYEClient(StatusNotifier* owner, UPnPControlDevice* device)
    : m_owner(owner), m_device(device), m_udn(device->GetUDN()) {}

BYEBYEClient::~BYEBYEClient() = default;

std::unique_ptr<VXLString> BYEBYEClient::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] BYEBYEClient : Service ID = %d", m_serviceId);
  return s;
}

void BYEBYEClient::ProcessServiceEvent(int event, ProfileEventData* data) {
  std::unique_ptr<VXLString> address = TakeAddress(data);
  // A wrong event and a missing address end alike: the owner gets EVENT_SERVICE_ABORTED and
  // nothing is sent.
  if (event != EVENT_SERVICE_START || address == nullptr) {
    m_owner->NotifyServiceStatus(EVENT_SERVICE_ABORTED, m_serviceId, nullptr);
    return;
  }
  const std::u16string udn = ssdp::Text(m_udn.get());
  const std::vector<std::u16string> set = ssdp::AnnouncementSet(m_device);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < set.size(); ++i) {
      // A goodbye carries neither max-age nor location, so unlike an announcement it goes out when
      // those are unavailable.
      VXLString payload(ssdp::ByeByeMessage(set[i], ssdp::Usn(udn, set[i])).c_str());
      VXLString group(ssdp::kGroup);
      const int ok =
          CnC::VXLStartImmediateHTTPMClient(&group, ssdp::kPort, payload.GetLength(), &payload, address.get());
      // This call reports failure with 0, where VXLStartHTTPMClient uses -1. The break leaves only
      // the current pass, so the second one still tries.
      if (ok == 0 && i == 0) break;
    }
  }
  // Reported even if sends failed. It stays the last statement, so no member is touched after the
  // owner has been told.
  m_owner->NotifyServiceStatus(EVENT_SERVICE_FINISHED, m_serviceId, nullptr);
}

// ---- MSEARCH ----

MSEARCH::MSEARCH(StatusNotifier* owner, UPnPControlDevice* device) : m_owner(owner), m_device(device) {}

MSEARCH::~MSEARCH() {
  // Replies still waiting are dropped with the handler; their timers would otherwise call into a
  // deleted object.
  for (const Reply& r : m_pending) VXLCancelTimer(r.timerId);
}

std::unique_ptr<VXLString> MSEARCH::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ DEVICE ] MSEARCH : Service ID = %d", m_serviceId);
  return s;
}

void MSEARCH::ProcessSocketReadEvent(int event, HTTPInfo* request) {
  if (event != 1 || request == nullptr) {
    VXLDebugPrint(2, u"[MSEARCH] invalid request\n");
    m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
    return;
  }
  const VXLString* header = request->GetHeader();
  bool valid = ssdp::IsValidSearchHeader(header);
  m_mx = HTTPUtility::GetMXValue(header);
  // ReplyDelayMs divides by a multiple of MX, so an MX below 1 must be turned away here.
  valid = valid && m_mx >= 1;
  std::unique_ptr<VXLString> st(HTTPUtility::GetSTHeader(header));
  m_port = request->GetPort();
  // Copied into the handler because the replies are sent from timer ticks, after this call has
  // returned.
  m_client = upnp_detail::CopyOrNull(request->GetClientIPAddress());
  if (valid && st != nullptr && m_port != 0 && m_client != nullptr) {
    m_udn = m_device->GetUDN();
    for (const std::u16string& target :
         ssdp::MatchSearchTarget(ssdp::Text(st.get()), ssdp::AnnouncementSet(m_device))) {
      // The result is not needed: a target whose timer fails is left out of m_pending and the
      // others go on.
      Schedule(target);
    }
  } else {
    VXLDebugPrint(2, u"[MSEARCH] invalid M-SEARCH, no reply\n");
  }
  // Covers a rejected request, a target that matches nothing and timers that all failed. Otherwise
  // ProcessTimerEvent reports the release after the last reply.
  if (m_pending.empty()) m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

bool MSEARCH::Schedule(const std::u16string& st) {
  const int delay = ssdp::ReplyDelayMs(m_mx, VXLRand());
  VXLString name;
  // A tick brings back only the timer's name, so the name is stored with the reply to find it
  // again. A delay of 1730 gives RandomTimer_1730.
  name.Format(u"RandomTimer_%d", delay);
  const int id = VXLCreateTimer(&name);
  if (id == -1) return false;
  // Queued before the timer starts, so that a tick finds its entry. If the start fails, pop_back
  // removes exactly this entry.
  m_pending.push_back(Reply{ssdp::Text(m_client.get()), m_port, st, ssdp::Text(&name), id});
  if (VXLStartTimer(id, delay, ServiceTimerCallback, this) == 0) {
    VXLCancelTimer(id);
    m_pending.pop_back();
    return false;
  }
  return true;
}

void MSEARCH::ProcessTimerEvent(VXLString* name) {
  const std::u16string fired = ssdp::Text(name);
  for (size_t i = 0; i < m_pending.size(); ++i) {
    if (m_pending[i].timerName != fired) continue;
    // A copy, because erase destroys the element before SendReply uses it.
    const Reply reply = m_pending[i];
    VXLCancelTimer(reply.timerId);
    m_pending.erase(m_pending.begin() + static_cast<long>(i));
    SendReply(reply);
    break;
  }
  if (m_pending.empty()) m_owner->NotifyServiceStatus(EVENT_SERVICE_RELEASE, m_serviceId, nullptr);
}

void MSEARCH::SendReply(const Reply& reply) {
  VXLString client(reply.client.c_str());
  VXLString* interfaceAddress = VXLGetInterfaceForClient(&client);
  // Answer only a sender on the subnet of the interface it reached us through: an answer to
  // an address beyond it would go out through a router.
  NetInfo* info = interfaceAddress != nullptr ? VXLReadSelectedNetIfInfo(interfaceAddress) : nullptr;
  if (info == nullptr || !ssdp::SameSubnet(&client, interfaceAddress, info->GetSubnetMask())) {
    VXLDebugPrint(2, u"[MSEARCH] sender %s is on no subnet of ours, no reply\n", client.GetBuffer());
    return;
  }
  // Max-age, location and date are taken when the reply leaves, not when it was queued. The
  // location names the interface that faces this client.
  const int maxAge = m_device->GetMaxAge();
  const std::u16string location = HttpLocation(m_device, interfaceAddress);
  std::unique_ptr<VXLString> date(HTTPUtility::GetHttpDate());
  if (maxAge == 0 || location.empty() || date == nullptr) return;
  const std::u16string udn = ssdp::Text(m_udn.get());
  VXLString payload(
      ssdp::SearchReply(maxAge, ssdp::Text(date.get()), location, reply.st, ssdp::Usn(udn, reply.st)).c_str());
  // A failed send is only logged. The reply has already left the queue, so it is not tried again.
  if (CnC::VXLStartImmediateHTTPUClient(&client, reply.port, payload.GetLength(), &payload) == 0) {
    VXLDebugPrint(2, u"[MSEARCH] Packet Sending(UDP) failed by MSEARCH class ");
  }
}
