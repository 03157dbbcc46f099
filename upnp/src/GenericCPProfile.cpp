// The control-point profile: commands in, notices out.
#include "GenericCPProfile.h"

#include <cstring>

#include <vxl/VXLTimer.h>
#include <vxl/http/HTTPUtility.h>

#include "CPHandlers.h"

using namespace cpdetail;

namespace {

// What a pointer parameter points at (kept in its intValue so that the list can be freed).
enum PointerKind {
  // FreeParam frees the parameter record but leaves the pointed-at value alone. This is used for
  // the context pointer of an action, which belongs to whoever invoked it.
  kNotOwned = 0,
  kDeviceEntry = 1,
  kPairList = 2,
  kTextList = 3,
  kServiceList = 4,
  kParamList = 5,
  kNameValue = 6,
  kDeviceInfo = 7,
  kDeviceList = 8  // a VXLList of GPDeviceEntry
};

// A view need not end in a null character, so the text goes through a Text to get a terminated
// string for GPDupText.
VXLChar* Dup(std::u16string_view t) { return GPDupText(Text(t).c_str()); }

// The kind stored here is what FreeParam later switches on, so it must match how the value was
// allocated. A wrong kind would free the value with the wrong routine or not at all.
GPParam* Pointer(const VXLChar* name, void* value, int kind) {
  GPParam* p = GPCreateParam(name, value, GP_PARAM_POINTER);
  if (p != nullptr) p->intValue = kind;
  return p;
}
GPParam* TextParam(const VXLChar* name, std::u16string_view text) {
  const Text copy(text);
  return GPCreateParam(name, copy.c_str(), GP_PARAM_TEXT);
}
GPParam* IntParam(const VXLChar* name, int value) { return GPCreateParam(name, &value, GP_PARAM_INT); }

// Counterpart of NewDeviceEntry: the three texts are separate allocations and go before the record
// that holds their pointers.
void FreeDeviceEntry(GPDeviceEntry* e) {
  if (e == nullptr) return;
  VXLMemFree(e->friendlyName);
  VXLMemFree(e->udn);
  VXLMemFree(e->deviceType);
  VXLMemFree(e);
}

// Releases a record built by NewDeviceInfo. The icon list is null for a device without icons.
// Otherwise the destroy callback frees the five texts of an icon and then the icon itself.
void FreeDeviceInfo(GPDeviceInfo* e) {
  if (e == nullptr) return;
  for (VXLChar* t : {e->friendlyName, e->udn, e->ipAddress, e->serialNumber, e->manufacturer, e->modelName,
                     e->modelNumber, e->deviceType})
    VXLMemFree(t);
  if (e->icons != nullptr) {
    VXLListDestroy(e->icons, [](void* p) {
      auto* icon = static_cast<GPIconInfo*>(p);
      for (VXLChar* t : {icon->mimeType, icon->url, icon->width, icon->height, icon->depth}) VXLMemFree(t);
      VXLMemFree(icon);
    });
  }
  VXLMemFree(e);
}

// Turns the C++ detail record into a plain one whose texts are its own copies. The assignment
// fills the whole raw allocation, including a null icon list, so FreeDeviceInfo can take the
// record from then on. The result is null when the record cannot be allocated.
GPDeviceInfo* NewDeviceInfo(const CPDeviceDetailInfo& d) {
  auto* e = static_cast<GPDeviceInfo*>(VXLMemAllocMA(sizeof(GPDeviceInfo)));
  if (e == nullptr) return nullptr;
  *e = GPDeviceInfo{Dup(d.friendlyName),
                    Dup(d.udn),
                    Dup(d.ipAddress),
                    Dup(d.serialNumber),
                    Dup(d.manufacturer),
                    Dup(d.modelName),
                    Dup(d.modelNumber),
                    Dup(d.targetType),
                    d.port,
                    nullptr};
  // The list is created just when there are icons, so a reader must test the field for null before
  // walking it.
  if (!d.icons.empty()) {
    e->icons = VXLListCreate();
    for (const CPIconInfo& i : d.icons) {
      auto* icon = static_cast<GPIconInfo*>(VXLMemAllocMA(sizeof(GPIconInfo)));
      // An icon that cannot be allocated is left out; the rest of the list is still built.
      if (icon == nullptr) continue;
      *icon = GPIconInfo{Dup(i.mimeType), Dup(i.url), Dup(i.width), Dup(i.height), Dup(i.depth)};
      VXLListAppend(e->icons, icon);
    }
  }
  return e;
}

void FreeServiceEntry(GPServiceEntry* e) {
  if (e == nullptr) return;
  for (VXLChar* t : {e->serviceType, e->serviceId, e->version, e->scpdURL, e->controlURL, e->eventURL}) VXLMemFree(t);
  VXLMemFree(e);
}

// The result is null when the allocation fails. FreeParam tolerates a parameter holding such a
// null, as it tests the pointer before looking at the kind.
GPDeviceEntry* NewDeviceEntry(std::u16string_view name, std::u16string_view udn, std::u16string_view type) {
  auto* e = static_cast<GPDeviceEntry*>(VXLMemAllocMA(sizeof(GPDeviceEntry)));
  if (e == nullptr) return nullptr;
  e->friendlyName = Dup(name);
  e->udn = Dup(udn);
  e->deviceType = Dup(type);
  return e;
}

// Parameters that could not be created are skipped, so the list holds no null elements. The ones
// after a skipped parameter then move up one position.
VXLList* ListOf(std::initializer_list<GPParam*> params) {
  VXLList* list = VXLListCreate();
  for (GPParam* p : params)
    if (p != nullptr) VXLListAppend(list, p);
  return list;
}

}  // namespace

