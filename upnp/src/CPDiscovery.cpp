// SSDP of the control point: the M-SEARCH sender and the per-device announcement receiver.
#include <vxl/VXLConversion.h>
#include <vxl/VXLNetworkInterface.h>
#include <vxl/VXLSocket.h>
#include <vxl/VXLTimer.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/text/Utf.h>
#include <vxl/upnp/SOAP.h>

#include "CPHandlers.h"
#include "ModelText.h"

using namespace cpdetail;

namespace cpdetail {

// One HandlerTimer holds at most one timer, and starting it again replaces the old one. A failure
// to create or start the timer is not returned; it only leaves m_id at -1, and then no timer event
// will come.
void HandlerTimer::Start(const Text& name, long long ms, Service* handler) {
  Cancel();
  auto text = Make(name);
  m_id = VXLCreateTimer(text.get());
  if (m_id == -1) return;
  // The timer takes an int, so the wait is clamped to 0..2147483647 ms. A max-age of 4000000 s
  // would be 4000000000 ms and is cut to about 24.8 days instead of wrapping to a negative number.
  const int interval = static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms < 0 ? 0 : ms);
  if (VXLStartTimer(m_id, interval, ServiceTimerCallback, handler) == 0) {
    // A result of 0 means the timer did not start, but its id was already created and must be
    // given back.
    VXLCancelTimer(m_id);
    m_id = -1;
  }
}

void HandlerTimer::Cancel() {
  if (m_id != -1) VXLCancelTimer(m_id);
  m_id = -1;
}

namespace {

// Accepts exactly four decimal parts with single dots between them, and puts the first part in the
// highest byte: 10, 0, 0 and 5 give 0x0A000005. *out is written only on success.
bool ParseIPv4(std::u16string_view text, std::uint32_t* out) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::uint32_t part = 0;
    std::size_t digits = 0;
    // Stopping after three digits keeps part at 999 or less, so it cannot overflow. A fourth digit
    // is refused by the check for the dot or for the end of the text: "1234" gives 123, and then
    // the 4 is not a dot.
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 3) {
      part = part * 10 + (text[i] - u'0');
      ++i;
      ++digits;
    }
    if (digits == 0 || part > 255) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != u'.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *out = value;
  return true;
}

}  // namespace

// Finds the first selected interface in the same subnet as peer and records it as the one to use
// for that client. Returns false if peer is not a dotted IPv4 address or no interface fits.
bool MapPeerToInterface(const VXLString* peer) {
  std::uint32_t address = 0;
  if (!ParseIPv4(View(peer), &address)) return false;
  VXLLinkedList interfaces;
  VXLGetSelectedNetworkInterfacesMA(&interfaces);
  bool mapped = false;
  for (VXLListNode* n = interfaces.GetHeadNode(); n != nullptr && !mapped; n = n->next) {
    auto* info = static_cast<NetInfo*>(n->data);
    std::uint32_t local = 0, mask = 0;
    // A mask of 0 would match every peer, so it is skipped. With the mask 0xFFFFFF00, the peer
    // 0xC0A80114 and the local address 0xC0A80105 both reduce to 0xC0A80100 and match.
    if (info->GetStatus() != 1 || !ParseIPv4(View(info->GetIPAddress()), &local) ||
        !ParseIPv4(View(info->GetSubnetMask()), &mask) || mask == 0 || (local & mask) != (address & mask))
      continue;
    VXLString client(peer);
    VXLMapClientToInterface(&client, info->GetIPAddress());
    mapped = true;
  }
  // The NetInfo records belong to this function. The loop ends through mapped instead of a return,
  // so they are freed on success too, and not before the mapper has read the address from one of
  // them.
  interfaces.Clear(upnp_detail::DeleteItem<NetInfo>);
  return mapped;
}

