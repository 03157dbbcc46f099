// The control-point profile (type 0): owns one UPnPCPDevice, runs an application's commands
// (built-in device-service commands, or SOAP actions answered later or timed out after 30 s)
// and forwards the control point's notices to the profile's callback table.
//
// Notices (entry, code, detail, list; every list entry a GPParam, the list owned by the
// receiver, free it with GCPFreeNoticeList):
//   1 device added (0) / removed (1): [{pointer GPDeviceEntry}, {pointer VXLList of GPNameValue
//     extra SSDP headers} when there are any]
//   2 event by subscription (21) / multicast event (22): [{text UDN}, {text service},
//     {pointer VXLList of GPNameValue}]
//   3 action answered (51, 0): [{"Context" pointer}, {"Command" text}, {<action> pointer VXLList
//     of GPNameValue, null without output arguments}]
//   3 action failed (51, error code): [{"Context"}, {"Command"}, {pointer VXLList [code text,
//     description text]}]
//   0 interface up or down: [{int 2 or 3}, {text address}]; connection lost: [{int 4}]
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vxl/VXLList.h>
#include <vxl/upnp/GPInterface.h>

#include "UPnPCPDevice.h"

struct GPDeviceEntry {
  VXLChar* friendlyName;
  VXLChar* udn;
  VXLChar* deviceType;
};
struct GPIconInfo {
  VXLChar* mimeType;
  VXLChar* url;  // absolute
  VXLChar* width;
  VXLChar* height;
  VXLChar* depth;
};
struct GPDeviceInfo {
  VXLChar* friendlyName;
  VXLChar* udn;
  VXLChar* ipAddress;
  VXLChar* serialNumber;
  VXLChar* manufacturer;
  VXLChar* modelName;
  VXLChar* modelNumber;
  VXLChar* deviceType;  // the control point's target type, without version
  int port;
  VXLList* icons;  // GPIconInfo; null when the device has none
};
struct GPServiceEntry {
  VXLChar* serviceType;  // without version
  VXLChar* serviceId;
  VXLChar* version;
  VXLChar* scpdURL;
  VXLChar* controlURL;
  VXLChar* eventURL;
};

// Frees a notice or response list of this profile with everything it points to.
void GCPFreeNoticeList(VXLList* list);
// Free the control point's own detail records (taken from their owner with release()); 2 for null.
int GPFreeDeviceInfo(CPDeviceDetailInfo* info);
int GPFreeServiceInfo(CPServiceDetailInfo* info);

class GenericCPProfile : public CPProfile {
 public:
  GenericCPProfile() = default;
  ~GenericCPProfile() override;
  // 302 ready; 2 null argument or empty path; 300 no control point; else the control point's
  // error.
  int InitGenericCPProfile(const VXLString* descriptionPath, const UICallbackInit* callbacks);

  int Start() override;
  int Stop() override { return m_cp ? m_cp->StopControlPoint() : 0; }
  std::unique_ptr<VXLString> GetName() override {
    return std::make_unique<VXLString>(u"This is a Generic Control Point device");
  }
  int GetType() override { return 0; }
  void SetId(int id) override { m_id = id; }
  int GetId() override { return m_id; }
  void SocketClosed(int kind, int socket) override;
  void HandleNICNotification(int type, VXLString* address) override;

  // A command: a device-service command (service type containing "DeviceService") answered in
  // *response, or a SOAP action (first argument's value: the argument XML) answered through
  // entry 3. Callers hold "VXLGlobalLock".
  int HandleActionInvoke(const VXLString* udn, const VXLString* serviceType, const VXLString* actionName,
                         VXLList* arguments, void* context, VXLList** response);

  int HandleActionResponse(SOAPResponseInfo* response) override;
  int HandleActionErrorResponse(int socket, const VXLString* code, const VXLString* description, int flag) override;
  int HandleActionErrorResponse(void* context, const VXLString* command, const VXLString* code,
                                const VXLString* description, int flag);
  int HandleDeviceNotification(const VXLString* udn, const VXLString* friendlyName, int type,
                               const VXLString* deviceType, VXLLinkedList* extraHeaders) override;
  int HandleEventNotification(const VXLString* sid, const VXLString* seq, VXLLinkedList* variables) override;
  int HandleEventNotification(VXLLinkedList* variables, const VXLString* udn, const VXLString* service) override;

  int SubscribeDevice(const VXLString* udn) { return m_cp->VXLSubscribeDevice(udn); }
  int SubscribeService(const VXLString* udn, const VXLString* serviceId) {
    return m_cp->VXLSubscribeService(udn, serviceId);
  }
  int UnSubscribeDevice(const VXLString* udn) { return m_cp->VXLUnSubscribeDevice(udn); }
  int UnSubscribeService(const VXLString* udn, const VXLString* serviceId) {
    return m_cp->VXLUnSubscribeService(udn, serviceId);
  }
  int CheckDevice(const VXLString* udn) {
    m_cp->VXLCheckDevice(udn);
    return 0;
  }
  UPnPCPDevice* ControlPoint() const { return m_cp.get(); }
  int PendingActions();

  // The 30 s action timer (user word: the profile).
  static void CPTimerCallBack(int timerId, void* profile, int zero);

 private:
  struct PendingAction {
    void* context;
    std::u16string command;
    int socket;
    int timerId;
  };
  int InvokeSoapAction(const VXLString* udn, const VXLString* serviceType, const VXLString* actionName,
                       VXLList* arguments, void* context);
  int DeviceServiceCommand(const VXLString* udn, const VXLString* actionName, VXLList* arguments, VXLList** response);
  // Command 806: a state variable of the device's printer service.
  int PrinterStateVariable(const VXLString* udn, const VXLString* actionName, const std::u16string& argument,
                           VXLList** response);
  // Removes the pending action of the socket; false when there is none.
  bool TakePending(int socket, bool stopTimer, PendingAction* out);
  void Send(int entry, int code, int detail, VXLList* list);

  std::unique_ptr<UPnPCPDevice> m_cp;
  std::u16string m_path;
  UICallbackInit m_callbacks{};
  int m_id = 0;
  std::mutex m_pendingLock;  // "SocketMapperMutex": commands, answers and timeouts meet here
  std::vector<PendingAction> m_pending;
};

// The started control-point profile of a profile id (from VXLStartProfile), or null. Callers
// hold "VXLGlobalLock" while they use it.
GenericCPProfile* GCPFindProfile(int profileId);