namespace {

// Releases what the parameter points at, according to its kind, and then the parameter. The order
// matters because both the kind and the pointer are read from the record freed last. The signature
// fits the VXLListDestroy callback, which is how whole notice lists are released.
void FreeParam(void* data) {
  auto* p = static_cast<GPParam*>(data);
  if (p->pointerValue != nullptr) {
    switch (p->intValue) {
      case kDeviceEntry:
        FreeDeviceEntry(static_cast<GPDeviceEntry*>(p->pointerValue));
        break;
      case kPairList:
        GPFreeParamList(static_cast<VXLList*>(p->pointerValue));
        break;
      case kTextList:
        VXLListDestroy(static_cast<VXLList*>(p->pointerValue), [](void* t) { VXLMemFree(t); });
        break;
      case kServiceList:
        VXLListDestroy(static_cast<VXLList*>(p->pointerValue),
                       [](void* e) { FreeServiceEntry(static_cast<GPServiceEntry*>(e)); });
        break;
      case kParamList:
        // Recursion: the elements of this list are parameters themselves, so nested lists are
        // released with their own kinds respected.
        VXLListDestroy(static_cast<VXLList*>(p->pointerValue), FreeParam);
        break;
      case kNameValue:
        GPFreeNameValue(static_cast<GPNameValue*>(p->pointerValue));
        break;
      case kDeviceInfo:
        FreeDeviceInfo(static_cast<GPDeviceInfo*>(p->pointerValue));
        break;
      case kDeviceList:
        VXLListDestroy(static_cast<VXLList*>(p->pointerValue),
                       [](void* e) { FreeDeviceEntry(static_cast<GPDeviceEntry*>(e)); });
        break;
      default:
        break;
    }
  }
  GPFreeParamWithText(p);
}

}  // namespace

// Releases a list made by ListOf, whether it came with a notice or through a command's response
// pointer. Null is accepted because some notices carry no list.
void GCPFreeNoticeList(VXLList* list) {
  if (list != nullptr) VXLListDestroy(list, FreeParam);
}

