// The control device's control, eventing and multicast-event paths.
#include <new>
#include <utility>

#include <presenter/Veltroy.h>
#include <presenter/UserEvents.h>
#include <vxl/VXLConversion.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/upnp/DescriptionServer.h>
#include "GENAHandlers.h"
#include "GENARules.h"
#include <vxl/upnp/Profile.h>
#include <vxl/upnp/SOAP.h>
#include "SSDPMessages.h"
#include "UPnPControlDevice.h"
#include <vxl/upnp/XMLReader.h>

#include "ModelText.h"
#include "XMLWalk.h"

using upnp_detail::HasText;
using upnp_detail::Own;

namespace {

// The local part of an element name ("s:Body" gives "Body").
std::unique_ptr<VXLString> LocalName(const VXLString* name) {
  const int colon = name->FindChar(u':');
  return colon < 0 ? std::make_unique<VXLString>(name) : Own(name->Mid(colon + 1, name->GetLength() - colon - 1));
}

}  // namespace

// Fills arguments with one entry per child of the action element and returns 0, or 2 for a missing
// or empty body, or 8 when the root, the Body or the action is missing or an argument has no name.
// Entries appended before such a failure stay in the list, so the caller has to free them either
// way.
int UPnPControlDevice::ParseSOAPMessage(const VXLString* body, VXLLinkedList* arguments) {
  if (body == nullptr || body->GetLength() == 0) return 2;
  XMLReader* reader = VXLXmlParserGetDomMA(body);
  XMLNodeInfo* root = VXLXmlParserGetFirstNode(reader);
  if (root == nullptr) {
    XMLReaderDestroy(reader);
    return 8;
  }
  // The Body is compared with its prefix, so the expected tag is built from the root's attributes,
  // which alternate name and value and end with null. The first "xmlns:" declaration decides:
  // "xmlns:s" has at = 0 and length 7, so Mid(6, 1) gives "s" and the tag becomes "s:Body".
  // Without a declaration it stays "Body".
  VXLString bodyTag(u"Body");
  for (int i = 0; root->attributes != nullptr && root->attributes[i] != nullptr; i += 2) {
    const VXLString* name = root->attributes[i];
    const int at = name->FindNoCase(u"xmlns:");
    if (at < 0) continue;
    if (const std::unique_ptr<VXLString> prefix = Own(name->Mid(at + 6, name->GetLength() - at - 6))) {
      bodyTag.Assign(prefix.get());
      bodyTag.Append(u":Body");
    }
    break;
  }
  XMLReaderFreeNodeInfo(root);
  int result = 8;
  bool seenBody = false;
  upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* child) -> int {
    if (child->name == nullptr) return 1;
    if (child->name->Compare(&bodyTag) != 0) {
      // A SOAP Header in front of the Body is allowed and carries nothing we use.
      const std::unique_ptr<VXLString> local = LocalName(child->name);
      const bool header = local != nullptr && local->Compare(u"Header") == 0;
      if (!header) VXLDebugPrint(2, u"[UPnPControlDevice::__ParseSOAPMessage] Body tag is not present");
      // Zero lets the walk go on to the next sibling and non-zero ends it, so anything but a
      // Header in front of the Body ends the search.
      return header ? 0 : 1;
    }
    seenBody = true;
    XMLNodeInfo* action = VXLXmlParserGetChildNode(reader);
    if (action != nullptr) {
      result = 0;
      upnp_detail::ForEachChild(reader, [&](XMLNodeInfo* argument) -> int {
        if (!HasText(argument->name)) {
          result = 8;
          return 1;
        }
        // The node's texts move into the argument: the node is freed right after this visit.
        auto* entry = new ArgumentList();
        entry->name.reset(std::exchange(argument->name, nullptr));
        entry->value.reset(std::exchange(argument->text, nullptr));
        // An argument without text counts as an empty string, but a string that has no buffer is
        // turned into null, so whoever reads value has to test it.
        if (entry->value == nullptr) entry->value = std::make_unique<VXLString>(u"");
        if (entry->value->GetBuffer() == nullptr) entry->value.reset();
        arguments->Append(entry);
        return 0;
      });
      XMLReaderFreeNodeInfo(action);
    }
    XMLReaderGoToParent(reader);
    return 1;
  });
  XMLReaderDestroy(reader);
  return seenBody ? result : 8;
}

