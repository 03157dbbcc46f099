// The generic-profile C interface: an application registers a device profile, starts and
// stops it, receives its notices through its own five-entry table, answers action requests
// and raises events. Texts are UTF-16 in platform memory (VXLMemAllocMA / VXLMemFree).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

struct GPNameValue {
  VXLChar* name;
  VXLChar* value;
};

enum { GP_PARAM_INT = 0, GP_PARAM_TEXT = 1, GP_PARAM_POINTER = 2 };
struct GPParam {
  VXLChar* name;
  int intValue;
  VXLChar* textValue;
  void* pointerValue;
};

struct GPActionRequest {
  VXLChar* cpAddress;
  VXLChar* serviceType;
  VXLChar* actionName;
  VXLList* arguments;  // GPNameValue, null when the action has none
  // A SOAP body (VXLString) not read yet: the argument calls read it into `arguments` on their
  // first use, so that it is parsed on the thread that asks rather than on the socket thread.
  void* soapBody;
};

// An initial value list entry for GPStartProfile: a service type and its {variable, value} pairs.
struct GPInitialValues {
  VXLChar* service;
  VXLList* variables;  // GPNameValue
};

// The application's table; any entry may be empty. The receiver owns every list it is given.
struct GPUICallbackInit {
  void (*exceptions)(int profileId, VXLList* list);
  void (*deviceInfo)(int profileId, int code, int detail, VXLList* list);
  void (*deviceStatus)(int profileId, int code, int detail, VXLList* list);
  void (*commandResponse)(int profileId, int result, VXLList* list);
  void (*notifications)(int profileId, int code, int detail, VXLList* list);
};

struct RemoteProfileInfo {
  int profileId;
  VXLChar* descriptionPath;
  GPUICallbackInit* callbacks;
  int type;
};

// ---- registration and life cycle ----
int VXLInitializeProfile(const GPUICallbackInit* callbacks, const VXLChar* descriptionPath, int type, int* localId);
int VXLConnect(int localId, int reserved, int* profileId);
int GPStartProfile(int profileId, VXLList* initialValues);
int GPStopProfile(int profileId);
int GPTerminateProfile(int profileId);
int GPRemoveProfileInfo(int profileId);
RemoteProfileInfo* FindProfileInfo(int profileId);

// ---- a started device profile ----
int VXLProfileGetStateVariableValue(int profileId, const VXLChar* service, const VXLChar* variable, VXLChar** value);
int VXLProfileSendEventNotification(int profileId, const VXLChar* service, const VXLChar* variable,
                                    const VXLChar* value);
int VXLProfileSendActionResponse(int profileId, int actionId, int errorCode, VXLList* response);
// The response body as UTF-8 bytes (a large Result goes out without conversions).
int VXLProfileSendActionResponseUtf8(int profileId, int actionId, int errorCode, const char* body, size_t length);
int VXLProfileSendActionResponseUtf8(int profileId, int actionId, int errorCode, std::string body);  // taken over
int VXLProfileChangeFriendlyName(int profileId, const VXLChar* name);

// ---- reading an action notice ----
int GPGetActionID(VXLList* list, int* id);
int GPGetActionName(VXLList* list, VXLChar** name);
int GPGetServiceType(VXLList* list, VXLChar** type);
int GPGetCPIPAddress(VXLList* list, VXLChar** address);
int GPGetArgumentCount(VXLList* list, int* count);
int GPGetArgument(VXLList* list, int index, VXLChar** name, VXLChar** value);
// The index-th argument's name and value moved into a new pair (free it with GPFreeNameValue);
// the notice keeps an empty pair in its place. Null without such an argument or memory.
GPNameValue* GPTakeArgument(VXLList* list, int index);
int GPFreeActionNotification(VXLList* list);
// Called from entry `notifications` while it receives an action: runs `job` on the socket thread
// that delivers the action once the stack is done with the request, without "VXLGlobalLock", so
// that an idle server answers without waking another thread. True when taken; false (nothing
// runs) when the socket thread has other work waiting or the notice came another way.
bool GPRunAfterNotice(std::function<void()> job);

// ---- building lists ----
VXLList* GPCreateParamList();
int GPAppendParamText(VXLList* list, VXLChar* text);
GPNameValue* GPCreateNameValue(const VXLChar* name, const VXLChar* value);
int GPAppendParam(VXLList* list, void* entry);
void GPFreeNameValue(GPNameValue* pair);
int GPFreeParamList(VXLList* list);

// ---- record helpers ----
GPParam* GPCreateParam(const VXLChar* name, const void* value, int kind);
int GPFreeParam(GPParam* param);
int GPFreeParamWithText(GPParam* param);
// The same, with the record's fields cleared before it is freed.
int GPFreeParamCleared(GPParam* param);
int GPFreeParamWithTextCleared(GPParam* param);
VXLList* GPCopyArgumentPairs(VXLLinkedList* arguments);
// {name, value} text pairs (ArgumentList records, such as extra SSDP headers) as GPNameValue copies.
VXLList* GPCopyNameValuePairs(VXLLinkedList* pairs);
GPActionRequest* GPCreateActionRequest(const VXLChar* cpAddress, const VXLChar* serviceType, const VXLChar* actionName,
                                       VXLLinkedList* arguments);
// The same with the arguments still in their SOAP body, taken over (null: no arguments).
GPActionRequest* GPCreateActionRequestFromBody(const VXLChar* cpAddress, const VXLChar* serviceType,
                                               const VXLChar* actionName, std::unique_ptr<VXLString> soapBody);
void GPFreeActionRequest(GPActionRequest* request);
// The notice of an action as entry `notifications` receives it ({ID, Command, request}); takes the
// request over. Null when it cannot be made (the request freed).
VXLList* GPCreateActionNotice(int actionId, GPActionRequest* request);
VXLChar* GPDupText(const VXLChar* text);  // platform-memory copy, null for null

// ---- ContentDirectory-side forwarders ----
int DMSAppGetStateVariableValue(int profileId, const VXLChar* service, const VXLChar* variable, VXLChar** value);
int DMSAppSendEventNotification(int profileId, const VXLChar* service, const VXLChar* variable, const VXLChar* value);
int DMSAppSendActionResponse(int profileId, int actionId, int errorCode, VXLList* response);
int DMSAppSendActionResponseUtf8(int profileId, int actionId, int errorCode, const char* body, size_t length);
int DMSAppSendActionResponseUtf8(int profileId, int actionId, int errorCode, std::string body);  // taken over
int DMSAppSetFriendlyName(int profileId, const VXLChar* name);