// Pending actions are moved out under the lock, so a timer callback that looks afterwards finds no
// entry and returns. The timers are then cancelled and the sockets closed while the control point
// still exists; it is released last. No notice is sent for the actions dropped here.
GenericCPProfile::~GenericCPProfile() {
  std::vector<PendingAction> pending;
  {
    std::lock_guard<std::mutex> g(m_pendingLock);
    pending.swap(m_pending);
  }
  for (const PendingAction& a : pending) {
    if (a.timerId != -1) VXLCancelTimer(a.timerId);
    if (m_cp) m_cp->CloseClientSocket(a.socket);
  }
  m_cp.reset();
}

// Success is 302, not 0. On another result the control point is discarded, which makes Start
// return 1. The callbacks are copied before InitUPnPCPDevice receives this object, so a notice
// raised from then on finds them in place.
int GenericCPProfile::InitGenericCPProfile(const VXLString* path, const UICallbackInit* callbacks) {
  if (path == nullptr || path->GetLength() == 0 || callbacks == nullptr) return 2;
  m_path = Str(path);
  m_callbacks = *callbacks;
  m_cp = std::make_unique<UPnPCPDevice>(path);
  const int result = m_cp->InitUPnPCPDevice(this, path);
  if (result != 302) {
    if (result == 300) VXLDebugPrint(2, u"[ GenericCPProfile::InitGenericCPProfile] CORE_CPINIT_FAILED.. \n");
    m_cp.reset();
  }
  return result;
}

// For the C++ record, which is released with delete. The plain GPDeviceInfo inside a notice comes
// from VXLMemAllocMA and must go through GCPFreeNoticeList instead; the two must not be mixed.
int GPFreeDeviceInfo(CPDeviceDetailInfo* info) {
  if (info == nullptr) return 2;
  delete info;  // its texts and icons with it
  return 0;
}

int GPFreeServiceInfo(CPServiceDetailInfo* info) {
  if (info == nullptr) return 2;
  delete info;
  return 0;
}

// Returns 1 when InitGenericCPProfile has not run or did not succeed, as there is no control point
// then.
int GenericCPProfile::Start() { return m_cp ? m_cp->StartControlPoint() : 1; }

// Chooses the callback by entry: 1 device info, 2 device status, 3 command response, anything else
// general notifications. The list is handed over with the call and not touched again, so the
// receiver has to free it. Without a registered callback nobody would, so it is freed here.
void GenericCPProfile::Send(int entry, int code, int detail, VXLList* list) {
  UICallbackNotice notice = entry == 1   ? m_callbacks.deviceInfo
                            : entry == 2 ? m_callbacks.deviceStatus
                            : entry == 3 ? m_callbacks.commandResponse
                                         : m_callbacks.notifications;
  if (notice == nullptr) {
    GCPFreeNoticeList(list);
    return;
  }
  notice(m_id, 0, code, detail, list);
}

// Reports kind 3 alone, as a single unnamed integer parameter of 4. The list is built after the
// callback test, so there is nothing to free when no callback is registered.
void GenericCPProfile::SocketClosed(int kind, int) {
  if (kind != 3) return;
  if (m_callbacks.exceptions != nullptr) m_callbacks.exceptions(m_id, ListOf({IntParam(nullptr, 4)}));
}

// Type 2 adds the interface and type 3 removes it, before the exceptions callback hears of it;
// other types are just passed on. The control point must exist, so this needs a successful
// InitGenericCPProfile first.
void GenericCPProfile::HandleNICNotification(int type, VXLString* address) {
  if (type == 2) m_cp->VXLHandleAddedInterface(address);
  if (type == 3) m_cp->VXLHandleRemovedInterface(address);
  if (m_callbacks.exceptions != nullptr)
    m_callbacks.exceptions(m_id, ListOf({IntParam(nullptr, type), TextParam(nullptr, View(address))}));
}

int GenericCPProfile::PendingActions() {
  std::lock_guard<std::mutex> g(m_pendingLock);
  return static_cast<int>(m_pending.size());
}

