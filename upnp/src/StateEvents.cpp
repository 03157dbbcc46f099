// State variables, events and SOAP responses of the control device.
#include <cstdlib>
#include <cstring>
#include <string>

#include <vxl/VXLConversion.h>
#include <vxl/http/CnC.h>
#include <vxl/http/HTTPUtility.h>
#include <vxl/upnp/SOAP.h>
#include "UPnPControlDevice.h"

// Reads and sets the device's state variables, passes events on to subscribers and sends SOAP
// answers. The variable functions share LookupVariable, which finds the service by type and then
// the variable in it, logs whichever step failed under the caller's name, and returns null.
// VXLSendEvent packs a variable or a whole list for NotifyServiceStatus. VXLSendSOAPResponsePacket
// gets the HTTP head from SOAPResponseHead and treats an empty result as nothing to send.
StateVariable* UPnPControlDevice::LookupVariable(const VXLString* service, const VXLString* variable,
                                                 const char16_t* operation) {
  if (service == nullptr || variable == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::%s] Invalid Arguments!!!, %s()", operation, operation);
    return nullptr;
  }
  UPnPService* found = FindServiceByType(service);
  if (found == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::%s] (%s) service is not in device!!!", operation, service->GetBuffer());
    return nullptr;
  }
  StateVariable* v = found->FindStateVariable(variable);
  if (v == nullptr) VXLDebugPrint(2, u"[UPnPControlDevice::%s] No Status variable in Service!!!", operation);
  return v;
}

// Null covers bad arguments, an unknown service and an unknown variable alike; the log tells them
// apart.
std::unique_ptr<VXLString> UPnPControlDevice::VXLGetStateVariableValue(const VXLString* service,
                                                                       const VXLString* variable) {
  StateVariable* v = LookupVariable(service, variable, u"VXLGetStateVariableValue");
  return v != nullptr ? v->GetValue() : nullptr;
}

int UPnPControlDevice::VXLSetStateVariableValue(const VXLString* service, const VXLString* variable,
                                                const VXLString* value) {
  StateVariable* v = LookupVariable(service, variable, u"VXLSetStateVariableValue");
  // The value is checked after the lookup, so an unknown variable is logged even when the value is
  // null as well. A null value alone gives 1 without a log line.
  if (v == nullptr || value == nullptr) return 1;
  v->SetValue(value);
  return 0;
}

int UPnPControlDevice::VXLSetStateVariableValueWithoutEvent(const VXLString* service, const VXLString* variable,
                                                            const VXLString* value) {
  StateVariable* v = LookupVariable(service, variable, u"VXLSetStateVariableValueWithoutEvent");
  if (v == nullptr || value == nullptr) return 1;
  v->SetValue(value);
  return 0;
}

// Returns 0 only when moderation is newly switched on. A variable that is already moderated takes
// the new interval and still gives 1, so that result does not mean nothing changed. An interval of
// zero or less is refused before the lookup.
int UPnPControlDevice::VXLSetStateVariableModerated(const VXLString* service, const VXLString* variable, int interval) {
  if (interval <= 0) return 1;
  StateVariable* v = LookupVariable(service, variable, u"VXLSetStateVariableModerated");
  if (v == nullptr) return 1;
  v->SetModerationInterval(interval);
  if (v->IsModerated() == 1) return 1;
  v->SetModerated(1);
  VXLDebugPrint(1, u"[UPnPControlDevice::VXLSetStateVariableModerated]StateVar Name: %s Interval: %d",
                variable->GetBuffer(), interval);
  return 0;
}