// Every path returns 0, so the result says nothing; a caller learns of a failure from serviceType
// and actionName, which are set together or not at all. With a null body, as in
// ControlRequestReceived, arguments is not touched and may be null.
int UPnPControlDevice::ParseDAAction(const VXLString* soapAction, const VXLString* body, const UPnPDevice* model,
                                     VXLString* serviceType, VXLString* actionName, VXLLinkedList* arguments) {
  if (!HasText(soapAction)) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__ParseDAAction] SOAPACTION is invalid");
    return 0;
  }
  if (model->HasServiceType(soapAction) != 1) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__ParseDAAction] SOAPACTION does not correspond to supported services ");
    return 0;
  }
  if (soapAction->Find(u"urn:") < 0 || soapAction->Find(u":service:") < 0) return 0;
  // The value is normally quoted; an unquoted one keeps all its characters.
  VXLString value(soapAction);
  const int n = value.GetLength();
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (n >= 2 && value.GetBuffer()[0] == u'"' && value.GetBuffer()[n - 1] == u'"') {
    value.Assign(Own(value.Mid(1, n - 2)).get());
  }
  // Splits at the last '#', then cuts the version off the type.
  // "urn:schemas-upnp-org:service:ContentDirectory:1#Browse" gives the type
  // "urn:schemas-upnp-org:service:ContentDirectory" and the action "Browse", the same form of type
  // that ExtractServiceType returns. Without a '#' there is no action name and both outputs stay
  // as they were.
  const int hash = value.FindCharReverse(u'#');
  const std::unique_ptr<VXLString> typePart = hash >= 0 ? Own(value.Mid(0, hash)) : std::make_unique<VXLString>(&value);
  const int colon = typePart != nullptr ? typePart->FindCharReverse(u':') : -1;
  const std::unique_ptr<VXLString> type = Own(colon > 0 ? typePart->Mid(0, colon) : nullptr);
  const std::unique_ptr<VXLString> name =
      Own(hash >= 0 && hash + 1 < value.GetLength() ? value.Mid(hash + 1, value.GetLength() - hash - 1) : nullptr);
  if (!HasText(type.get()) || !HasText(name.get())) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__ParseDAAction] no service type or action name");
  } else {
    serviceType->Assign(type.get());
    actionName->Assign(name.get());
    // A body that fails to parse is only logged: the type and action stay set and the arguments
    // read so far remain.
    if (body != nullptr && ParseSOAPMessage(body, arguments) != 0) {
      VXLDebugPrint(2, u"[UPnPControlDevice::__ParseDAAction] XML Parsing Failed for SOAP message");
    }
  }
  return 0;
}

// Checks in order the client's access, the SOAPACTION, the profile and the client address. A
// request that fails one of these is answered here and not handed on; otherwise HandleAction gets
// the socket and the unread body, and the event is published afterwards.
void UPnPControlDevice::ControlRequestReceived(HTTPInfo* request) {
  if (request == nullptr) return;
  // A device the user denied may neither read the library nor create objects in it. The port
  // is not told: the description requests record it.
  if (HTTPTServerObservableHolder::GetInstance()->RefuseWith401(request, false)) return;
  VXLString serviceType(u"");
  VXLString actionName(u"");
  const std::unique_ptr<VXLString> soapAction = Own(HTTPUtility::GetSOAPACTIONHeader(request->GetHeader()));
  // Routed by its SOAPACTION alone: the body goes on unread, to be parsed by the thread that
  // answers, outside the socket thread and its global lock.
  ParseDAAction(soapAction.get(), nullptr, this, &serviceType, &actionName, nullptr);
  // An action the device cannot route (a garbage SOAPACTION, a service it does not host) or
  // cannot hand on still gets its answer: the control point would otherwise wait until it gives
  // up, and the connection would stay open.
  const int refused = serviceType.GetLength() == 0 || actionName.GetLength() == 0 ? 401
                      : m_profile == nullptr                                      ? 501
                                                                                  : 0;
  // These are UPnP fault codes inside a SOAP answer, 401 for an invalid action and 501 for a
  // failed one, not the HTTP 401 that RefuseWith401 sends.
  if (refused != 0) {
    VXLDebugPrint(2, u"[UPnPControlDevice::ControlRequestReceived] action not routed: fault %d", refused);
    SendFault(request->GetSocket(), refused);
    return;
  }
  // Taken after the routing checks, so an action refused there uses up no number.
  const int actionId = static_cast<int>(m_actionIds.Take());
  if (m_profile != nullptr) {
    VXLString* address = request->GetClientIPAddress();
    if (!HasText(address)) {
      VXLDebugPrint(2, u"[UPnPControlDevice::ControlRequestReceived]pIPAddress is Invalid!!");
      SendFault(request->GetSocket(), 501);
      return;
    }
    // The address, type and name passed on are locals of this call, so the profile must copy them
    // if it needs them after returning.
    VXLString addressCopy(address);
    m_profile->HandleAction(request->GetSocket(), &addressCopy, &serviceType, &actionName, request->TakeBody(),
                            actionId);
  }
  HTTPClientRecord client{request->GetIPAddressValue(), request->GetMacAddress(), request->GetUserAgent(),
                          request->GetPort()};
  if (client.address == 0) VXLDebugPrint(2, u"[UPnPControlDevice::ControlRequestReceived] ClientIPAddress is NULL!!");
  vxl_events::Publish<vxl_events::UserEvent::kControlRequest>(Veltroy::GetInstance(), &client);
}

