// The generic-profile C interface and its records.
#include <vxl/upnp/GPInterface.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>
#include <vxl/http/CnC.h>
#include <vxl/upnp/GenericDeviceProfile.h>
#include <vxl/upnp/Profile.h>
#include "UPnPControlDevice.h"
#include <vxl/upnp/UPnPModel.h>

#include "ModelText.h"

namespace {

// The registered profiles, made with the first and deleted with the last; the lock guards both
// (profiles register from any thread).
std::mutex g_remoteLock;
VXLLinkedList* g_remoteProfiles = nullptr;
// Gives each new registration its first id and is lowered by each removal; when it gets back to 0
// the list is deleted.
int g_remoteCounter = 0;

// The caller must hold g_remoteLock. GPRemoveProfileInfo already holds it and so uses this form:
// std::mutex is not recursive, and FindProfileInfo would lock it again.
RemoteProfileInfo* FindProfileInfoLocked(int profileId) {
  if (g_remoteProfiles == nullptr) {
    VXLDebugPrint(2, u"[FindProfileInfo] RemoteProfileList is NULL  ...");
    return nullptr;
  }
  for (VXLListNode* n = g_remoteProfiles->GetHeadNode(); n != nullptr; n = n->next) {
    auto* info = static_cast<RemoteProfileInfo*>(n->data);
    if (info->profileId == profileId) return info;
  }
  return nullptr;
}

// Returns null both for an unknown profile and for one registered without callbacks, so the
// forwarders test the table before they test the callback. The lock is released by then, so the
// profile has to stay registered while its callback is being called.
GPUICallbackInit* AppTable(int profileId, const char16_t* forwarder) {
  RemoteProfileInfo* info = FindProfileInfo(profileId);
  if (info == nullptr) {
    VXLDebugPrint(2, u"[%s] No Matching profile for ProfileId %d", forwarder, profileId);
    return nullptr;
  }
  return info->callbacks;
}

// Like the other forwarders, hands the list to the application's callback, which then has to
// release it. Without a callback the list is freed here, with the function that fits its kind of
// entries.
void GPExceptionHandler(int profileId, VXLList* list) {
  GPUICallbackInit* t = AppTable(profileId, u"GPExceptionHandler");
  if (t != nullptr && t->exceptions != nullptr) {
    t->exceptions(profileId, list);
  } else {
    VXLFreeNotificationList(list);
  }
}
// The second argument is not passed on; the application gets the profile id, code, detail and
// list.
void GPDeviceInfoNotification(int profileId, int, int code, int detail, VXLList* list) {
  GPUICallbackInit* t = AppTable(profileId, u"GPDeviceInfoNotification");
  if (t != nullptr && t->deviceInfo != nullptr) {
    t->deviceInfo(profileId, code, detail, list);
  } else {
    GPFreeParamList(list);
  }
}
void GPDeviceStatusNotification(int profileId, int, int code, int detail, VXLList* list) {
  GPUICallbackInit* t = AppTable(profileId, u"GPDeviceStatusNotification");
  if (t != nullptr && t->deviceStatus != nullptr) {
    t->deviceStatus(profileId, code, detail, list);
  } else {
    GPFreeParamList(list);
  }
}
// Only detail reaches the application; the two unnamed values before it are dropped.
void GPCommandResponse(int profileId, int, int, int detail, VXLList* list) {
  GPUICallbackInit* t = AppTable(profileId, u"GPCommandResponse");
  if (t != nullptr && t->commandResponse != nullptr) {
    t->commandResponse(profileId, detail, list);
  } else {
    GPFreeParamList(list);
  }
}
// These lists hold action notices, made of GPParam records and a request, so the fallback is
// GPFreeActionNotification and not GPFreeParamList, which expects name/value pairs.
void GPNotificationHandler(int profileId, int, int code, int detail, VXLList* list) {
  GPUICallbackInit* t = AppTable(profileId, u"GPExceptionHandler");
  if (t != nullptr && t->notifications != nullptr) {
    t->notifications(profileId, code, detail, list);
  } else {
    GPFreeActionNotification(list);
  }
}

// Counts from 0 and returns null when the list is null or shorter than index + 1, so the readers
// below need only one null test.
GPParam* Entry(VXLList* list, int index) {
  for (int i = 0; list != nullptr && i < index; ++i) list = list->next;
  return list != nullptr ? static_cast<GPParam*>(list->data) : nullptr;
}

// The request is the third entry because GPCreateActionNotice appends the id, the command name and
// then the request.
GPActionRequest* RequestOf(VXLList* list) {
  GPParam* p = Entry(list, 2);
  return p != nullptr ? static_cast<GPActionRequest*>(p->pointerValue) : nullptr;
}

// A body that does not parse gives the arguments read before the fault (usually none), as a
// parse on arrival did: the service then answers the action's missing arguments.
GPActionRequest* ReadArguments(GPActionRequest* r) {
  // A null soapBody means that the arguments are already in place, so repeated calls cost nothing.
  // A null request is passed through for the caller to test.
  if (r == nullptr || r->soapBody == nullptr) return r;
  // The field is emptied before parsing, so the body is parsed once even if that fails, and the
  // unique_ptr frees it on return.
  const std::unique_ptr<VXLString> body(static_cast<VXLString*>(std::exchange(r->soapBody, nullptr)));
  VXLLinkedList arguments;
  if (UPnPControlDevice::ParseSOAPMessage(body.get(), &arguments) != 0)
    VXLDebugPrint(2, u"[GPReadArguments] XML Parsing Failed for SOAP message");
  // Nothing is overwritten here: a request that still has a body was created with an empty
  // argument list. The records are copies, so the parser's own items can be deleted right after.
  r->arguments = GPCopyArgumentPairs(&arguments);
  arguments.Clear(upnp_detail::DeleteItem<ArgumentList>);
  return r;
}

}  // namespace

