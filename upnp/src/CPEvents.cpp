// The unicast GENA event path of the control point: which subscription an event belongs to,
// its SEQ bookkeeping, the state variables it updates (LastChange included) and the reply.
#include <vxl/VXLConversion.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPInfo.h>
#include "GENAHandlers.h"
#include <vxl/upnp/XMLReader.h>

#include "CPHandlers.h"
#include "UPnPSubscription.h"
#include "XMLWalk.h"

using namespace cpdetail;

namespace {

struct Match {
  UPnPDevice* device = nullptr;
  UPnPService* service = nullptr;
  UPnPSubscription* subscription = nullptr;
};

// Walks the devices and their services and every subscription of each: a service may hold a
// dead subscription beside its new one until the dead one is removed.
bool AnySubscription(UPnPCPDevice* cp) {
  for (UPnPDevice* d : cp->Devices()) {
    for (VXLListNode* n = d->GetServiceList() ? d->GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
      auto* s = static_cast<UPnPService*>(n->data);
      if (s->GetSubscriberList() != nullptr && s->GetSubscriberList()->GetCount() > 0) return true;
    }
  }
  return false;
}

Match FindBySid(UPnPCPDevice* cp, std::u16string_view sid) {
  for (UPnPDevice* d : cp->Devices()) {
    for (VXLListNode* n = d->GetServiceList() ? d->GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
      auto* s = static_cast<UPnPService*>(n->data);
      if (UPnPSubscription* found = SubscriptionBySid(s, sid)) return Match{d, s, found};
    }
  }
  return Match{};
}

void Reply(HTTPInfo* message, int code) {
  if (message->GetPort() < 0) {
    VXLDebugPrint(2, u"[ NOTIFY::__NotifyResponseError] port < 0\n");
    return;
  }
  const char* text = nullptr;
  switch (code) {
    case 200:
      text = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      break;
    case 400:
      text = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      break;
    case 412:
      text = "HTTP/1.1 412 Precondition Failed\r\nConnection: close\r\n\r\n";
      break;
    default:
      VXLDebugPrint(2, u"Cudn't send error msg\n");
      return;
  }
  CnC::VXLSendHttpResponsePacket(message->GetSocket(), static_cast<int>(std::char_traits<char>::length(text)), text,
                                 nullptr);
}

// LastChange: each element below the first instance whose name is a variable of the service
// takes that element's "val" attribute.
int UpdateFromLastChange(UPnPService* service, const VXLString* value) {
  XMLReader* reader = VXLXmlParserGetDomMA(value);
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  if (root == nullptr) {
    XMLReaderDestroy(reader);
    return 1;
  }
  XMLReaderFreeNodeInfo(root);
  int result = 1;
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo*) -> int {
    result = 0;
    upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* variable) -> int {
      StateVariable* sv = service->FindStateVariable(variable->name);
      if (sv == nullptr) return 0;
      VXLString valName(u"val");
      for (VXLString** a = variable->attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2) {
        if (a[0]->CompareNoCase(&valName) == 0) {
          sv->SetValue(a[1]);
          break;
        }
      }
      return 0;
    });
    return 1;  // only the first instance
  });
  XMLReaderDestroy(reader);
  return result;
}

void UpdateVariables(UPnPService* service, VXLLinkedList* pairs) {
  for (VXLListNode* n = pairs->GetHeadNode(); n != nullptr; n = n->next) {
    auto* pair = static_cast<ArgumentList*>(n->data);
    StateVariable* sv = service->FindStateVariable(pair->name.get());
    if (sv == nullptr) continue;
    sv->SetValue(pair->value.get());
    if (View(pair->name.get()) == u"LastChange" && pair->value != nullptr)
      UpdateFromLastChange(service, pair->value.get());
  }
}

}  // namespace

int CPReceiveUnicastEvent(UPnPCPDevice* cp, HTTPInfo* message, VXLLinkedList** list) {
  *list = nullptr;
  const std::u16string_view header = View(message->GetHeader());
  Match match;
  const int verdict = cprules::ValidateEventHeader(header, AnySubscription(cp), [&](std::u16string_view sid) {
    match = FindBySid(cp, sid);
    return match.subscription != nullptr;
  });
  VXLDebugPrint(8, u"[ NOTIFY::__NotifyRecv] verdict %d: %s\n", verdict,
                message->GetHeader() ? message->GetHeader()->GetBuffer() : u"");
  if (verdict == 412 && match.subscription == nullptr && cp->AwaitingGrants() > 0 &&
      !cprules::SubscriptionSid(header).empty() && message->GetPort() >= 0) {
    // Possibly the initial event of a subscription whose reply is still on its way.
    cp->HoldEvent(cprules::SubscriptionSid(header), message);
    Reply(message, 200);
    return 1;
  }
  if (verdict == 1) {
    VXLDebugPrint(2, u"The notify message is not from any of the selected Devices\n");
    return verdict;
  }
  if (verdict != 0) {
    Reply(message, verdict);
    return verdict;
  }
  // SEQ: the expected key advances (skipping 0, the initial event's key); another value is
  // accepted without touching the stored key.
  std::uint32_t key = match.subscription->GetEventKey();
  if (static_cast<long long>(key) == cprules::EventSeq(header)) {
    key = key + 1 == 0 ? 1 : key + 1;
    match.subscription->SetEventKey(key);
  }
  const Text typeName = Str(match.service->ServiceTypeRef());
  bool listed = false;
  for (VXLListNode* n = cp->GetServiceList() ? cp->GetServiceList()->GetHeadNode() : nullptr; n; n = n->next) {
    auto* own = static_cast<UPnPService*>(n->data);
    listed = listed || (!typeName.empty() && cprules::ContainsNoCase(View(own->ServiceTypeRef()), typeName));
  }
  if (listed) {
    auto* pairs = new VXLLinkedList();
    if (message->GetBody() != nullptr && ParsePropertySet(message->GetBody(), pairs) == 0) {
      UpdateVariables(match.service, pairs);
      auto* out = new VXLLinkedList();
      auto* sid = new VXLString(u"uuid:");
      sid->Append(match.subscription->SIDRef());
      out->Append(sid);
      auto* seq = new VXLString();
      seq->SetFromUInt64(key);
      out->Append(seq);
      out->Append(pairs);
      *list = out;
    } else {
      FreeArgumentListList(pairs);
    }
  }
  Reply(message, 200);
  return 0;
}
