// The action request list that carries one action from the device profile to a service, its
// accessors, the router by service type, and the answer path back to the profile.
//
// An action request list is a VXLList of GPNameValue pairs: ("VXLDMS_ActionName", name),
// ("VXLDMS_CPIPAddress", control point address), then one pair per input argument in request
// order. The receiving service owns it and frees it with DMSAppDestroyActionList.
#pragma once

#include <cstddef>
#include <string>

#include <vxl/VXLList.h>
#include <vxl/VXLTypes.h>
#include <vxl/upnp/GPInterface.h>

int DMSAppGetActionName(VXLList* list, VXLChar** name);      // 0 found, 2 not; points into the list
int DMSAppGetCPIPAddress(VXLList* list, VXLChar** address);  // 0 found, 2 not; points into the list
int DMSAppGetArgumentNodes(VXLList* list, VXLList** node);   // 0, or 2 with fewer than three nodes
void DMSAppFreePair(GPNameValue* pair);
int DMSAppFreeActionList(VXLList* list);     // 0 for no list, 1 otherwise
int DMSAppDestroyActionList(VXLList* list);  // 0 when freed, 1 for no list

// Answers one pending action with a bare SOAP body element; takes the text (VXLMemAllocMA).
// 0 sent; 2 no text; 3 no memory; else the profile's error.
int DMSAppSendResponseText(int profileId, int actionId, VXLChar* text);
// The same for a UTF-8 body of `length` bytes (the caller keeps it): the road of the large
// Browse and Search answers, which crosses no wide text, written from the calling thread: never
// from a socket callback. A recorder put in with DMSAppSetProfileSeam still gets the wide text.
int DMSAppSendResponseUtf8(int profileId, int actionId, const char* body, size_t length);
int DMSAppSendResponseUtf8(int profileId, int actionId, std::string body);  // taken over
// The out text is allocated (VXLMemFree); null when the variable has no value.
int DMSAppGetStateVariableText(int profileId, const VXLChar* serviceType, const VXLChar* variable, VXLChar** value);

// Routes one action by service type: ContentDirectory to the application's handler, the
// ConnectionManager to UPnPCMS, anything else dropped. Takes the argument pairs (may be null).
void DMSAppRouteAction(int profileId, int actionId, const VXLChar* serviceType, const VXLChar* actionName,
                       const VXLChar* cpAddress, VXLList* arguments);

// Entry 0 of the application table: receives ContentDirectory requests (takes the list).
typedef int (*DMSCDSActionHandler)(int profileId, int actionId, VXLList* list);
void DMSAppSetCDSActionHandler(DMSCDSActionHandler handler);

// The stack's notice of a ContentDirectory action, taken whole (arguments unread) by the
// application's notice handler, so that its SOAP body is parsed on the worker that answers
// rather than on the socket thread. False (the notice still the caller's) when the action is
// for another service or no notice handler is set.
typedef int (*DMSCDSNoticeHandler)(int profileId, int actionId, VXLList* notice);
void DMSAppSetCDSNoticeHandler(DMSCDSNoticeHandler handler);
bool DMSAppRouteNotice(int profileId, int actionId, const VXLChar* serviceType, VXLList* notice);

// Where answers and state-variable reads go; the defaults use the device profile. Tests put
// a recorder here to see the bodies without a network.
typedef int (*DMSAppResponseSender)(int profileId, int actionId, int errorCode, VXLList* response);
typedef int (*DMSAppStateVariableReader)(int profileId, const VXLChar* service, const VXLChar* variable,
                                         VXLChar** value);
void DMSAppSetProfileSeam(DMSAppResponseSender sender, DMSAppStateVariableReader reader);