// Finds the entry for a socket, copies it out and erases it under one lock. An answer, an error
// and a timeout all claim an action this way, so whichever comes first gets the entry and the
// others are refused. On failure the output is left unchanged.
bool GenericCPProfile::TakePending(int socket, bool stopTimer, PendingAction* out) {
  std::lock_guard<std::mutex> g(m_pendingLock);
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->socket != socket) continue;
    // The timeout path passes false here, since its timer has already fired; an answer passes true
    // so that the timer cannot fire later.
    if (stopTimer && it->timerId != -1) VXLCancelTimer(it->timerId);
    *out = *it;
    m_pending.erase(it);
    return true;
  }
  VXLDebugPrint(2, u"[GenericCPProfile::__RemoveActionInfoFromList] CORE_UNKNOWN_ERROR.. \n");
  return false;
}

// ---- commands ----

int GenericCPProfile::HandleActionInvoke(const VXLString* udn, const VXLString* serviceType,
                                         const VXLString* actionName, VXLList* arguments, void* context,
                                         VXLList** response) {
  // Cleared first so that the caller sees null after a failure or a SOAP action, whose outcome
  // arrives as a notice and not through this pointer.
  if (response != nullptr) *response = nullptr;
  if (serviceType == nullptr || serviceType->GetLength() == 0 || actionName == nullptr ||
      actionName->GetLength() == 0) {
    VXLDebugPrint(2, u"[GenericCPProfile::HandleActionInvoke] Invalid Input Params... \n");
    Send(3, VXL_NOTICE_ACTION, 2, nullptr);
    return 2;
  }
  // A service type containing this text is no service on the network: the command is handled here
  // from what the control point knows. Other types become SOAP requests.
  if (cprules::ContainsNoCase(View(serviceType), u"DeviceService"))
    return DeviceServiceCommand(udn, actionName, arguments, response);
  return InvokeSoapAction(udn, serviceType, actionName, arguments, context);
}