// Resolves url against the device's URL base and location, then splits the result. Both parts must
// be non-empty; after false, host and path may be untouched or half filled, so callers must not
// use them.
bool HostAndPath(const UPnPDevice* device, const VXLString* url, Text* host, Text* path) {
  if (device == nullptr || url == nullptr) return false;
  std::unique_ptr<VXLString> base(device->GetURLBase());
  std::unique_ptr<VXLString> location(device->GetLocation());
  std::unique_ptr<VXLString> absolute(HTTPUtility::extractAbsolutePathFromSvcURL(url, base.get(), location.get()));
  if (!absolute) return false;
  *host = Take(HTTPUtility::getHostFromAbsolutePath(absolute.get()));
  *path = Take(HTTPUtility::getRelativePathFromAbsolutePath(absolute.get()));
  return !host->empty() && !path->empty();
}

int SendRequest(UPnPCPDevice* cp, const Text& ip, int port, const Text& request,
                void (UPnPCPDevice::*reply)(HTTPInfo*)) {
  // The length passed on counts UTF-8 bytes, which can exceed the number of UTF-16 units, so the
  // text is converted before it is measured.
  const std::string bytes = vxl::text::Utf16ToUtf8(request);
  auto peer = Make(ip);
  ProfileServerCallback* response = cp->CreateServerCallback(reply);
  ProfileClientCallback* done = cp->CreateClientCallback();
  const int socket =
      CnC::VXLStartHTTPClient(peer.get(), port, static_cast<int>(bytes.size()), bytes.c_str(), response, done);
  // Without a socket no callback will be run, and both objects are still ours to delete.
  if (socket == -1) {
    delete response;
    delete done;
  }
  return socket;
}

}  // namespace cpdetail

// ---- sender ----

SSDPCPSender::~SSDPCPSender() = default;

std::unique_ptr<VXLString> SSDPCPSender::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ CONTROLPOINT ] SSDPCPSender : Service ID = %d", m_serviceId);
  return s;
}

// In mode 0, address is the local interface to multicast from and port is unused; in any other
// mode, address and port name the host being searched for. The search ends with
// EVENT_SSDP_SENDER_DONE, sent by the timer or at once when sending fails.
void SSDPCPSender::Search(int mode, const Text& address, int port) {
  VXLString timerName;
  timerName.Format(u"SSDPCPSenderTimer_%d", m_serviceId);
  if (mode == 0) {
    m_interface = address;
    // A setting of 0 counts as unset and becomes 10 seconds.
    const int mx = m_cp->GetMSearchMX() == 0 ? 10 : m_cp->GetMSearchMX();
    VXLString text;
    auto st = Make(m_cp->TargetTypeFull());
    // The arguments must follow the order of the placeholders in the template: target then MX
    // here, but address, port and target for the host search below.
    text.Format(UPnPHelper::GetInstance()->MSearchTemplate.GetBuffer(), st->GetBuffer(), mx);
    auto group = Make(u"239.255.255.250");
    auto iface = Make(address);
    // UDP may lose a datagram, so the same search goes out three times.
    for (int i = 0; i < 3; ++i) {
      const int length = static_cast<int>(vxl::text::Utf8Length(View(&text)));
      if (CnC::VXLStartHTTPMClient(group.get(), 1900, length, &text, iface.get()) == -1) {
        VXLDebugPrint(2, u"[SSDPCPSender::__InitiateMSearch] Invalid Socket.. Send Failed.. \n");
        m_owner->NotifyServiceStatus(EVENT_SSDP_SENDER_DONE, m_serviceId, nullptr);
        return;
      }
      // The first copy starts the 15 s window for answers; the later ones do not extend it.
      if (!m_timer.Running()) m_timer.Start(Str(&timerName), 15000, this);
    }
    return;
  }
  m_interface.clear();
  auto ip = Make(address);
  std::unique_ptr<VXLString> iface(CopyOrNull(VXLGetInterfaceForClient(ip.get())));  // the mapper keeps its text
  auto st = Make(m_cp->TargetTypeFull());
  VXLString text;
  text.Format(UPnPHelper::GetInstance()->MSearchToHostTemplate.GetBuffer(), ip->GetBuffer(), port, st->GetBuffer());
  auto group = Make(u"239.255.255.250");
  bool sent = false;
  // A host with no known interface skips the loop, leaves sent false and is reported as done
  // straight away.
  for (int i = 0; i < 2 && iface; ++i) {
    const int length = static_cast<int>(vxl::text::Utf8Length(View(&text)));
    // The call stands left of the ||, so the second copy is sent even when the first succeeded;
    // with sent on the left it would be skipped.
    sent = CnC::VXLStartHTTPMClient(group.get(), 1900, length, &text, iface.get()) != -1 || sent;
  }
  if (sent && !m_timer.Running()) m_timer.Start(Str(&timerName), 5000, this);
  if (!sent) m_owner->NotifyServiceStatus(EVENT_SSDP_SENDER_DONE, m_serviceId, nullptr);
}

