/*
 * Serves ConnectionManager actions through one shared UPnPCMS object. A request list is unpacked
 * into owned strings and ArgumentList records, wrapped in a CMSActionInfo and matched by action
 * name to a handler. The handler fills an output list, mostly from state variables, and passes it
 * with a result code and the info to PostDispatchAction, which sends a response body or a fault
 * and frees both. Everything runs on the calling thread; the mutex covers just the creation and
 * deletion of the object, not the work done through it.
 */
#include "UPnPCMS.h"

#include <mutex>

#include <vxl/VXLPlatform.h>
#include <vxl/upnp/SOAP.h>
#include <vxl/upnp/UPnPModel.h>

#include "DMSAppRouting.h"
#include "DMSStrings.h"

namespace {

std::mutex g_cmsMutex;
UPnPCMS* g_cms = nullptr;

// The first two are results passed between the methods here; the others go to the client as UPnP
// error codes. kCmsFailed never leaves as 1: PostDispatchAction turns it into 501.
constexpr int kCmsOk = 0;
constexpr int kCmsFailed = 1;
constexpr int kCmsInvalidAction = 401;
constexpr int kCmsInvalidArgs = 402;
constexpr int kCmsActionFailed = 501;
constexpr int kCmsNotImplemented = 602;

VXLString* CopyOrEmpty(const VXLChar* text) { return new VXLString(text != nullptr ? text : u""); }

// A platform-memory copy of a string's text, for the profile to take.
VXLChar* PlatformCopy(const VXLString* s) {
  // A string that has no buffer is sent as an empty text, so GPDupText never gets null.
  const VXLChar* text = s->GetBuffer() != nullptr ? s->GetBuffer() : u"";
  return GPDupText(text);
}

}  // namespace

// Copies the three strings but takes the argument list over as it is, so the caller must neither
// free nor reuse that list afterwards.
CMSActionInfo::CMSActionInfo(int profileId, int actionId, const VXLString* serviceType, VXLLinkedList* arguments,
                             const VXLString* actionName, const VXLString* cpAddress)
    : profileId_(profileId),
      actionId_(actionId),
      serviceType_(new VXLString(serviceType)),
      arguments_(arguments),
      actionName_(new VXLString(actionName)),
      cpAddress_(new VXLString(cpAddress)) {}

CMSActionInfo::~CMSActionInfo() {
  FreeArgumentListList(arguments_);
  delete serviceType_;
  delete actionName_;
  delete cpAddress_;
}

UPnPCMS::UPnPCMS()
    : serviceType_(u"urn:schemas-upnp-org:service:ConnectionManager"),
      versionedServiceType_(u"urn:schemas-upnp-org:service:ConnectionManager:1"),
      strings_(DMSStrings::GetInstance()) {}

// The strings table fetched in the constructor is destroyed along with this object, so no pointer
// taken from it may be used after DestroyInstance.
UPnPCMS::~UPnPCMS() { DMSStrings::DestroyInstance(); }

UPnPCMS* UPnPCMS::GetInstance() {
  std::lock_guard<std::mutex> lock(g_cmsMutex);
  if (g_cms == nullptr) {
    g_cms = new UPnPCMS();
  }
  return g_cms;
}

// Must not run while an action is being handled: GetInstance releases the lock before its caller
// uses the pointer. A later GetInstance builds a new object.
int UPnPCMS::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_cmsMutex);
  delete g_cms;
  g_cms = nullptr;
  return 1;
}

void UPnPCMS::HandleCMSActionRequest(int profileId, int actionId, VXLList* list) {
  VXLChar* name = nullptr;
  VXLChar* address = nullptr;
  DMSAppGetActionName(list, &name);
  DMSAppGetCPIPAddress(list, &address);
  VXLString* actionName = CopyOrEmpty(name);
  VXLString* cpAddress = CopyOrEmpty(address);
  auto* arguments = new VXLLinkedList();
  VXLList* node = nullptr;
  if (DMSAppGetArgumentNodes(list, &node) == 0) {
    for (; node != nullptr; node = VXLListGetNext(node)) {
      auto* pair = static_cast<GPNameValue*>(VXLListGetData(node));
      // A node without data is skipped, while a pair with a missing name or value is still kept,
      // with an empty text, and so counts as an argument.
      if (pair == nullptr) {
        continue;
      }
      VXLString argName(pair->name != nullptr ? pair->name : u"");
      VXLString argValue(pair->value != nullptr ? pair->value : u"");
      arguments->Append(new ArgumentList(&argName, &argValue));
    }
  }
  // The name, the address and the arguments have been copied into strings of our own by now, so
  // the request list can go before the action is processed.
  DMSAppDestroyActionList(list);
  ProcessAction(profileId, actionId, actionName, cpAddress, arguments);
  delete actionName;
  delete cpAddress;
}