// Runs a local command and puts its result in the response pointer, without a notice. Codes shared
// by the cases: 2 for missing input, 6 when the control point has no such data, 400 for an action
// that is not handled.
int GenericCPProfile::DeviceServiceCommand(const VXLString* udn, const VXLString* actionName, VXLList* arguments,
                                           VXLList** response) {
  const std::u16string_view action = View(actionName);
  // The value of the first name-value pair, or empty text when the list, the pair or its value is
  // missing, so the cases need just one emptiness test.
  auto firstArgument = [&]() -> Text {
    if (arguments == nullptr || arguments->data == nullptr) return Text();
    auto* pair = static_cast<GPNameValue*>(arguments->data);
    return pair->value != nullptr ? Text(pair->value) : Text();
  };
  // Wraps a result as ID, Command and the result itself. When the caller gave no response pointer,
  // the result still has to be released, and putting it in a list lets GCPFreeNoticeList do that
  // by its kind.
  auto answer = [&](const VXLChar* command, GPParam* result) {
    if (response != nullptr)
      *response = ListOf({IntParam(u"ID", 0), TextParam(u"Command", command), result});
    else
      GCPFreeNoticeList(ListOf({result}));
    return 0;
  };
  // First row whose text the action name contains decides; "Rescan" before "Scan".
  static constexpr const char16_t* kRows[] = {u"GetDeviceInfo",
                                              u"GetDeviceDescription",
                                              u"GetServiceDescription",
                                              u"GetServiceList",
                                              u"GetDeviceList",
                                              u"Rescan",
                                              u"Scan",
                                              u"GetDMPrStateVariable",
                                              u"GetUserAgent",
                                              u"SetUserAgent",
                                              u"StateVariable",
                                              u"SetSearchTarget",
                                              u"UpdateSubSvcList"};
  int row = -1;
  for (int i = 0; i < static_cast<int>(std::size(kRows)) && row == -1; ++i)
    if (cprules::ContainsNoCase(action, kRows[i])) row = i;
  // The case numbers are positions in kRows, so inserting or reordering rows means renumbering the
  // cases. For example, "GetStateVariable" contains none of rows 0 to 9 and matches row 10, while
  // "GetDMPrStateVariable" stops earlier at row 7; both lead to the same call.
  switch (row) {
    case 0: {  // GetDeviceInfo
      if (udn == nullptr || udn->GetLength() == 0) return 2;
      auto info = m_cp->VXLGetExternalDeviceDetailInfoMA(udn);
      if (!info) return 6;
      GPDeviceInfo* record = NewDeviceInfo(*info);
      if (record == nullptr) return 3;
      return answer(u"GetDeviceInfo", Pointer(u"GetDeviceInfo", record, kDeviceInfo));
    }
    case 1: {
      if (udn == nullptr || udn->GetLength() == 0) return 2;
      std::unique_ptr<VXLString> xml = m_cp->VXLGetExternalDeviceDescriptionXMLMA(udn);
      if (!xml) return 6;
      return answer(u"GetDeviceInfo", TextParam(u"GetDeviceDescription", View(xml.get())));
    }
    case 2: {
      const Text service = firstArgument();
      if (udn == nullptr || udn->GetLength() == 0 || service.empty()) return 2;
      std::unique_ptr<VXLString> xml = m_cp->VXLGetExternalServiceDescriptionXMLMA(udn, Make(service).get());
      if (!xml) return 6;
      return answer(u"GetDeviceInfo", TextParam(u"GetServiceDescription", View(xml.get())));
    }
    case 3: {
      if (udn == nullptr || udn->GetLength() == 0) return 2;
      auto services = m_cp->VXLGetExternalDeviceDetailServiceInfoListMA(udn);
      VXLList* list = VXLListCreate();
      // A missing result is walked as an empty vector. The conditional yields a temporary, which
      // the range loop keeps alive until it ends.
      for (const CPServiceDetailInfo& s : services ? *services : std::vector<CPServiceDetailInfo>()) {
        auto* e = static_cast<GPServiceEntry*>(VXLMemAllocMA(sizeof(GPServiceEntry)));
        if (e == nullptr) continue;
        *e = GPServiceEntry{Dup(s.serviceType), Dup(s.serviceId),  Dup(s.version),
                            Dup(s.scpdURL),     Dup(s.controlURL), Dup(s.eventSubURL)};
        VXLListAppend(list, e);
      }
      // The response is filled in even when the lookup gave nothing, so a caller that gets 3 can
      // still hold an empty list to free.
      answer(u"GetServiceList", Pointer(u"GetServiceList", list, kServiceList));
      return services ? 0 : 3;
    }
    case 4: {
      auto devices = m_cp->VXLGetExternalDeviceInfoListMA();
      if (!devices) return 6;
      // The list's elements are the entries themselves, as callers read them.
      VXLList* list = VXLListCreate();
      for (const CPDeviceInfo& d : *devices) {
        GPDeviceEntry* e = NewDeviceEntry(d.friendlyName, d.udn, d.deviceType);
        if (e != nullptr) VXLListAppend(list, e);
      }
      return answer(u"GetDeviceList", Pointer(u"GetDeviceList", list, kDeviceList));
    }
    case 5:
      m_cp->VXLReDiscoverDevices();
      return 0;
    case 6: {
      const Text mx = firstArgument();
      // The search's MX value has to be set before discovery starts. An empty argument keeps the
      // value already in use.
      if (!mx.empty()) m_cp->SetMSearchMX(Make(mx)->ToInt());
      m_cp->VXLDiscoverDevices();
      return 0;
    }
    case 7:
    case 10:
      return PrinterStateVariable(udn, actionName, firstArgument(), response);
    default:
      VXLDebugPrint(2, u"[GenericCPProfile::HandleActionInvoke] CORE_BAD_REQUEST!!\n");
      return 400;
  }
}