void SSDPCPSender::ProcessTimerEvent(VXLString*) {
  m_timer.Cancel();
  m_owner->NotifyServiceStatus(EVENT_SSDP_SENDER_DONE, m_serviceId, nullptr);
}

// ---- receiver ----

SSDPCPReceiver::~SSDPCPReceiver() = default;

std::unique_ptr<VXLString> SSDPCPReceiver::Describe() {
  auto s = std::make_unique<VXLString>();
  s->Format(u"[ CONTROLPOINT ] SSDPCPReceiver : Service ID = %d, UniqueID = %s", m_serviceId,
            m_uniqueId ? m_uniqueId->GetBuffer() : u"NULL");
  return s;
}

// The event exists only during the call. EVENT_SSDP_RECEIVER_DONE deletes this receiver, so a
// caller must return afterwards without touching a member.
void SSDPCPReceiver::Report(int code, int dataCode, void* data) {
  ProfileEventData event(dataCode, data);
  m_owner->NotifyServiceStatus(code, m_serviceId, &event);
}

// The seconds are widened before the multiplication: 3000000 s makes 3000000000 ms, more than an
// int holds. HandlerTimer::Start then applies its limit.
void SSDPCPReceiver::RestartExpiry(int seconds) {
  VXLString name;
  name.Format(u"SSDPCPReceiverTimer_%d", m_serviceId);
  m_expiry.Start(Str(&name), static_cast<long long>(seconds) * 1000, this);
}

// Builds the first record of a device, before its description is known. The IP address is the
// packet sender's, while the port and description path come from its location. Returns null if the
// location cannot be split; otherwise the caller owns the device.
ExternalUPnPDevice* SSDPCPReceiver::NewDevice(const cprules::SsdpPacket& packet, HTTPInfo* message) {
  cprules::LocationParts parts;
  if (!cprules::SplitLocation(packet.location, &parts)) return nullptr;
  auto device = std::make_unique<ExternalUPnPDevice>();
  VXLString ip;
  VXLSocketIPToString(message->GetIPAddressValue(), &ip);
  // The description fetch later asks which interface serves this address, so the entry is made
  // now. A peer in no local subnet gets none, and the device is built all the same.
  MapPeerToInterface(&ip);
  device->SetIPAddress(&ip);
  device->SetLocation(Make(packet.location).get());
  if (!parts.path.empty()) device->SetDescURL(Make(parts.path).get());
  device->SetUDN(Make(m_udn).get());
  device->SetPort(parts.port);
  device->SetMaxAge(packet.maxAge);
  return device.release();
}

// A packet this receiver cannot use: dropped. A receiver that has asked for its device's
// description stays with it, for a device leaves only by byebye or expiry, with its notice;
// any other receiver holds nothing and goes.
void SSDPCPReceiver::DropPacket() {
  if (!m_requested) Report(EVENT_SSDP_RECEIVER_DONE, 0, nullptr);
}

