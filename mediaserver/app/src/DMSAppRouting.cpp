/*
 * Carries an action from the device profile to the service that answers it, and the answer back.
 * DMSAppRouteAction packs name, address and arguments into one request list and hands it to the
 * ContentDirectory handler or to UPnPCMS, while DMSAppRouteNotice can pass on the unread notice
 * before that. Services answer through the send functions, which end in the profile's sender or in
 * a replacement set with DMSAppSetProfileSeam. The handlers have to be set before actions arrive:
 * without one, a ContentDirectory action is answered with fault 501.
 */
#include "DMSAppRouting.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>
#include <vxl/text/Utf.h>
#include <vxl/upnp/SOAP.h>

#include "UPnPCMS.h"

namespace {

// Null means no handler; users of both handler pointers test for that before calling.
std::atomic<DMSCDSActionHandler> g_cdsHandler{nullptr};
std::atomic<DMSCDSNoticeHandler> g_cdsNoticeHandler{nullptr};
// The sender and the reader are never null: they start with the profile's functions and
// DMSAppSetProfileSeam puts those back for a null argument. They are therefore called without a
// check.
std::atomic<DMSAppResponseSender> g_sender{DMSAppSendActionResponse};
std::atomic<DMSAppStateVariableReader> g_reader{DMSAppGetStateVariableValue};

// Names of the first two pairs in a request list. ValueOf checks them, so writer and readers have
// to use the same keys.
constexpr const char16_t* kActionNameKey = u"VXLDMS_ActionName";
constexpr const char16_t* kAddressKey = u"VXLDMS_CPIPAddress";

// The list pointer is itself the first node: index 0 takes no step, index 1 takes one. Walking
// past the end gives null.
GPNameValue* PairAt(VXLList* list, int index) {
  VXLList* node = list;
  for (int i = 0; i < index && node != nullptr; ++i) {
    node = VXLListGetNext(node);
  }
  return node == nullptr ? nullptr : static_cast<GPNameValue*>(VXLListGetData(node));
}

// Looks only at the given position and demands the expected key there, so a list in another order
// is refused rather than searched. On failure out is left untouched; on success it points into the
// pair and is valid only while the list lives.
int ValueOf(VXLList* list, int index, const char16_t* key, VXLChar** out) {
  if (list == nullptr || out == nullptr) {
    return 2;
  }
  GPNameValue* pair = PairAt(list, index);
  if (pair == nullptr || pair->name == nullptr) {
    return 2;
  }
  VXLString name(pair->name);
  if (name.Compare(key) != 0) {
    return 2;
  }
  *out = pair->value;
  return 0;
}

// Every action gets an answer, also one no service here takes: the control point would otherwise
// wait until it gives up.
void AnswerFault(int profileId, int actionId, const VXLChar* serviceType, int code) {
  // A null service type becomes an empty text, so a fault body can still be built for it.
  const VXLString type(serviceType != nullptr ? serviceType : u"");
  std::unique_ptr<VXLString> body(UPnPErrorSOAPBody(code, &type));
  // The buffer belongs to body, while DMSAppSendResponseText takes and frees its text, hence the
  // copy.
  VXLChar* text = body != nullptr ? GPDupText(body->GetBuffer() != nullptr ? body->GetBuffer() : u"") : nullptr;
  if (text != nullptr) DMSAppSendResponseText(profileId, actionId, text);
}

// A substring match, so the version at the end of the type does not matter: service types ending
// in ContentDirectory:1 and ContentDirectory:2 both match.
bool Contains(const VXLChar* text, const char16_t* part) {
  VXLString s(text);
  return s.Find(part) >= 0;
}

}  // namespace

int DMSAppGetActionName(VXLList* list, VXLChar** name) { return ValueOf(list, 0, kActionNameKey, name); }
int DMSAppGetCPIPAddress(VXLList* list, VXLChar** address) { return ValueOf(list, 1, kAddressKey, address); }

// The first argument is the third node, after name and address. An action without arguments has
// only two nodes and gives 2, so that result need not mean a broken list.
int DMSAppGetArgumentNodes(VXLList* list, VXLList** node) {
  if (list == nullptr || node == nullptr) {
    return 2;
  }
  VXLList* second = VXLListGetNext(list);
  VXLList* third = second == nullptr ? nullptr : VXLListGetNext(second);
  if (third == nullptr) {
    return 2;
  }
  *node = third;
  return 0;
}