// Reads a printer's variable from the device record the control point holds, trying the PrintE
// service before PrintB. Returns 2 for an unknown device, -1 when neither service exists, 1 for an
// unusable argument and 3 for an unknown variable or a failed allocation.
int GenericCPProfile::PrinterStateVariable(const VXLString* udn, const VXLString* actionName, const Text& argument,
                                           VXLList** response) {
  UPnPDevice* device = m_cp->FindDevice(udn);
  if (device == nullptr) return 2;
  VXLString printE(u"PrintE");
  VXLString printB(u"PrintB");
  UPnPService* service = device->FindServiceByType(&printE);
  if (service == nullptr) service = device->FindServiceByType(&printB);
  if (service == nullptr) return -1;
  // The argument is an element such as "<StateVariableName>Name</...>": the name starts at 19.
  if (argument.size() <= 19) return 1;
  // The opening tag is skipped by length, so it must be exactly 19 characters. With
  // "<StateVariableName>JobId</StateVariableName>" the closing tag is found at 24 and the name is
  // the 5 characters from 19, "JobId". Without a closing tag the rest of the text is the name.
  const std::size_t end = argument.find(u"</", 19);
  const Text name = argument.substr(19, end == Text::npos ? Text::npos : end - 19);
  if (name.empty()) return 1;
  StateVariable* variable = service->FindStateVariable(Make(name).get());
  if (variable == nullptr) return 3;
  GPNameValue* pair = GPCreateNameValue(name.c_str(), Str(variable->ValueRef()).c_str());
  if (pair == nullptr) return 3;
  const Text action = Str(actionName);
  VXLList* list =
      ListOf({IntParam(u"ID", 0), TextParam(u"Command", action), Pointer(action.c_str(), pair, kNameValue)});
  if (response != nullptr)
    *response = list;
  else
    GCPFreeNoticeList(list);
  return 0;
}

// Sends the action to the device and records it as pending; the first argument's value is the
// whole SOAP body. Failures before sending come back as 2 or 3 with no notice. A result of 0 does
// not mean the device answered, as that is learned later through HandleActionResponse or an error
// notice.
int GenericCPProfile::InvokeSoapAction(const VXLString* udn, const VXLString* serviceType, const VXLString* actionName,
                                       VXLList* arguments, void* context) {
  if (arguments == nullptr || arguments->data == nullptr) return 2;
  auto* first = static_cast<GPNameValue*>(arguments->data);
  auto device = m_cp->VXLGetExternalDeviceDetailInfoMA(udn);
  if (!device) return 3;
  auto service = m_cp->VXLGetExternalDeviceDetailServiceInfoMA(udn, serviceType);
  if (!service) return 3;
  auto request = std::make_unique<UPnPSOAPRequest>();
  request->setSoapBody(Make(first->value != nullptr ? Text(first->value) : Text()).get());
  request->setSoapActionName(actionName);
  request->setServiceType(Make(service->serviceType).get());
  // The version the device described (the detail record reports 1 for every service).
  UPnPDevice* described = m_cp->FindDevice(udn);
  // Starts from the detail record's version and is replaced by a non-empty described version of
  // the same service type. The loop does not stop at a match, so the last one counts.
  Text version = service->version;
  for (VXLListNode* n = described && described->GetServiceList() ? described->GetServiceList()->GetHeadNode() : nullptr;
       n != nullptr; n = n->next) {
    auto* s = static_cast<UPnPService*>(n->data);
    if (View(s->ServiceTypeRef()) == service->serviceType && !View(s->ServiceVersionRef()).empty())
      version = Str(s->ServiceVersionRef());
  }
  request->setServiceVersion(Make(version).get());
  request->setUPnPDeviceIP(Make(device->ipAddress).get());
  request->setUPnPDevicePort(device->port);
  request->setAbsolutePath(Make(device->location).get(),
                           device->urlBase.empty() ? nullptr : Make(device->urlBase).get(),
                           Make(service->controlURL).get());
  // Tested before sending, so that a request without a destination leaves no socket, timer or
  // pending entry behind.
  if (request->getHost().empty() || request->getRelativePath().empty()) return 3;
  const int socket = m_cp->VXLSendSOAPRequestPacket(std::move(request));
  // With no socket there is nothing to wait for, so the timeout error is reported at once under
  // the caller's context and the call still returns 0. Without a context it is just logged.
  if (socket == -1) {
    if (context != nullptr) {
      VXLString code(u"801");
      VXLString text(u"Action Timeout");
      HandleActionErrorResponse(context, actionName, &code, &text, 0);
    } else {
      VXLDebugPrint(2,
                    u"[GenericCPProfile::__InvokeSoapAction]  Action timeout response will not notified for %s!!! \n",
                    actionName->GetBuffer());
    }
    return 0;
  }
  VXLString timerName;
  // For action "CreateJob" on socket 12 the name is "CreateJobTimer_12"; the socket keeps
  // simultaneous calls of one action apart.
  timerName.Format(u"%sTimer_%d", actionName->GetBuffer(), socket);
  const int timer = VXLCreateTimer(&timerName);
  {
    // The entry goes in before the timer starts, because CPTimerCallBack finds the action by its
    // timer id. If no timer could be created, the action has no timeout and stays until an answer,
    // an error or the destructor takes it.
    std::lock_guard<std::mutex> g(m_pendingLock);
    m_pending.push_back(PendingAction{context, Str(actionName), socket, timer});
  }
  if (timer != -1) VXLStartTimer(timer, 30000, &GenericCPProfile::CPTimerCallBack, this);
  return 0;
}