// What a packet leads to depends on two things: m_requested, set once this receiver has asked for
// the description, and known, the device if the control point already lists it. The first usable
// announcement starts the fetch, later ones renew the expiry, and a byebye removes the device.
void SSDPCPReceiver::ProcessSocketReadEvent(int, HTTPInfo* message) {
  if (message == nullptr) return;
  const std::u16string_view header = View(message->GetHeader());
  const cprules::SsdpPacket packet = cprules::ClassifySsdp(header, m_cp->TargetType());
  // Until the request, the UDN follows the latest packet; afterwards it is fixed, so a later
  // packet cannot tie this receiver to another device.
  if (!m_requested) m_udn = packet.udn;
  if (header.empty() || m_udn.empty()) {
    VXLDebugPrint(2, u"[SSDPCPReceiver::__ProcessReceivedPacket] Empty Buffer or no USN\n");
    DropPacket();
    return;
  }
  auto udn = Make(m_udn);
  UPnPDevice* known = m_cp->FindDevice(udn.get());
  switch (packet.kind) {
    case cprules::SsdpKind::Unusable:
      VXLDebugPrint(2, u"[SSDPCPReceiver::__ProcessReceivedPacket] The header doesn't contain all necessary fields\n");
      DropPacket();
      return;
    case cprules::SsdpKind::Ignored:
      // A receiver that never asked for a description has nothing to keep: let it go.
      if (!m_requested && known == nullptr) Report(EVENT_SSDP_RECEIVER_DONE, 0, nullptr);
      return;
    case cprules::SsdpKind::SearchResponse:
    case cprules::SsdpKind::Alive: {
      if (known != nullptr) {
        RestartExpiry(packet.maxAge);
        // An alive packet only renews the expiry; a search response also makes an unavailable
        // device available again and tells the owner.
        if (packet.kind == cprules::SsdpKind::SearchResponse && known->GetAvailable() == 0) {
          known->SetAvailable(1);
          Report(EVENT_DEVICE_AVAILABLE_AGAIN, 0, known);
        }
        return;
      }
      if (m_requested) return;  // its description is being fetched
      ExternalUPnPDevice* device = NewDevice(packet, message);
      if (device == nullptr) {
        Report(EVENT_SSDP_RECEIVER_DONE, 0, nullptr);
        return;
      }
      RestartExpiry(packet.maxAge);
      if (packet.kind == cprules::SsdpKind::Alive) {
        cprules::Pairs extra;
        VXLLinkedList* list = nullptr;
        // With no extra headers, list stays null and that is what the control point gets. The list
        // is not freed here, unlike the byebye list below.
        if (cprules::UnknownHeaders(header, &extra)) {
          list = new VXLLinkedList();
          for (const auto& [name, value] : extra) list->Append(new ArgumentList(Make(name).get(), Make(value).get()));
        }
        m_cp->SetUnknownSSDPHeaders(list);
      }
      // Set before the report, so the state is already right while the owner handles the event.
      m_requested = true;
      Report(EVENT_GET_DESCRIPTION, 0, device);
      return;
    }
    case cprules::SsdpKind::ByeBye: {
      if (!m_requested || known == nullptr ||
          !cprules::ContainsNoCase(View(known->DeviceTypeRef()), m_cp->TargetType())) {
        VXLDebugPrint(
            2,
            u"[SSDPCPReceiver::__ProcessReceivedPacket] The device that has sent a byebye is not a part of the list\n");
        // A byebye for a device that is not listed ends the receiver even during a fetch. The data
        // code is 0, so this does not count as a removal.
        if (known == nullptr) Report(EVENT_SSDP_RECEIVER_DONE, 0, nullptr);
        return;
      }
      // The timer must be stopped before the report, as this receiver no longer exists after it.
      m_expiry.Cancel();
      cprules::Pairs extra;
      // Always allocated, so a byebye without extra headers reports an empty list and not null.
      auto* list = new VXLLinkedList();
      if (cprules::UnknownHeaders(header, &extra)) {
        for (const auto& [name, value] : extra) list->Append(new ArgumentList(Make(name).get(), Make(value).get()));
      }
      // The report deletes this receiver; the list is freed by the caller's copy below.
      ProfileEventData event(CP_DEVICE_REMOVED, list);
      // After this call only the local list may be used. It is freed right away, so the owner has
      // to copy any header it wants to keep.
      m_owner->NotifyServiceStatus(EVENT_SSDP_RECEIVER_DONE, m_serviceId, &event);
      FreeArgumentListList(list);
      return;
    }
  }
}

// Runs when no announcement renewed the max-age in time. A listed device is reported as removed,
// with null in place of the header list a byebye brings; for an unlisted one there is nothing to
// remove.
void SSDPCPReceiver::ProcessTimerEvent(VXLString*) {
  auto udn = Make(m_udn);
  m_expiry.Cancel();
  if (m_cp->FindDevice(udn.get()) == nullptr) return;
  Report(EVENT_SSDP_RECEIVER_DONE, CP_DEVICE_REMOVED, nullptr);
}