void UPnPCMS::ProcessAction(int profileId, int actionId, const VXLString* actionName, const VXLString* cpAddress,
                            VXLLinkedList* arguments) {
  // The handlers dereference entries of the strings table without checking them, so an incomplete
  // table ends the action here with 501. No CMSActionInfo owns the arguments yet, hence the
  // explicit free.
  if (!strings_->Complete()) {
    FreeArgumentListList(arguments);
    SendErrorResponse(profileId, actionId, &serviceType_, kCmsActionFailed);
    return;
  }
  DispatchAction(new CMSActionInfo(profileId, actionId, &serviceType_, arguments, actionName, cpAddress));
}

void UPnPCMS::DispatchAction(CMSActionInfo* info) {
  using Handler = void (UPnPCMS::*)(CMSActionInfo*);
  // Each handler takes the info over and ends in PostDispatchAction, which deletes it; the info
  // must not be touched after the call below.
  const struct {
    const VXLString* name;
    Handler handler;
  } table[] = {
      {strings_->GetProtocolInfo, &UPnPCMS::OnGetProtocolInfo},
      {strings_->GetCurrentConnectionIDs, &UPnPCMS::OnGetCurrentConnectionIDs},
      {strings_->GetCurrentConnectionInfo, &UPnPCMS::OnGetCurrentConnectionInfo},
  };
  for (const auto& row : table) {
    if (info->GetActionName()->CompareNoCase(row.name) == 0) {
      (this->*row.handler)(info);
      return;
    }
  }
  // These two names are recognised but not offered, so they get 602 instead of the 401 for an
  // unknown action. This path bypasses PostDispatchAction and has to delete the info itself.
  if (info->GetActionName()->CompareNoCase(strings_->PrepareForConnection) == 0 ||
      info->GetActionName()->CompareNoCase(strings_->ConnectionComplete) == 0) {
    SendErrorResponse(info->GetProfileID(), info->GetActionID(), info->GetServiceType(), kCmsNotImplemented);
    delete info;
    return;
  }
  PostDispatchAction(kCmsInvalidAction, info, nullptr);
}

// Appends one output holding the text of a state variable. A variable without a value gives an
// empty output and still counts as success; failure means that a pointer passed in was null.
int UPnPCMS::GetArgumentFromSV(CMSActionInfo* info, const VXLString* variable, const VXLString* argument,
                               VXLLinkedList* outputs) {
  if (info == nullptr || variable == nullptr || argument == nullptr || outputs == nullptr) {
    return kCmsFailed;
  }
  VXLChar* value = nullptr;
  DMSAppGetStateVariableText(info->GetProfileID(), info->GetServiceType()->GetBuffer(), variable->GetBuffer(), &value);
  VXLString text(value != nullptr ? value : u"");
  VXLMemFree(value);
  outputs->Append(new ArgumentList(argument, &text));
  return kCmsOk;
}

void UPnPCMS::OnGetProtocolInfo(CMSActionInfo* info) {
  auto* outputs = new VXLLinkedList();
  int result = kCmsOk;
  if (info->GetArgumentList()->GetCount() > 0) {
    result = kCmsInvalidArgs;
  } else {
    VXLChar* source = nullptr;
    DMSAppGetStateVariableText(info->GetProfileID(), info->GetServiceType()->GetBuffer(),
                               strings_->SourceProtocolInfo->GetBuffer(), &source);
    // An unset or empty source list is answered with the default one. Otherwise the variable is
    // read a second time by GetArgumentFromSV, which appends it; the copy read here serves just
    // for the test.
    if (source == nullptr || source[0] == 0) {
      outputs->Append(new ArgumentList(strings_->Source, strings_->DefaultSourceProtocolInfo));
    } else if (GetArgumentFromSV(info, strings_->SourceProtocolInfo, strings_->Source, outputs) != kCmsOk) {
      result = kCmsInvalidArgs;
    }
    VXLMemFree(source);
    // The sink has no default: an unset variable is answered with an empty Sink.
    if (result == kCmsOk && GetArgumentFromSV(info, strings_->SinkProtocolInfo, strings_->Sink, outputs) != kCmsOk) {
      result = kCmsInvalidArgs;
    }
  }
  PostDispatchAction(result, info, outputs);
}

