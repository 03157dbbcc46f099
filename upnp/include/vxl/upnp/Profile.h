// The profile interfaces through which the device side (and the control point) reach the
// profile that owns them, and the five-entry callback table through which a profile reaches
// its application.
#pragma once

#include <memory>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

class UPnPService;

class Profile {
 public:
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual std::unique_ptr<VXLString> GetName() = 0;  // a copy
  virtual int GetType() = 0;                         // 1 device profile, 0 control-point profile
  virtual void SetId(int id) = 0;
  virtual int GetId() = 0;
  virtual void SocketClosed(int kind, int socket) = 0;
  virtual void HandleNICNotification(int type, VXLString* address) = 0;  // 2 up, 3 down
  virtual ~Profile() = default;
};

class DeviceProfile : public Profile {
 public:
  // The texts stay the caller's; the profile copies what it keeps. The SOAP body is taken over
  // unread: its arguments are read by whoever first asks for them, on that thread.
  virtual void HandleAction(int socket, VXLString* controlPointAddress, VXLString* serviceType, VXLString* actionName,
                            std::unique_ptr<VXLString> soapBody, int actionId) = 0;
  virtual int HandleMultiCastEventNotification(VXLLinkedList* variables, int unused1, int unused2) = 0;
  virtual void HandleACLNotification(int aclType, int eventType, VXLString* mac, VXLString* address,
                                     VXLString* deviceName) {}
  virtual int HandleEventing(VXLString* service, VXLLinkedList* variables) = 0;
};

// Entry 0: (profile id, list); entries 1-4: (profile id, profile type, code, detail, list).
// Every list passed is new and owned by the receiver.
typedef void (*UICallbackException)(int profileId, VXLList* list);
typedef void (*UICallbackNotice)(int profileId, int profileType, int code, int detail, VXLList* list);
struct UICallbackInit {
  UICallbackException exceptions;
  UICallbackNotice deviceInfo;
  UICallbackNotice deviceStatus;
  UICallbackNotice commandResponse;
  UICallbackNotice notifications;
};

// Notice codes.
enum {
  VXL_NOTICE_INTERFACE_UP = 2,
  VXL_NOTICE_INTERFACE_DOWN = 3,
  VXL_NOTICE_MULTICAST_EVENT = 23,
  VXL_NOTICE_ACTION = 51,
};
