// The media server's ConnectionManager: answers GetProtocolInfo, GetCurrentConnectionIDs and
// GetCurrentConnectionInfo from the profile's state variables, on the calling stack thread.
#pragma once

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

class DMSStrings;

class CMSActionInfo : public VXLUncopyable {
 public:
  CMSActionInfo(int profileId, int actionId, const VXLString* serviceType, VXLLinkedList* arguments,
                const VXLString* actionName, const VXLString* cpAddress);
  ~CMSActionInfo() override;
  int GetProfileID() const { return profileId_; }
  int GetActionID() const { return actionId_; }
  VXLString* GetServiceType() const { return serviceType_; }
  VXLLinkedList* GetArgumentList() const { return arguments_; }  // ArgumentList records
  VXLString* GetActionName() const { return actionName_; }

 private:
  int profileId_;
  int actionId_;
  VXLString* serviceType_;
  VXLLinkedList* arguments_;
  VXLString* actionName_;
  VXLString* cpAddress_;
};

class UPnPCMS : public VXLUncopyable {
 public:
  static UPnPCMS* GetInstance();
  static int DestroyInstance();

  // Takes and frees the action request list.
  void HandleCMSActionRequest(int profileId, int actionId, VXLList* list);
  // Takes the argument list (ArgumentList records).
  void ProcessAction(int profileId, int actionId, const VXLString* actionName, const VXLString* cpAddress,
                     VXLLinkedList* arguments);

 private:
  UPnPCMS();
  ~UPnPCMS() override;
  void DispatchAction(CMSActionInfo* info);              // formerly __DispatchAction
  void OnGetProtocolInfo(CMSActionInfo* info);           // formerly __GetProtocolInfo
  void OnGetCurrentConnectionIDs(CMSActionInfo* info);   // formerly __GetCurrentConnectionIDs
  void OnGetCurrentConnectionInfo(CMSActionInfo* info);  // formerly __GetCurrentConnectionInfo
  // Formerly __GetArgumentFromSV.
  int GetArgumentFromSV(CMSActionInfo* info, const VXLString* variable, const VXLString* argument,
                        VXLLinkedList* outputs);
  void PostDispatchAction(int result, CMSActionInfo* info, VXLLinkedList* outputs);
  int SendResponse(int profileId, int actionId, VXLString* body);
  int SendErrorResponse(int profileId, int actionId, const VXLString* serviceType, int errorCode);

  VXLString serviceType_;
  VXLString versionedServiceType_;
  DMSStrings* strings_;
};