void UPnPCMS::OnGetCurrentConnectionIDs(CMSActionInfo* info) {
  auto* outputs = new VXLLinkedList();
  int result = kCmsOk;
  if (info->GetArgumentList()->GetCount() > 0) {
    result = kCmsInvalidArgs;
  } else if (GetArgumentFromSV(info, strings_->CurrentConnectionIDs, strings_->ConnectionIDs, outputs) != kCmsOk) {
    result = kCmsInvalidArgs;
  }
  PostDispatchAction(result, info, outputs);
}

void UPnPCMS::OnGetCurrentConnectionInfo(CMSActionInfo* info) {
  auto* outputs = new VXLLinkedList();
  int result = kCmsOk;
  VXLChar* current = nullptr;
  if (info->GetArgumentList()->GetCount() != 1) {
    result = kCmsInvalidArgs;
  } else {
    DMSAppGetStateVariableText(info->GetProfileID(), info->GetServiceType()->GetBuffer(),
                               strings_->CurrentConnectionIDs->GetBuffer(), &current);
    VXLLinkedList* args = info->GetArgumentList();
    args->MoveFirst();
    for (void* p = args->GetCurrent(); p != nullptr; p = args->MoveNext()) {
      auto* arg = static_cast<ArgumentList*>(p);
      if (arg->name == nullptr || arg->name->GetBuffer() == nullptr) {
        continue;
      }
      if (arg->name->CompareNoCase(u"ConnectionID") != 0) {
        continue;
      }
      const VXLChar* value =
          arg->value != nullptr && arg->value->GetBuffer() != nullptr ? arg->value->GetBuffer() : u"";
      VXLString wanted(value);
      // The requested id is compared with the whole text of CurrentConnectionIDs, not as a number:
      // with "0" stored, "0" passes and "00" gives 402.
      if (current == nullptr || wanted.Compare(current) != 0) {
        result = kCmsInvalidArgs;
      }
      break;
    }
    if (result == kCmsOk) {
      // Pairs a state variable with the output argument that carries its value; the outputs are
      // appended in this order.
      const struct {
        const VXLString* variable;
        const VXLString* argument;
      } rows[] = {
          {strings_->RcsIDSV, strings_->RcsID},
          {strings_->AVTransportIDSV, strings_->AVTransportID},
          {strings_->ProtocolInfoSV, strings_->ProtocolInfo},
          {strings_->ConnectionManagerSV, strings_->PeerConnectionManager},
          {strings_->ConnectionIDSV, strings_->PeerConnectionID},
          {strings_->DirectionSV, strings_->Direction},
          {strings_->ConnectionStatusSV, strings_->Status},
      };
      for (const auto& row : rows) {
        if (GetArgumentFromSV(info, row.variable, row.argument, outputs) != kCmsOk) {
          result = kCmsInvalidArgs;
          break;
        }
      }
    }
  }
  VXLMemFree(current);
  PostDispatchAction(result, info, outputs);
}

// The common end of the handlers: sends exactly one kind of answer and then frees the outputs and
// the info, whatever the result was. The outputs may be null, as for an unknown action.
void UPnPCMS::PostDispatchAction(int result, CMSActionInfo* info, VXLLinkedList* outputs) {
  if (info == nullptr) {
    FreeArgumentListList(outputs);
    return;
  }
  int fault = 0;
  if (result == kCmsOk) {
    VXLLinkedList empty;
    VXLString* body =
        SOAPActionResponseBody(&versionedServiceType_, info->GetActionName(), outputs != nullptr ? outputs : &empty);
    if (body != nullptr) {
      SendResponse(info->GetProfileID(), info->GetActionID(), body);
    } else {
      // No body could be built, so the client gets a 501 fault instead of no answer.
      fault = kCmsActionFailed;
    }
  } else {
    fault = result == kCmsFailed ? kCmsActionFailed : result;
  }
  if (fault != 0) {
    SendErrorResponse(info->GetProfileID(), info->GetActionID(), info->GetServiceType(), fault);
  }
  FreeArgumentListList(outputs);
  delete info;
}

// Takes the body over and frees it on every path. The profile gets a separate platform-memory
// copy; 1 means that nothing was sent.
int UPnPCMS::SendResponse(int profileId, int actionId, VXLString* body) {
  if (body == nullptr) {
    return 1;
  }
  VXLChar* text = PlatformCopy(body);
  delete body;
  if (text == nullptr) {
    return 1;
  }
  DMSAppSendResponseText(profileId, actionId, text);
  return 0;
}

int UPnPCMS::SendErrorResponse(int profileId, int actionId, const VXLString* serviceType, int errorCode) {
  return SendResponse(profileId, actionId, UPnPErrorSOAPBody(errorCode, serviceType));
}