int UPnPControlDevice::VXLSendEvent(int mode, const VXLString* service, VXLLinkedList* list) {
  if (service == nullptr || list == nullptr || list->GetCount() == 0) {
    VXLDebugPrint(2, u"[UPnPControlDevice::VXLSendEvent] Input Argument is NULL ");
    return 1;
  }
  // A range test, so it relies on EVENT_NOTIFY_ALL_SV being the lowest mode and
  // EVENT_NOTIFY_MULTICAST the highest.
  if (mode < EVENT_NOTIFY_ALL_SV || mode > EVENT_NOTIFY_MULTICAST) {
    VXLDebugPrint(2, u"[UPnPControlDevice::VXLSendEvent] Out of range eMode ");
    return 1;
  }
  auto* first = static_cast<ArgumentList*>(list->GetFirst());
  if (first == nullptr) {
    VXLDebugPrint(2, u"[UPnPControlDevice::VXLSendEvent] pStateVar is NULL ");
    return 1;
  }
  UPnPService* found = FindServiceByType(service);
  if (found == nullptr) return 1;
  ProfileEventInfo info;
  info.service = found;
  // The same field carries two kinds of pointer: the caller's list for these two modes, a single
  // StateVariable for the others. The receiver can tell them apart only by the mode. In the single
  // case just the first list entry is used, and its name must exist in the service.
  if (mode == EVENT_NOTIFY_MULTIPLE_SV || mode == EVENT_NOTIFY_MULTICAST) {
    info.variableOrList = list;
  } else {
    info.variableOrList = found->FindStateVariable(first->name.get());
    if (info.variableOrList == nullptr) return 1;
  }
  ProfileEventData data(0, &info);
  // info and data live on this stack frame and the list still belongs to the caller, so their
  // addresses are good only during this call. The 0 returned below means the event was handed on,
  // not that it was delivered.
  NotifyServiceStatus(mode, 0, &data);
  return 0;
}

// Builds the HTTP head followed by the opening part of the envelope. An empty string reports
// failure: no message head, no date, or a failed conversion.
std::string UPnPControlDevice::SOAPResponseHead(const SOAPMessage& message) {
  if (message.Head().empty()) return std::string();
  const std::unique_ptr<VXLString> date(HTTPUtility::GetHttpDate());
  if (date == nullptr) {
    VXLDebugPrint(2, u"[UCD] DATE get error!!!, VXLSendSOAPResponsePacket()");
    return std::string();
  }
  UPnPHelper* helper = UPnPHelper::GetInstance();
  // The status follows what the application answered (a Fault body), not a word in the text.
  VXLString head;
  // Both templates receive the same arguments, so each must take the message length first and the
  // date second.
  head.Format(message.IsFault() ? helper->SoapResponseErrorHead.GetBuffer() : helper->SoapResponseOkHead.GetBuffer(),
              message.GetMessageLength(), date->GetBuffer());
  char* headBytes = VXLStringToUtf8(&head);
  // A null result is replaced by an empty text, because constructing a std::string from a null
  // pointer is undefined.
  std::string block = headBytes != nullptr ? headBytes : "";
  VXLMemFree(headBytes);
  // If the conversion failed the block stays empty, so the caller sends nothing instead of an
  // envelope without an HTTP head.
  if (!block.empty()) block.append(message.Head());
  return block;
}

int UPnPControlDevice::VXLSendSOAPResponsePacket(int socket, SOAPMessage* message, bool now) {
  // Declared outside the branch because message points to it until the end of the function. A null
  // message is thus answered with a generated error body and not with silence.
  std::unique_ptr<SOAPMessage> fault;
  if (message == nullptr) {
    VXLDebugPrint(1, u"[UPnPControlDevice::VXLSendSOAPResponsePacket] Invalid Argument!!!, VXLSendSOAPResponsePacket");
    fault = std::make_unique<SOAPMessage>();
    SOAPGenerator::GetInstance()->GenerateErrorSOAPBody(501, fault.get());
    message = fault.get();
  }
  std::string block = SOAPResponseHead(*message);
  // Remains -1 when no head could be built, which tells the caller that nothing was sent.
  int result = -1;
  if (block.empty()) {
    // nothing to send
  } else if (now) {
    // The HTTP head and the envelope's pieces go out as they are: a large body is not copied.
    const std::string_view pieces[] = {block, message->Body(), message->Tail()};
    result = CnC::VXLSendHttpResponseNow(socket, pieces, sizeof pieces / sizeof pieces[0]);
  } else {
    // This send takes one pointer and one length, so the parts are first joined into a single
    // buffer.
    block.append(message->Body()).append(message->Tail());
    result = CnC::VXLSendHttpResponsePacket(socket, static_cast<int>(block.size()), block.data(), nullptr);
  }
  return result;
}