void GenericCPProfile::CPTimerCallBack(int timerId, void* user, int) {
  auto* self = static_cast<GenericCPProfile*>(user);
  int socket = -1;
  {
    // The lock covers just the search. It must be released before HandleActionErrorResponse, which
    // locks the same non-recursive mutex in TakePending and would otherwise deadlock.
    std::lock_guard<std::mutex> g(self->m_pendingLock);
    for (const PendingAction& a : self->m_pending)
      if (a.timerId == timerId) socket = a.socket;
  }
  // Reached when the action was claimed by an answer or an error before this callback got the
  // lock.
  if (socket == -1) {
    VXLDebugPrint(2, u"[GenericCPProfile::CPTimerCallBack] Invalid Socket Index  !!!!!!!! .\n");
    return;
  }
  VXLString code(u"801");
  VXLString text(u"Action Timeout");
  self->HandleActionErrorResponse(socket, &code, &text, 0);
}

// ---- answers ----

int GenericCPProfile::HandleActionErrorResponse(int socket, const VXLString* code, const VXLString* description,
                                                int flag) {
  // The socket is closed whether or not an action is still pending on it. A nonzero flag makes
  // TakePending cancel the timer as well; the timer callback passes 0.
  m_cp->CloseClientSocket(socket);
  PendingAction action{};
  if (!TakePending(socket, flag != 0, &action)) {
    VXLDebugPrint(2, u"[GenericCPProfile::HandleActionErrorResponse]  CRITICAL ERROR!!! Invalid Action Info!!!\n");
    return 1;
  }
  return HandleActionErrorResponse(action.context, Make(action.command).get(), code, description, flag);
}

// Builds the error notice from a context and command, so it also serves actions that never got a
// socket. The context is marked as not owned, and freeing the list leaves it to the caller.
int GenericCPProfile::HandleActionErrorResponse(void* context, const VXLString* command, const VXLString* code,
                                                const VXLString* description, int) {
  if (command == nullptr) return -1;
  VXLList* list = ListOf({Pointer(u"Context", context, kNotOwned), TextParam(u"Command", View(command))});
  // An incomplete error still reaches the application, as code 402 with just the context and
  // command, although the result here is 2.
  if (View(code).empty() || View(description).empty()) {
    Send(3, VXL_NOTICE_ACTION, 402, list);
    return 2;
  }
  // The texts are unnamed, so their order is the contract: code first, then description. The code
  // is also the notice's own number, so "801" is sent as 801.
  VXLList* error = VXLListCreate();
  VXLListAppend(error, Dup(View(code)));
  VXLListAppend(error, Dup(View(description)));
  VXLListAppend(list, Pointer(nullptr, error, kTextList));
  Send(3, VXL_NOTICE_ACTION, code->ToInt(), list);
  return 0;
}