void UPnPControlDevice::SendFault(int socket, int code) {
  SOAPMessage fault;
  SOAPGenerator::GetInstance()->GenerateErrorSOAPBody(code, &fault);
  VXLSendSOAPResponsePacket(socket, &fault);
}

void UPnPControlDevice::SubscribeRequestReceived(HTTPInfo* request) {
  if (request == nullptr || m_registry == nullptr) return;
  // Nor may a denied device hear of changes or cancel another device's subscription.
  if (HTTPTServerObservableHolder::GetInstance()->RefuseWith401(request, false)) return;
  if (request->GetMethod() == VXL_HTTP_METHOD_SUBSCRIBE) {
    // A SID that names a registered service goes to that service's own handler, as in a renewal;
    // an unknown SID, or none at all, gets a new SUBSCRIBE handler.
    Service* holder = nullptr;
    if (const std::unique_ptr<VXLString> sid = Own(HTTPUtility::GetSIDHeader(request->GetHeader()))) {
      VXLLockMutex(m_lock);
      holder = m_registry->FindServiceByUniqueId(sid.get());
      VXLUnlockMutex(m_lock);
    }
    if (holder != nullptr) {
      holder->ProcessSocketReadEvent(1, request);
      return;
    }
    Start(new SUBSCRIBE(this, this), [&](SUBSCRIBE* h) { h->ProcessSocketReadEvent(1, request); });
  } else if (request->GetMethod() == VXL_HTTP_METHOD_UNSUBSCRIBE) {
    Start(new UNSUBSCRIBE(this, this), [&](UNSUBSCRIBE* h) { h->ProcessSocketReadEvent(1, request); });
  } else {
    VXLDebugPrint(2, u"[UPnPControlDevice::SubscribeRequestReceived] Invalid Subscription packet!!!");
  }
}

void UPnPControlDevice::MultiCastNotificationReceived(HTTPInfo* request) {
  if (m_registry == nullptr || request == nullptr) return;
  Start(new NOTIFY(this, nullptr), [&](NOTIFY* h) { h->ProcessSocketReadEvent(0, request); });
}