void DMSAppFreePair(GPNameValue* pair) { GPFreeNameValue(pair); }

int DMSAppFreeActionList(VXLList* list) {
  if (list == nullptr) {
    return 0;
  }
  // Frees the nodes and the pairs they hold, so texts got from DMSAppGetActionName or
  // DMSAppGetCPIPAddress are invalid afterwards.
  VXLListDestroy(list, [](void* p) { DMSAppFreePair(static_cast<GPNameValue*>(p)); });
  return 1;
}

int DMSAppDestroyActionList(VXLList* list) { return DMSAppFreeActionList(list) == 1 ? 0 : 1; }

int DMSAppSendResponseText(int profileId, int actionId, VXLChar* text) {
  if (text == nullptr) {
    return 2;
  }
  VXLList* list = GPCreateParamList();
  if (list == nullptr) {
    VXLMemFree(text);
    return 3;
  }
  // Until the append succeeds the text is not in the list and has to be freed by itself.
  if (GPAppendParamText(list, text) != 0) {
    VXLMemFree(text);
    VXLFreeList(list);
    return 3;
  }
  // The error code is 0 for faults as well: AnswerFault also comes this way, with the fault in the
  // body.
  int rc = g_sender.load()(profileId, actionId, 0, list);
  // The list holds bare text, not name and value pairs, so VXLMemFree releases each entry. A
  // replacement sender must copy what it wants to keep after its call.
  VXLListDestroy(list, [](void* p) { VXLMemFree(p); });
  return rc;
}

int DMSAppSendResponseUtf8(int profileId, int actionId, std::string body) {
  // Comparing the pointer tells whether the profile's own sender is in place. Only then can the
  // body be moved on as UTF-8; otherwise the overload below widens it.
  if (g_sender.load() == DMSAppSendActionResponse) {
    return DMSAppSendActionResponseUtf8(profileId, actionId, 0, std::move(body));
  }
  return DMSAppSendResponseUtf8(profileId, actionId, body.data(), body.size());
}

int DMSAppSendResponseUtf8(int profileId, int actionId, const char* body, size_t length) {
  if (body == nullptr) {
    return 2;
  }
  if (g_sender.load() == DMSAppSendActionResponse) {
    return DMSAppSendActionResponseUtf8(profileId, actionId, 0, body, length);
  }
  // The platform block allocator caps blocks below a large Result: the copy is malloc'd (the
  // sender frees it with VXLMemFree, which is free()).
  const std::u16string wide = vxl::text::Utf8ToUtf16(std::string_view(body, length));
  // One unit more than the text for the terminator: 5 units of text need room for 6. The copy
  // below takes the terminator along from c_str().
  auto* text = static_cast<VXLChar*>(std::malloc((wide.size() + 1) * sizeof(VXLChar)));
  if (text == nullptr) {
    return 3;
  }
  std::memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(VXLChar));
  return DMSAppSendResponseText(profileId, actionId, text);
}

int DMSAppGetStateVariableText(int profileId, const VXLChar* serviceType, const VXLChar* variable, VXLChar** value) {
  // Cleared first, so the caller sees null if the reader fails without writing.
  if (value != nullptr) {
    *value = nullptr;
  }
  return g_reader.load()(profileId, serviceType, variable, value);
}