int GenericCPProfile::HandleActionResponse(SOAPResponseInfo* response) {
  if (response == nullptr) return 2;
  PendingAction action{};
  // Claiming the entry also cancels its timer, so a timeout cannot report the same action again.
  // The socket is closed even when the entry is gone, as with an answer that arrives after the
  // timeout; no second notice follows then.
  const bool known = TakePending(response->GetActionId(), true, &action);
  m_cp->CloseClientSocket(response->GetActionId());
  if (!known) return 2;
  const Text name = Str(response->GetActionName());
  VXLList* outputs = GPCopyArgumentPairs(response->GetArgumentList());
  // The context comes from the pending entry, while the command name comes from the answer. Notice
  // code 0 marks success, and the third parameter, named after the action, carries the output
  // arguments.
  VXLList* list = ListOf({Pointer(u"Context", action.context, kNotOwned), TextParam(u"Command", name),
                          Pointer(name.c_str(), outputs, kPairList)});
  Send(3, VXL_NOTICE_ACTION, 0, list);
  return 0;
}

// ---- device and event notices ----

int GenericCPProfile::HandleDeviceNotification(const VXLString* udn, const VXLString* friendlyName, int type,
                                               const VXLString* deviceType, VXLLinkedList* extraHeaders) {
  if (type != CP_DEVICE_ADDED && type != CP_DEVICE_REMOVED) return 0;
  if (View(udn).empty() || View(friendlyName).empty() || View(deviceType).empty()) return 2;
  // The target type filters additions alone. A removal passes whatever its type, so the
  // application may hear of the removal of a device it was not told about.
  if (type == CP_DEVICE_ADDED && !cprules::ContainsNoCase(View(deviceType), m_cp->TargetType())) return 4;
  VXLList* list =
      ListOf({Pointer(nullptr, NewDeviceEntry(View(friendlyName), View(udn), View(deviceType)), kDeviceEntry)});
  // The extra headers are an optional second parameter, so a receiver has to check that it is
  // there. The notice code is 0 for an added device and 1 for a removed one.
  if (extraHeaders != nullptr && extraHeaders->GetCount() > 0)
    VXLListAppend(list, Pointer(nullptr, GPCopyNameValuePairs(extraHeaders), kPairList));
  Send(1, type == CP_DEVICE_ADDED ? 0 : 1, 0, list);
  return 0;
}

int GenericCPProfile::HandleEventNotification(const VXLString* sid, const VXLString* seq, VXLLinkedList* variables) {
  if (View(sid).empty() || View(seq).empty() || variables == nullptr) return 2;
  // The SID leads to the device and service names that the event itself lacks. An event for an
  // unknown subscription is dropped with 0, as is one without variables.
  auto subscribed = m_cp->GetSubscribedServiceBySID(sid);
  if (!subscribed || variables->GetCount() == 0) return 0;
  VXLList* pairs = GPCopyArgumentPairs(variables);
  if (pairs == nullptr) return 3;
  Send(2, 21, 0,
       ListOf({TextParam(nullptr, subscribed->udn), TextParam(nullptr, subscribed->serviceName),
               Pointer(nullptr, pairs, kPairList)}));
  return 0;
}

// For events whose sender is already known by device and service, so no subscription is looked up.
// The parameters have the same order as for a subscribed event, and the notice code, 22 instead of
// 21, tells the two apart.
int GenericCPProfile::HandleEventNotification(VXLLinkedList* variables, const VXLString* udn,
                                              const VXLString* service) {
  if (variables == nullptr) return 2;
  if (variables->GetCount() == 0) return 0;
  VXLList* pairs = GPCopyArgumentPairs(variables);
  if (pairs == nullptr) return 3;
  Send(2, 22, 0,
       ListOf({TextParam(nullptr, View(udn)), TextParam(nullptr, View(service)), Pointer(nullptr, pairs, kPairList)}));
  return 0;
}