// EVENT_NOTIFY_DONE retires the service with the given serviceId; the other listed codes start a
// new handler and leave serviceId unused. A handler that cannot be started is only logged, and
// unlisted codes are ignored.
void UPnPControlDevice::NotifyEventStatus(int code, int serviceId, ProfileEventData* data) {
  switch (code) {
    case EVENT_NOTIFY_DONE: {
      VXLLockMutex(m_lock);
      // m_lock covers the removal alone; the multicast handling below calls into the profile and
      // runs after the unlock. A missing registry counts as a failed removal.
      const int removed = m_registry != nullptr ? m_registry->RemoveServiceByServiceID(serviceId) : 1;
      VXLUnlockMutex(m_lock);
      if (removed != 0) {
        VXLDebugPrint(2, u"[UPnPControlDevice::NotifyServiceStatus] RemoveServiceByServiceID failed ");
        return;
      }
      if (data != nullptr && data->GetCode() == EVENT_NOTIFY_MULTICAST && data->GetData() != nullptr) {
        // The list changes owner here: ProcessMulticastNotification frees it whether the event is
        // accepted or dropped, so it must not be used through data again.
        ProcessMulticastNotification(static_cast<VXLLinkedList*>(data->GetData()));
      }
      return;
    }
    case EVENT_NOTIFY_SENDING:
      if (!Start(new (std::nothrow) NOTIFYClientSender(this, this),
                 [&](NOTIFYClientSender* h) { h->ProcessServiceEvent(EVENT_NOTIFY_SENDING, data); })) {
        VXLDebugPrint(2,
                      u"[UPnPControlDevice::NotifyServiceStatus] EVENT_NOTIFY_SENDING: No memory available for "
                      u"NotifyClientSender");
      }
      return;
    case EVENT_NOTIFY_ALL_SV:
    case EVENT_NOTIFY_SINGLE_SV:
    case EVENT_NOTIFY_MULTIPLE_SV:
    case EVENT_NOTIFY_MULTICAST:
      if (!Start(new (std::nothrow) NOTIFYClient(this, this),
                 [&](NOTIFYClient* h) { h->ProcessServiceEvent(code, data); })) {
        VXLDebugPrint(2,
                      u"[UPnPControlDevice::NotifyServiceStatus] EVENT_NOTIFY_ALL_SV: No memory available for "
                      u"NotifyClientSender");
      }
      return;
    default:
      return;
  }
}

void UPnPControlDevice::ProcessMulticastNotification(VXLLinkedList* list) {
  // Positional: USN, SEQ, then service id and event level when present, last the properties.
  auto freeAll = [&] {
    // The last entry is itself a list while those before it are ArgumentList records, so the loop
    // stops at one. That still holds after USN and SEQ have been taken out.
    while (list->GetCount() > 1) {
      void* first = list->GetFirst();
      list->RemoveNode(list->GetHeadNode());
      upnp_detail::DeleteItem<ArgumentList>(first);
    }
    FreeArgumentListList(static_cast<VXLLinkedList*>(list->GetFirst()));
    list->Clear();
    delete list;
  };
  if (list->GetCount() < 3) {
    VXLDebugPrint(2, u"[UPnPControlDevice::__ProcessMulticastNotification] pszSEQ is NULL ");
    freeAll();
    return;
  }
  const std::unique_ptr<ArgumentList> usn(static_cast<ArgumentList*>(list->GetFirst()));
  // usn owns the record from here, so its node has to leave the list, or freeAll would free it a
  // second time. The same goes for seq.
  list->RemoveNode(list->GetHeadNode());
  const std::unique_ptr<ArgumentList> seq(static_cast<ArgumentList*>(list->GetFirst()));
  list->RemoveNode(list->GetHeadNode());
  const bool fresh = usn->value != nullptr && seq->value != nullptr &&
                     m_multicastSeqs.Accept(ssdp::Text(usn->value.get()), seq->value->ToInt64());
  if (!fresh) {
    freeAll();
    return;
  }
  // The service id and event level records go in front of the properties, service id first.
  auto* properties = static_cast<VXLLinkedList*>(list->GetLast());
  list->Remove(properties);
  // Taking from the tail and inserting at the head keeps the order. With records [id, level] and
  // properties [a, b], the first pass gives [level, a, b] and the second [id, level, a, b].
  while (list->GetCount() > 0) {
    list->MoveLast();
    void* record = list->GetCurrent();
    list->RemoveCurrent();
    properties->MoveFirst();
    // An empty list has no node to insert before, so the first record is appended.
    if (properties->GetCount() == 0) {
      properties->Append(record);
    } else {
      properties->InsertBefore(record);
    }
  }
  delete list;
  if (m_profile != nullptr) m_profile->HandleMultiCastEventNotification(properties, 0, 0);
  // Frees the properties along with the records moved into them, so the profile may use the list
  // only during its call.
  FreeArgumentListList(properties);
}