// Copies the text with its closing null: three characters of 2 bytes take (3 + 1) * 2 = 8 bytes.
// The caller owns the copy and releases it with VXLMemFree. Null comes back for null input or when
// memory runs out.
VXLChar* GPDupText(const VXLChar* text) {
  if (text == nullptr) return nullptr;
  const int n = VXLStrLenW(text);
  auto* copy = static_cast<VXLChar*>(VXLMemAllocMA(static_cast<int>(sizeof(VXLChar)) * (n + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, sizeof(VXLChar) * static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}

// ---- registration ----

int VXLInitializeProfile(const GPUICallbackInit* callbacks, const VXLChar* descriptionPath, int type, int* localId) {
  // Refused before the counter or the list is touched, so a call made too early leaves no trace.
  if (VXLIsStarted() == 0) {
    VXLDebugPrint(2, u"[VXLInitializeProfile] VXL Is not started..");
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_remoteLock);
  ++g_remoteCounter;
  if (g_remoteProfiles == nullptr) g_remoteProfiles = new (std::nothrow) VXLLinkedList();
  // calloc zeroes the record, so callbacks stays null when the caller gives none. The record has
  // to be released with free, as GPRemoveProfileInfo does.
  auto* info = static_cast<RemoteProfileInfo*>(std::calloc(1, sizeof(RemoteProfileInfo)));
  if (g_remoteProfiles == nullptr || info == nullptr) {
    std::free(info);
    return 3;
  }
  info->profileId = g_remoteCounter;
  info->type = type;
  info->descriptionPath = GPDupText(descriptionPath);
  // The registration keeps its own copy of the table, so the caller's may go out of scope after
  // this call.
  if (callbacks != nullptr) info->callbacks = new GPUICallbackInit(*callbacks);
  g_remoteProfiles->Append(info);
  // This id is provisional: it is what VXLConnect takes, and VXLConnect replaces it with the final
  // profile id.
  if (localId != nullptr) *localId = g_remoteCounter;
  return 0;
}

// The lock covers the search only, not the use of the returned record, which is valid until
// GPRemoveProfileInfo frees it.
RemoteProfileInfo* FindProfileInfo(int profileId) {
  std::lock_guard<std::mutex> lock(g_remoteLock);
  return FindProfileInfoLocked(profileId);
}

// Turns a registration into a profile: the local id finds the record, VXLInitProfile supplies the
// real id, and the record is then filed under that one. Later calls, GPRemoveProfileInfo included,
// need the new id. reserved is only checked for being non-negative.
int VXLConnect(int localId, int reserved, int* profileId) {
  RemoteProfileInfo* info = FindProfileInfo(localId);
  if (info == nullptr || profileId == nullptr || reserved < 0) {
    VXLDebugPrint(2, u"[VXLConnect] Invalid Paramters ...");
    return 2;
  }
  if (info->type != 0 && info->type != 1) {
    VXLDebugPrint(2, u"[VXLConnect] Invalid Profile Type  ...");
    return 2;
  }
  // The profile gets the forwarders, not the application's own functions. Each forwarder uses the
  // profile id it is called with to find the application's table.
  UICallbackInit table{GPExceptionHandler, GPDeviceInfoNotification, GPDeviceStatusNotification, GPCommandResponse,
                       GPNotificationHandler};
  const int id = VXLInitProfile(&table, info->type, info->descriptionPath);
  // From here on the forwarders find this record by the id that they are called with.
  info->profileId = id;
  *profileId = id;
  return 0;
}

int GPStartProfile(int profileId, VXLList* initialValues) { return VXLStartProfile(profileId, initialValues); }
int GPStopProfile(int profileId) { return VXLStopProfile(profileId); }
// The registration is not dropped here; that is the separate step GPRemoveProfileInfo.
int GPTerminateProfile(int profileId) { return VXLTerminateProfile(profileId); }

// Expects the record's current id: the local one before VXLConnect, the profile id after it. The
// search and the removal happen under one lock, so two calls can't free the same record.
int GPRemoveProfileInfo(int profileId) {
  std::lock_guard<std::mutex> lock(g_remoteLock);
  RemoteProfileInfo* info = FindProfileInfoLocked(profileId);
  if (info == nullptr) return 2;
  g_remoteProfiles->Remove(info);
  // Each part goes back the way it was allocated: the path came from GPDupText, the table from new
  // and the record from calloc.
  VXLMemFree(info->descriptionPath);
  delete info->callbacks;
  std::free(info);
  // After the last removal the list goes too, and the next registration starts again with id 1.
  if (--g_remoteCounter <= 0) {
    g_remoteProfiles->Clear();
    delete g_remoteProfiles;
    g_remoteProfiles = nullptr;
    g_remoteCounter = 0;
  }
  return 0;
}

// ---- a started device profile ----

int VXLProfileGetStateVariableValue(int profileId, const VXLChar* service, const VXLChar* variable, VXLChar** value) {
  GenericDeviceProfileUI* ui = GDPFindProfileUI(profileId);
  if (ui == nullptr || value == nullptr) return 1;
  // The C texts are wrapped in local VXLString objects that live only for this call. Failure is 1
  // here, for an unknown profile as well as for a variable without a value, unlike the 2 of the
  // calls below.
  VXLString s(service);
  VXLString v(variable);
  *value = ui->GDPGetStateVariableValue(&s, &v);
  return *value != nullptr ? 0 : 1;
}

int VXLProfileSendEventNotification(int profileId, const VXLChar* service, const VXLChar* variable,
                                    const VXLChar* value) {
  GenericDeviceProfileUI* ui = GDPFindProfileUI(profileId);
  if (ui == nullptr) return 2;
  // All three texts are required, but an empty value is not null and is passed on.
  if (service == nullptr || variable == nullptr || value == nullptr) return 2;
  VXLString s(service);
  VXLString v(variable);
  VXLString x(value);
  return ui->GDPSendEventNotification(&s, &v, &x);
}

// With an unknown profile the response list is not touched and stays with the caller.
int VXLProfileSendActionResponse(int profileId, int actionId, int errorCode, VXLList* response) {
  GenericDeviceProfileUI* ui = GDPFindProfileUI(profileId);
  if (ui == nullptr) return 2;
  return ui->GDPSendActionResponse(actionId, errorCode, response);
}

// The length is passed on beside the bytes, so this layer does not look for a closing null.
int VXLProfileSendActionResponseUtf8(int profileId, int actionId, int errorCode, const char* body, size_t length) {
  GenericDeviceProfileUI* ui = GDPFindProfileUI(profileId);
  if (ui == nullptr) return 2;
  return ui->GDPSendActionResponseUtf8(actionId, errorCode, body, length);
}

// The error code has no effect in this overload. The body is moved on rather than copied, which
// matters for large answers, and the profile is looked up by the called function instead of here.
int VXLProfileSendActionResponseUtf8(int profileId, int actionId, int, std::string body) {
  return GDPSendProfileActionResponseUtf8(profileId, actionId, std::move(body));
}

// Returns 1 for an unknown profile or a null name; otherwise the result is that of the profile
// itself.
int VXLProfileChangeFriendlyName(int profileId, const VXLChar* name) {
  GenericDeviceProfileUI* ui = GDPFindProfileUI(profileId);
  if (ui == nullptr || name == nullptr) return 1;
  VXLString text(name);
  return ui->GDPChangeFriendlyName(&text);
}

// The DMSApp functions from here on forward unchanged, so return codes and ownership are those of
// the VXLProfile functions they call.
int DMSAppGetStateVariableValue(int profileId, const VXLChar* service, const VXLChar* variable, VXLChar** value) {
  return VXLProfileGetStateVariableValue(profileId, service, variable, value);
}
int DMSAppSendEventNotification(int profileId, const VXLChar* service, const VXLChar* variable, const VXLChar* value) {
  return VXLProfileSendEventNotification(profileId, service, variable, value);
}
int DMSAppSendActionResponse(int profileId, int actionId, int errorCode, VXLList* response) {
  return VXLProfileSendActionResponse(profileId, actionId, errorCode, response);
}
int DMSAppSendActionResponseUtf8(int profileId, int actionId, int errorCode, const char* body, size_t length) {
  return VXLProfileSendActionResponseUtf8(profileId, actionId, errorCode, body, length);
}
// The body is moved at each step, so the caller's string is given up when it is passed with
// std::move.
int DMSAppSendActionResponseUtf8(int profileId, int actionId, int errorCode, std::string body) {
  return VXLProfileSendActionResponseUtf8(profileId, actionId, errorCode, std::move(body));
}
int DMSAppSetFriendlyName(int profileId, const VXLChar* name) { return VXLProfileChangeFriendlyName(profileId, name); }

// ---- reading an action notice ----

bool GPRunAfterNotice(std::function<void()> job) { return CnC::VXLRunAfterRequest(std::move(job)); }

// Like the other readers, returns 2 for a list that is too short or a null output, and leaves the
// output unchanged then.
int GPGetActionID(VXLList* list, int* id) {
  GPParam* p = Entry(list, 0);
  if (p == nullptr || id == nullptr) return 2;
  *id = p->intValue;
  return 0;
}
// The text still belongs to the notice: the caller must not free it and must copy it if it is
// needed after GPFreeActionNotification.
int GPGetActionName(VXLList* list, VXLChar** name) {
  GPParam* p = Entry(list, 1);
  if (p == nullptr || name == nullptr) return 2;
  *name = p->textValue;
  return 0;
}
// Lends the request's own text, as GPGetCPIPAddress does; it goes when the request is freed.
int GPGetServiceType(VXLList* list, VXLChar** type) {
  GPActionRequest* r = RequestOf(list);
  if (r == nullptr || type == nullptr) return 2;
  *type = r->serviceType;
  return 0;
}
int GPGetCPIPAddress(VXLList* list, VXLChar** address) {
  GPActionRequest* r = RequestOf(list);
  if (r == nullptr || address == nullptr) return 2;
  *address = r->cpAddress;
  return 0;
}
// The first call of this or GPGetArgument parses the SOAP body, so it changes the request although
// it looks like a plain read. Two threads must not make that first call on the same notice.
int GPGetArgumentCount(VXLList* list, int* count) {
  GPActionRequest* r = ReadArguments(RequestOf(list));
  if (r == nullptr || count == nullptr) return 2;
  int n = 0;
  // A node without data ends the count, so a list holding only an empty node counts as 0.
  for (VXLList* a = r->arguments; a != nullptr && a->data != nullptr; a = a->next) ++n;
  *count = n;
  return 0;
}
// Counts from 0: with two arguments, index 1 gives the second and index 2 returns 2. The texts are
// lent, not copied; GPTakeArgument is the way to keep them.
int GPGetArgument(VXLList* list, int index, VXLChar** name, VXLChar** value) {
  GPActionRequest* r = ReadArguments(RequestOf(list));
  if (r == nullptr || name == nullptr || value == nullptr || index < 0) return 2;
  VXLList* a = r->arguments;
  for (int i = 0; a != nullptr && i < index; ++i) a = a->next;
  if (a == nullptr || a->data == nullptr) return 2;
  *name = static_cast<GPNameValue*>(a->data)->name;
  *value = static_cast<GPNameValue*>(a->data)->value;
  return 0;
}

// Moves the texts out of the notice without copying them; the caller releases the result with
// GPFreeNameValue. The emptied record stays in the list, so the count and the other indexes don't
// change, but taking the same index again returns null.
GPNameValue* GPTakeArgument(VXLList* list, int index) {
  VXLChar* name = nullptr;
  VXLChar* value = nullptr;
  if (GPGetArgument(list, index, &name, &value) != 0 || name == nullptr || value == nullptr) return nullptr;
  auto* pair = static_cast<GPNameValue*>(VXLMemAllocMA(sizeof(GPNameValue)));
  if (pair == nullptr) return nullptr;
  // GPGetArgument has already parsed the body and proved that this index exists, so the walk needs
  // no null tests.
  VXLList* a = RequestOf(list)->arguments;
  for (int i = 0; i < index; ++i) a = a->next;
  auto* held = static_cast<GPNameValue*>(a->data);
  // The notice's record gives up its pointers, so freeing the notice later does not release texts
  // the caller now holds.
  pair->name = std::exchange(held->name, nullptr);
  pair->value = std::exchange(held->value, nullptr);
  return pair;
}

// Frees a notice built by GPCreateActionNotice, with its request. A list without a request in its
// third place returns 2 and nothing of it is freed.
int GPFreeActionNotification(VXLList* list) {
  if (list == nullptr) return 2;
  GPParam* action = Entry(list, 2);
  if (action == nullptr || action->pointerValue == nullptr) return 2;
  GPFreeParam(Entry(list, 0));
  // The command name is the record's own duplicate, so it is freed here apart from the actionName
  // inside the request.
  GPFreeParamWithText(Entry(list, 1));
  GPFreeActionRequest(static_cast<GPActionRequest*>(action->pointerValue));
  GPFreeParam(action);
  // The records are already gone, so the list is destroyed without a function for its entries.
  VXLListDestroy(list, nullptr);
  return 0;
}

// ---- building lists ----

VXLList* GPCreateParamList() { return VXLListCreate(); }

// Stores the pointer itself, not a copy. The result is 0 when appended, 2 for a null argument and
// 3 when the append fails.
int GPAppendParamText(VXLList* list, VXLChar* text) {
  if (list == nullptr || text == nullptr) return 2;
  return VXLListAppend(list, text) == 0 ? 0 : 3;
}

// Copies both texts or returns null; an empty text is accepted, a null one is not.
GPNameValue* GPCreateNameValue(const VXLChar* name, const VXLChar* value) {
  if (name == nullptr || value == nullptr) return nullptr;
  auto* pair = static_cast<GPNameValue*>(VXLMemAllocMA(sizeof(GPNameValue)));
  if (pair == nullptr) return nullptr;
  pair->name = GPDupText(name);
  pair->value = GPDupText(value);
  // One copy may have succeeded, so the whole pair goes through GPFreeNameValue and nothing is
  // left behind.
  if (pair->name == nullptr || pair->value == nullptr) {
    GPFreeNameValue(pair);
    return nullptr;
  }
  return pair;
}

// The result runs opposite to GPAppendParamText: 1 is success and 0 is failure.
int GPAppendParam(VXLList* list, void* entry) {
  if (list == nullptr || entry == nullptr) return 0;
  return VXLListAppend(list, entry) == 0 ? 1 : 0;
}

void GPFreeNameValue(GPNameValue* pair) {
  if (pair == nullptr) return;
  VXLMemFree(pair->name);
  VXLMemFree(pair->value);
  VXLMemFree(pair);
}

// Only for lists whose entries are GPNameValue pairs, since each one is freed as such. Returns 1
// when a list was freed and 0 for null.
int GPFreeParamList(VXLList* list) {
  if (list == nullptr) return 0;
  VXLListDestroy(list, [](void* p) { GPFreeNameValue(static_cast<GPNameValue*>(p)); });
  return 1;
}

// ---- records ----

GPParam* GPCreateParam(const VXLChar* name, const void* value, int kind) {
  // Only a pointer record may hold null; the other kinds read through value below.
  if (value == nullptr && kind != GP_PARAM_POINTER) return nullptr;
  auto* p = static_cast<GPParam*>(VXLMemAllocMA(sizeof(GPParam)));
  if (p == nullptr) return nullptr;
  // Zeroing leaves the fields of the other kinds at 0 or null, so a reader or a free function
  // never meets an unset pointer.
  std::memset(p, 0, sizeof *p);
  p->name = GPDupText(name);
  // An int and a text are copied into the record, but a pointer is stored as it is, so its target
  // has to outlive the record and is freed separately.
  if (kind == GP_PARAM_INT) p->intValue = *static_cast<const int*>(value);
  if (kind == GP_PARAM_TEXT) p->textValue = GPDupText(static_cast<const VXLChar*>(value));
  if (kind == GP_PARAM_POINTER) p->pointerValue = const_cast<void*>(value);
  return p;
}

// Releases the record and its name only. A text needs GPFreeParamWithText, and what pointerValue
// refers to stays with its owner.
int GPFreeParam(GPParam* param) {
  if (param == nullptr) return 2;
  VXLMemFree(param->name);
  VXLMemFree(param);
  return 0;
}

int GPFreeParamWithText(GPParam* param) {
  if (param == nullptr) return 2;
  VXLMemFree(param->textValue);
  return GPFreeParam(param);
}

int GPFreeParamCleared(GPParam* param) {
  if (param == nullptr) return 2;
  // The name is kept aside while the record is wiped and then put back, because GPFreeParam still
  // has to release it.
  VXLChar* name = param->name;
  *param = GPParam{};  // nothing reads a freed text through a copy of the record
  param->name = name;
  return GPFreeParam(param);
}

int GPFreeParamWithTextCleared(GPParam* param) {
  if (param == nullptr) return 2;
  VXLChar* text = param->textValue;
  // The field is cleared before the memory goes, so the record at no time points to freed text.
  param->textValue = nullptr;
  VXLMemFree(text);
  return GPFreeParamCleared(param);
}

VXLList* GPCopyNameValuePairs(VXLLinkedList* pairs) { return GPCopyArgumentPairs(pairs); }

// Null means either no arguments or a failed copy; GPCreateActionRequest tells them apart by the
// count of the source list. The source keeps its items.
VXLList* GPCopyArgumentPairs(VXLLinkedList* arguments) {
  if (arguments == nullptr || arguments->GetCount() == 0) return nullptr;
  VXLList* list = VXLListCreate();
  if (list == nullptr) return nullptr;
  for (VXLListNode* n = arguments->GetHeadNode(); n != nullptr; n = n->next) {
    auto* a = static_cast<ArgumentList*>(n->data);
    // A missing name or value becomes an empty text, because GPCreateNameValue refuses null and
    // one argument without a value would otherwise fail the whole list.
    GPNameValue* pair =
        GPCreateNameValue(a->name != nullptr ? a->name->GetBuffer() : u"",
                          a->value != nullptr && a->value->GetBuffer() != nullptr ? a->value->GetBuffer() : u"");
    // All or nothing: the pair that didn't get into the list is freed by itself, then the list
    // with the pairs before it.
    if (pair == nullptr || VXLListAppend(list, pair) != 0) {
      GPFreeNameValue(pair);
      GPFreeParamList(list);
      return nullptr;
    }
  }
  return list;
}

GPActionRequest* GPCreateActionRequest(const VXLChar* cpAddress, const VXLChar* serviceType, const VXLChar* actionName,
                                       VXLLinkedList* arguments) {
  // The three texts must be non-empty and the list must exist, though it may hold no arguments.
  if (cpAddress == nullptr || serviceType == nullptr || actionName == nullptr || cpAddress[0] == 0 ||
      serviceType[0] == 0 || actionName[0] == 0 || arguments == nullptr) {
    return nullptr;
  }
  auto* r = static_cast<GPActionRequest*>(VXLMemAllocMA(sizeof(GPActionRequest)));
  if (r == nullptr) return nullptr;
  r->cpAddress = GPDupText(cpAddress);
  r->serviceType = GPDupText(serviceType);
  r->actionName = GPDupText(actionName);
  r->arguments = GPCopyArgumentPairs(arguments);
  // The memory is not zeroed here, so this is set before the check below: its failure path calls
  // GPFreeActionRequest, which deletes soapBody.
  r->soapBody = nullptr;
  // A null argument list is an error only if there was something to copy; an action without
  // arguments is valid.
  if (r->cpAddress == nullptr || r->serviceType == nullptr || r->actionName == nullptr ||
      (arguments->GetCount() > 0 && r->arguments == nullptr)) {
    GPFreeActionRequest(r);
    return nullptr;
  }
  return r;
}

GPActionRequest* GPCreateActionRequestFromBody(const VXLChar* cpAddress, const VXLChar* serviceType,
                                               const VXLChar* actionName, std::unique_ptr<VXLString> soapBody) {
  // The empty list leaves arguments null until ReadArguments fills it from the body. If the
  // request can't be created, the unique_ptr frees the body on return.
  VXLLinkedList none;
  GPActionRequest* r = GPCreateActionRequest(cpAddress, serviceType, actionName, &none);
  if (r != nullptr) r->soapBody = soapBody.release();  // the request owns it until it is read
  return r;
}

// Takes over the request in both outcomes: on success the notice owns it, on failure it is freed
// here, so the caller must not use or free it after a null result.
VXLList* GPCreateActionNotice(int actionId, GPActionRequest* request) {
  if (request == nullptr) return nullptr;
  GPParam* id = GPCreateParam(u"ID", &actionId, GP_PARAM_INT);
  GPParam* command = GPCreateParam(u"Command", request->actionName, GP_PARAM_TEXT);
  GPParam* action = GPCreateParam(request->actionName, request, GP_PARAM_POINTER);
  VXLList* list = VXLListCreate();
  // All four pieces are created before this single test, and the free functions accept null, so
  // one branch handles every partial failure.
  if (id == nullptr || command == nullptr || action == nullptr || list == nullptr) {
    GPFreeActionRequest(request);
    GPFreeParam(id);
    GPFreeParamWithText(command);
    GPFreeParam(action);
    std::free(list);
    return nullptr;
  }
  // The order is fixed: the readers find the id, the command name and the request by their
  // positions 0, 1 and 2.
  VXLListAppend(list, id);
  VXLListAppend(list, command);
  VXLListAppend(list, action);
  return list;
}

// Handles a request in either state: before reading it holds a SOAP body, afterwards a list of
// arguments, and the field not in use is null.
void GPFreeActionRequest(GPActionRequest* r) {
  if (r == nullptr) return;
  // The body was created as a VXLString, so it is cast back for delete to run the right
  // destructor; the texts below came from GPDupText and go through VXLMemFree.
  delete static_cast<VXLString*>(r->soapBody);
  VXLMemFree(r->cpAddress);
  VXLMemFree(r->serviceType);
  VXLMemFree(r->actionName);
  GPFreeParamList(r->arguments);
  VXLMemFree(r);
}