// Builds the request list in the order the accessors expect, then gives it to one service. It owns
// the arguments from the start, so each early return frees them and answers with a fault; the
// other texts stay the caller's.
void DMSAppRouteAction(int profileId, int actionId, const VXLChar* serviceType, const VXLChar* actionName,
                       const VXLChar* cpAddress, VXLList* arguments) {
  auto freeArguments = [&] { GPFreeParamList(arguments); };
  if (serviceType == nullptr || actionName == nullptr) {
    freeArguments();
    // In UPnP 401 means invalid action and 501 action failed: 401 is used here for a missing or
    // unknown target, 501 when the request cannot be built or handed over.
    AnswerFault(profileId, actionId, serviceType, 401);
    return;
  }
  VXLList* list = VXLListCreate();
  GPNameValue* namePair = GPCreateNameValue(kActionNameKey, actionName);
  GPNameValue* addressPair = cpAddress == nullptr ? nullptr : GPCreateNameValue(kAddressKey, cpAddress);
  // The append comes last, so it runs only when the list and both pairs exist. If it fails,
  // neither pair is in the list and each is freed separately. A null control point address also
  // ends here.
  if (list == nullptr || namePair == nullptr || addressPair == nullptr || VXLListAppend(list, namePair) != 0) {
    GPFreeNameValue(namePair);
    GPFreeNameValue(addressPair);
    VXLFreeList(list);
    freeArguments();
    AnswerFault(profileId, actionId, serviceType, 501);
    return;
  }
  if (VXLListAppend(list, addressPair) != 0) {
    GPFreeNameValue(addressPair);
    // The name pair is in the list by now and goes with it; only the address pair is freed by
    // itself.
    DMSAppFreeActionList(list);
    freeArguments();
    AnswerFault(profileId, actionId, serviceType, 501);
    return;
  }
  // Move the argument pairs behind the second node; a pair that cannot be moved is freed
  // and the request dropped, so a service never sees a shortened argument list.
  bool complete = true;
  for (VXLList* node = arguments; node != nullptr; node = VXLListGetNext(node)) {
    void* pair = VXLListGetData(node);
    if (pair == nullptr) {
      continue;
    }
    // After one failure the loop runs on to free the rest. With three arguments and a failure on
    // the second, the first is in the new list, the second and third are freed here, and the new
    // list is freed below.
    if (!complete || VXLListAppend(list, pair) != 0) {
      complete = false;
      GPFreeNameValue(static_cast<GPNameValue*>(pair));
    }
  }
  if (arguments != nullptr) {
    // Frees the nodes only, since each pair has been moved or freed already.
    VXLListDestroy(arguments, nullptr);
  }
  if (!complete) {
    DMSAppFreeActionList(list);
    AnswerFault(profileId, actionId, serviceType, 501);
    return;
  }
  if (Contains(serviceType, u"urn:schemas-upnp-org:service:ContentDirectory")) {
    // Loaded once, so the null test and the call see the same pointer even if the handler is
    // cleared in between.
    DMSCDSActionHandler handler = g_cdsHandler.load();
    if (handler == nullptr) {
      std::fputs("[DMSAppMain:DMSCDSActionRequest] ERROR !!! OrbeluneAppCDS::GetInstance() failed.\n", stderr);
      DMSAppFreeActionList(list);
      AnswerFault(profileId, actionId, serviceType, 501);
      return;
    }
    handler(profileId, actionId, list);
  } else if (Contains(serviceType, u"urn:schemas-upnp-org:service:ConnectionManager")) {
    UPnPCMS::GetInstance()->HandleCMSActionRequest(profileId, actionId, list);
  } else {
    DMSAppFreeActionList(list);
    AnswerFault(profileId, actionId, serviceType, 401);
  }
}

void DMSAppSetCDSActionHandler(DMSCDSActionHandler handler) { g_cdsHandler.store(handler); }

void DMSAppSetCDSNoticeHandler(DMSCDSNoticeHandler handler) { g_cdsNoticeHandler.store(handler); }

// True means the notice was handed over and the caller must not touch it again; the handler's own
// result is not passed on.
bool DMSAppRouteNotice(int profileId, int actionId, const VXLChar* serviceType, VXLList* notice) {
  const DMSCDSNoticeHandler handler = g_cdsNoticeHandler.load();
  if (handler == nullptr || serviceType == nullptr ||
      !Contains(serviceType, u"urn:schemas-upnp-org:service:ContentDirectory")) {
    return false;
  }
  handler(profileId, actionId, notice);
  return true;
}

void DMSAppSetProfileSeam(DMSAppResponseSender sender, DMSAppStateVariableReader reader) {
  g_sender.store(sender != nullptr ? sender : DMSAppSendActionResponse);
  g_reader.store(reader != nullptr ? reader : DMSAppGetStateVariableValue);
}
